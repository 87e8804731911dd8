// Creating checkpoints, recording files into them, listing and pruning.
#include <AgentKit/checkpoints/CheckpointStore.hpp>

#include <AgentKit/files/TextFileEncoding.hpp>
#include <AgentKit/project/ConfinedFiles.hpp>

#include <OrvaneCore/coding/JSONCoding.hpp>
#include <sys/FileUtil.hpp>
#include <sys/Sha256.hpp>

#include <cerrno>
#include <charconv>
#include <fcntl.h>
#include <set>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>

namespace AgentKit {

namespace fs = std::filesystem;

namespace {

// A read that throws counts as no file, so one unreadable manifest does not stop the listing of
// the others.
std::optional<std::string> readWhole(const fs::path& path) {
  try {
    return sys::readFileIfExists(path);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// Copies an open file into `blob` while hashing it, in pieces, so a large
// file never sits in memory.
std::pair<std::string, std::int64_t> copyHashing(int source, const fs::path& blob) {
  // O_TRUNC clears what an earlier failed attempt may have left under this name.
  sys::FileDescriptor out{::open(blob.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644)};
  if (!out.valid()) throw std::system_error(errno, std::generic_category(), "write " + blob.string());
  sys::Sha256 hash;
  std::int64_t total = 0;
  char buffer[1 << 16];
  while (true) {
    auto n = ::read(source, buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw std::system_error(errno, std::generic_category(), "read");
    }
    if (n == 0) break;
    std::string_view piece(buffer, static_cast<std::size_t>(n));
    // The hash takes the same bytes that are written, so it describes the copy even if the project
    // file changes while it is read.
    hash.update(piece);
    total += n;
    // `write` may take fewer bytes than offered, so the rest is offered again until the piece is
    // done.
    for (std::size_t done = 0; done < piece.size();) {
      auto w = ::write(out.get(), piece.data() + done, piece.size() - done);
      if (w < 0) {
        if (errno == EINTR) continue;
        throw std::system_error(errno, std::generic_category(), "write " + blob.string());
      }
      done += static_cast<std::size_t>(w);
    }
  }
  return {hash.hexDigest(), total};
}

// Accepts a name only if the whole of it is a number from 0 up that fits 64 bits: "12" gives 12,
// while "12a", "-3" and an empty name give nothing. Folder names and the names of copies both pass
// through here.
std::optional<std::int64_t> wholeNumber(std::string_view name) {
  if (name.empty()) return std::nullopt;
  std::int64_t value = 0;
  auto [ptr, ec] = std::from_chars(name.data(), name.data() + name.size(), value);
  if (ec != std::errc{} || ptr != name.data() + name.size() || value < 0) return std::nullopt;
  return value;
}

}  // namespace

CheckpointStore::CheckpointStore(fs::path directory, ProjectRoot root, Retention retention)
    : retention(retention), directory_(std::move(directory)), root_(std::move(root)) {
  fs::create_directories(directory_);
  removeStalePendingFolders();
}

fs::path CheckpointStore::directory(const fs::path& base, const std::string& session, bool isPrivate) {
  return base / (isPrivate ? "private-checkpoints" : "checkpoints") / session;
}

// The plain decimal name is what `listUnlocked` reads back through `wholeNumber`; a prefix would
// hide the checkpoint from the list.
fs::path CheckpointStore::folder(std::int64_t seq) const { return directory_ / std::to_string(seq); }

std::optional<fs::path> CheckpointStore::blobPath(std::int64_t seq, const std::optional<std::string>& blob) const {
  // Only the decimal names the store gives: a damaged manifest cannot make
  // a rewind read or delete anything outside the checkpoint's copies.
  if (!blob || !wholeNumber(*blob)) return std::nullopt;
  return folder(seq) / "files" / *blob;
}

fs::path CheckpointStore::manifestURL(std::int64_t seq) const { return folder(seq) / "manifest.json"; }

std::vector<CheckpointManifest> CheckpointStore::list() const {
  std::lock_guard guard(mutex_);
  return listUnlocked();
}

// The caller must hold `mutex_`, which is not recursive, so public methods call this one and not
// `list`. The set of numbers sorts 2 before 10, where folder names would sort the other way, and
// pruning, numbering and `firstEntries` rely on that order. Folders without a readable manifest
// are left out.
std::vector<CheckpointManifest> CheckpointStore::listUnlocked() const {
  std::set<std::int64_t> numbers;
  std::error_code error;
  for (fs::directory_iterator it(directory_, error), end; !error && it != end; it.increment(error))
    if (auto n = wholeNumber(it->path().filename().string())) numbers.insert(*n);
  std::vector<CheckpointManifest> out;
  for (auto n : numbers)
    if (auto m = manifestUnlocked(n)) out.push_back(std::move(*m));
  return out;
}

std::optional<CheckpointManifest> CheckpointStore::manifest(std::int64_t seq) const {
  std::lock_guard guard(mutex_);
  return manifestUnlocked(seq);
}

// A missing, an unreadable and a malformed manifest all give nothing, so callers cannot tell them
// apart.
std::optional<CheckpointManifest> CheckpointStore::manifestUnlocked(std::int64_t seq) const {
  auto text = readWhole(manifestURL(seq));
  if (!text) return std::nullopt;
  return CheckpointManifest::decode(*text);
}

void CheckpointStore::writeManifest(const CheckpointManifest& manifest) {
  std::lock_guard guard(mutex_);
  writeManifestUnlocked(manifest);
}

void CheckpointStore::writeManifestUnlocked(const CheckpointManifest& manifest) {
  sys::writeFileAtomically(manifestURL(manifest.seq), manifest.json());
}

std::int64_t CheckpointStore::begin(const std::string& label) {
  std::lock_guard guard(mutex_);
  auto all = listUnlocked();
  CheckpointManifest manifest;
  // One past the highest listed number, so numbers can return: after a rewind to 3 has removed 3
  // and up, the next checkpoint is 3 again.
  manifest.seq = all.empty() ? 1 : all.back().seq + 1;
  // The JSON form has no fractional seconds, so they are cut here; otherwise the manifest read
  // back would not equal this one.
  manifest.createdAt = std::chrono::time_point_cast<std::chrono::seconds>(std::chrono::system_clock::now());
  manifest.label = label;
  fs::create_directories(folder(manifest.seq) / "files");
  writeManifestUnlocked(manifest);
  return manifest.seq;
}

void CheckpointStore::capture(const std::string& relPath, std::int64_t seq) {
  // The file is opened (never through a link) before the lock is taken and
  // copied under it, only when the checkpoint does not hold the path yet.
  sys::FileDescriptor file = openBeneath(root_.descriptor(), relPath, O_RDONLY | O_NONBLOCK);
  struct stat st {};
  const bool present = file.valid() && ::fstat(file.get(), &st) == 0 && S_ISREG(st.st_mode);
  std::optional<int> mode;
  if (present) mode = static_cast<int>(st.st_mode & 07777);
  std::lock_guard guard(mutex_);
  SaveCopy save;
  // The lambda refers to the local `file`, which is fine because `recordUnlocked` calls it before
  // this method returns. Without a regular file `save` stays empty, and that is how absence is
  // passed on.
  if (present) save = [&](const fs::path& blob) { return copyHashing(file.get(), blob); };
  recordUnlocked(relPath, seq, save, mode);
}

void CheckpointStore::record(const std::string& relPath, std::int64_t seq, const std::optional<std::string>& content,
                             std::optional<int> mode) {
  std::lock_guard guard(mutex_);
  SaveCopy save;
  // Empty text is still content: it is saved as a copy of 0 bytes, and only a missing value
  // records the file as absent.
  if (content)
    save = [&](const fs::path& blob) {
      sys::writeFileAtomically(blob, *content);
      return std::pair{sys::Sha256::of(*content), static_cast<std::int64_t>(content->size())};
    };
  recordUnlocked(relPath, seq, save, mode);
}

// Adds one entry to a checkpoint whose manifest must already exist, with the lock held by the
// caller. The first recording of a path wins and later ones return without a change, because by
// then the file may already hold the agent's edits.
void CheckpointStore::recordUnlocked(const std::string& relPath, std::int64_t seq, const SaveCopy& save,
                                     std::optional<int> mode) {
  auto manifest = manifestUnlocked(seq);
  if (!manifest)
    throw fs::filesystem_error("The checkpoint's manifest is missing", manifestURL(seq),
                               std::make_error_code(std::errc::no_such_file_or_directory));
  for (const auto& f : manifest->files)
    if (f.relPath == relPath) return;
  CheckpointManifest::File entry;
  entry.relPath = relPath;
  if (save) {
    // Takes one past the highest number in use, not the count of entries. After `rewindFiles` has
    // removed copy 1 of 0, 1 and 2, two remain, and the count would name the new copy 2 and
    // overwrite one still needed; this gives 3.
    std::int64_t next = 0;
    for (const auto& f : manifest->files)
      if (f.blob)
        if (auto n = wholeNumber(*f.blob)) next = std::max(next, *n + 1);
    const std::string blob = std::to_string(next);
    fs::create_directories(folder(seq) / "files");
    // The copy is made before the manifest names it. If `save` throws, the manifest on disk is
    // unchanged and at most a stray copy remains.
    auto [hash, size] = save(folder(seq) / "files" / blob);
    entry.existed = true;
    entry.sha256 = hash;
    entry.mode = mode;
    entry.blob = blob;
    manifest->bytes += size;
  }
  manifest->files.push_back(std::move(entry));
  writeManifestUnlocked(*manifest);
}

// Notes the state the agent left, which `conflictsIn` later compares with the disk, so it belongs
// after the change and after `capture` or `record`. A later call replaces the hash. An unknown
// checkpoint or path is passed over silently.
void CheckpointStore::recordAfter(const std::string& relPath, std::int64_t seq) {
  std::lock_guard guard(mutex_);
  auto manifest = manifestUnlocked(seq);
  if (!manifest) return;
  auto it =
      std::find_if(manifest->files.begin(), manifest->files.end(), [&](const auto& f) { return f.relPath == relPath; });
  if (it == manifest->files.end()) return;
  // Becomes empty when no regular file is there, which marks the change as a deletion.
  it->afterSha256 = currentHash(relPath);
  writeManifestUnlocked(*manifest);
}

// Drops the oldest checkpoints until both limits hold and gives their numbers. With a `maxCount`
// of 50 and 52 checkpoints, the two oldest go, and more if the rest still exceed `maxBytes`. The
// newest is not spared: if it alone is over the byte limit, it goes too.
std::vector<std::int64_t> CheckpointStore::prune() {
  std::lock_guard guard(mutex_);
  auto all = listUnlocked();
  std::int64_t bytes = 0;
  for (const auto& m : all) bytes += m.bytes;
  std::vector<std::int64_t> removed;
  std::size_t first = 0;
  while (first < all.size() &&
         (static_cast<std::int64_t>(all.size() - first) > retention.maxCount || bytes > retention.maxBytes)) {
    std::error_code ignored;
    fs::remove_all(folder(all[first].seq), ignored);
    removed.push_back(all[first].seq);
    bytes -= all[first].bytes;
    ++first;
  }
  return removed;
}

// Removes the session folder itself. Listing then gives an empty result, and `begin` creates the
// folder again along with its first checkpoint.
void CheckpointStore::removeAll() {
  std::lock_guard guard(mutex_);
  std::error_code ignored;
  fs::remove_all(directory_, ignored);
}

void CheckpointStore::removeStalePendingFolders() {
  // Linux cannot always tell when an item was made; its last change is
  // never earlier, so an item unchanged for a day is at least a day old.
  std::error_code error;
  const auto now = std::chrono::system_clock::now();
  // The error code form ends the loop quietly when the folder cannot be read, instead of throwing.
  for (fs::directory_iterator it(directory_, error), end; !error && it != end; it.increment(error)) {
    if (!it->path().filename().string().starts_with(".pending-")) continue;
    struct stat st {};
    // `lstat` takes the time of a link itself, not of its target; an item that is already gone is
    // skipped.
    if (::lstat(it->path().c_str(), &st) != 0) continue;
    const auto changed = std::chrono::system_clock::from_time_t(st.st_mtim.tv_sec);
    if (now - changed > std::chrono::hours(24)) {
      std::error_code ignored;
      fs::remove_all(it->path(), ignored);
    }
  }
}

// Hashes the file as it is now, in pieces, for comparison with `sha256` and `afterSha256`, so it
// must use the same algorithm and text form as `copyHashing` and `record`. Anything but a readable
// regular file gives nothing, which callers take as no file.
std::optional<std::string> CheckpointStore::currentHash(const std::string& relPath) const {
  sys::FileDescriptor file = openBeneath(root_.descriptor(), relPath, O_RDONLY | O_NONBLOCK);
  struct stat st {};
  if (!file.valid() || ::fstat(file.get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  sys::Sha256 hash;
  char buffer[1 << 16];
  while (true) {
    auto n = ::read(file.get(), buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::nullopt;
    }
    if (n == 0) break;
    hash.update(std::string_view(buffer, static_cast<std::size_t>(n)));
  }
  return hash.hexDigest();
}

}  // namespace AgentKit
