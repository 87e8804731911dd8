// Opening and reading files below an open folder without ever following a
// symbolic link on the way, so that a path checked earlier cannot be bent
// out of the folder by a link placed between the check and the open.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>
#include <exception>

#include <sys/FileDescriptor.hpp>

namespace AgentKit {

// Opens `relative` ("/"-separated, below `folder`) one component at a time:
// every folder on the way and the last component itself are opened without
// following links, so a link anywhere fails the open. Components "." and ".."
// fail too; an empty path opens the folder itself. `flags` apply to the last
// component (O_NOFOLLOW and O_CLOEXEC are added). An invalid descriptor on
// failure, with errno set.
sys::FileDescriptor openBeneath(int folder, std::string_view relative, int flags);

struct BoundedRead {
  std::string bytes;
  bool complete = true;  // false when the file held more than was read
};

// Reads at most `maxBytes` of a regular file below `folder` (see openBeneath).
// Nothing when the path is not a regular file (folders, FIFOs, devices and
// links are never opened for reading) or cannot be read.
std::optional<BoundedRead> readRegularFile(int folder, std::string_view relative, std::size_t maxBytes);

}  // namespace AgentKit

namespace AgentKit {

// Where a walk below a folder met a symbolic link (or an item that is not a
// folder) in place of a folder: the "/"-joined components up to it.
class ConfinementError : public std::exception {
 public:
  ConfinementError(std::string at, int error) : at_(std::move(at)), error_(error) {}
  const std::string& at() const { return at_; }
  int error() const { return error_; }
  const char* what() const noexcept override { return "a folder on the way was replaced"; }

 private:
  std::string at_;
  int error_;
};

// Opens the folder `relative` below `folder` one component at a time
// without following links; with `create`, missing folders are made with
// mkdirat (default permissions). Throws ConfinementError when a component is
// a link or not a folder, std::system_error for any other failure.
sys::FileDescriptor openFolderBeneath(int folder, std::string_view relative, bool create);

// Replaces the entry `name` of the open folder `dir` so that a crash leaves
// the old or the new file whole: a temporary file made with O_EXCL beside it
// is written, flushed, given `mode` (or the permission bits of the regular
// file it replaces, when `mode` is absent), renamed over the entry, and the
// folder is flushed. A link at `name` is replaced, never followed. Throws
// std::system_error; the temporary file never stays behind.
void replaceFileAt(int dir, const std::string& name, std::string_view bytes, std::optional<unsigned> mode = {});
// The same with the content copied from an open file, in pieces.
void replaceFileAt(int dir, const std::string& name, int source, std::optional<unsigned> mode = {});

// A relative path's folder part ("" at the top) and its last piece.
std::pair<std::string, std::string> parentAndName(const std::string& relative);

}  // namespace AgentKit
