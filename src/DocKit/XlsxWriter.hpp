// Named tables of cell texts as a minimal Excel workbook (.xlsx) held in
// memory. Each cell is written as a formula (text beginning with "="), a
// number or an inline string; no styles, shared strings or properties.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace DocKit::XlsxWriter {

struct Sheet {
  std::string name;
  std::vector<std::vector<std::string>> rows;
  bool operator==(const Sheet&) const = default;
};

// The package's bytes; no sheets gives one empty "Sheet1". Sheet names are
// made valid for Excel (see sheetNames). Throws ZipWriter::TooLarge.
std::string workbook(const std::vector<Sheet>& sheets);

// The text of one worksheet part.
std::string worksheet(const std::vector<std::vector<std::string>>& rows);

// A column index counted from 0 as its letters: 0 "A", 26 "AA", 702 "AAA".
std::string columnName(std::size_t index);

// The names as written (unescaped): the first 31 characters, the characters
// Excel refuses ([ ] : * ? / \) as "_", a leading or trailing apostrophe
// dropped, an empty name as "Sheet" and its number, and a name equal to an
// earlier one (ignoring case) followed by " (2)", " (3)" … within 31
// characters.
std::vector<std::string> sheetNames(const std::vector<Sheet>& sheets);

}  // namespace DocKit::XlsxWriter
