// Opening and reading files below an open folder without ever following a
// symbolic link on the way, so that a path checked earlier cannot be bent
// out of the folder by a link placed between the check and the open.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace AgentKit {

// An owned file descriptor, closed when the value goes away.
class FileDescriptor {
 public:
  FileDescriptor() = default;
  explicit FileDescriptor(int fd) : fd_(fd) {}
  ~FileDescriptor();
  FileDescriptor(FileDescriptor&& other) noexcept : fd_(other.release()) {}
  FileDescriptor& operator=(FileDescriptor&& other) noexcept;
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  int release();

 private:
  int fd_ = -1;
};

// Opens `relative` ("/"-separated, below `folder`) one component at a time:
// every folder on the way and the last component itself are opened without
// following links, so a link anywhere fails the open. Components "." and ".."
// fail too; an empty path opens the folder itself. `flags` apply to the last
// component (O_NOFOLLOW and O_CLOEXEC are added). An invalid descriptor on
// failure, with errno set.
FileDescriptor openBeneath(int folder, std::string_view relative, int flags);

struct BoundedRead {
  std::string bytes;
  bool complete = true;  // false when the file held more than was read
};

// Reads at most `maxBytes` of a regular file below `folder` (see openBeneath).
// Nothing when the path is not a regular file (folders, FIFOs, devices and
// links are never opened for reading) or cannot be read.
std::optional<BoundedRead> readRegularFile(int folder, std::string_view relative, std::size_t maxBytes);

}  // namespace AgentKit
