// The apply_patch tool's text, parsed: one FilePatch per file of a patch
// envelope ("*** Begin Patch" ... "*** End Patch") or of a git-style
// unified diff, and the per-file previews the agent views show while a patch
// waits for approval. Parsing reads nothing from disk.
#pragma once

#include <AgentKit/diff/UnifiedDiff.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace AgentKit {

struct FilePatch {
  enum class Kind { add, update, delete_ };

  struct Hunk {
    enum class Op { context, remove, add };
    struct Line {
      Op op;
      std::string text;
      bool operator==(const Line&) const = default;
    };
    std::vector<Line> lines;
    std::optional<std::string> anchor;
    std::optional<std::int64_t> insertAfterLine;

    // What the file must hold (context and removed lines) and what it will
    // hold (context and added lines).
    std::vector<std::string> oldLines() const;
    std::vector<std::string> newLines() const;
    // Blank context lines at the end dropped, never the last line.
    Hunk trimmingTrailingBlankContext() const;
    bool operator==(const Hunk&) const = default;
  };

  Kind kind = Kind::update;
  std::string path;
  std::vector<Hunk> hunks;
  std::string content;  // an added file's text
  std::optional<std::string> moveTo;

  bool operator==(const FilePatch&) const = default;

  // The hunks applied to a text (its final line end kept as it was); throws
  // ToolCallError naming the hunk that does not match.
  static std::string applyHunks(const std::vector<Hunk>& hunks, std::string_view text, std::string_view path);
  // Where `wanted` matches the lines at or after `from`: exactly, then
  // ignoring trailing spaces and tabs, then ignoring white space at both ends.
  static std::optional<std::size_t> locate(const std::vector<std::string>& wanted,
                                           const std::vector<std::string_view>& lines, std::size_t from);
};

namespace PatchParser {

inline constexpr std::size_t maxFiles = 20;

// Never empty; throws ToolCallError with the line that is wrong.
std::vector<FilePatch> parse(std::string_view text);

}  // namespace PatchParser

struct PatchPreview {
  std::string title;
  std::optional<UnifiedDiff> diff;

  explicit PatchPreview(const FilePatch& file);
  // Empty when the text is refused.
  static std::vector<PatchPreview> previews(std::string_view text);
  bool operator==(const PatchPreview&) const = default;
};

}  // namespace AgentKit
