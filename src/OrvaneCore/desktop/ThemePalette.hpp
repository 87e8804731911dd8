// The colours the design system draws with (a light-mode and a dark-mode
// colour for every role, in a standard and a high-contrast palette) and the
// colour arithmetic that measures their legibility.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string_view>
#include <utility>

namespace OrvaneCore {

// A colour as 0xRRGGBB.
using RGBColour = std::uint32_t;

struct ThemePalette {
  struct Tone {
    RGBColour light = 0;
    RGBColour dark = 0;

    bool operator==(const Tone&) const = default;
  };

  Tone background;
  Tone foreground;
  Tone card;
  Tone muted;
  Tone mutedForeground;
  Tone ink;
  Tone link;
  Tone success;
  Tone warning;
  Tone danger;

  bool operator==(const ThemePalette&) const = default;

  static const ThemePalette standard;
  static const ThemePalette highContrast;
  static constexpr RGBColour darkInk = 0x120F0B;
  static const std::array<std::pair<std::string_view, RGBColour>, 13> namedColours;

  static const ThemePalette& palette(bool highContrast);

  // The tones text is drawn on.
  std::array<Tone, 3> surfaces() const { return {background, card, muted}; }
  // The named text roles (ink is not among them).
  std::array<std::pair<std::string_view, Tone>, 6> textTones() const;
  // The lowest contrast ratio of any text tone on any surface, light
  // against light and dark against dark.
  double minimumContrast() const;
};

namespace Contrast {

// WCAG 2 relative luminance (sRGB threshold 0.04045).
double relativeLuminance(RGBColour colour);
// From 1 (equal luminance) to 21 (black on white); the order does not matter.
double ratio(RGBColour a, RGBColour b);
// Each channel amount × first + (1 − amount) × second, rounded; the amount is
// clamped to 0…1 and a NaN counts as 0.
RGBColour mix(RGBColour first, RGBColour second, double amount);

}  // namespace Contrast

}  // namespace OrvaneCore

template <>
struct std::hash<OrvaneCore::ThemePalette::Tone> {
  std::size_t operator()(const OrvaneCore::ThemePalette::Tone& tone) const;
};

template <>
struct std::hash<OrvaneCore::ThemePalette> {
  std::size_t operator()(const OrvaneCore::ThemePalette& palette) const;
};
