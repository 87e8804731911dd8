/*
 * Keeps copies of the user's files in one folder and finds them again by name. add resolves a
 * source, tests its type, secrecy and size, derives a stored name, then returns an equal copy or
 * writes a new one under the next free name. files, suggestions and prune list the folder afresh
 * through url, which admits only regular files, so there is no index to fall out of step with the
 * disk. name strips the "given:" prefix but does not check the rest, which url does.
 */
#include <AgentKit/project/GivenFiles.hpp>

#include <AgentKit/project/ConfinedFiles.hpp>
#include <AgentKit/project/SecretFiles.hpp>

#include <textcoding/UTF8.hpp>
#include <OrvaneCore/text/TextUnits.hpp>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace AgentKit {

namespace {

using Refusal = QueueFiles::Refusal;
using Kind = QueueFiles::Refusal::Kind;

// A name must be a single path piece, as url appends it to the folder: a "/" or ".." could lead
// out of it, and a NUL would end the C string early, so lstat would test a different name.
bool validName(std::string_view name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
         name.find('\0') == std::string_view::npos;
}

bool writeAll(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    auto n = ::write(fd, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

ssize_t readSome(int fd, char* data, std::size_t size) {
  ssize_t n;
  do n = ::read(fd, data, size);
  while (n < 0 && errno == EINTR);
  return n;
}

// Copies at most `limit` bytes into a new file `name` of `folder`, created
// exclusively (never through an entry already there). A source that holds
// more than `limit` bytes (it grew since it was measured) is refused and the
// new file removed. EEXIST in errno when the name was taken meanwhile.
bool copyFile(int source, int folder, const std::string& name, std::uint64_t limit) {
  sys::FileDescriptor out{::openat(folder, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600)};
  if (!out.valid()) return false;
  std::vector<char> buffer(1 << 16);
  std::uint64_t copied = 0;
  bool ok = true;
  for (;;) {
    auto n = readSome(source, buffer.data(), buffer.size());
    if (n < 0) {
      ok = false;
      break;
    }
    if (n == 0) break;
    copied += static_cast<std::uint64_t>(n);
    // The limit is tested before the write, so the piece that crosses it never reaches the new
    // file.
    if (copied > limit || !writeAll(out.get(), buffer.data(), static_cast<std::size_t>(n))) {
      ok = false;
      break;
    }
  }
  if (ok) {
    // prune compares this modification time with its cut-off, so age counts from the end of the
    // copy and not from the source's own date.
    const timespec now[2] = {{0, UTIME_NOW}, {0, UTIME_NOW}};
    (void)::futimens(out.get(), now);
    // Some file systems report a failed write only on close, so its result counts; release keeps
    // the destructor from closing the descriptor a second time.
    ok = ::close(out.release()) == 0;
  }
  if (!ok) {
    ::unlinkat(folder, name.c_str(), 0);
    // add takes EEXIST to mean that the name is taken and tries the next one, so a failed copy
    // must leave another code behind.
    errno = EIO;
  }
  return ok;
}

// Compares from the current offsets, so both descriptors must be freshly opened. A read error
// counts as unequal, which costs add another copy but never a wrong match.
bool sameContents(int a, int b) {
  struct stat sa {
  }, sb{};
  if (::fstat(a, &sa) != 0 || ::fstat(b, &sb) != 0 || sa.st_size != sb.st_size) return false;
  std::vector<char> ba(1 << 16), bb(1 << 16);
  for (;;) {
    auto na = readSome(a, ba.data(), ba.size());
    if (na < 0) return false;
    std::size_t got = 0;
    while (got < static_cast<std::size_t>(na)) {
      // A read may return less than asked, so b is read until it has as many bytes as the piece
      // from a; if b ends first, the files differ.
      auto nb = readSome(b, bb.data() + got, static_cast<std::size_t>(na) - got);
      if (nb <= 0) return false;
      got += static_cast<std::size_t>(nb);
    }
    if (!std::equal(ba.begin(), ba.begin() + na, bb.begin())) return false;
    if (na == 0) return readSome(b, bb.data(), 1) == 0;
  }
}

std::string lowercased(std::string_view text) { return OrvaneCore::TextUnits::lowercased(text); }

}  // namespace

// lstat does not follow links, so a link in the folder is no copy even when its target is a
// regular file.
std::optional<std::filesystem::path> GivenFiles::url(std::string_view name) const {
  if (!validName(name)) return std::nullopt;
  auto candidate = directory_ / std::string(name);
  struct stat st {};
  if (::lstat(candidate.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  return candidate;
}

std::vector<std::string> GivenFiles::files() const {
  std::vector<std::string> names;
  DIR* dir = ::opendir(directory_.c_str());
  if (!dir) return names;
  while (auto* entry = ::readdir(dir)) {
    std::string name = entry->d_name;
    if (url(name)) names.push_back(std::move(name));
  }
  ::closedir(dir);
  // UTF-8 byte order is code-point order.
  std::sort(names.begin(), names.end());
  return names;
}

GivenFiles::Outcome GivenFiles::add(const std::filesystem::path& source, bool refusingSecrets) const {
  std::string sourceName;
  for (const auto& piece : source) {
    if (!piece.empty() && piece != "/") sourceName = piece.string();
  }
  auto refuse = [&](Kind kind) { return Outcome{Refusal{kind, sourceName}}; };

  char buffer[PATH_MAX];
  // Links are resolved first so that the tests below judge the file that will really be read.
  if (!::realpath(source.c_str(), buffer)) return refuse(Kind::unreadable);
  const std::string real = buffer;
  struct stat st {};
  if (::stat(real.c_str(), &st) != 0) return refuse(Kind::unreadable);
  if (S_ISDIR(st.st_mode)) return refuse(Kind::folderOutside);
  // Only regular files: a FIFO or a device passes the size test with size 0
  // and would block the copy or fill the disk.
  if (!S_ISREG(st.st_mode)) return refuse(Kind::unreadable);
  // Both names count: the resolved path catches a plain-looking link to a secret file, the given
  // name a secret-looking link to something else.
  if (refusingSecrets && (SecretFiles::isSecret(real) || SecretFiles::isSecret(sourceName)))
    return refuse(Kind::secret);
  const auto size = static_cast<std::uint64_t>(st.st_size);
  if (size > maxFileBytes) return refuse(Kind::tooLarge);

  const std::string stored = storedName(sourceName);
  std::string stem = stored;
  std::string extension;
  // The number goes before the last extension: "a.tar.gz" becomes "a.tar-2.gz". A dot at the start
  // begins no extension, so ".profile" becomes ".profile-2".
  if (auto dot = stored.rfind('.'); dot != std::string::npos && dot != 0) {
    stem = stored.substr(0, dot);
    extension = stored.substr(dot);
  }

  // Tries "report.pdf", then "report-2.pdf" up to "report-99.pdf"; when other entries hold all of
  // them, the source is refused as unreadable.
  for (int n = 1; n <= 99; ++n) {
    const std::string candidate = n == 1 ? stored : stem + "-" + std::to_string(n) + extension;
    struct stat existing {};
    if (::lstat((directory_ / candidate).c_str(), &existing) != 0) {
      std::uint64_t total = 0;
      for (const auto& name : files()) {
        struct stat given {};
        if (::lstat((directory_ / name).c_str(), &given) == 0) total += static_cast<std::uint64_t>(given.st_size);
      }
      // The quota matters only for a new copy; an equal one found under an earlier name is
      // returned even when the folder is full.
      if (total + size > maxTotalBytes) return refuse(Kind::givenFull);
      std::error_code ec;
      // The error code is left aside: if there is still no folder, the open below fails and the
      // source is refused.
      std::filesystem::create_directories(directory_, ec);
      sys::FileDescriptor folder{::open(directory_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
      // The file may have been swapped since stat: O_NOFOLLOW refuses a link, O_NONBLOCK keeps a
      // FIFO from stalling the open, and fstat tests what was really opened.
      sys::FileDescriptor in{::open(real.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC)};
      struct stat opened {};
      if (!folder.valid() || !in.valid() || ::fstat(in.get(), &opened) != 0 || !S_ISREG(opened.st_mode))
        return refuse(Kind::unreadable);
      if (copyFile(in.get(), folder.get(), candidate, size)) return candidate;
      if (errno == EEXIST) continue;  // taken meanwhile: try the next name
      return refuse(Kind::unreadable);
    }
    if (auto copy = url(candidate)) {
      sys::FileDescriptor a{::open(real.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC)};
      sys::FileDescriptor b{::open(copy->c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC)};
      if (a.valid() && b.valid() && sameContents(a.get(), b.get())) return candidate;
    }
  }
  return refuse(Kind::unreadable);
}

std::vector<std::string> GivenFiles::suggestions(std::string_view query, std::size_t limit) const {
  std::string q = lowercased(query);
  // Lowercasing comes first, so "GIVEN:Re" also loses its prefix and searches for "re", which puts
  // "report.pdf" before "my-report.pdf".
  if (q.starts_with(prefix)) q.erase(0, prefix.size());
  auto names = files();
  std::vector<std::string> beginning, containing;
  for (auto& name : names) {
    if (q.empty()) {
      beginning.push_back(name);
      continue;
    }
    auto lower = lowercased(name);
    if (lower.starts_with(q))
      beginning.push_back(name);
    else if (lower.find(q) != std::string::npos)
      containing.push_back(name);
  }
  beginning.insert(beginning.end(), containing.begin(), containing.end());
  if (beginning.size() > limit) beginning.resize(limit);
  return beginning;
}

std::vector<std::string> GivenFiles::prune(const std::set<std::string>& keeping,
                                           std::optional<std::chrono::system_clock::time_point> olderThan) const {
  std::set<std::string> kept;
  for (const auto& text : keeping) {
    // Both "given:a.txt" and "a.txt" keep the copy "a.txt".
    if (auto n = name(text))
      kept.insert(*n);
    else
      kept.insert(text);
  }
  std::vector<std::string> removed;
  for (const auto& n : files()) {
    if (kept.contains(n)) continue;
    auto copy = url(n);
    if (!copy) continue;
    if (olderThan) {
      struct stat st {};
      if (::lstat(copy->c_str(), &st) != 0) continue;
      auto modified =
          std::chrono::system_clock::time_point{std::chrono::duration_cast<std::chrono::system_clock::duration>(
              std::chrono::seconds{st.st_mtim.tv_sec} + std::chrono::nanoseconds{st.st_mtim.tv_nsec})};
      // A copy exactly as old as the cut-off stays.
      if (!(modified < *olderThan)) continue;
    }
    if (::unlink(copy->c_str()) == 0) removed.push_back(n);
  }
  return removed;
}

// " given:a.pdf " gives "a.pdf", while a bare "given:" gives nothing, although isGiven accepts it.
std::optional<std::string> GivenFiles::name(std::string_view fromPath) {
  auto trimmed = OrvaneCore::TextUnits::trimmed(fromPath);
  if (!trimmed.starts_with(prefix) || trimmed.size() == prefix.size()) return std::nullopt;
  return std::string(trimmed.substr(prefix.size()));
}

bool GivenFiles::isGiven(std::string_view path) { return OrvaneCore::TextUnits::trimmed(path).starts_with(prefix); }

std::vector<std::string> GivenFiles::referencedNames(std::string_view text) {
  std::vector<std::string> out;
  for (const auto& reference : QueueFiles::references(text))
    if (auto n = name(reference.text)) out.push_back(*n);
  return out;
}

std::string GivenFiles::storedName(std::string_view name) {
  std::string out;
  for (auto character : OrvaneCore::TextUnits::characters(name)) {
    auto c = OrvaneCore::TextUnits::firstCodePoint(character);
    bool valid = textcoding::isValidUTF8(character);
    if (valid && (OrvaneCore::TextUnits::isLetter(c) || OrvaneCore::TextUnits::isNumeric(c) || character == "." ||
                  character == "_" || character == "-" || character == "+")) {
      out += character;
    } else if (!out.ends_with("-")) {
      out += '-';
    }
  }
  // "My Report (final).pdf" stands here as "My-Report-final-.pdf": the space and "(" gave one dash
  // together, and ")" gave the one before the dot, which is dropped now.
  for (auto at = out.find("-."); at != std::string::npos; at = out.find("-.", at)) out.replace(at, 2, ".");
  while (!out.empty() && (out.back() == '.' || out.back() == '-')) out.pop_back();
  std::size_t lead = 0;
  while (lead < out.size() && out[lead] == '-') ++lead;
  out.erase(0, lead);
  if (out.empty() || out == "." || out == "..") return "file";
  return out;
}

}  // namespace AgentKit
