// Read-only copies of files that the user gave the agent from outside its
// project, one folder per agent session. The agent reads a copy through the
// path "given:" + its name; the folder on disk is the only state.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <AgentKit/project/QueueFiles.hpp>

namespace AgentKit {

class GivenFiles {
 public:
  static constexpr std::string_view prefix = "given:";
  static constexpr std::uint64_t maxFileBytes = 52'428'800;    // 50 MB
  static constexpr std::uint64_t maxTotalBytes = 209'715'200;  // 200 MB

  // The stored name, or why the file was not given.
  using Outcome = std::variant<std::string, QueueFiles::Refusal>;

  explicit GivenFiles(std::filesystem::path directory) : directory_(std::move(directory)) {}
  const std::filesystem::path& directory() const { return directory_; }

  // Copies a regular file into the folder (or finds an equal copy already
  // there). Never throws; a refusal leaves nothing behind but the folder.
  Outcome add(const std::filesystem::path& source, bool refusingSecrets) const;
  // The names of the copies (regular files only), sorted by code points.
  std::vector<std::string> files() const;
  // The copy with exactly this name, when it is a regular file.
  std::optional<std::filesystem::path> url(std::string_view name) const;
  // Names for the composer's mention list: those beginning with the query,
  // then those containing it.
  std::vector<std::string> suggestions(std::string_view query, std::size_t limit) const;
  // Removes the copies that are not kept (given paths or bare names) and, with
  // a cut-off, are older than it; returns the names removed.
  std::vector<std::string> prune(const std::set<std::string>& keeping,
                                 std::optional<std::chrono::system_clock::time_point> olderThan) const;

  static std::optional<std::string> name(std::string_view fromPath);
  static bool isGiven(std::string_view path);
  static std::vector<std::string> referencedNames(std::string_view text);
  // A safe file name for a source file name ("My Report (final).pdf" ->
  // "My-Report-final.pdf").
  static std::string storedName(std::string_view name);

  bool operator==(const GivenFiles&) const = default;

 private:
  std::filesystem::path directory_;
};

}  // namespace AgentKit
