/*
 * Turns a role and an appearance name into one colour code. A lookup picks the pair of tones, from
 * the theme palette for roles or from a table here for syntax, and isDarkAppearance then picks one
 * side of that pair. Nothing is cached, so each call follows the appearance it is given.
 */
#include <Orvane/Views/design/PaletteColours.hpp>

#include <Orvane/state/settings/AppearanceModel.hpp>

namespace OrvaneViews {

namespace {

const OrvaneCore::ThemePalette::Tone& tone(const OrvaneCore::ThemePalette& palette, PaletteRole role) {
  switch (role) {
    case PaletteRole::background: return palette.background;
    case PaletteRole::foreground: return palette.foreground;
    case PaletteRole::card: return palette.card;
    case PaletteRole::muted: return palette.muted;
    case PaletteRole::mutedForeground: return palette.mutedForeground;
    case PaletteRole::ink: return palette.ink;
    case PaletteRole::link: return palette.link;
    case PaletteRole::success: return palette.success;
    case PaletteRole::warning: return palette.warning;
    case PaletteRole::danger: return palette.danger;
  }
  // Reached only by a value outside the enumerators; every named role returns above.
  return palette.foreground;
}

OrvaneCore::ThemePalette::Tone syntaxPair(SyntaxRole role) {
  switch (role) {
    case SyntaxRole::keyword: return {0xA3148F, 0xFF9DEA};
    case SyntaxRole::string: return {0xB02A12, 0xFF9845};
    case SyntaxRole::number: return {0x1251CC, 0x71B4FF};
    case SyntaxRole::type: return {0x0B6E66, 0x4FD6C8};
    case SyntaxRole::call: return {0x5B3FC4, 0xB9A5FF};
    case SyntaxRole::attribute: return {0x8A5A00, 0xFCCF28};
  }
  return {};
}

}  // namespace

bool isDarkAppearance(std::optional<std::string_view> appearance) {
  return appearance && (appearance == OrvaneCore::appearanceName(OrvaneCore::AppearanceChoice::dark) ||
                        *appearance == Orvane::AppearanceModel::highContrastDark);
}

RGBColour resolveRole(PaletteRole role, std::optional<std::string_view> appearance) {
  // Contrast chooses the palette and darkness the side of the tone, so the two choices stay
  // independent.
  const auto& palette = OrvaneCore::ThemePalette::palette(Orvane::AppearanceModel::isHighContrast(appearance));
  const auto& t = tone(palette, role);
  return isDarkAppearance(appearance) ? t.dark : t.light;
}

RGBColour resolveSyntax(SyntaxRole role, std::optional<std::string_view> appearance) {
  // Held by value, since syntaxPair builds a new Tone on each call; with no appearance,
  // isDarkAppearance is false and the light side is returned.
  const auto pair = syntaxPair(role);
  return isDarkAppearance(appearance) ? pair.dark : pair.light;
}

}  // namespace OrvaneViews
