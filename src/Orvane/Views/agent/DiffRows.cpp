/*
 * Flattens the hunks of a diff into one list of marked text rows, then cuts that list to a cap.
 * shownDiff() builds the full list first because it needs the total to count what is left out, and
 * header rows use up the cap too.
 */
#include <Orvane/Views/agent/DiffRows.hpp>

#include <algorithm>

#include <AgentKit/diff/UnifiedDiff.hpp>

namespace OrvaneViews {

std::vector<DiffRow> diffRows(const AgentKit::UnifiedDiff& diff) {
  using Line = AgentKit::UnifiedDiff::Line;
  std::vector<DiffRow> rows;
  for (const auto& hunk : diff.hunks) {
    rows.push_back({DiffRow::Kind::header, hunk.header()});
    for (const auto& line : hunk.lines) {
      switch (line.kind) {
        case Line::Kind::context: rows.push_back({DiffRow::Kind::context, "  " + line.text}); break;
        case Line::Kind::removed: rows.push_back({DiffRow::Kind::removed, "- " + line.text}); break;
        case Line::Kind::added: rows.push_back({DiffRow::Kind::added, "+ " + line.text}); break;
      }
    }
  }
  return rows;
}

ShownDiff shownDiff(const AgentKit::UnifiedDiff& diff, std::int64_t cap) {
  auto rows = diffRows(diff);
  // A negative cap would become a huge size_t, so it is raised to 0.
  const auto limit = static_cast<std::size_t>(std::max<std::int64_t>(cap, 0));
  ShownDiff shown;
  // 302 rows with a cap of 200 give more = 102; exactly 200 rows leave it unset.
  if (rows.size() > limit) {
    shown.more = static_cast<std::int64_t>(rows.size() - limit);
    rows.resize(limit);
  }
  shown.rows = std::move(rows);
  return shown;
}

std::string moreLinesText(std::int64_t count) { return "\u2026 " + std::to_string(count) + " more lines"; }

}  // namespace OrvaneViews
