/*
 * Replaces files whole, reads them whole and takes turns between processes through flock.
 * writeFileAtomically names its temporary files after the target plus a marker, and
 * removeStaleTemporaries finds leftovers by that same prefix. It cannot tell a leftover from a
 * file still being written, so callers need to hold one FileLock around both.
 */
#include <sys/FileUtil.hpp>

#include <sys/FileDescriptor.hpp>

#include <cerrno>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>
#include <utility>
#include <vector>

namespace sys {
namespace fs = std::filesystem;

namespace {

[[noreturn]] void fail(const std::string& what, const fs::path& path) {
  throw std::system_error(errno, std::generic_category(), what + " " + path.string());
}

using Fd = FileDescriptor;

const char* const temporaryMarker = ".tmp-";

}  // namespace

void writeFileAtomically(const fs::path& path, std::string_view bytes, mode_t mode) {
  auto folder = path.parent_path();
  std::string pattern = (folder / (path.filename().string() + temporaryMarker + "XXXXXX")).string();
  // mkostemp writes the chosen name into this buffer, so it has to be writable and end in a zero
  // byte.
  std::vector<char> name(pattern.begin(), pattern.end());
  name.push_back('\0');
  Fd fd(::mkostemp(name.data(), O_CLOEXEC));  // created 0600
  if (fd.get() < 0) fail("cannot create a temporary file next to", path);
  fs::path temporary(name.data());
  try {
    if (::fchmod(fd.get(), mode) != 0) fail("cannot set the mode of", temporary);
    const char* p = bytes.data();
    size_t left = bytes.size();
    while (left > 0) {
      ssize_t n = ::write(fd.get(), p, left);
      if (n < 0) {
        if (errno == EINTR) continue;
        fail("cannot write", temporary);
      }
      p += n;
      left -= static_cast<size_t>(n);
    }
    // Flushed before the rename, or a crash could leave the target's name on content that never
    // reached the disk.
    if (::fsync(fd.get()) != 0) fail("cannot flush", temporary);
    // release comes first so that the destructor does not close the same number again, which
    // another thread may have been given meanwhile.
    if (::close(fd.release()) != 0) fail("cannot close", temporary);
    if (::rename(temporary.c_str(), path.c_str()) != 0) fail("cannot replace", path);
  } catch (...) {
    ::unlink(temporary.c_str());
    throw;
  }
  // A bare file name has no parent path, so the current folder is opened. A failure from here on
  // is not reported, as the target is already replaced.
  Fd dir(::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.get() >= 0) ::fsync(dir.get());  // makes the rename itself durable
}

std::optional<std::string> readFileIfExists(const fs::path& path) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) {
    if (errno == ENOENT) return std::nullopt;
    fail("cannot open", path);
  }
  std::string out;
  char buffer[65536];
  for (;;) {
    ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      fail("cannot read", path);
    }
    if (n == 0) break;
    out.append(buffer, static_cast<size_t>(n));
  }
  return out;
}

void removeStaleTemporaries(const fs::path& path) {
  std::error_code ec;
  auto prefix = path.filename().string() + temporaryMarker;
  for (const auto& entry : fs::directory_iterator(path.parent_path(), ec)) {
    if (entry.path().filename().string().rfind(prefix, 0) == 0) fs::remove(entry.path(), ec);
  }
}

FileLock::FileLock(const fs::path& lockFile) : fd_(::open(lockFile.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600)) {
  if (fd_ < 0) fail("cannot open the lock file", lockFile);
  while (::flock(fd_, LOCK_EX) != 0) {
    if (errno != EINTR) {
      // The destructor does not run when the constructor throws, so the descriptor is closed here;
      // errno is saved because close may change it before fail reads it.
      int saved = errno;
      ::close(fd_);
      errno = saved;
      fail("cannot lock", lockFile);
    }
  }
}

FileLock::~FileLock() { ::close(fd_); }  // closing releases the lock

}  // namespace sys
