/*
 * Creates, recognises and deletes picture files around one normalized folder path, which the
 * constructor sets and contains compares as text. Saving makes the folder on demand and hands out
 * a path only once the file is completely written. remove filters the caller's paths through
 * contains, while removeOld lists the folder itself; both delete through removeEntry.
 */
#include <OrvaneCore/composer/PastedPictures.hpp>

#include <OrvaneCore/ids/UUID.hpp>

#include <cerrno>
#include <limits>
#include <system_error>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace OrvaneCore {

namespace fs = std::filesystem;

namespace {

fs::path standardized(const fs::path& path) {
  fs::path normal = path.lexically_normal();
  // "/a/b/" normalizes with an empty last part, so its parent "/a/b" is taken; the root "/" has no
  // relative part and stays.
  if (normal.has_relative_path() && !normal.has_filename()) normal = normal.parent_path();
  return normal;
}

// Makes the folder, its last step private to the user; true when it exists.
bool makeFolder(const fs::path& folder) {
  std::error_code ec;
  if (folder.has_parent_path()) fs::create_directories(folder.parent_path(), ec);
  if (::mkdir(folder.c_str(), 0700) == 0) return true;
  // EEXIST also comes back for a plain file of that name, so the directory test decides.
  return errno == EEXIST && fs::is_directory(folder, ec);
}

bool removeEntry(const fs::path& path) {
  std::error_code ec;
  auto removed = fs::remove_all(path, ec);
  // remove_all gives 0 for a path that was already gone, which must not count as deleted.
  return !ec && removed != 0 && removed != static_cast<std::uintmax_t>(-1);
}

}  // namespace

PastedPictures::PastedPictures(const fs::path& folder) : folder(standardized(folder)) {}

PastedPictures PastedPictures::forUser(const sys::Folders& folders) {
  return PastedPictures(folders.cache / folderName);
}

std::optional<fs::path> PastedPictures::save(const sys::Data& png) const {
  fs::path file = folder / ("Pasted image " + UUID::random().uuidString().substr(0, 8) + ".png");
  if (!makeFolder(folder)) return std::nullopt;
  // A fresh file only: an existing name, or a link planted at it, is refused.
  int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return std::nullopt;
  std::size_t done = 0;
  bool ok = true;
  while (done < png.size()) {
    ssize_t n = ::write(fd, png.data() + done, png.size() - done);
    // A write interrupted by a signal is tried again; a short write only advances done, and the
    // loop sends the rest.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ok = false;
      break;
    }
    done += static_cast<std::size_t>(n);
  }
  // close can report a late write error, so success is settled only after it.
  if (::close(fd) != 0) ok = false;
  if (!ok) {
    ::unlink(file.c_str());
    return std::nullopt;
  }
  return file;
}

bool PastedPictures::contains(const fs::path& file) const {
  return standardized(file).parent_path().native() == folder.native();
}

std::size_t PastedPictures::remove(const std::vector<fs::path>& files) const {
  std::size_t count = 0;
  for (const auto& file : files) {
    if (contains(file) && removeEntry(standardized(file))) ++count;
  }
  return count;
}

std::size_t PastedPictures::removeOld(double maximumAge, std::chrono::system_clock::time_point now) const {
  std::error_code ec;
  fs::directory_iterator entries(folder, ec);
  if (ec) return 0;
  // Paths are gathered first so that the folder does not change under the iterator.
  std::vector<fs::path> old;
  for (const auto& entry : entries) {
    double age = std::numeric_limits<double>::infinity();
    struct stat info {};
    // lstat dates a link itself, not its target.
    if (::lstat(entry.path().c_str(), &info) == 0) {
      auto modified =
          std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(
              std::chrono::seconds(info.st_mtim.tv_sec) + std::chrono::nanoseconds(info.st_mtim.tv_nsec)));
      age = std::chrono::duration<double>(now - modified).count();
    }
    if (age >= maximumAge) old.push_back(entry.path());
  }
  std::size_t count = 0;
  for (const auto& path : old) count += removeEntry(path) ? 1 : 0;
  return count;
}

}  // namespace OrvaneCore
