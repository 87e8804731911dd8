/*
 * Rebuilds page text from loose recognised lines, judging by their boxes alone. `text` filters and
 * sorts the lines, gathers them into rows, and has `detect` mark the table ranges before anything
 * is written, because the separator before a row depends on whether a table has just ended. The
 * writing loop then takes a whole table or one plain row at a time.
 */
#include <ChatKit/recognition/RecognizedLayout.hpp>

#include <algorithm>
#include <cmath>
#include <optional>

#include <ChatKit/documents/TableText.hpp>
#include <OrvaneCore/text/TextUnits.hpp>

namespace ChatKit {

namespace {

constexpr double paragraphGapFactor = 0.9;
// A share of the picture's width: at 1000 pixels wide, edges up to 25 pixels apart count as one
// column.
constexpr double columnTolerance = 0.025;

// One matching edge or centre is enough, so left-aligned, right-aligned and centred columns all
// pass. Cells spanning 0.10 to 0.20 and 0.14 to 0.21 differ by 0.04 on the left but only 0.01 on
// the right, so they line up.
bool aligned(const TextBox& a, const TextBox& b) {
  return std::abs(a.minX() - b.minX()) <= columnTolerance || std::abs(a.maxX() - b.maxX()) <= columnTolerance ||
         std::abs(a.midX() - b.midX()) <= columnTolerance;
}

bool fits(const std::vector<RecognizedLine>& above, const std::vector<RecognizedLine>& below) {
  if (above.size() < 2 || above.size() != below.size()) return false;
  for (std::size_t c = 0; c < above.size(); ++c)
    if (!aligned(above[c].box, below[c].box)) return false;
  return true;
}

TextBox unionBox(const std::vector<RecognizedLine>& row) {
  TextBox box = row.front().box.standardized();
  for (const auto& line : row) box = box.united(line.box);
  return box;
}

}  // namespace

std::vector<std::pair<std::size_t, std::size_t>> TableText::detect(
    const std::vector<std::vector<RecognizedLine>>& rows) {
  std::vector<std::pair<std::size_t, std::size_t>> tables;
  const std::size_t n = rows.size();
  std::size_t i = 0;
  while (i < n) {
    std::size_t j = i + 1;
    while (j < n && fits(rows[j - 1], rows[j])) ++j;
    const std::size_t count = j - i;
    if (count > 2 || (count == 2 && rows[i].size() > 2)) tables.emplace_back(i, j);
    // Going on at `j` keeps the ranges ascending and disjoint, which the writing loop in `text`
    // relies on when it jumps past a table.
    i = j;
  }
  return tables;
}

std::string RecognizedLayout::text(const std::vector<RecognizedLine>& lines) {
  std::vector<RecognizedLine> kept;
  for (const auto& line : lines)
    if (line.confidence >= minimumConfidence && !OrvaneCore::TextUnits::trimmed(line.text).empty())
      kept.push_back(line);
  std::stable_sort(kept.begin(), kept.end(),
                   [](const RecognizedLine& a, const RecognizedLine& b) { return a.box.midY() > b.box.midY(); });

  std::vector<std::vector<RecognizedLine>> rows;
  for (auto& line : kept) {
    if (!rows.empty()) {
      const TextBox& first = rows.back().front().box;
      const TextBox& box = line.box;
      // Each midpoint must lie within the other box's height. A tall first line from 0.40 to 0.60
      // thus does not take in a small one from 0.56 to 0.60, which lies wholly above its middle at
      // 0.50.
      if (first.minY() <= box.midY() && box.midY() <= first.maxY() && box.minY() <= first.midY() &&
          first.midY() <= box.maxY()) {
        rows.back().push_back(std::move(line));
        continue;
      }
    }
    rows.push_back({std::move(line)});
  }
  for (auto& row : rows)
    std::stable_sort(row.begin(), row.end(),
                     [](const RecognizedLine& a, const RecognizedLine& b) { return a.box.minX() < b.box.minX(); });

  const auto tables = TableText::detect(rows);
  std::string result;
  std::optional<TextBox> previous;
  std::size_t i = 0;
  while (i < rows.size()) {
    const TextBox box = unionBox(rows[i]);
    auto table = std::find_if(tables.begin(), tables.end(), [&](const auto& t) { return t.first == i; });
    if (table != tables.end()) {
      if (!result.empty()) result += "\n\n";
      std::vector<std::vector<std::string>> cells;
      for (std::size_t r = table->first; r < table->second; ++r) {
        std::vector<std::string> row;
        for (const auto& line : rows[r]) row.push_back(line.text);
        cells.push_back(std::move(row));
      }
      result += TableText::markdown(cells);
      previous = unionBox(rows[table->second - 1]);
      i = table->second;
      continue;
    }
    if (previous) {
      const bool afterTable = std::any_of(tables.begin(), tables.end(), [&](const auto& t) { return t.second == i; });
      if (afterTable) {
        result += "\n\n";
      } else {
        // With row heights of 0.02 and 0.03 the limit is 0.027: a gap of 0.03 starts a paragraph,
        // one of 0.02 only a new line. Overlapping rows give a negative gap and so a new line.
        const double gap = previous->minY() - box.maxY();
        result += gap > paragraphGapFactor * std::max(previous->boxHeight(), box.boxHeight()) ? "\n\n" : "\n";
      }
    }
    for (std::size_t k = 0; k < rows[i].size(); ++k) {
      if (k > 0) result += "  ";
      result += OrvaneCore::TextUnits::trimmed(rows[i][k].text);
    }
    previous = box;
    ++i;
  }
  return result;
}

}  // namespace ChatKit
