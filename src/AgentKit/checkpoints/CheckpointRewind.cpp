// Reading checkpoints back: changed files, diffs, conflicts and rewinds.
// Rewinds write below the project root's descriptor without following links,
// and delete only a file or a link where the agent had created a file.
#include <AgentKit/checkpoints/CheckpointStore.hpp>

#include <AgentKit/files/TextFileEncoding.hpp>
#include <AgentKit/project/ConfinedFiles.hpp>

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <map>
#include <set>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>

namespace AgentKit {

namespace fs = std::filesystem;

namespace {

// `readCapped` stops just past this size and `checkpointDiff` refuses anything above it, so both
// must use the same number.
constexpr std::size_t diffLimit = 1'048'576;

// At most one byte more than a diff takes, so a larger file is known as such.
std::optional<std::string> readCapped(int fd) {
  std::string out;
  char buffer[1 << 16];
  // The loop ends at end of file or once more than the limit is held. A 65,536-byte piece may
  // overshoot, so the text is cut to 1,048,577 bytes afterwards, still one too many for
  // `checkpointDiff` to accept.
  while (out.size() <= diffLimit) {
    auto n = ::read(fd, buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::nullopt;
    }
    if (n == 0) break;
    out.append(buffer, static_cast<std::size_t>(n));
  }
  if (out.size() > diffLimit + 1) out.resize(diffLimit + 1);
  return out;
}

}  // namespace

// Decodes both sides to text and compares them. An absent side counts as empty text, so a created
// file shows only added lines and a deleted one only removed lines.
std::optional<UnifiedDiff> checkpointDiff(const std::string& path, const std::optional<std::string>& before,
                                          const std::optional<std::string>& after, bool existed) {
  auto text = [](const std::optional<std::string>& bytes) -> std::optional<std::string> {
    if (!bytes) return std::string();
    if (bytes->size() > diffLimit) return std::nullopt;
    auto decoded = TextFileEncodings::decode(*bytes, true);
    if (!decoded) return std::nullopt;
    return decoded->text;
  };
  // `before` is ignored when the file did not exist, whatever the caller passes.
  auto oldText = text(existed ? before : std::nullopt);
  auto newText = text(after);
  if (!oldText || !newText) return std::nullopt;
  UnifiedDiff diff(path, std::string_view(*oldText), std::string_view(*newText));
  diff.isNewFile = !existed;
  diff.isDeletion = !after;
  return diff;
}

std::optional<std::string> CheckpointStore::savedContent(const CheckpointManifest& manifest,
                                                         const CheckpointManifest::File& file) const {
  auto copy = blobPath(manifest.seq, file.blob);
  if (!copy) return std::nullopt;
  // O_NOFOLLOW makes the open fail when the copy's name is a link, so a rewind or diff never reads
  // what such a link points to.
  sys::FileDescriptor fd{::open(copy->c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW)};
  if (!fd.valid()) return std::nullopt;
  return readCapped(fd.get());
}

std::optional<std::string> CheckpointStore::currentContent(const std::string& relPath) const {
  // O_NONBLOCK keeps the open from waiting on a named pipe that has no writer; the `fstat` check
  // below then turns away whatever is not a regular file.
  sys::FileDescriptor fd = openBeneath(root_.descriptor(), relPath, O_RDONLY | O_NONBLOCK);
  struct stat st {};
  if (!fd.valid() || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  return readCapped(fd.get());
}

// Picks for each path the entry that holds its state before the first change among the given
// manifests. `try_emplace` keeps the first one met, so the manifests must come in ascending order,
// as `listUnlocked` gives them: a path in checkpoints 2 and 5 gets the entry of 2. The map also
// sorts the result by path.
std::vector<std::pair<std::string, CheckpointStore::Entry>> CheckpointStore::firstEntries(
    const std::vector<CheckpointManifest>& manifests) const {
  std::map<std::string, Entry> first;
  for (const auto& m : manifests)
    for (const auto& f : m.files) first.try_emplace(f.relPath, m, f);
  return {first.begin(), first.end()};
}

// Derives the kind from two facts, whether a regular file can be hashed now and whether one
// existed then: both is edited, only now is created, only then is deleted, neither is no change.
// The caller must hold the lock.
std::optional<ChangedFile> CheckpointStore::changedFile(const std::string& relPath, const CheckpointManifest& manifest,
                                                        const CheckpointManifest::File& file) const {
  auto hash = currentHash(relPath);
  ChangedFile row;
  row.relPath = relPath;
  row.firstCheckpoint = manifest.seq;
  if (hash && file.existed) {
    // Equal hashes mean the file is back at its saved state, so it is not listed even if it was
    // changed in between.
    if (file.sha256 && *file.sha256 == *hash) return std::nullopt;
    row.kind = ChangedFile::Kind::edited;
  } else if (hash) {
    row.kind = ChangedFile::Kind::created;
  } else if (file.existed) {
    row.kind = ChangedFile::Kind::deleted;
  } else {
    return std::nullopt;
  }
  auto saved = file.existed ? savedContent(manifest, file) : std::nullopt;
  auto current = hash ? currentContent(relPath) : std::nullopt;
  if (auto diff = checkpointDiff(relPath, saved, current, file.existed)) {
    row.added = static_cast<std::int64_t>(diff->addedCount());
    row.removed = static_cast<std::int64_t>(diff->removedCount());
  } else {
    // Set whenever there is no diff, so also for text over the size limit; the line counts then
    // stay 0.
    row.isBinary = true;
  }
  return row;
}

namespace {

// Keeps the checkpoints numbered `seq` and up, in their order; `everything` makes `seq`
// irrelevant.
std::vector<CheckpointManifest> since(std::vector<CheckpointManifest> all, std::int64_t seq, bool everything) {
  if (!everything) std::erase_if(all, [&](const auto& m) { return m.seq < seq; });
  return all;
}

}  // namespace

std::vector<ChangedFile> CheckpointStore::changedFiles(std::int64_t from, bool all) const {
  std::lock_guard guard(mutex_);
  std::vector<ChangedFile> out;
  for (const auto& [path, entry] : firstEntries(since(listUnlocked(), from, all)))
    if (auto row = changedFile(path, entry.first, entry.second)) out.push_back(std::move(*row));
  return out;
}

// Uses the same starting entry as `changedFiles`, so the diff fits the row shown for the path. A
// path that no selected checkpoint holds gives nothing.
std::optional<UnifiedDiff> CheckpointStore::diff(const std::string& relPath, std::int64_t from, bool all) const {
  std::lock_guard guard(mutex_);
  for (const auto& [path, entry] : firstEntries(since(listUnlocked(), from, all))) {
    if (path != relPath) continue;
    const auto& [manifest, file] = entry;
    auto saved = file.existed ? savedContent(manifest, file) : std::nullopt;
    return checkpointDiff(relPath, saved, currentContent(relPath), file.existed);
  }
  return std::nullopt;
}

// Compares each file on disk with the state recorded after its last change. Assignment lets later
// manifests win, the reverse of `firstEntries`: for a path in checkpoints 2 and 5, the hash
// recorded in 5 counts. An absent hash stands for no file, so no file now is then no conflict.
std::vector<RewindConflict> CheckpointStore::conflictsIn(const std::vector<CheckpointManifest>& manifests,
                                                         const std::optional<std::string>& relPath) const {
  std::map<std::string, std::optional<std::string>> last;
  for (const auto& m : manifests)
    for (const auto& f : m.files)
      if (!relPath || f.relPath == *relPath) last[f.relPath] = f.afterSha256;
  std::vector<RewindConflict> out;
  for (const auto& [path, after] : last) {
    auto hash = currentHash(path);
    if (hash && !after)
      out.push_back({path, RewindConflict::recreated});
    else if (hash && *hash != *after)
      out.push_back({path, RewindConflict::changed});
    else if (!hash && after)
      out.push_back({path, RewindConflict::deleted});
  }
  return out;
}

std::vector<RewindConflict> CheckpointStore::conflicts(std::int64_t from) const {
  std::lock_guard guard(mutex_);
  return conflictsIn(since(listUnlocked(), from, false), std::nullopt);
}

// Looks through all checkpoints. The result holds at most one conflict per path, so the front
// element is the whole answer.
std::optional<RewindConflict> CheckpointStore::conflict(const std::string& relPath) const {
  std::lock_guard guard(mutex_);
  auto found = conflictsIn(listUnlocked(), relPath);
  if (found.empty()) return std::nullopt;
  return found.front();
}

// A saved copy is written back over the path; a path recorded as not existing is deleted. Both
// work on a parent folder opened below the root and a bare name, so the long path is not walked
// again between check and change. Failures to write or delete are thrown, unlike the cases with
// nothing to do.
std::optional<bool> CheckpointStore::putBack(const std::string& relPath, const CheckpointManifest& manifest,
                                             const CheckpointManifest::File& file) {
  const ResolvedPath resolved = root_.resolve(relPath, true);  // throws PathError
  auto [parent, name] = parentAndName(resolved.relative);
  if (name.empty()) throw PathError::outsideRoot(relPath);  // never the project root itself
  try {
    if (auto copy = blobPath(manifest.seq, file.blob); file.existed && copy) {
      sys::FileDescriptor source{::open(copy->c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW)};
      if (!source.valid()) throw std::system_error(errno, std::generic_category(), "read " + copy->string());
      auto dir = openFolderBeneath(root_.descriptor(), parent, true);
      std::optional<unsigned> mode;
      // Keeps the permission, set-id and sticky bits and drops any other bits the manifest's
      // number may carry.
      if (file.mode) mode = static_cast<unsigned>(*file.mode) & 07777u;
      replaceFileAt(dir.get(), name, source.get(), mode);
      return true;
    }
    if (file.existed) return std::nullopt;  // a damaged entry without a copy: nothing to put back
    sys::FileDescriptor dir;
    try {
      dir = openFolderBeneath(root_.descriptor(), parent, false);
    } catch (const std::system_error& error) {
      // Without its parent folder the file is already gone, so there is nothing to delete.
      if (error.code() == std::errc::no_such_file_or_directory) return std::nullopt;
      throw;
    }
    struct stat st {};
    // Looks at the name itself, not at a link's target, because the link is what `unlinkat` would
    // remove.
    if (::fstatat(dir.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return std::nullopt;
    // A folder the user made where the agent had created a file stays.
    if (!S_ISREG(st.st_mode) && !S_ISLNK(st.st_mode)) return std::nullopt;
    // With flags 0 `unlinkat` refuses folders, which covers one put there after the check above.
    // ENOENT means that the file vanished in between, which counts as nothing to do.
    if (::unlinkat(dir.get(), name.c_str(), 0) != 0) {
      if (errno == ENOENT) return std::nullopt;
      throw std::system_error(errno, std::generic_category(), "delete " + relPath);
    }
    return false;
  } catch (const ConfinementError& error) {
    // Looks at the spot where the walk was stopped, to tell a link from a plain file in a folder's
    // place.
    struct stat st {};
    const bool link =
        ::fstatat(root_.descriptor(), error.at().c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode);
    if (!link) {
      // A file stands where a folder of the path was.
      if (!file.existed) return std::nullopt;
      // A file recorded as existing cannot be restored below something that is not a folder, so
      // this is reported; for one to be deleted, the blocked path already means it is absent.
      throw std::system_error(ENOTDIR, std::generic_category(), "restore " + relPath);
    }
    // A folder on the way became a link after the path was resolved.
    root_.resolve(relPath, true);
    // `resolve` gets the first chance to throw its own error for the new link; if it accepts the
    // path, this throw still ends the attempt.
    throw PathError::linkOutside(relPath, error.at(), "another place");
  }
}

// Puts every path of checkpoint `to` and later back to its oldest saved state there, then removes
// those checkpoints. With checkpoints 1 to 5, a rewind to 3 leaves 1 and 2. Conflicts are reported
// either way; `overwrite` only decides whether their paths are skipped.
RewindResult CheckpointStore::rewind(std::int64_t to, bool overwrite) {
  std::lock_guard guard(mutex_);
  const auto selected = since(listUnlocked(), to, false);
  RewindResult result;
  // Must run before the first `putBack`, which changes the very files that are compared here.
  result.conflicts = conflictsIn(selected, std::nullopt);
  std::set<std::string> skip;
  if (!overwrite)
    for (const auto& c : result.conflicts) skip.insert(c.relPath);
  for (const auto& [path, entry] : firstEntries(selected)) {
    if (skip.count(path)) continue;
    if (auto restored = putBack(path, entry.first, entry.second))
      (*restored ? result.restored : result.deleted).push_back(path);
  }
  // The folders go last because `putBack` reads its copies from them. If it throws, this loop is
  // not reached and the checkpoints remain for another try.
  for (const auto& m : selected) {
    std::error_code ignored;
    fs::remove_all(folder(m.seq), ignored);
  }
  return result;
}

// Takes single paths back to their oldest saved state in any checkpoint and then erases them from
// every manifest. The set drops paths requested twice.
RewindResult CheckpointStore::rewindFiles(const std::vector<std::string>& relPaths, bool overwrite) {
  std::lock_guard guard(mutex_);
  auto all = listUnlocked();
  const std::set<std::string> requested(relPaths.begin(), relPaths.end());
  RewindResult result;
  for (auto& c : conflictsIn(all, std::nullopt))
    if (requested.count(c.relPath)) result.conflicts.push_back(std::move(c));
  std::set<std::string> skip;
  if (!overwrite)
    for (const auto& c : result.conflicts) skip.insert(c.relPath);
  for (const auto& path : requested) {
    if (skip.count(path)) continue;
    // `all` is in ascending order, so the first match is the oldest checkpoint that holds the
    // path.
    auto first = std::find_if(all.begin(), all.end(), [&](const CheckpointManifest& m) {
      return std::any_of(m.files.begin(), m.files.end(), [&](const auto& f) { return f.relPath == path; });
    });
    if (first == all.end()) continue;
    const auto& file =
        *std::find_if(first->files.begin(), first->files.end(), [&](const auto& f) { return f.relPath == path; });
    // Must come before the loop below, which deletes the copies and erases the entry that `file`
    // refers to.
    if (auto restored = putBack(path, *first, file)) (*restored ? result.restored : result.deleted).push_back(path);
    for (auto& m : all) {
      auto it = std::find_if(m.files.begin(), m.files.end(), [&](const auto& f) { return f.relPath == path; });
      if (it == m.files.end()) continue;
      if (auto copy = blobPath(m.seq, it->blob)) {
        std::error_code error;
        auto size = fs::file_size(*copy, error);
        // Keeps the total in step with the copies left: 500 bytes less a copy of 200 leaves 300.
        // An unreadable size subtracts nothing, and the total never drops below 0.
        m.bytes = std::max<std::int64_t>(0, m.bytes - (error ? 0 : static_cast<std::int64_t>(size)));
        fs::remove(*copy, error);
      }
      m.files.erase(it);
      // A checkpoint that loses its last entry stays, and its summary becomes "Empty".
      writeManifestUnlocked(m);
    }
  }
  return result;
}

}  // namespace AgentKit
