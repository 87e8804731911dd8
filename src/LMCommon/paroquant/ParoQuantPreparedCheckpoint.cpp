/*
 * Keeps the converted tensors of a model folder in one file, tied to a manifest of the source
 * files' names, sizes and modification times. currentManifest builds that manifest from the
 * folder, writePreparedCheckpoint stores it in the metadata beside the tensors, and
 * loadPreparedCheckpoint compares the stored copy with the one it is given, deleting the file when
 * they differ. The functions share no state in memory: the folder holds it, and a lock on the
 * incomplete file keeps concurrent writers apart. Failures of loading and writing end in a log
 * line and a fresh conversion.
 */
#include <LMCommon/paroquant/ParoQuantPreparedCheckpoint.hpp>

#include <LMCommon/runtime/RuntimeLog.hpp>

#include <arrays/Safetensors.hpp>
#include <jsontext/Parse.hpp>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <system_error>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

namespace LMCommon {

namespace fs = std::filesystem;
using Checkpoint = ParoQuantPreparedCheckpoint;

namespace {

constexpr const char* paroCategory = "paroquant";

// Uses the non-throwing remove, so a missing file or a refused deletion passes silently. The
// writer counts on this when no earlier file exists.
void removePreparedFile(const fs::path& path) {
  std::error_code ignored;
  fs::remove(path, ignored);
}

std::string paroSystemError(const std::string& what, int code) { return what + ": " + std::strerror(code); }

// The descriptor of the incomplete file, locked, closed on every way out.
class PreparedFileDescriptor {
 public:
  explicit PreparedFileDescriptor(int fd) : fd_(fd) {}
  // Two owners of one descriptor would close its number twice, and the second close could hit a
  // file opened in between.
  PreparedFileDescriptor(const PreparedFileDescriptor&) = delete;
  PreparedFileDescriptor& operator=(const PreparedFileDescriptor&) = delete;
  ~PreparedFileDescriptor() {
    // Closing the descriptor also releases the flock taken on it, so no explicit unlock is needed.
    if (fd_ >= 0) ::close(fd_);
  }
  int fd() const { return fd_; }

 private:
  int fd_;
};

}  // namespace

const std::set<std::string>& Checkpoint::excludedFileNames() {
  // These names end in .safetensors too, so the extension test alone would take the folder's own
  // output for a source, and each write would then make its own manifest stale.
  static const std::set<std::string> names = {fileName, incompleteFileName, rotatedCacheFileName};
  return names;
}

Checkpoint::Source Checkpoint::Source::fromAttributes(std::string name, std::optional<std::int64_t> size,
                                                      std::optional<std::timespec> modified) {
  Source source{std::move(name), size.value_or(0), 0};
  if (modified) {
    // A double near 1.7e9 seconds has steps of about 240 ns, so the last digits of the time are
    // rounded. The same timespec gives the same result each time, which is what the comparison
    // needs; exact integer arithmetic here would make files already written look stale.
    const double seconds = static_cast<double>(modified->tv_sec) + static_cast<double>(modified->tv_nsec) / 1e9;
    source.mtimeNs = static_cast<std::int64_t>(seconds * 1e9);
  }
  return source;
}

std::string Checkpoint::Manifest::encode() const {
  // The ordered variant keeps keys in the order they are inserted. dump() throws on a name that is
  // not valid UTF-8, so a caller must be ready for an exception.
  nlohmann::ordered_json sourcesJSON = nlohmann::ordered_json::array();
  for (const Source& source : sources)
    sourcesJSON.push_back({{"name", source.name}, {"size", source.size}, {"mtimeNs", source.mtimeNs}});
  nlohmann::ordered_json json = {{"formatVersion", formatVersion}, {"sources", std::move(sourcesJSON)}};
  return json.dump();
}

std::optional<Checkpoint::Manifest> Checkpoint::Manifest::decode(const std::string& text) {
  const std::optional<nlohmann::json> json = jsontext::tryParse(text);
  if (!json || !json->is_object()) return std::nullopt;
  auto integer = [](const nlohmann::json& object, const char* key) -> std::optional<std::int64_t> {
    auto it = object.find(key);
    if (it == object.end() || !it->is_number_integer()) return std::nullopt;
    // The integer test above also accepts unsigned numbers. One above INT64_MAX, such as
    // 9223372036854775808, would turn negative in the conversion, so it counts as malformed.
    if (it->is_number_unsigned() && it->get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX))
      return std::nullopt;
    return it->get<std::int64_t>();
  };
  Manifest manifest;
  const auto version = integer(*json, "formatVersion");
  const auto list = json->find("sources");
  if (!version || list == json->end() || !list->is_array()) return std::nullopt;
  // Any integer is accepted as the version; whether it is the wanted one is decided in
  // loadPreparedCheckpoint.
  manifest.formatVersion = *version;
  for (const nlohmann::json& entry : *list) {
    if (!entry.is_object()) return std::nullopt;
    const auto name = entry.find("name");
    const auto size = integer(entry, "size");
    const auto mtime = integer(entry, "mtimeNs");
    if (name == entry.end() || !name->is_string() || !size || !mtime) return std::nullopt;
    manifest.sources.push_back({name->get<std::string>(), *size, *mtime});
  }
  return manifest;
}

Checkpoint::FreeSpace Checkpoint::volumeFreeSpace(const fs::path& folder) {
  struct statvfs volume {};
  if (::statvfs(folder.c_str(), &volume) != 0) return {};
  // f_bavail counts in units of f_frsize, not f_bsize: 1000 free blocks of 4096 give 4096000
  // bytes.
  const auto bytes = static_cast<std::int64_t>(volume.f_bavail) * static_cast<std::int64_t>(volume.f_frsize);
  return {bytes, bytes};
}

std::vector<fs::path> Checkpoint::listSourceWeightFiles(const fs::path& folder) {
  std::vector<fs::path> files;
  for (const fs::directory_entry& entry : fs::directory_iterator(folder)) {
    const std::string name = entry.path().filename().string();
    if (name.empty() || name.front() == '.') continue;
    if (entry.path().extension() != ".safetensors" || excludedFileNames().count(name)) continue;
    // With the error code overload, an entry whose type cannot be read is kept. currentManifest
    // then fails on it loudly in stat instead of dropping it from the fingerprint.
    std::error_code ec;
    if (entry.is_directory(ec)) continue;
    files.push_back(entry.path());
  }
  return files;
}

Checkpoint::Manifest Checkpoint::currentManifest(const fs::path& folder) {
  std::vector<fs::path> files = listSourceWeightFiles(folder);
  files.push_back(folder / "config.json");
  Manifest manifest;
  for (const fs::path& file : files) {
    // stat follows symbolic links, so a linked weight file is recorded under the link's name with
    // the size and time of its target.
    struct stat attributes {};
    if (::stat(file.c_str(), &attributes) != 0)
      throw fs::filesystem_error("cannot read the attributes of the file", file,
                                 std::error_code(errno, std::generic_category()));
    manifest.sources.push_back(Source::fromAttributes(
        file.filename().string(), static_cast<std::int64_t>(attributes.st_size), attributes.st_mtim));
  }
  // Directory order is unspecified, and manifests compare their sources position by position.
  // Without the sort, an unchanged folder could look stale.
  std::sort(manifest.sources.begin(), manifest.sources.end(),
            [](const Source& a, const Source& b) { return a.name < b.name; });
  return manifest;
}

std::optional<WeightMap> Checkpoint::loadPreparedCheckpoint(const fs::path& folder, const Manifest& expected) {
  const fs::path path = folder / fileName;
  std::error_code ec;
  if (!fs::exists(path, ec)) return std::nullopt;
  arrays::SafetensorsContents contents;
  try {
    contents = arrays::loadSafetensors(path);
    // Tensors the loader could not turn into arrays land in raw. Throwing inside the try sends
    // such a file down the same path as a corrupt one, so a partial set of tensors is never
    // returned.
    if (!contents.raw.empty())
      throw arrays::SafetensorsError("tensor \"" + contents.raw.begin()->first + "\" has an unsupported type");
  } catch (const std::exception& error) {
    runtimeLog(LogLevel::error, paroCategory,
               std::string("Prepared Checkpoint unreadable (") + error.what() + ") \u2014 re-converting");
    removePreparedFile(path);
    return std::nullopt;
  }
  // A file without the manifest key, or with one that does not decode, falls through and is
  // treated as stale.
  if (auto text = contents.metadata.find(manifestKey); text != contents.metadata.end()) {
    const std::optional<Manifest> stored = Manifest::decode(text->second);
    if (stored && stored->formatVersion == expected.formatVersion && stored->sources == expected.sources)
      return std::move(contents.arrays);
  }
  runtimeLog(LogLevel::info, paroCategory, "Prepared Checkpoint is stale \u2014 re-converting");
  removePreparedFile(path);
  return std::nullopt;
}

void Checkpoint::writePreparedCheckpoint(const WeightMap& tensors, const Manifest& manifest, const fs::path& folder,
                                         const FreeSpaceQuery& freeSpace) {
  const auto start = std::chrono::steady_clock::now();
  const fs::path partial = folder / incompleteFileName;
  const fs::path final = folder / fileName;

  std::int64_t estimated = 0;
  for (const auto& [name, tensor] : tensors) estimated += static_cast<std::int64_t>(tensor.nbytes());

  std::optional<std::int64_t> free;
  if (freeSpace) {
    const FreeSpace space = freeSpace(folder);
    // A figure of zero or less counts as unknown. When neither figure is positive, free stays
    // empty and the space check is passed over.
    if (space.important && *space.important > 0)
      free = space.important;
    else if (space.available && *space.available > 0)
      free = space.available;
  }
  // With 3000 bytes of tensors, 5999 free bytes skip the write and 6000 let it go ahead. Any older
  // prepared file still takes up its space at this point.
  if (free && *free < 2 * estimated) {
    runtimeLog(LogLevel::info, paroCategory,
               "Prepared Checkpoint write skipped \u2014 free space " + std::to_string(*free) +
                   "B < 2\u00d7 estimated " + std::to_string(estimated) + "B");
    return;
  }

  // removePartial may be true only once the lock is held; before that, the incomplete file may
  // belong to another writer.
  auto failed = [&](const std::string& reason, bool removePartial) {
    runtimeLog(LogLevel::error, paroCategory,
               "Prepared Checkpoint write failed (" + reason + ") \u2014 next load converts again");
    if (removePartial) removePreparedFile(partial);
  };

  // Encoding comes before the file is opened, so a manifest that cannot be encoded leaves nothing
  // on disk.
  std::string manifestText;
  try {
    manifestText = manifest.encode();
  } catch (const std::exception& error) {
    failed(error.what(), false);
    return;
  }

  // The incomplete file is opened without truncating and locked before
  // anything is written: a file another load is writing is left alone.
  const int fd = ::open(partial.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
  // O_NOFOLLOW makes the open fail when the incomplete name is a symbolic link, so the tensors are
  // not written through it to another place.
  if (fd < 0) {
    failed(paroSystemError("cannot create \"" + partial.string() + "\"", errno), false);
    return;
  }
  // From here each return closes the descriptor and gives up the lock. It must live past the
  // rename, so that no other writer gets the lock on a file that is still being moved.
  PreparedFileDescriptor file(fd);
  // LOCK_NB returns at once when the lock is taken, so this load does not wait for another's long
  // write.
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno == EWOULDBLOCK) {
      runtimeLog(LogLevel::info, paroCategory, "Prepared Checkpoint write skipped \u2014 another load is writing it");
      return;
    }
    failed(paroSystemError("cannot lock \"" + partial.string() + "\"", errno), false);
    return;
  }
  // A writer that finished between our open and our lock has renamed this
  // very file into place: it is no longer the incomplete file.
  struct stat opened {
  }, named{};
  // Both inode and device are compared, since inode numbers are unique only within one device. If
  // we opened inode 41 and the name is now gone or means inode 42, truncating our descriptor would
  // empty the finished checkpoint.
  if (::fstat(fd, &opened) != 0 || ::lstat(partial.c_str(), &named) != 0 || opened.st_ino != named.st_ino ||
      opened.st_dev != named.st_dev) {
    runtimeLog(LogLevel::info, paroCategory, "Prepared Checkpoint write skipped \u2014 another load is writing it");
    return;
  }

  try {
    // A longer leftover from an interrupted write would otherwise keep its old bytes after the new
    // end.
    if (::ftruncate(fd, 0) != 0) throw std::system_error(errno, std::generic_category(), "cannot truncate");
    arrays::writeSafetensors(fd, tensors, {{manifestKey, manifestText}});
  } catch (const std::exception& error) {
    failed(error.what(), true);
    return;
  }
  // Between this removal and the rename no file has the final name, so a load at that moment finds
  // none and converts.
  removePreparedFile(final);
  if (::rename(partial.c_str(), final.c_str()) != 0) {
    failed(paroSystemError("cannot move \"" + partial.string() + "\" to \"" + final.string() + "\"", errno), true);
    return;
  }
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  char elapsed[32];
  std::snprintf(elapsed, sizeof elapsed, "%.1f", seconds);
  // The size logged is the sum of the tensors' bytes, without the file's header and manifest.
  runtimeLog(LogLevel::info, paroCategory,
             "Prepared Checkpoint written: " + std::to_string(estimated) + "B in " + elapsed + "s");
}

}  // namespace LMCommon
