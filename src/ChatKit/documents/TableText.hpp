// Markdown pipe tables from rows of cell strings, as Word and spreadsheet
// tables appear in extracted text: the first row is the header.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace ChatKit::TableText {

// One table, rows filled to the widest row; empty when there are no cells.
std::string markdown(const std::vector<std::vector<std::string>>& rows);
// One table line: cells trimmed, line breaks turned into spaces, bars escaped.
std::string row(const std::vector<std::string>& cells, std::size_t columns);

}  // namespace ChatKit::TableText
