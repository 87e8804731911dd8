// The rows of a line diff as the diff box draws them: a header row per hunk,
// then its lines with a two-character marker, cut after a cap with a count
// of the rows left out.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace AgentKit {
struct UnifiedDiff;
}

namespace OrvaneViews {

struct DiffRow {
  enum class Kind { header, context, added, removed };
  Kind kind = Kind::context;
  std::string text;  // marker included
  bool operator==(const DiffRow&) const = default;
};

struct ShownDiff {
  std::vector<DiffRow> rows;         // the first `cap` rows at most
  std::optional<std::int64_t> more;  // rows left out, only when some are
  bool operator==(const ShownDiff&) const = default;
};

std::vector<DiffRow> diffRows(const AgentKit::UnifiedDiff& diff);
ShownDiff shownDiff(const AgentKit::UnifiedDiff& diff, std::int64_t cap);
// "… 102 more lines".
std::string moreLinesText(std::int64_t count);

}  // namespace OrvaneViews
