/*
 * Turns code into coloured rich text in two steps that can be used apart: tokenizing, which needs
 * the language, and colouring, which needs the theme. Callers that keep the tokens repeat only the
 * second step, while highlight runs both and richText writes the runs as HTML.
 */
#include "Orvane/Views/markdown/CodeHighlighter.hpp"

#include "Orvane/Views/markdown/RichTextHtml.hpp"

namespace OrvaneViews::CodeHighlighter {

std::vector<OrvaneCore::SyntaxTokenizer::Token> tokens(std::string_view code,
                                                       std::optional<std::string_view> language) {
  return OrvaneCore::SyntaxTokenizer::tokenize(code, language);
}

std::vector<StyledRun> styledRuns(const std::vector<OrvaneCore::SyntaxTokenizer::Token>& tokens,
                                  const MarkdownTheme& theme) {
  std::vector<StyledRun> runs;
  runs.reserve(tokens.size());
  for (const auto& token : tokens) runs.push_back({token.text, theme.syntaxColour(token.kind)});
  return runs;
}

std::vector<StyledRun> highlight(std::string_view code, std::optional<std::string_view> language,
                                 const MarkdownTheme& theme) {
  return styledRuns(tokens(code, language), theme);
}

std::string richText(const std::vector<StyledRun>& runs) {
  std::string out;
  for (const auto& run : runs) {
    if (run.colour) {
      out += "<span style=\"color:" + hexColour(*run.colour) + "\">";
      // Escaped in both branches, so that "<" or "&" in the code shows as text and is not read as
      // markup.
      out += escapedPreformatted(run.text);
      out += "</span>";
    } else {
      out += escapedPreformatted(run.text);
    }
  }
  return out;
}

}  // namespace OrvaneViews::CodeHighlighter
