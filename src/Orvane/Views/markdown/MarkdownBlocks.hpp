// Markdown (CommonMark with tables, strikethrough, autolinks and task lists,
// parsed by cmark-gfm) as the small block model the QML views draw: headings,
// paragraphs, quotes, lists and task lists, code blocks with their language,
// tables, thematic breaks and pictures that stand alone.
// Text inside blocks becomes Qt rich text made here from cmark's inline
// nodes. Replies come from a model and are untrusted, so every text run is
// escaped, raw HTML is shown as its literal text, no <img> is ever written
// (Qt would fetch its source), and only http, https and mailto links become
// links.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <OrvaneCore/richtext/SyntaxTokenizer.hpp>

#include "Orvane/Views/markdown/MarkdownTheme.hpp"

namespace OrvaneViews {

struct MarkdownBlock {
  enum class Kind { paragraph, heading, quote, list, item, code, table, rule, image };

  Kind kind = Kind::paragraph;
  // Paragraph, heading, code: Qt rich text.
  std::string html;
  // Heading: 1 to 6.
  int level = 0;
  // Item: "•", "3.", or a box for a task-list item.
  std::string marker;
  std::optional<bool> checked;
  // Code: the fence's first word and the text as written (with its final
  // line feed).
  std::string language;
  std::string code;
  // Table: each cell's rich text; the first row is the header.
  std::vector<std::vector<std::string>> rows;
  // Image: the address as written, and whether it is drawn (a file or data
  // picture) or stands as a placeholder with `html` as its text.
  std::string source;
  bool placeholder = false;
  // Quote: its blocks; list: its items; item: its blocks.
  std::vector<MarkdownBlock> children;
};

// The tokens of one code block (text and fence info string); the caller may
// keep them across appearance changes.
using CodeTokens =
    std::function<std::vector<OrvaneCore::SyntaxTokenizer::Token>(const std::string& code, const std::string& info)>;

// Whether a formula inside text is typeset already (its picture is drawn at
// once); one that is not shows its source in monospace, between "$".
using FormulaReady = std::function<bool(std::string_view latex)>;

std::vector<MarkdownBlock> markdownBlocks(std::string_view markdown, const MarkdownTheme& theme,
                                          const CodeTokens& codeTokens, const FormulaReady& formulaReady = {});

// Links a reply may open in the browser: http, https and mailto.
bool mayOpenLink(std::string_view address);

// What a picture's address is, for the views.
enum class ImageAddress { math, file, data, other };
ImageAddress classifyImageAddress(std::string_view address);
// "Web image not loaded", with " (host)" when the address names a host.
std::string imagePlaceholderText(std::string_view address);

}  // namespace OrvaneViews
