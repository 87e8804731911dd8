// The report of one sub-agent of a tool call, written as a Markdown file so
// that it can be read in a workspace tab beside the session: its label, its
// file name (the sub-agent's number and a slug of its task) and its text.
// Reports go into a private per-user folder (mode 0700, files 0600), never
// into the temporary folder that every user shares.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace OrvaneViews {

// "Sub-agent 1: Find all uses of parseConfig()".
std::string subSessionLabel(std::int64_t index, std::string_view task);
// "Sub-agent 1 — Find-all-uses-of-parseConfig--.md": the task's first 40
// characters with every character that is neither a letter nor a number
// made "-".
std::string subSessionReportName(std::int64_t index, std::string_view task);
std::string subSessionReport(std::int64_t index, std::string_view task, std::string_view summary);
// Writes the report into `folder` (made private first) and gives its path;
// nothing when the folder or the file cannot be written.
std::optional<std::filesystem::path> writeSubSessionReport(const std::filesystem::path& folder, std::int64_t index,
                                                           std::string_view task, std::string_view summary);

}  // namespace OrvaneViews
