/*
 * Records a project's files and later works out which were created, changed or deleted since. The
 * capture walks the project, notes size, time and mode of regular files, and copies their bytes
 * into the snapshot folder as far as the limits allow. The comparison walks the same project
 * again, reads a saved copy only where size or time differ, and then looks for recorded files that
 * are gone. The snapshot folder must exist before the capture and keep its copies until the
 * comparison is done.
 */
#include <AgentKit/shell/CommandSnapshot.hpp>

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <set>
#include <sys/stat.h>
#include <unistd.h>

namespace AgentKit {

namespace {

namespace fs = std::filesystem;

// Adds seconds and nanoseconds before converting, so the fraction survives as far as Date can hold
// it. Capture and comparison both convert here, so an untouched file yields equal dates.
OrvaneCore::Date dateOf(const timespec& t) {
  return OrvaneCore::Date(std::chrono::duration_cast<OrvaneCore::Date::duration>(std::chrono::seconds(t.tv_sec) +
                                                                                 std::chrono::nanoseconds(t.tv_nsec)));
}

// Copies exactly `size` bytes of the opened regular file into a new file.
bool copyOpenFile(int source, std::int64_t size, const fs::path& destination) {
  // O_EXCL refuses a destination that already exists, even as a link. Mode 0600 keeps the copy
  // private to the user; the file's real mode is kept in its entry.
  sys::FileDescriptor out(::open(destination.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
  if (!out.valid()) return false;
  loff_t offset = 0;
  bool ok = true;
  while (ok && offset < size) {
    // One call may copy less than asked and moves offset on by what it copied: of 10 bytes, a
    // first call that copies 6 leaves 4 for the next. An empty file skips the loop and leaves an
    // empty copy.
    const ssize_t n =
        ::copy_file_range(source, &offset, out.get(), nullptr, static_cast<std::size_t>(size - offset), 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) ok = false;  // the file shrank, or the copy failed
  }
  // A partial copy is removed, so the snapshot folder keeps only whole ones.
  if (!ok) ::unlink(destination.c_str());
  return ok;
}

// O_NONBLOCK keeps the open from waiting if a named pipe has taken the file's place.
bool captureCopy(const FileTools& tools, const std::string& relPath, std::int64_t size, const fs::path& destination) {
  // Opened below the root without following any link on the way, and then
  // checked: between the facts and the open the file may have been replaced.
  sys::FileDescriptor in = openBeneath(tools.root().descriptor(), relPath, O_RDONLY | O_NONBLOCK);
  if (!in.valid()) return false;
  struct stat st {};
  // Asks the open descriptor, not the path, so the answer is about the very file that gets copied.
  // A size other than the recorded one is refused, since readCopy() would reject such a copy
  // later.
  if (::fstat(in.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size != size) return false;
  return copyOpenFile(in.get(), size, destination);
}

// The saved copy of an entry, which holds exactly the entry's size; a copy
// that does not is unreadable.
std::optional<std::string> readCopy(const CommandSnapshot::Entry& entry) {
  if (!entry.copy) return std::nullopt;
  const fs::path folder = entry.copy->parent_path();
  sys::FileDescriptor dir(::open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!dir.valid()) return std::nullopt;
  // The one byte extra exposes a copy that has grown: for a size of 100 up to 101 bytes are asked
  // for, and 101 does not match.
  auto read = readRegularFile(dir.get(), entry.copy->filename().string(), static_cast<std::size_t>(entry.size) + 1);
  if (!read || static_cast<std::int64_t>(read->bytes.size()) != entry.size) return std::nullopt;
  return std::move(read->bytes);
}

// Whether the project file holds exactly `bytes`. At most one byte more than
// that is read, so a file the command made huge costs no more memory than
// the saved copy.
bool holdsExactly(const FileTools& tools, const std::string& relPath, const std::string& bytes) {
  auto read = readRegularFile(tools.root().descriptor(), relPath, bytes.size() + 1);
  // A file that cannot be read counts as different, so changes() reports it instead of passing
  // over it.
  return read && read->bytes == bytes;
}

}  // namespace

std::optional<CommandSnapshot::FileInfo> CommandSnapshot::fileInfo(const fs::path& path) {
  struct stat st {};
  // lstat judges a link itself, not its target, so links are left out just like folders and
  // devices.
  if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  return FileInfo{static_cast<std::int64_t>(st.st_size), dateOf(st.st_mtim), static_cast<int>(st.st_mode & 07777)};
}

CommandSnapshot CommandSnapshot::capture(const FileTools& tools, const fs::path& folder, Limits limits) {
  CommandSnapshot snapshot{folder, limits, {}, false, 0};
  std::int64_t copied = 0;
  const ResolvedPath top{tools.root().url(), ""};
  tools.walk(top, [&](const std::string& relPath, bool isFolder) {
    if (isFolder) return WalkStep::proceed;
    // With maxFiles at 3, a fourth item ends the walk. The incomplete mark then tells changes()
    // that an unknown path may be old, not new.
    if (static_cast<std::int64_t>(snapshot.entries.size()) >= limits.maxFiles) {
      snapshot.incomplete = true;
      return WalkStep::stop;
    }
    auto info = fileInfo(tools.root().url() / relPath);
    if (!info) return WalkStep::proceed;
    Entry entry{info->size, info->modified, info->mode, std::nullopt};
    // A file over the limits is still recorded, only without a copy, and smaller ones after it may
    // still fit: with maxBytes 100 and 70 copied, a file of 40 is passed over but a later one of
    // 20 is copied.
    if (info->size <= limits.maxFileBytes && copied + info->size <= limits.maxBytes) {
      // Copies are named by the number of entries so far (0, 1, 2 and so on), so project paths
      // need no folders or escaping here.
      const fs::path destination = folder / std::to_string(snapshot.entries.size());
      if (captureCopy(tools, relPath, info->size, destination)) {
        entry.copy = destination;
        copied += info->size;
      }
    }
    // Counts entries whose old bytes are not held; changes() stays silent about them, whether
    // changed or deleted.
    if (!entry.copy) ++snapshot.uncovered;
    snapshot.entries[relPath] = std::move(entry);
    return WalkStep::proceed;
  });
  return snapshot;
}

std::vector<CommandSnapshot::Change> CommandSnapshot::changes(const FileTools& tools) const {
  std::vector<Change> result;
  std::set<std::string> seen;
  std::int64_t visited = 0;
  const ResolvedPath top{tools.root().url(), ""};
  tools.walk(top, [&](const std::string& relPath, bool isFolder) {
    if (isFolder) return WalkStep::proceed;
    // Bounds the walk even if the command made a flood of files: with maxFiles 1000 it stops at
    // item 2001.
    if (++visited > 2 * limits.maxFiles) return WalkStep::stop;
    auto info = fileInfo(tools.root().url() / relPath);
    if (!info) return WalkStep::proceed;
    seen.insert(relPath);
    auto found = entries.find(relPath);
    if (found == entries.end()) {
      // No bytes and no mode mark a file that was not there at capture.
      if (!incomplete) result.push_back({relPath, std::nullopt, std::nullopt});
      return WalkStep::proceed;
    }
    const Entry& entry = found->second;
    // Equal size and time count as unchanged without reading the file. When they differ, the bytes
    // decide, so a file merely touched or rewritten with the same content is not reported.
    if (info->size == entry.size && info->modified == entry.modified) return WalkStep::proceed;
    auto saved = readCopy(entry);
    if (!saved || holdsExactly(tools, relPath, *saved)) return WalkStep::proceed;
    result.push_back({relPath, std::move(saved), entry.mode});
    return WalkStep::proceed;
  });
  for (const auto& [relPath, entry] : entries) {
    if (seen.count(relPath) || !entry.copy) continue;
    struct stat st {};
    // Not being seen is no proof of deletion, as the walk may have stopped early or the path may
    // now be a link or folder. Only a path where lstat finds nothing is reported.
    if (::lstat((tools.root().url() / relPath).c_str(), &st) == 0) continue;
    if (auto saved = readCopy(entry)) result.push_back({relPath, std::move(saved), entry.mode});
  }
  // Deletions were added after the walk's findings; sorting puts all changes in one order by path.
  std::sort(result.begin(), result.end(), [](const Change& a, const Change& b) { return a.relPath < b.relPath; });
  return result;
}

}  // namespace AgentKit
