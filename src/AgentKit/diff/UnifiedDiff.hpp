// The line diff the agent shows for every change it proposes: two texts
// compared line by line (shared first and last lines set aside, then the
// greedy shortest edit script), grouped into hunks with context lines and
// written as a unified diff that reads like git's output.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace AgentKit {

struct UnifiedDiff {
  // One step of an edit script. `remove` drops the next old line (the
  // deletion step), `insert` brings in the next new line.
  enum class Op { equal, remove, insert };

  struct Line {
    enum class Kind { context, removed, added };
    Kind kind;
    std::string text;  // without its line end
    bool operator==(const Line&) const = default;
  };

  struct Hunk {
    int oldStart = 0;  // 1-based; the line before when oldCount is 0
    int oldCount = 0;
    int newStart = 0;
    int newCount = 0;
    std::vector<Line> lines;
    // "@@ -oldStart,oldCount +newStart,newCount @@"
    std::string header() const;
    bool operator==(const Hunk&) const = default;
  };

  std::string path;
  std::vector<Hunk> hunks;
  bool isNewFile = false;
  bool isDeletion = false;

  UnifiedDiff() = default;
  // An absent old text is a new file, an absent new text a deletion.
  UnifiedDiff(std::string path, std::optional<std::string_view> oldText, std::optional<std::string_view> newText,
              int context = 3);

  // Split at line feeds; a final line feed ends the last line rather than
  // starting an empty one. The views point into `text`.
  static std::vector<std::string_view> lines(std::string_view text);
  // Shared leading and trailing lines as `equal`, the rest by shortestEdits.
  static std::vector<Op> lineEdits(const std::vector<std::string_view>& a, const std::vector<std::string_view>& b);
  // The greedy shortest edit script; a deletion comes before the insertion
  // that replaces it. Inputs whose search would pass a fixed work budget get
  // all deletions followed by all insertions instead (correct, not minimal).
  static std::vector<Op> shortestEdits(const std::vector<std::string_view>& a, const std::vector<std::string_view>& b);
  static std::vector<Hunk> groupHunks(const std::vector<Op>& script, const std::vector<std::string_view>& oldLines,
                                      const std::vector<std::string_view>& newLines, int context);

  // The two file headers, then every hunk's header and lines.
  std::string text() const;
  std::size_t addedCount() const;
  std::size_t removedCount() const;
  // "+3 −1": the added and removed line counts, as edit summaries show them.
  std::string countsText() const;
  bool isEmpty() const { return hunks.empty(); }

  bool operator==(const UnifiedDiff&) const = default;
};

}  // namespace AgentKit
