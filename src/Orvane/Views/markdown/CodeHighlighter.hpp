// Colours the text of a fenced code block: every token of the syntax
// tokenizer takes the colour of its kind. The tokens do not depend on the
// appearance, so a switch between light and dark recolours the kept tokens
// without tokenizing again.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <OrvaneCore/richtext/SyntaxTokenizer.hpp>

#include "Orvane/Views/markdown/MarkdownTheme.hpp"

namespace OrvaneViews {

struct StyledRun {
  std::string text;
  // Nothing: the run keeps the colour around it.
  std::optional<RGBColour> colour;
  bool operator==(const StyledRun&) const = default;
};

namespace CodeHighlighter {

// The code's tokens for its fence language (as written on the fence).
std::vector<OrvaneCore::SyntaxTokenizer::Token> tokens(std::string_view code, std::optional<std::string_view> language);
// One run per token, coloured for `theme`.
std::vector<StyledRun> styledRuns(const std::vector<OrvaneCore::SyntaxTokenizer::Token>& tokens,
                                  const MarkdownTheme& theme);
std::vector<StyledRun> highlight(std::string_view code, std::optional<std::string_view> language,
                                 const MarkdownTheme& theme);
// The runs as Qt rich text: escaped, white space kept, coloured spans.
std::string richText(const std::vector<StyledRun>& runs);

}  // namespace CodeHighlighter

}  // namespace OrvaneViews
