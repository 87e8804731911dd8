/*
 * Resolves one appearance's colours and sizes and answers questions about them. Palette tones are
 * settled as light or dark once, in make, while the stored dark flag later picks from the fixed
 * syntax pairs below. Heading sizes are worked out from textSize on each call, so nothing has to
 * be kept in step with it.
 */
#include "Orvane/Views/markdown/MarkdownTheme.hpp"

#include <cstdio>
#include <string>

namespace OrvaneViews {

namespace {

struct SyntaxTone {
  RGBColour light;
  RGBColour dark;
};

// Keyword, string, number, type, call and attribute colours of code.
constexpr SyntaxTone keywordTone{0xA3148F, 0xFF9DEA};
constexpr SyntaxTone stringTone{0xB02A12, 0xFF9845};
constexpr SyntaxTone numberTone{0x1251CC, 0x71B4FF};
constexpr SyntaxTone typeTone{0x0B6E66, 0x4FD6C8};
constexpr SyntaxTone callTone{0x5B3FC4, 0xB9A5FF};
constexpr SyntaxTone attributeTone{0x8A5A00, 0xFCCF28};

}  // namespace

MarkdownTheme MarkdownTheme::make(const OrvaneCore::ThemePalette& palette, bool dark, OrvaneCore::AccentChoice accent,
                                  double textSize) {
  const auto pick = [dark](const OrvaneCore::ThemePalette::Tone& tone) { return dark ? tone.dark : tone.light; };
  MarkdownTheme theme;
  theme.foreground = pick(palette.foreground);
  theme.card = pick(palette.card);
  theme.muted = pick(palette.muted);
  theme.mutedForeground = pick(palette.mutedForeground);
  theme.ink = pick(palette.ink);
  theme.link = pick(palette.link);
  theme.success = pick(palette.success);
  theme.danger = pick(palette.danger);
  theme.accent = OrvaneCore::colour(accent);
  theme.dark = dark;
  // Zero, a negative size or NaN fails this test and becomes 15.
  theme.textSize = textSize > 0 ? textSize : standardTextSize;
  return theme;
}

double MarkdownTheme::headingSize(int level) const {
  switch (level) {
    case 1: return textSize * 1.5;
    case 2: return textSize * 1.3;
    case 3: return textSize * 1.15;
    case 4: return textSize * 1.05;
    // Levels 5 and 6, and numbers outside 1 to 6, keep the body size; at 15 points level 1 gives
    // 22.5.
    default: return textSize;
  }
}

std::optional<RGBColour> MarkdownTheme::syntaxColour(OrvaneCore::SyntaxTokenizer::Kind kind) const {
  using Kind = OrvaneCore::SyntaxTokenizer::Kind;
  const auto tone = [this](SyntaxTone t) { return dark ? t.dark : t.light; };
  switch (kind) {
    case Kind::plain: return std::nullopt;
    case Kind::keyword: return tone(keywordTone);
    case Kind::string: return tone(stringTone);
    case Kind::number: return tone(numberTone);
    case Kind::type: return tone(typeTone);
    case Kind::call: return tone(callTone);
    case Kind::attribute: return tone(attributeTone);
    // From here on the kinds borrow colours that make has already resolved, so they need no pair
    // of their own.
    case Kind::comment: return mutedForeground;
    case Kind::added: return success;
    case Kind::removed: return danger;
    case Kind::heading: return link;
  }
  return std::nullopt;
}

std::string hexColour(RGBColour colour) {
  // Room for "#", six digits and the final null; the mask drops higher bits, so 0xFF0B6E66 gives
  // "#0b6e66".
  char text[8];
  std::snprintf(text, sizeof text, "#%06x", static_cast<unsigned>(colour & 0xFFFFFF));
  return text;
}

}  // namespace OrvaneViews
