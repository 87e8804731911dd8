/*
 * Sends each log line to standard error and, after `open` has succeeded, to a file as well. One
 * mutex guards the file descriptor and both writes, so `open` may be called while other threads
 * are logging. Write errors are dropped, so logging does not disturb the caller.
 */
#include "MLXHelperCore/HelperLog.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <string>

#include "MLXHelperCore/HelperOptions.hpp"

namespace MLXHelperCore {

namespace {

// Writes all of `bytes`, going on after interruptions and short writes; gives
// up on the first error (a closed pipe, a full disk).
void writeAll(int descriptor, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(descriptor, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    // A short write leaves the rest in `bytes`: 4 of 10 bytes written means 6 more to go.
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

}  // namespace

HelperLog& HelperLog::shared() {
  static HelperLog instance(STDERR_FILENO);
  return instance;
}

HelperLog::HelperLog(int errorDescriptor) : errorDescriptor_(errorDescriptor) {}

HelperLog::~HelperLog() {
  if (file_ >= 0) ::close(file_);
}

void HelperLog::operator()(std::string_view text) {
  // Built before the lock is taken, so the lock covers just the writes.
  std::string line;
  line.reserve(prefix.size() + text.size() + 1);
  line.append(prefix).append(text).push_back('\n');
  std::lock_guard guard(lock_);
  writeAll(errorDescriptor_, line);
  if (file_ >= 0) writeAll(file_, line);
}

void HelperLog::open(std::string_view path) {
  auto file = expandUserPath(path);
  std::error_code ec;
  if (file.has_parent_path()) std::filesystem::create_directories(file.parent_path(), ec);
  if (!std::filesystem::exists(file, ec)) {
    // O_EXCL leaves alone a file that another process created since the check above.
    int created = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (created >= 0) ::close(created);
  }
  std::lock_guard guard(lock_);
  // Calling `open` again replaces the earlier file.
  if (file_ >= 0) ::close(file_);
  file_ = ::open(file.c_str(), O_WRONLY | O_CLOEXEC);
  if (file_ >= 0) ::lseek(file_, 0, SEEK_END);
}

}  // namespace MLXHelperCore
