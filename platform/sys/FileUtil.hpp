// File helpers shared by the settings store, the secret store and the log:
// atomic replacement of a file and an advisory lock between processes.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>

namespace sys {

// Replaces `path` with `bytes` so that a crash at any moment leaves either the
// old or the new file: a temporary file in the same folder (created with
// `mode`) is written, flushed to disk and renamed over the target, then the
// folder is flushed. Throws std::system_error.
void writeFileAtomically(const std::filesystem::path& path, std::string_view bytes, mode_t mode = 0644);

// The whole file, or nothing when it does not exist. Throws std::system_error
// on other errors.
std::optional<std::string> readFileIfExists(const std::filesystem::path& path);

// Removes temporary files that a crash between write and rename left behind.
void removeStaleTemporaries(const std::filesystem::path& path);

// An exclusive flock on a companion lock file, held for the object's life.
class FileLock {
 public:
  explicit FileLock(const std::filesystem::path& lockFile);
  ~FileLock();
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;

 private:
  int fd_;
};

}  // namespace sys
