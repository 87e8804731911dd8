// The colours every view draws with, resolved for an appearance (named as
// OrvaneCore::appearanceName and AppearanceModel's high-contrast names give):
// the ten roles of the theme palette in their light or dark form, standard
// or high contrast; the accent; fixed fills that keep their colour in every
// appearance; and the pairs of highlighted code.
#pragma once

#include <optional>
#include <string_view>

#include <OrvaneCore/desktop/ThemePalette.hpp>

namespace OrvaneViews {

using OrvaneCore::RGBColour;

enum class PaletteRole { background, foreground, card, muted, mutedForeground, ink, link, success, warning, danger };
enum class SyntaxRole { keyword, string, number, type, call, attribute };

// Dark for the dark and the high-contrast dark appearance; every other name,
// and none, is light.
bool isDarkAppearance(std::optional<std::string_view> appearance);
RGBColour resolveRole(PaletteRole role, std::optional<std::string_view> appearance);
// Syntax pairs have no high-contrast form.
RGBColour resolveSyntax(SyntaxRole role, std::optional<std::string_view> appearance);

namespace FixedColours {
inline constexpr RGBColour fixedInk = 0x120F0B;
inline constexpr RGBColour green = 0x33E78C;
inline constexpr RGBColour blue = 0x5FA7FF;
inline constexpr RGBColour pink = 0xFF9DEA;
inline constexpr RGBColour teal = 0x20A89B;
inline constexpr RGBColour orange = 0xFF9845;
inline constexpr RGBColour coral = 0xFF7C7C;
inline constexpr RGBColour signalGreen = 0x33E78C;
inline constexpr RGBColour signalLime = 0xBDEB58;
inline constexpr RGBColour signalYellow = 0xFFD32E;
inline constexpr RGBColour signalOrange = 0xFFA146;
inline constexpr RGBColour signalCoral = 0xFF7C7C;
inline constexpr RGBColour signalNeutral = 0xD5D0C8;
}  // namespace FixedColours

}  // namespace OrvaneViews
