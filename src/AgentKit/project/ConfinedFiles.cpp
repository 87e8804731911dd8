#include <AgentKit/project/ConfinedFiles.hpp>

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace AgentKit {

FileDescriptor::~FileDescriptor() {
  if (fd_ >= 0) ::close(fd_);
}

FileDescriptor& FileDescriptor::operator=(FileDescriptor&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = other.release();
  }
  return *this;
}

int FileDescriptor::release() {
  int fd = fd_;
  fd_ = -1;
  return fd;
}

namespace {

std::vector<std::string> pieces(std::string_view path) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start <= path.size()) {
    auto slash = path.find('/', start);
    if (slash == std::string_view::npos) slash = path.size();
    if (slash > start) out.emplace_back(path.substr(start, slash - start));
    start = slash + 1;
  }
  return out;
}

}  // namespace

FileDescriptor openBeneath(int folder, std::string_view relative, int flags) {
  auto parts = pieces(relative);
  for (const auto& part : parts) {
    if (part == "." || part == ".." || part.find('\0') != std::string::npos) {
      errno = EINVAL;
      return FileDescriptor{};
    }
  }
  flags |= O_NOFOLLOW | O_CLOEXEC;
  if (parts.empty()) return FileDescriptor{::openat(folder, ".", flags)};
  FileDescriptor current;
  int at = folder;
  for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
    FileDescriptor next{::openat(at, parts[i].c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC)};
    if (!next.valid()) return FileDescriptor{};
    current = std::move(next);
    at = current.get();
  }
  return FileDescriptor{::openat(at, parts.back().c_str(), flags)};
}

std::optional<BoundedRead> readRegularFile(int folder, std::string_view relative, std::size_t maxBytes) {
  // The kind is checked before opening, so that opening never touches a FIFO
  // or a device, and again on the open descriptor.
  auto parts = pieces(relative);
  std::string parent;
  for (std::size_t i = 0; i + 1 < parts.size(); ++i) parent += (i ? "/" : "") + parts[i];
  if (parts.empty()) return std::nullopt;
  FileDescriptor dir = openBeneath(folder, parent, O_PATH | O_DIRECTORY);
  if (!dir.valid()) return std::nullopt;
  struct stat st {};
  if (::fstatat(dir.get(), parts.back().c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode))
    return std::nullopt;
  FileDescriptor file = openBeneath(dir.get(), parts.back(), O_RDONLY | O_NONBLOCK);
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
