// The look of replies drawn as Markdown for one appearance: the palette
// colours resolved for light or dark (and high contrast), the accent, the
// syntax colours of highlighted code, and the text sizes that follow the chat
// text size (headings and code are relative to the body).
#pragma once

#include <optional>
#include <string>

#include <OrvaneCore/desktop/Appearance.hpp>
#include <OrvaneCore/richtext/SyntaxTokenizer.hpp>
#include <OrvaneCore/desktop/ThemePalette.hpp>

namespace OrvaneViews {

using OrvaneCore::RGBColour;

struct MarkdownTheme {
  static constexpr double standardTextSize = 15;

  RGBColour foreground = 0;
  RGBColour card = 0;
  RGBColour muted = 0;
  RGBColour mutedForeground = 0;
  RGBColour ink = 0;
  RGBColour link = 0;
  RGBColour accent = 0;
  RGBColour success = 0;
  RGBColour danger = 0;
  bool dark = false;
  // The body size in points; every other size is relative to it.
  double textSize = standardTextSize;

  static MarkdownTheme make(const OrvaneCore::ThemePalette& palette, bool dark, OrvaneCore::AccentChoice accent,
                            double textSize = standardTextSize);

  double headingSize(int level) const;
  double inlineCodeSize() const { return textSize * 0.88; }
  double codeBlockSize() const { return textSize * 0.85; }
  // Extra space between the lines of a paragraph and of a code block.
  double paragraphLineSpacing() const { return textSize * 0.25; }
  double codeLineSpacing() const { return codeBlockSize() * 0.225; }
  // The colour of a token kind; nothing for plain runs, which keep the
  // colour around them.
  std::optional<RGBColour> syntaxColour(OrvaneCore::SyntaxTokenizer::Kind kind) const;

  bool operator==(const MarkdownTheme&) const = default;
};

// "#rrggbb".
std::string hexColour(RGBColour colour);

}  // namespace OrvaneViews
