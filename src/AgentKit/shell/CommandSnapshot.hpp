// A before-image of the project's files taken just before a shell command
// runs: for every regular file its size, modification date and permissions,
// and for files small enough a saved copy. Comparing the project with it
// afterwards gives the changed, created and deleted files with what is
// needed to put each back.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <AgentKit/files/FileTools.hpp>
#include <OrvaneCore/coding/JSONCoding.hpp>

namespace AgentKit {

struct CommandSnapshot {
  struct Limits {
    std::int64_t maxFiles = 0;      // most files captured
    std::int64_t maxFileBytes = 0;  // largest file that gets a saved copy
    std::int64_t maxBytes = 0;      // most bytes of saved copies in all
    bool operator==(const Limits&) const = default;
  };

  struct Entry {
    std::int64_t size = 0;
    std::optional<OrvaneCore::Date> modified;
    std::optional<int> mode;  // permission bits
    std::optional<std::filesystem::path> copy;
    bool operator==(const Entry&) const = default;
  };

  struct Change {
    std::string relPath;
    std::optional<std::string> before;  // none: the file did not exist
    std::optional<int> mode;
    bool operator==(const Change&) const = default;
  };

  struct FileInfo {
    std::int64_t size = 0;
    std::optional<OrvaneCore::Date> modified;
    std::optional<int> mode;
    bool operator==(const FileInfo&) const = default;
  };

  std::filesystem::path folder;  // the staging folder, made by the caller
  Limits limits;
  std::map<std::string, Entry> entries;  // by project-relative path
  bool incomplete = false;               // the capture stopped at maxFiles
  std::int64_t uncovered = 0;            // captured files without a saved copy

  // Never fails; problems only leave files without copies. Copies are made
  // from the opened file after checking it is still the regular file of the
  // facts, so a file swapped for a link meanwhile is never copied.
  static CommandSnapshot capture(const FileTools& tools, const std::filesystem::path& folder, Limits limits);
  // Sorted by path.
  std::vector<Change> changes(const FileTools& tools) const;
  // Facts of a regular file, read without following a final link.
  static std::optional<FileInfo> fileInfo(const std::filesystem::path& path);
};

}  // namespace AgentKit
