/*
 * Moves the models folder by copying, checking, relocating the library's records and then
 * deleting, in that order, so the originals stay until each copy has been flushed to disk,
 * size-checked and recorded. The list of source files is taken once and drives the space check,
 * the copying and the final deletion. A failure during copying removes the copies and rethrows;
 * from relocation on, the copies stay, because records may already point at them. The small
 * helpers wrap the POSIX calls so that errors arrive as exceptions and descriptors close
 * themselves.
 */
#include <StorageKit/ModelsRootMover.hpp>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <fcntl.h>
#include <system_error>
#include <unistd.h>

#include <StorageKit/DirectoryWalk.hpp>
#include <StorageKit/GGUFInspector.hpp>
#include <StorageKit/HashCombine.hpp>
#include <StorageKit/ModelLibrary.hpp>

namespace StorageKit {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view notWritable = "the destination isn\u2019t writable";
constexpr std::string_view dsStore = ".DS_Store";

// Resolves links as far as the path exists, so a destination that has yet to be created can still
// be compared with the source.
std::string resolved(const fs::path& p) {
  std::error_code ec;
  auto out = fs::weakly_canonical(fs::path(standardizedPath(p.string())), ec);
  return ec ? standardizedPath(p.string()) : standardizedPath(out.string());
}

[[noreturn]] void throwErrno(const std::string& what) { throw std::system_error(errno, std::generic_category(), what); }

// Owns one descriptor and closes it when the scope ends, so an exception in the middle of a copy
// leaks none. Resetting fd_ to -1 makes the destructor's close() do nothing after an explicit one;
// copying is disabled because two owners would close the same number twice.
class FileDescriptor {
 public:
  explicit FileDescriptor(int fd) : fd_(fd) {}
  ~FileDescriptor() { close(); }
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  int get() const { return fd_; }
  void close() {
    if (fd_ >= 0) ::close(fd_);  // a failed close is ignored
    fd_ = -1;
  }

 private:
  int fd_;
};

// write() may take fewer bytes than asked, so the loop moves on by what was accepted: if 6 of 10
// bytes are taken, the next call offers the last 4. A call interrupted by a signal is repeated.
void writeAll(int fd, const char* data, std::size_t size, const fs::path& file) {
  while (size > 0) {
    const ssize_t n = ::write(fd, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      throwErrno("write " + file.string());
    }
    data += n;
    size -= static_cast<std::size_t>(n);
  }
}

// Returns what a single read yields, which can be less than `size`; 0 means the end of the file
// and ends the copy loop in move().
std::size_t readBlock(int fd, char* buffer, std::size_t size, const fs::path& file) {
  while (true) {
    const ssize_t n = ::read(fd, buffer, size);
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) throwErrno("read " + file.string());
  }
}

std::size_t componentCount(const fs::path& p) { return static_cast<std::size_t>(std::distance(p.begin(), p.end())); }

}  // namespace

double MoveProgress::fraction() const {
  if (totalBytes == 0) return 1.0;
  return static_cast<double>(copiedBytes) / static_cast<double>(totalBytes);
}

// --- Errors -----------------------------------------------------------------

ModelsRootMoveError::ModelsRootMoveError(Case c) : case_(c) { text_ = message().message(); }

// The constructor builds text_ before the figures are known, so it is built again once they are
// set. The other factories that carry details do the same; without it what() would show empty
// values.
ModelsRootMoveError ModelsRootMoveError::notEnoughSpace(std::uint64_t needed, std::uint64_t available) {
  ModelsRootMoveError e(Case::notEnoughSpace);
  e.needed_ = needed;
  e.available_ = available;
  e.text_ = e.message().message();
  return e;
}

ModelsRootMoveError ModelsRootMoveError::verificationFailed(std::string path) {
  ModelsRootMoveError e(Case::verificationFailed);
  e.path_ = std::move(path);
  e.text_ = e.message().message();
  return e;
}

ModelsRootMoveError ModelsRootMoveError::copyFailed(std::string path, std::string reason) {
  ModelsRootMoveError e(Case::copyFailed);
  e.path_ = std::move(path);
  e.reason_ = std::move(reason);
  e.text_ = e.message().message();
  return e;
}

OrvaneCore::UserFacingError ModelsRootMoveError::message() const {
  using OrvaneCore::UserFacingError;
  switch (case_) {
    case Case::notEnoughSpace: return UserFacingError::notEnoughDiskSpace(needed_, available_);
    case Case::verificationFailed:
      return UserFacingError::unknown("A copied file didn\u2019t match the original (" + path_ +
                                      "). Nothing was changed.");
    case Case::copyFailed:
      return UserFacingError::unknown("Couldn\u2019t copy " + path_ + ": " + reason_ + ". Nothing was changed.");
    case Case::sameLocation: return UserFacingError::unknown("That\u2019s already the models folder.");
    case Case::destinationInsideSource:
      return UserFacingError::unknown("Choose a folder outside the current models folder.");
    case Case::destinationNotEmpty: return UserFacingError::unknown("Choose an empty folder for your models.");
  }
  return UserFacingError::unknown("The models folder could not be moved.");
}

// --- Listing and paths ------------------------------------------------------

std::vector<ModelsRootMover::SourceFile> ModelsRootMover::sourceFiles(const ModelsRoot& root) {
  const std::string base = resolved(root.url());
  std::vector<SourceFile> files;
  walkDirectory(base, false, [&](const WalkItem& item) {
    if (!item.statusKnown) return false;
    const std::string name = item.path.filename().string();
    if (!item.isRegularFile() || name == ModelsRoot::indexFileName || name == dsStore) return true;
    std::string relative = standardizedPath(item.path.string());
    // Cuts the root and its slash by length: for base "/m" three characters go, so "/m/a/b.gguf"
    // becomes "a/b.gguf". Base "/" already is the slash, so only one character goes.
    relative.erase(0, std::min(relative.size(), base == "/" ? std::size_t(1) : base.size() + 1));
    std::error_code ec;
    const auto size = fs::file_size(item.path, ec);
    // A size that cannot be read is recorded as 0, so a copy that turns out not to be empty fails
    // the size check in move().
    files.push_back({item.path, std::move(relative), ec ? 0 : static_cast<std::uint64_t>(size)});
    return true;
  });
  std::sort(files.begin(), files.end(),
            [](const SourceFile& a, const SourceFile& b) { return a.relativePath < b.relativePath; });
  return files;
}

// From "/old" to "/new", "/old/a/b.gguf" becomes "/new/a/b.gguf", and "/old" itself becomes
// "/new". move() passes only paths that lie inside the old folder.
std::string ModelsRootMover::rebase(const std::string& path, const ModelsRoot& from, const ModelsRoot& to) {
  std::string rest = standardizedPath(path);
  const std::string old = from.url().string();
  if (rest.starts_with(old)) rest.erase(0, old.size());
  // The leading slash has to go, because joining an absolute path with "/" would discard the new
  // root. When nothing but slashes is left, npos is clamped to the length and the rest becomes
  // empty.
  rest.erase(0, std::min(rest.size(), rest.find_first_not_of('/')));
  if (rest.empty()) return to.url().string();
  return (to.url() / rest).string();
}

void ModelsRootMover::removeEmptyFolders(const fs::path& folder, bool keepRoot) {
  // Collected before anything is removed, so the walk does not run over a tree that is changing.
  std::vector<fs::path> folders;
  const bool started = walkDirectory(folder, false, [&](const WalkItem& item) {
    if (item.isFolder()) folders.push_back(item.path);
    return true;
  });
  if (!started) return;
  if (!keepRoot) folders.push_back(folder);
  // More components means deeper. Children must go before their parent, or the parent would still
  // look occupied when its turn comes.
  std::stable_sort(folders.begin(), folders.end(),
                   [](const fs::path& a, const fs::path& b) { return componentCount(a) > componentCount(b); });
  for (const auto& f : folders) {
    std::error_code ec;
    bool empty = true;
    for (fs::directory_iterator it(f, ec); !ec && it != fs::directory_iterator(); it.increment(ec))
      if (it->path().filename() != dsStore) {
        empty = false;
        break;
      }
    // A leftover ".DS_Store" would make a plain remove fail, hence remove_all.
    if (empty) fs::remove_all(f, ec);  // failures are ignored
  }
}

// --- Moving -----------------------------------------------------------------

ModelsRoot ModelsRootMover::move(const ModelsRoot& from, const fs::path& to, ModelLibrary& library,
                                 sys::SettingsStore* settings, const Progress& progress,
                                 const conc::CancellationToken& cancellation) const {
  const ModelsRoot newRoot(to);
  const auto report = [&](const MoveProgress& p) {
    if (progress) progress(p);
  };

  // Checking: nothing changes.
  const std::string oldPath = resolved(from.url()), newPath = resolved(newRoot.url());
  if (oldPath == newPath) throw ModelsRootMoveError::sameLocation();
  if (newPath.starts_with(oldPath == "/" ? oldPath : oldPath + "/"))
    throw ModelsRootMoveError::destinationInsideSource();
  {
    std::error_code ec;
    // A destination that does not exist yet sets ec, which ends the loop at once and counts as
    // empty.
    for (fs::directory_iterator it(newRoot.url(), ec); !ec && it != fs::directory_iterator(); it.increment(ec))
      if (it->path().filename() != dsStore) throw ModelsRootMoveError::destinationNotEmpty();
  }
  // Only files on this list are deleted at the end, so one that appears in the old folder during
  // the move is left there, together with its folder.
  const auto files = sourceFiles(from);
  std::uint64_t total = 0;
  for (const auto& f : files) total += f.size;

  // Preparing: at most the empty new folder appears.
  newRoot.createIfNeeded();
  if (freeSpace) {
    if (auto available = freeSpace(newRoot.url())) {
      // The margin comes on top of the files: 2,000,000,000 bytes of models need 2,500,000,000
      // free. With no function set, or no answer from it, the check is skipped.
      const std::uint64_t needed = total + freeSpaceMargin;
      if (*available < needed) throw ModelsRootMoveError::notEnoughSpace(needed, *available);
    }
  }
  report({0, total, std::nullopt});

  // Copying: any failure, cancellation included, removes every copy again.
  std::vector<fs::path> created;
  try {
    std::vector<char> buffer(blockSize);
    std::uint64_t earlier = 0;
    for (const auto& file : files) {
      cancellation.throwIfCancelled();
      const fs::path destination = newRoot.url() / file.relativePath;
      fs::create_directories(destination.parent_path());
      // Recorded before the file is opened, so a copy that breaks off halfway is also removed by
      // the handler.
      created.push_back(destination);
      // Removing an existing entry makes open() create a fresh file instead of writing through a
      // symbolic link at that name.
      if (fs::exists(fs::symlink_status(destination))) fs::remove(destination);
      FileDescriptor out(::open(destination.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
      if (out.get() < 0) throw ModelsRootMoveError::copyFailed(destination.string(), std::string(notWritable));
      FileDescriptor in(::open(file.url.c_str(), O_RDONLY | O_CLOEXEC));
      if (in.get() < 0) throwErrno("open " + file.url.string());
      cancellation.throwIfCancelled();

      std::uint64_t copied = 0;
      while (true) {
        const std::size_t n = readBlock(in.get(), buffer.data(), buffer.size(), file.url);
        if (n == 0) break;
        writeAll(out.get(), buffer.data(), n, destination);
        copied += n;
        // Progress counts across files: after a finished 20 MiB file, a first full block of 8 MiB
        // in the next one reports 28 MiB.
        report({earlier + copied, total, file.relativePath});
        cancellation.throwIfCancelled();
      }
      // The originals are deleted once every copy is in place, so each
      // copy must reach the disk first.
      if (::fsync(out.get()) != 0) throwErrno("fsync " + destination.string());
      // Closed before the hook and the size check, so both see the finished file.
      out.close();
      in.close();

      if (didCopy) didCopy(destination);
      // Compared with the size noted when the files were listed, so a source that changed its
      // length in the meantime fails here too.
      if (GGUFInspector::fileSize(destination) != file.size)
        throw ModelsRootMoveError::verificationFailed(file.relativePath);
      earlier += file.size;
    }
    // The last point at which cancelling has an effect, and the only one when there are no files
    // to copy.
    cancellation.throwIfCancelled();
  } catch (...) {
    // Errors here go into ec, so a failed cleanup cannot replace the exception that is rethrown
    // below.
    for (const auto& copy : created) {
      std::error_code ec;
      fs::remove(copy, ec);
    }
    removeEmptyFolders(newRoot.url(), true);
    throw;
  }

  // Relocating: the copies and the originals both stay if this fails.
  for (const auto& model : library.all()) {
    // Records outside the old folder, such as imported models, keep their paths; so does a
    // projector outside it.
    if (!from.contains(standardizedPath(model.rootPath))) continue;
    std::optional<std::string> projector = model.mmprojPath;
    if (projector && from.contains(*projector)) projector = rebase(*projector, from, newRoot);
    library.relocate(model.id, rebase(model.rootPath, from, newRoot), projector);
  }
  // Saved after the records, so if relocating throws, the settings still name the old folder.
  if (settings) newRoot.save(*settings, folders);

  // Finishing: nothing below is reported as a failure.
  try {
    newRoot.writeIndex(library.all(), std::chrono::system_clock::now());
  } catch (...) {
    // The library in the database is what counts; the index is rewritten
    // at the next change.
  }
  // The records already point at the copies, so an original that cannot be deleted only takes up
  // space.
  for (const auto& file : files) {
    std::error_code ec;
    fs::remove(file.url, ec);
  }
  {
    std::error_code ec;
    fs::remove(from.indexURL(), ec);
  }
  // Has to follow the removal of the index, which would otherwise keep the old folder from
  // counting as empty.
  removeEmptyFolders(from.url(), false);
  report({total, total, std::nullopt});
  return newRoot;
}

}  // namespace StorageKit

std::size_t std::hash<StorageKit::MoveProgress>::operator()(const StorageKit::MoveProgress& p) const noexcept {
  return StorageKit::detail::hashAll(p.copiedBytes, p.totalBytes, p.currentFile);
}

// The prepared text is left out, as in operator==, because it is derived from these fields.
std::size_t std::hash<StorageKit::ModelsRootMoveError>::operator()(
    const StorageKit::ModelsRootMoveError& e) const noexcept {
  return StorageKit::detail::hashAll(static_cast<int>(e.kind()), e.needed(), e.available(), e.path(), e.reason());
}
