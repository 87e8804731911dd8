/*
 * Splits text into table rows and cells for a preview, stopping at the row limit so that a long
 * file yields a short table.
 */
#include <Orvane/preview/DelimitedTable.hpp>

#include <OrvaneCore/text/TextUnits.hpp>

namespace Orvane::DelimitedTable {

char delimiterFor(std::string_view extension) { return extension == "tsv" ? '\t' : ','; }

std::vector<std::vector<std::string>> rows(std::string_view text, char delimiter) {
  std::vector<std::vector<std::string>> table;
  for (const auto line : OrvaneCore::TextUnits::nonEmptyLines(text)) {
    if (table.size() == maxRows) break;
    auto& row = table.emplace_back();
    std::size_t start = 0;
    // "a,,b," gives four cells: "a", an empty one, "b" and a last empty one.
    for (;;) {
      const auto end = line.find(delimiter, start);
      row.emplace_back(line.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
      if (end == std::string_view::npos) break;
      start = end + 1;
    }
  }
  return table;
}

}  // namespace Orvane::DelimitedTable
