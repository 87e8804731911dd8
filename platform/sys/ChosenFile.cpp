#include <sys/ChosenFile.hpp>

#include <sys/FileDescriptor.hpp>

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>

namespace sys {

namespace {

[[noreturn]] void fail(const char* what, const std::filesystem::path& file) {
  throw std::system_error(errno, std::generic_category(), std::string(what) + " " + file.string());
}

}  // namespace

ChosenFileError::ChosenFileError(Kind kind)
    : std::runtime_error(kind == Kind::notAFile ? "it is not a regular file" : "it is too large to read"),
      kind_(kind) {}

std::string readChosenFile(const std::filesystem::path& file, std::uintmax_t maxBytes) {
  // Without O_NONBLOCK, opening a FIFO waits for a writer that may never come.
  FileDescriptor fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (fd.get() < 0) fail("cannot open", file);
  struct stat status {};
  if (::fstat(fd.get(), &status) != 0) fail("cannot read", file);
  if (!S_ISREG(status.st_mode)) throw ChosenFileError(ChosenFileError::Kind::notAFile);
  if (static_cast<std::uintmax_t>(status.st_size) > maxBytes) throw ChosenFileError(ChosenFileError::Kind::tooLarge);
  const int flags = ::fcntl(fd.get(), F_GETFL);
  if (flags >= 0) ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK);

  // A file that grows after its size was taken is still caught: at most one
  // byte past the limit is read.
  std::string out;
  out.reserve(static_cast<std::size_t>(status.st_size));
  char buffer[1 << 16];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      fail("cannot read", file);
    }
    if (n == 0) break;
    out.append(buffer, static_cast<std::size_t>(n));
    if (out.size() > maxBytes) throw ChosenFileError(ChosenFileError::Kind::tooLarge);
  }
  return out;
}

}  // namespace sys
