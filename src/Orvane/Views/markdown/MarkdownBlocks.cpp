/*
 * Parses Markdown with cmark-gfm and turns the tree into blocks whose text is already rich-text
 * HTML. markdownBlocks prepares the parser and hands the document to BlockBuilder, which calls
 * itself for nested quotes and list items and uses InlineRenderer for text in paragraphs, headings
 * and table cells. Fenced code goes through the caller's codeTokens and is coloured for the theme
 * here. The address helpers decide whether a link gets an anchor and whether an image becomes a
 * formula, a picture or a label. The blocks hold copies of their text, so the tree can be freed
 * when the call returns.
 */
#include "Orvane/Views/markdown/MarkdownBlocks.hpp"

#include <cstdio>
#include <memory>
#include <mutex>
#include <span>

#include <cmark-gfm-core-extensions.h>
#include <cmark-gfm.h>

#include <OrvaneCore/richtext/RichText.hpp>
#include <OrvaneCore/text/TextUnits.hpp>
#include <textcoding/Base64.hpp>

#include "Orvane/Views/markdown/CodeHighlighter.hpp"
#include "Orvane/Views/markdown/RichTextHtml.hpp"
#include <Orvane/Views/design/DisplayFont.hpp>

namespace OrvaneViews {

namespace {

// Extension nodes get their type number when the extension is registered, so they cannot be case
// labels and are recognised by this name instead.
std::string_view typeString(cmark_node* node) {
  const char* name = cmark_node_get_type_string(node);
  return name ? std::string_view(name) : std::string_view();
}

// cmark gives null for nodes that carry no text of their own; a string_view must not be built from
// null.
std::string_view literal(cmark_node* node) {
  const char* text = cmark_node_get_literal(node);
  return text ? std::string_view(text) : std::string_view();
}

std::string_view withoutFinalLineFeed(std::string_view text) {
  // Takes off one line ending at most: "a\r\n" becomes "a", but "a\n\n" keeps its first line feed.
  if (text.ends_with('\n')) text.remove_suffix(1);
  if (text.ends_with('\r')) text.remove_suffix(1);
  return text;
}

// The scheme of an address, lower-cased; empty when it has none.
std::string schemeOf(std::string_view address) {
  const auto colon = address.find(':');
  if (colon == std::string_view::npos || colon == 0) return {};
  const auto scheme = address.substr(0, colon);
  const auto isAlpha = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
  if (!isAlpha(scheme.front())) return {};
  // A character outside letters, digits, "+", "-" and "." means the colon belongs to something
  // else, so "docs/a:b" has no scheme.
  for (char c : scheme)
    if (!isAlpha(c) && !(c >= '0' && c <= '9') && c != '+' && c != '-' && c != '.') return {};
  return OrvaneCore::TextUnits::lowercased(scheme);
}

std::string hostOf(std::string_view address) {
  const auto start = address.find("://");
  if (start == std::string_view::npos || schemeOf(address).empty()) return {};
  auto rest = address.substr(start + 3);
  // The path, query and fragment go first, so that an "@" or a colon inside them is not taken for
  // the end of a user part or the start of a port.
  rest = rest.substr(0, rest.find_first_of("/?#"));
  if (const auto at = rest.rfind('@'); at != std::string_view::npos) rest.remove_prefix(at + 1);
  // A bracketed host may contain colons itself, so it ends at the bracket and not at the port's
  // colon: "[a:b]:80" gives "a:b".
  if (rest.starts_with('[')) return std::string(rest.substr(1, rest.find(']') - 1));
  return std::string(rest.substr(0, rest.find(':')));
}

std::string points(double size) {
  char text[32];
  std::snprintf(text, sizeof text, "%.2fpt", viewPointSize(size));
  return text;
}

// Writes the inline nodes below a block as one HTML string. children and render call each other,
// so nested marks such as bold inside a link come out as nested tags. The theme and formulaReady
// are held by reference and must outlive the renderer.
class InlineRenderer {
 public:
  InlineRenderer(const MarkdownTheme& theme, const FormulaReady& formulaReady)
      : theme_(theme), formulaReady_(formulaReady) {}

  std::string children(cmark_node* parent) {
    std::string out;
    for (auto* node = cmark_node_first_child(parent); node; node = cmark_node_next(node)) out += render(node);
    return out;
  }

  // The picture of a formula from the math image provider, the only address
  // an <img> of ours ever names; it draws the source when typesetting fails.
  std::string typesetFormula(std::string_view latex) const {
    std::string id =
        textcoding::base64Encode(std::span(reinterpret_cast<const std::uint8_t*>(latex.data()), latex.size()));
    // "+" and "/" are replaced and the "=" padding below is dropped, because a slash in the id
    // would split the image address into further parts.
    for (char& c : id) c = c == '+' ? '-' : c == '/' ? '_' : c;
    while (!id.empty() && id.back() == '=') id.pop_back();
    char size[32];
    std::snprintf(size, sizeof size, "%g", theme_.textSize);
    // The address carries size, colour and source, so a change of theme gives a different picture
    // address. The colour loses its leading "#", which would start a fragment.
    return "<img src=\"image://orvane-math/i/" + std::string(size) + "/" + hexColour(theme_.foreground).substr(1) +
           "/" + id + "\" alt=\"" + escapedHtml(latex) + "\" style=\"vertical-align: middle\">";
  }

  // A formula's source: monospaced at 0.88 of the text size, between "$".
  std::string formulaSource(std::string_view latex) const {
    std::string flat(latex);
    for (char& c : flat)
      if (c == '\n') c = ' ';
    return "<span style=\"font-family:monospace;font-size:" + points(theme_.inlineCodeSize()) + "\">" +
           escapedHtml("$" + flat + "$") + "</span>";
  }

  std::string placeholder(std::string_view text) const {
    return "<span style=\"color:" + hexColour(theme_.mutedForeground) + "\">" + escapedHtml(text) + "</span>";
  }

 private:
  std::string render(cmark_node* node) {
    switch (cmark_node_get_type(node)) {
      case CMARK_NODE_TEXT: return escapedHtml(literal(node));
      case CMARK_NODE_SOFTBREAK: return " ";
      case CMARK_NODE_LINEBREAK: return "<br>";
      case CMARK_NODE_CODE:
        return "<span style=\"font-family:monospace;font-size:" + points(theme_.inlineCodeSize()) +
               ";background-color:rgba(" + rgb(theme_.accent) + ",35%)\">" + escapedPreformatted(literal(node)) +
               "</span>";
      // Raw HTML is shown as the text it is.
      case CMARK_NODE_HTML_INLINE: return escapedHtml(literal(node));
      case CMARK_NODE_EMPH: return "<i>" + children(node) + "</i>";
      case CMARK_NODE_STRONG: return "<b>" + children(node) + "</b>";
      case CMARK_NODE_LINK: {
        const char* url = cmark_node_get_url(node);
        const std::string_view address = url ? url : "";
        // A link that may not be opened keeps its words and loses only the anchor. That includes
        // relative links, which have no scheme.
        if (!mayOpenLink(address)) return children(node);
        return "<a href=\"" + escapedHtml(address) + "\">" + children(node) + "</a>";
      }
      case CMARK_NODE_IMAGE: return image(node);
      default: break;
    }
    if (typeString(node) == "strikethrough") return "<s>" + children(node) + "</s>";
    // Anything else (footnote references, unknown extensions): its text.
    if (cmark_node_first_child(node)) return children(node);
    return escapedHtml(literal(node));
  }

  // Inline pictures: formulas as their source, others as a label; nothing
  // is ever loaded from inside a paragraph.
  std::string image(cmark_node* node) {
    // A formula is set as a picture only when formulaReady_ is given and says yes for its source.
    // The choice is fixed in the HTML, so a formula that becomes ready later shows as a picture
    // only after the blocks are built again.
    const char* url = cmark_node_get_url(node);
    const std::string_view address = url ? url : "";
    // Formulas inside text are always set in text style.
    if (auto math = OrvaneCore::RichText::parseMathURL(address))
      return formulaReady_ && formulaReady_(math->latex) ? typesetFormula(math->latex) : formulaSource(math->latex);
    if (classifyImageAddress(address) == ImageAddress::other) return placeholder(imagePlaceholderText(address));
    // File and data images get here: inside a paragraph they show their alternative text, or
    // "Image" when it is empty.
    std::string alt = plainText(node);
    return placeholder(alt.empty() ? "Image" : alt);
  }

  // Collects the text at every depth, so words in bold or in a link within the alternative text
  // are kept without their marks.
  static std::string plainText(cmark_node* parent) {
    std::string out;
    for (auto* node = cmark_node_first_child(parent); node; node = cmark_node_next(node)) {
      out += literal(node);
      out += plainText(node);
    }
    return out;
  }

  // Splits a 0xRRGGBB colour into decimal parts for rgba(): 0x336699 gives "51,102,153".
  static std::string rgb(RGBColour colour) {
    return std::to_string((colour >> 16) & 0xFF) + "," + std::to_string((colour >> 8) & 0xFF) + "," +
           std::to_string(colour & 0xFF);
  }

  const MarkdownTheme& theme_;
  const FormulaReady& formulaReady_;
};

// Builds the block tree. blocks walks the children of a node, build makes one block of each, and
// containers call blocks again for their content. As in InlineRenderer, the constructor's
// arguments are kept by reference.
class BlockBuilder {
 public:
  BlockBuilder(const MarkdownTheme& theme, const CodeTokens& codeTokens, const FormulaReady& formulaReady)
      : theme_(theme), codeTokens_(codeTokens), inlines_(theme, formulaReady) {}

  std::vector<MarkdownBlock> blocks(cmark_node* parent) {
    std::vector<MarkdownBlock> out;
    for (auto* node = cmark_node_first_child(parent); node; node = cmark_node_next(node))
      if (auto block = build(node)) out.push_back(std::move(*block));
    return out;
  }

 private:
  std::optional<MarkdownBlock> build(cmark_node* node) {
    MarkdownBlock block;
    switch (cmark_node_get_type(node)) {
      case CMARK_NODE_PARAGRAPH: return paragraph(node);
      case CMARK_NODE_HEADING:
        block.kind = MarkdownBlock::Kind::heading;
        block.level = cmark_node_get_heading_level(node);
        block.html = inlines_.children(node);
        return block;
      case CMARK_NODE_BLOCK_QUOTE:
        block.kind = MarkdownBlock::Kind::quote;
        block.children = blocks(node);
        return block;
      case CMARK_NODE_LIST: return list(node);
      case CMARK_NODE_CODE_BLOCK: return code(node);
      // The kind stays at its default, as for a paragraph, and the escaped HTML is shown as text.
      case CMARK_NODE_HTML_BLOCK: block.html = escapedPreformatted(withoutFinalLineFeed(literal(node))); return block;
      case CMARK_NODE_THEMATIC_BREAK: block.kind = MarkdownBlock::Kind::rule; return block;
      default: break;
    }
    if (typeString(node) == "table") return table(node);
    // An unknown block: its blocks, as a quote-less group would show them.
    if (cmark_node_first_child(node)) {
      block.kind = MarkdownBlock::Kind::quote;
      block.children = blocks(node);
      return block;
    }
    // A node of unknown type without children gives no block, and blocks skips it.
    return std::nullopt;
  }

  MarkdownBlock paragraph(cmark_node* node) {
    MarkdownBlock block;
    auto* only = cmark_node_first_child(node);
    // An image becomes a block of its own only when it is alone in the paragraph. With any text
    // beside it, the whole paragraph goes to InlineRenderer, which shows a label instead.
    if (only && !cmark_node_next(only) && cmark_node_get_type(only) == CMARK_NODE_IMAGE) {
      const char* url = cmark_node_get_url(only);
      const std::string address = url ? url : "";
      switch (classifyImageAddress(address)) {
        // A formula alone in its paragraph is still set in text style.
        case ImageAddress::math: block.html = inlines_.children(node); return block;
        case ImageAddress::file:
        case ImageAddress::data:
          block.kind = MarkdownBlock::Kind::image;
          block.source = address;
          return block;
        case ImageAddress::other:
          block.kind = MarkdownBlock::Kind::image;
          block.source = address;
          // The source keeps the address, while the flag and the HTML give the label to show in
          // place of the picture.
          block.placeholder = true;
          block.html = escapedHtml(imagePlaceholderText(address));
          return block;
      }
    }
    block.html = inlines_.children(node);
    return block;
  }

  MarkdownBlock list(cmark_node* node) {
    MarkdownBlock block;
    block.kind = MarkdownBlock::Kind::list;
    const bool ordered = cmark_node_get_list_type(node) == CMARK_ORDERED_LIST;
    int number = cmark_node_get_list_start(node);
    for (auto* item = cmark_node_first_child(node); item; item = cmark_node_next(item)) {
      MarkdownBlock entry;
      entry.kind = MarkdownBlock::Kind::item;
      // Only task items get a value in checked; for other items it stays unset, which tells "no
      // box" from "unchecked".
      if (typeString(item) == "tasklist") {
        entry.checked = cmark_gfm_extensions_get_tasklist_item_checked(item);
        entry.marker = *entry.checked ? "\u2611" : "\u2610";
      } else {
        entry.marker = ordered ? std::to_string(number) + "." : "\u2022";
      }
      // Task items use up a number as well. In an ordered list starting at 3 whose second item is
      // a task, the markers are "3.", the box and "5.".
      ++number;
      entry.children = blocks(item);
      block.children.push_back(std::move(entry));
    }
    return block;
  }

  MarkdownBlock code(cmark_node* node) {
    MarkdownBlock block;
    block.kind = MarkdownBlock::Kind::code;
    const char* info = cmark_node_get_fence_info(node);
    const std::string infoText = info ? info : "";
    // The label is the first word of the fence line, so "cpp title" gives "cpp"; the whole line is
    // passed to codeTokens_ below. Without a space, find returns npos and substr takes everything.
    block.language = infoText.substr(0, infoText.find(' '));
    block.code = std::string(literal(node));
    // The code field keeps the final line feed, but the shown text drops it so that the HTML does
    // not end in an empty line.
    const std::string shown(withoutFinalLineFeed(block.code));
    // codeTokens_ is called without a check, unlike formulaReady_, so the caller must pass a
    // callable one.
    block.html = CodeHighlighter::richText(CodeHighlighter::styledRuns(codeTokens_(shown, infoText), theme_));
    return block;
  }

  MarkdownBlock table(cmark_node* node) {
    MarkdownBlock block;
    block.kind = MarkdownBlock::Kind::table;
    // cmark-gfm puts the header row first, so the first entry of rows holds the header cells.
    for (auto* row = cmark_node_first_child(node); row; row = cmark_node_next(row)) {
      std::vector<std::string> cells;
      for (auto* cell = cmark_node_first_child(row); cell; cell = cmark_node_next(cell))
        cells.push_back(inlines_.children(cell));
      block.rows.push_back(std::move(cells));
    }
    return block;
  }

  const MarkdownTheme& theme_;
  const CodeTokens& codeTokens_;
  InlineRenderer inlines_;
};

struct ParserDeleter {
  void operator()(cmark_parser* parser) const { cmark_parser_free(parser); }
};
// Freeing the document node frees the whole tree under it, so no node pointer may be kept past
// that.
struct NodeDeleter {
  void operator()(cmark_node* node) const { cmark_node_free(node); }
};

}  // namespace

std::vector<MarkdownBlock> markdownBlocks(std::string_view markdown, const MarkdownTheme& theme,
                                          const CodeTokens& codeTokens, const FormulaReady& formulaReady) {
  static std::once_flag registered;
  // Must run before the lookups below, which find an extension only once it is registered.
  // call_once lets several threads parse at the same time without registering twice.
  std::call_once(registered, [] { cmark_gfm_core_extensions_ensure_registered(); });
  std::unique_ptr<cmark_parser, ParserDeleter> parser(cmark_parser_new(CMARK_OPT_VALIDATE_UTF8));
  // Extensions must be attached before any text is fed. One that is not found is passed over, and
  // its syntax then stays ordinary text.
  for (const char* name : {"table", "strikethrough", "autolink", "tasklist"})
    if (auto* extension = cmark_find_syntax_extension(name))
      cmark_parser_attach_syntax_extension(parser.get(), extension);
  cmark_parser_feed(parser.get(), markdown.data(), markdown.size());
  std::unique_ptr<cmark_node, NodeDeleter> document(cmark_parser_finish(parser.get()));
  if (!document) return {};
  return BlockBuilder(theme, codeTokens, formulaReady).blocks(document.get());
}

bool mayOpenLink(std::string_view address) {
  const auto scheme = schemeOf(address);
  return scheme == "http" || scheme == "https" || scheme == "mailto";
}

ImageAddress classifyImageAddress(std::string_view address) {
  // Formula addresses are tested first, by parsing them, so they never fall to the scheme checks.
  // Web addresses and relative paths both end as other.
  if (OrvaneCore::RichText::parseMathURL(address)) return ImageAddress::math;
  const auto scheme = schemeOf(address);
  if (scheme == "file") return ImageAddress::file;
  if (scheme == "data") return ImageAddress::data;
  return ImageAddress::other;
}

std::string imagePlaceholderText(std::string_view address) {
  // A relative path has no host and gets the short text.
  const auto host = hostOf(address);
  return host.empty() ? "Web image not loaded" : "Web image not loaded (" + host + ")";
}

}  // namespace OrvaneViews
