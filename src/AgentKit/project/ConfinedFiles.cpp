/*
 * Opens, reads and replaces files below a folder given as a descriptor, refusing links on the way
 * down. Paths are walked one piece at a time, each opened relative to the descriptor before it, so
 * a folder swapped for a link during the walk makes the open fail instead of leading elsewhere.
 * `openBeneath` reports failure through an invalid descriptor and errno, while `openFolderBeneath`
 * throws and tells a blocked path from other errors. Replacement works on a folder descriptor and
 * a bare name, and goes through a temporary file and a rename.
 */
#include <AgentKit/project/ConfinedFiles.hpp>

#include <sys/PathPieces.hpp>

#include <algorithm>
#include <atomic>
#include <random>
#include <system_error>
#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace AgentKit {

namespace {

// Copied into strings because the system calls need a terminating NUL, which a view does not
// promise.
std::vector<std::string> pieces(std::string_view path) {
  auto views = sys::pathPieces(path);
  return {views.begin(), views.end()};
}

}  // namespace

sys::FileDescriptor openBeneath(int folder, std::string_view relative, int flags) {
  auto parts = pieces(relative);
  // ".." would climb out of the folder, and a NUL inside a piece would cut the name short at
  // `c_str()`, opening something other than what was asked for.
  for (const auto& part : parts) {
    if (part == "." || part == ".." || part.find('\0') != std::string::npos) {
      errno = EINVAL;
      return sys::FileDescriptor{};
    }
  }
  // O_NOFOLLOW guards only the last component of a path, which is why the folders before it are
  // opened one by one. `flags` must not hold O_CREAT, since no mode is passed to `openat`.
  flags |= O_NOFOLLOW | O_CLOEXEC;
  // `openat` fails on an empty name, so "." stands for the folder itself.
  if (parts.empty()) return sys::FileDescriptor{::openat(folder, ".", flags)};
  sys::FileDescriptor current;
  int at = folder;
  for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
    // O_PATH asks for no read permission, so folders that may be entered but not listed can still
    // be passed through.
    sys::FileDescriptor next{::openat(at, parts[i].c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC)};
    if (!next.valid()) return sys::FileDescriptor{};
    current = std::move(next);
    at = current.get();
  }
  return sys::FileDescriptor{::openat(at, parts.back().c_str(), flags)};
}

std::optional<BoundedRead> readRegularFile(int folder, std::string_view relative, std::size_t maxBytes) {
  // The kind is checked before opening, so that opening never touches a FIFO
  // or a device, and again on the open descriptor.
  auto parts = pieces(relative);
  std::string parent;
  for (std::size_t i = 0; i + 1 < parts.size(); ++i) parent += (i ? "/" : "") + parts[i];
  if (parts.empty()) return std::nullopt;
  sys::FileDescriptor dir = openBeneath(folder, parent, O_PATH | O_DIRECTORY);
  if (!dir.valid()) return std::nullopt;
  struct stat st {};
  if (::fstatat(dir.get(), parts.back().c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode))
    return std::nullopt;
  // If a FIFO takes the name after the check above, O_NONBLOCK keeps the open from waiting for a
  // writer, and `fstat` then rejects it.
  sys::FileDescriptor file = openBeneath(dir.get(), parts.back(), O_RDONLY | O_NONBLOCK);
  if (!file.valid() || ::fstat(file.get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;

  // The size is only a hint: the file may change while it is read.
  BoundedRead out;
  out.bytes.reserve(std::min<std::size_t>(maxBytes, static_cast<std::size_t>(st.st_size)));
  char buffer[1 << 16];
  while (out.bytes.size() < maxBytes) {
    auto n = ::read(file.get(), buffer, std::min(sizeof buffer, maxBytes - out.bytes.size()));
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::nullopt;
    }
    if (n == 0) break;
    out.bytes.append(buffer, static_cast<std::size_t>(n));
  }
  // A full buffer does not show whether the file ended there, so one more byte is tried. With a
  // limit of 10, a 10-byte file reads 0 and is complete; an 11-byte file reads 1 and is not.
  if (out.bytes.size() == maxBytes) {
    char extra = 0;
    ssize_t n;
    do n = ::read(file.get(), &extra, 1);
    while (n < 0 && errno == EINTR);
    out.complete = n == 0;
  }
  return out;
}

}  // namespace AgentKit

namespace AgentKit {

// "src/a.txt" gives "src" and "a.txt"; "a.txt" gives an empty parent, which `openFolderBeneath`
// takes as the folder itself.
std::pair<std::string, std::string> parentAndName(const std::string& relative) {
  auto slash = relative.rfind('/');
  if (slash == std::string::npos) return {"", relative};
  return {relative.substr(0, slash), relative.substr(slash + 1)};
}

namespace {

[[noreturn]] void throwErrno(int error, const std::string& what) {
  throw std::system_error(error, std::generic_category(), what);
}

// Whether the entry is a link or something other than a folder.
bool blocksWalk(int at, const std::string& name) {
  struct stat st {};
  return ::fstatat(at, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && !S_ISDIR(st.st_mode);
}

}  // namespace

sys::FileDescriptor openFolderBeneath(int folder, std::string_view relative, bool create) {
  auto parts = pieces(relative);
  std::string walked;
  sys::FileDescriptor current{::openat(folder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
  // A folder without read permission can still serve as a starting point through O_PATH, though
  // such a descriptor cannot be flushed.
  if (!current.valid()) current = sys::FileDescriptor{::openat(folder, ".", O_PATH | O_DIRECTORY | O_CLOEXEC)};
  if (!current.valid()) throwErrno(errno, "open project folder");
  for (const auto& part : parts) {
    walked += (walked.empty() ? "" : "/") + part;
    if (part == "." || part == "..") throw ConfinementError(walked, EINVAL);
    const int flags = O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
    sys::FileDescriptor next{::openat(current.get(), part.c_str(), O_RDONLY | flags)};
    if (!next.valid() && errno == EACCES)
      next = sys::FileDescriptor{::openat(current.get(), part.c_str(), O_PATH | flags)};
    if (!next.valid() && errno == ENOENT && create) {
      // EEXIST is accepted because another process may have made the entry in between; the open
      // that follows still refuses it if it is a link or no folder. The umask narrows 0777.
      if (::mkdirat(current.get(), part.c_str(), 0777) != 0 && errno != EEXIST) throwErrno(errno, "create " + walked);
      next = sys::FileDescriptor{::openat(current.get(), part.c_str(), O_RDONLY | flags)};
    }
    if (!next.valid()) {
      // Saved first, because the `fstatat` in `blocksWalk` may overwrite errno.
      int error = errno;
      if (error == ELOOP || error == ENOTDIR || blocksWalk(current.get(), part)) throw ConfinementError(walked, error);
      throwErrno(error, "open " + walked);
    }
    current = std::move(next);
  }
  return current;
}

namespace {

void writeAll(int fd, std::string_view bytes) {
  std::size_t done = 0;
  // `write` may take only part of the bytes, so the loop goes on from where it stopped.
  while (done < bytes.size()) {
    auto n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      throwErrno(errno, "write");
    }
    done += static_cast<std::size_t>(n);
  }
}

// `fill` writes the new content to a temporary file in the same folder, so the rename stays within
// one file system and a reader sees either the old file or the new one. Without `mode`, an
// existing regular file's permissions carry over; a new file gets 0666 less the umask.
template <class Fill>
void replaceWith(int dir, const std::string& name, std::optional<unsigned> mode, Fill&& fill) {
  struct stat st {};
  if (!mode && ::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode))
    mode = static_cast<unsigned>(st.st_mode & 07777);

  // O_EXCL makes a name taken by anything else a retry, never a shared file.
  static std::atomic<unsigned> counter{0};
  std::string temporary;
  sys::FileDescriptor file;
  for (int attempt = 0; attempt < 100 && !file.valid(); ++attempt) {
    // Cutting the name to 200 bytes leaves room for the suffix within the usual limit of 255.
    temporary = "." + name.substr(0, 200) + ".orvane-" + std::to_string(::getpid()) + "-" +
                std::to_string(counter.fetch_add(1)) + "-" + std::to_string(std::random_device{}() % 100000);
    file = sys::FileDescriptor{
        ::openat(dir, temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666)};
    if (!file.valid() && errno != EEXIST) throwErrno(errno, "create temporary file");
  }
  if (!file.valid()) throwErrno(EEXIST, "create temporary file");

  // The error code arrives as an argument, read before `unlinkat` can change errno.
  auto fail = [&](int error, const char* what) {
    ::unlinkat(dir, temporary.c_str(), 0);
    throwErrno(error, what);
  };
  try {
    fill(file.get());
  } catch (const std::system_error& error) {
    fail(error.code().value(), "write");
  }
  // Flushed before the rename, so that after a crash the name does not point to content that never
  // reached the disk.
  if (::fsync(file.get()) != 0) fail(errno, "flush");
  // Set explicitly because the umask applied at creation, and before the rename so the final name
  // does not appear with other permissions.
  if (mode && ::fchmod(file.get(), static_cast<mode_t>(*mode)) != 0) fail(errno, "set permissions");
  // If `name` is a link, the link itself is replaced and its target stays untouched.
  if (::renameat(dir, temporary.c_str(), dir, name.c_str()) != 0) fail(errno, "replace");
  ::fsync(dir);  // an O_PATH folder cannot be flushed; the rename stands either way
}

}  // namespace

void replaceFileAt(int dir, const std::string& name, std::string_view bytes, std::optional<unsigned> mode) {
  replaceWith(dir, name, mode, [&](int fd) { writeAll(fd, bytes); });
}

// Copies from the current offset of `source` to its end; the descriptor is neither rewound nor
// closed here.
void replaceFileAt(int dir, const std::string& name, int source, std::optional<unsigned> mode) {
  replaceWith(dir, name, mode, [&](int fd) {
    char buffer[1 << 16];
    while (true) {
      auto n = ::read(source, buffer, sizeof buffer);
      if (n < 0) {
        if (errno == EINTR) continue;
        throwErrno(errno, "read");
      }
      if (n == 0) return;
      writeAll(fd, std::string_view(buffer, static_cast<std::size_t>(n)));
    }
  });
}

}  // namespace AgentKit
