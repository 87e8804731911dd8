/*
 * Decides whether a model's path can be reached and, if not, which reason to report. The check
 * tries the path itself, then the mount point read from the path's text, and last the UUID of the
 * filesystem under its nearest existing ancestor. Volume facts come through the environment's two
 * functions, while existence is asked of the filesystem directly. No result is kept between calls.
 */
#include <StorageKit/ModelAvailability.hpp>

#include <system_error>
#include <vector>

#include <sys/stat.h>
#include <sys/statvfs.h>

namespace StorageKit {

namespace fs = std::filesystem;

namespace {

// Needs standardized input: the root comes first as its own element, so index 1 is the first name
// below it, and "/" alone gives one element.
std::vector<std::string> components(const std::string& standardized) {
  std::vector<std::string> parts{"/"};
  std::size_t i = 1;
  while (i < standardized.size()) {
    auto j = standardized.find('/', i);
    if (j == std::string::npos) j = standardized.size();
    parts.push_back(standardized.substr(i, j - i));
    i = j + 1;
  }
  return parts;
}

bool somethingExists(const fs::path& p) {
  std::error_code ec;
  return fs::exists(fs::symlink_status(p, ec)) && fs::exists(p, ec);
}

}  // namespace

std::string standardizedPath(const std::string& path) {
  std::string absolute = path;
  if (absolute.empty() || absolute.front() != '/') {
    std::error_code ec;
    auto cwd = fs::current_path(ec);
    absolute = (ec ? std::string("/") : cwd.string()) + "/" + path;
  }
  std::vector<std::string> kept;
  std::size_t i = 0;
  // The bound includes the end, where the last pass yields an empty part that is dropped.
  // "/a/./b/../c/" keeps a, adds b, drops it at "..", adds c and gives "/a/c"; a ".." at the root
  // has nothing to drop.
  while (i <= absolute.size()) {
    auto j = absolute.find('/', i);
    if (j == std::string::npos) j = absolute.size();
    std::string part = absolute.substr(i, j - i);
    if (part == "..") {
      if (!kept.empty()) kept.pop_back();
    } else if (!part.empty() && part != ".") {
      kept.push_back(std::move(part));
    }
    i = j + 1;
  }
  std::string out;
  for (const auto& k : kept) out += "/" + k;
  return out.empty() ? "/" : out;
}

fs::path nearestExistingURL(const std::string& path) {
  auto parts = components(standardizedPath(path));
  while (true) {
    fs::path current;
    for (const auto& p : parts) current /= p;
    // The size test ends the climb at "/" even if the probe fails there.
    if (somethingExists(current) || parts.size() < 2) return current;
    parts.pop_back();
  }
}

std::optional<fs::path> mountedVolumeRoot(const std::string& path) {
  auto parts = components(standardizedPath(path));
  // Depth of the drive's name below "/" for each place drives are mounted.
  std::size_t nameIndex = 0;
  // Each size test guarantees that parts[nameIndex] exists. "/media/u/disk/m.gguf" splits into
  // "/", "media", "u", "disk", "m.gguf", so index 3 gives the root "/media/u/disk"; "/media/u" has
  // only three parts and names no drive.
  if (parts.size() > 3 && parts[1] == "media")
    nameIndex = 3;
  else if (parts.size() > 4 && parts[1] == "run" && parts[2] == "media")
    nameIndex = 4;
  else if (parts.size() > 2 && parts[1] == "mnt")
    nameIndex = 2;
  if (nameIndex == 0) return std::nullopt;
  fs::path root;
  for (std::size_t i = 0; i <= nameIndex; ++i) root /= parts[i];
  return root;
}

std::optional<std::string> mountedVolumeName(const std::string& path) {
  auto root = mountedVolumeRoot(path);
  if (!root) return std::nullopt;
  return root->filename().string();
}

std::string MissingReason::message() const {
  switch (kind) {
    case Kind::volumeUnavailable:
      return volumeName ? "The drive \u201c" + *volumeName + "\u201d isn\u2019t connected."
                        : "The drive this model is on isn\u2019t connected.";
    case Kind::volumeMismatch: return "A different drive is connected where this model used to be.";
    case Kind::fileMissing: return "The model file was moved or deleted.";
  }
  return {};
}

VolumeEnvironment VolumeEnvironment::system() {
  VolumeEnvironment env;
  env.volumeUUID = [](const fs::path& p) -> std::optional<std::string> {
    struct stat target;
    if (::stat(p.c_str(), &target) != 0) return std::nullopt;
    std::error_code ec;
    // Entries here are named by UUID and link to block devices. stat follows the link, and the
    // device's own number (st_rdev) is matched with the number of the device holding the path
    // (st_dev).
    for (fs::directory_iterator it("/dev/disk/by-uuid", ec), end; !ec && it != end; it.increment(ec)) {
      struct stat device;
      if (::stat(it->path().c_str(), &device) == 0 && S_ISBLK(device.st_mode) && device.st_rdev == target.st_dev)
        return it->path().filename().string();
    }
    return std::nullopt;
  };
  env.isMounted = [](const fs::path& mountPoint) {
    struct stat self, parent;
    if (::stat(mountPoint.c_str(), &self) != 0 || !S_ISDIR(self.st_mode)) return false;
    if (::stat(mountPoint.parent_path().c_str(), &parent) != 0) return false;
    // A mounted filesystem has another device number than the directory above it. A plain
    // directory left behind at the mount point shares its parent's number and counts as not
    // mounted.
    return self.st_dev != parent.st_dev;
  };
  return env;
}

ModelAvailability ModelAvailability::check(const std::string& path, const std::optional<std::string>& volumeID,
                                           const VolumeEnvironment& env) {
  try {
    if (somethingExists(path)) {
      if (!volumeID) return available();
      auto uuid = env.volumeUUID(path);
      // An unknown UUID is no proof of a different drive, so the path that exists wins.
      if (!uuid || *uuid == *volumeID) return available();
      return missingBecause(MissingReason::volumeMismatch());
    }
    auto root = mountedVolumeRoot(path);
    if (root && !env.isMounted(*root))
      return missingBecause(MissingReason::volumeUnavailable(root->filename().string()));
    if (!volumeID) return missingBecause(MissingReason::fileMissing());
    // The path is gone, so its nearest existing ancestor shows which filesystem is there now. A
    // UUID other than the recorded one means the model's drive is absent; the same or an unknown
    // one means only the file is.
    auto uuid = env.volumeUUID(nearestExistingURL(path));
    if (!uuid || *uuid == *volumeID) return missingBecause(MissingReason::fileMissing());
    return missingBecause(MissingReason::volumeUnavailable(mountedVolumeName(path)));
  } catch (...) {
    // A probe that fails counts as no information about the volume.
    return somethingExists(path) ? available() : missingBecause(MissingReason::fileMissing());
  }
}

std::optional<std::uint64_t> DiskSpace::available(const fs::path& location) {
  auto base = nearestExistingURL(location.string());
  struct statvfs info;
  if (::statvfs(base.c_str(), &info) != 0) return std::nullopt;
  // f_bavail counts blocks of f_frsize bytes, so 1000 blocks of 4096 give 4096000 bytes. Widening
  // before the multiplication keeps the product in 64 bits.
  return static_cast<std::uint64_t>(info.f_bavail) * info.f_frsize;
}

}  // namespace StorageKit
