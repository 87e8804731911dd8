/*
 * Inflates the main part of a Word archive and turns its XML events into plain text in one pass.
 * Collector gathers characters into a paragraph; when the paragraph ends, it becomes a line of the
 * text or, inside a table, a piece of the current cell. Cells build rows and rows build a table,
 * which is written as Markdown when the outermost table closes. The text is then trimmed at both
 * ends.
 */
#include <ChatKit/documents/DocxText.hpp>

#include <optional>
#include <vector>

#include <ChatKit/documents/DocumentLimits.hpp>
#include <ChatKit/documents/TableText.hpp>
#include <ChatKit/documents/XmlEvents.hpp>
#include <ChatKit/documents/ZipArchive.hpp>
#include <OrvaneCore/text/TextUnits.hpp>

namespace ChatKit::DocxText {

namespace {

// The same element names occur under two namespaces, the second used by the Strict form of the
// format. Elements of other namespaces are ignored, so a drawing's own "t" or "p" does not count.
constexpr std::string_view transitionalNamespace = "http://schemas.openxmlformats.org/wordprocessingml/2006/main";
constexpr std::string_view strictNamespace = "http://purl.oclc.org/ooxml/wordprocessingml/main";

// Tabs and space separators, not line breaks.
std::string_view trimSpaces(std::string_view text) {
  // Gives the byte length of the space at one end, or 0 to end the loops below. In UTF-8, U+00A0
  // takes 2 bytes and U+3000 takes 3, so a match is removed whole.
  auto isSpace = [](std::string_view s, bool front) {
    if (s.empty()) return std::size_t{0};
    if (front) {
      if (s.front() == ' ' || s.front() == '\t') return std::size_t{1};
      if (s.starts_with("\u00A0") || s.starts_with("\u3000"))
        return s.starts_with("\u00A0") ? std::size_t{2} : std::size_t{3};
    } else {
      if (s.back() == ' ' || s.back() == '\t') return std::size_t{1};
      if (s.ends_with("\u00A0")) return std::size_t{2};
      if (s.ends_with("\u3000")) return std::size_t{3};
    }
    return std::size_t{0};
  };
  while (std::size_t n = isSpace(text, true)) text.remove_prefix(n);
  while (std::size_t n = isSpace(text, false)) text.remove_suffix(n);
  return text;
}

// The finished lines go straight into one text, a line feed between two, so
// that a document of empty paragraphs costs a byte for each, not a string.
class Collector : public XmlEvents {
 public:
  std::string text;

  void startElement(std::string_view uri, std::string_view name, const Attributes&) override {
    if (uri != transitionalNamespace && uri != strictNamespace) return;
    if (name == "p") {
      paragraph.clear();
    } else if (name == "r") {
      ++runDepth;
    } else if (name == "t") {
      // Characters count only inside "t". Deleted text and field codes sit in elements with other
      // names, which is how they stay out.
      inText = true;
    } else if (name == "tab") {
      // Outside a run, "tab" defines a tab stop in the paragraph's properties and is no character
      // of the text. In a cell, tabs and breaks become spaces, so that the cell stays on one line.
      if (runDepth > 0) paragraph += cell ? ' ' : '\t';
    } else if (name == "br" || name == "cr") {
      if (runDepth > 0) paragraph += cell ? ' ' : '\n';
    } else if (name == "tbl") {
      if (tableDepth++ == 0) table.clear();
    } else if (name == "tr") {
      if (tableDepth == 1) row.clear();
    } else if (name == "tc") {
      // An engaged cell is also the sign that paragraphs belong to a table; it lasts until the
      // matching end at depth 1.
      if (tableDepth == 1) cell = std::string();
    }
  }

  void endElement(std::string_view uri, std::string_view name) override {
    if (uri != transitionalNamespace && uri != strictNamespace) return;
    if (name == "p") {
      // The paragraphs of one cell are joined by single spaces and blank ones leave no trace: "a",
      // "" and "b" give "a b".
      if (cell) {
        std::string_view trimmed = trimSpaces(paragraph);
        if (!trimmed.empty()) {
          if (!cell->empty()) *cell += ' ';
          cell->append(trimmed);
        }
      } else {
        addLine(paragraph);
      }
      paragraph.clear();
    } else if (name == "r") {
      if (runDepth > 0) --runDepth;
    } else if (name == "t") {
      inText = false;
    } else if (name == "tbl") {
      if (tableDepth == 1 && !table.empty()) addLine(TableText::markdown(table));
      if (tableDepth > 0) --tableDepth;
    } else if (name == "tr") {
      if (tableDepth == 1) table.push_back(std::move(row));
      row.clear();
    } else if (name == "tc") {
      if (tableDepth == 1) {
        row.push_back(cell.value_or(std::string()));
        cell.reset();
      }
    }
  }

  void characters(std::string_view text) override {
    if (inText) paragraph.append(text);
  }

 private:
  void addLine(std::string_view line) {
    // Counts lines rather than testing whether the text is empty: an empty first paragraph adds no
    // bytes, yet the next line still needs its line feed, so "" and "a" give "\na".
    if (lines++ > 0) text += '\n';
    text.append(line);
  }

  std::size_t lines = 0;
  std::string paragraph;
  int runDepth = 0;
  bool inText = false;
  int tableDepth = 0;
  std::vector<std::string> row;
  std::vector<std::vector<std::string>> table;
  std::optional<std::string> cell;
};

}  // namespace

std::string text(std::string_view bytes) {
  ZipArchive archive(bytes);
  constexpr std::string_view part = "word/document.xml";
  const ZipArchive::Entry* entry = archive.entry(part);
  if (!entry) throw ZipArchive::ZipError::missingEntry(std::string(part));
  std::string document = archive.data(*entry);
  Collector collector;
  std::int64_t elements = DocumentLimits::maxElements;
  collector.spendElementsFrom(elements);
  if (!collector.parse(document, true)) throw ZipArchive::ZipError::corrupt();
  document = {};
  const std::string_view trimmed = OrvaneCore::TextUnits::trimmed(collector.text);
  // When nothing was trimmed the string can be moved out. Otherwise the view points into the
  // collector's text and has to be copied before the collector goes.
  if (trimmed.size() == collector.text.size()) return std::move(collector.text);
  return std::string(trimmed);
}

}  // namespace ChatKit::DocxText
