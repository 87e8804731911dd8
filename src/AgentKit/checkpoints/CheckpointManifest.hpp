// The manifest of one checkpoint (manifest.json in its numbered folder): the
// files recorded before the agent changed them, with their saved copies, and
// the texts the checkpoint list shows.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace AgentKit {

struct CheckpointManifest {
  struct File {
    std::string relPath;
    bool existed = false;
    std::optional<std::string> sha256;       // before the change; present exactly when existed
    std::optional<int> mode;                 // permission bits before the change
    std::optional<std::string> afterSha256;  // after the change; absent when it left no file
    std::optional<std::string> blob;         // the saved copy's name in files/
    bool operator==(const File&) const = default;
  };

  std::int64_t seq = 0;
  std::chrono::system_clock::time_point createdAt;  // whole seconds
  std::string label;
  std::vector<File> files;
  std::int64_t bytes = 0;

  bool operator==(const CheckpointManifest&) const = default;

  // "3 files saved (12 KB) · 1 new file", or "Empty".
  std::string summary() const;

  // Two-space indentation, sorted keys, "/" written as "\/", dates in ISO
  // 8601 UTC without fractional seconds.
  std::string json() const;
  // Nothing when a required key is missing, a type is wrong or the date is
  // not in the written form (a fractional part included).
  static std::optional<CheckpointManifest> decode(std::string_view text);
};

// "1 byte", "999 bytes", then decimal units as a file manager shows sizes:
// "12 KB", "1.5 MB", "2.35 GB".
std::string byteCountText(std::int64_t bytes);

}  // namespace AgentKit
