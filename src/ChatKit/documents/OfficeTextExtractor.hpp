// Text of spreadsheets (XLSX: one "## Sheet n" section per worksheet, cells as
// a Markdown table) and presentations (PPTX: one "## Slide n" section per
// slide, its paragraphs and a line of speaker notes). Parts are walked as XML
// events under byte, character, table-cell and element budgets.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace ChatKit {

class OfficeTextExtractor {
 public:
  static constexpr std::int64_t byteBudget = 536'870'912;
  static constexpr std::int64_t characterBudget = 8'000'000;
  static constexpr int lastColumn = 199;

  // Both throw ZipArchive::ZipError, and DocumentLimitError for a document
  // type declaration or too many elements.
  static std::string xlsxText(std::string_view bytes);
  static std::string pptxText(std::string_view bytes);

  // Paths of the form prefix + decimal integer + ".xml", sorted stably by number.
  static std::vector<std::pair<std::string, std::int64_t>> numberedEntries(const std::vector<std::string>& paths,
                                                                           std::string_view prefix);
  // Zero-based column of a reference such as "C12"; nothing when unreadable.
  static std::optional<int> columnIndex(std::optional<std::string_view> reference);
};

// The trimmed text of each non-empty `containerTag` element, its `textTag`
// runs joined; a parse error keeps what was found. Start tags are spent from
// `elements` when given. Throws DocumentLimitError (see XmlEvents::parse).
std::vector<std::string> parseXMLTextRuns(std::string_view xml, std::string_view containerTag, std::string_view textTag,
                                          bool keepEmpty = false, std::int64_t* elements = nullptr);
// Rows of cell strings of one worksheet, spending `characters` (UTF-8 bytes
// of cell text), `cells` (the cells of the table as laid out, padding
// included; the walk stops before a cell that would pass either budget) and
// `elements` (start tags). Throws DocumentLimitError.
std::vector<std::vector<std::string>> parseXlsxSheet(std::string_view xml,
                                                     const std::vector<std::string>& sharedStrings,
                                                     std::int64_t& characters, std::int64_t& cells,
                                                     std::int64_t& elements);
// The same with the cell and element budgets of a whole workbook.
std::vector<std::vector<std::string>> parseXlsxSheet(std::string_view xml,
                                                     const std::vector<std::string>& sharedStrings,
                                                     std::int64_t& characters);

}  // namespace ChatKit
