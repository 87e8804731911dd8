// Earlier texts of an agent file: before a save replaces the file, its old
// text is kept as a dated version in ".history/<name>/" beside it, up to 50
// versions per agent, so the editor can list, compare and restore them.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace AgentKit {

namespace AgentHistory {

using Date = std::chrono::system_clock::time_point;

struct Version {
  std::filesystem::path url;  // the file holding the earlier text
  Date date;                  // when that text was replaced
  bool operator==(const Version&) const = default;
};

inline constexpr std::size_t limit = 50;

// ".history/<file name without extension>" beside the agent file.
std::filesystem::path folder(const std::filesystem::path& agentFile);

// Writes `text` to the agent file atomically, first keeping its current text
// (when it differs) as a version stamped with `date`. When the version cannot
// be written the agent file is left as it was. Throws std::system_error or
// std::filesystem::filesystem_error.
void save(std::string_view text, const std::filesystem::path& agentFile, Date date);

// Newest first; names that are not exact stamps are skipped. Never fails.
std::vector<Version> versions(const std::filesystem::path& agentFile);

// "yyyyMMdd'T'HHmmss.SSS'Z'" in UTC, and back; parsing accepts only that
// exact form (years 0000 to 9999).
std::string stamp(Date date);
std::optional<Date> parseStamp(std::string_view text);

}  // namespace AgentHistory

}  // namespace AgentKit
