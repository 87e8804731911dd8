// Whether a library model's file or folder can be reached now: present, on a
// removable drive that is not connected, on a different drive than recorded,
// or gone. Also the path helpers behind it and the free-space query.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

namespace StorageKit {

// Absolute form of a path with "." components removed and each ".." resolving
// against the component before it (symbolic links are left alone). Import
// identifiers and volume names both go through it.
std::string standardizedPath(const std::string& path);

// The path itself when something exists there, else its nearest existing
// ancestor (at worst "/"), after standardizing.
std::filesystem::path nearestExistingURL(const std::string& path);

// The name of the removable drive a path lies on, from where such drives are
// mounted: "/media/<user>/<name>", "/run/media/<user>/<name>" or "/mnt/<name>".
std::optional<std::string> mountedVolumeName(const std::string& path);
// The mount point that a path's volume name came from.
std::optional<std::filesystem::path> mountedVolumeRoot(const std::string& path);

struct MissingReason {
  enum class Kind { volumeUnavailable, volumeMismatch, fileMissing };
  Kind kind = Kind::fileMissing;
  std::optional<std::string> volumeName;  // volumeUnavailable only

  static MissingReason volumeUnavailable(std::optional<std::string> name) {
    return {Kind::volumeUnavailable, std::move(name)};
  }
  static MissingReason volumeMismatch() { return {Kind::volumeMismatch, std::nullopt}; }
  static MissingReason fileMissing() { return {Kind::fileMissing, std::nullopt}; }

  // The text shown to the user.
  std::string message() const;
  bool operator==(const MissingReason&) const = default;
};

// What availability asks of the system; tests substitute their own.
struct VolumeEnvironment {
  // UUID of the filesystem holding a path; nothing when it has none or
  // cannot be read.
  std::function<std::optional<std::string>(const std::filesystem::path&)> volumeUUID;
  // Whether a drive is mounted at this mount point.
  std::function<bool(const std::filesystem::path&)> isMounted;

  // Reads UUIDs from /dev/disk/by-uuid and mount state from the devices of
  // the mount point and its parent.
  static VolumeEnvironment system();
};

struct ModelAvailability {
  std::optional<MissingReason> missing;  // nothing: available

  bool isAvailable() const { return !missing; }
  bool operator==(const ModelAvailability&) const = default;

  static ModelAvailability available() { return {}; }
  static ModelAvailability missingBecause(MissingReason r) { return {std::move(r)}; }

  // Decided afresh from the disk on each call; never throws.
  static ModelAvailability check(const std::string& path, const std::optional<std::string>& volumeID,
                                 const VolumeEnvironment& environment = VolumeEnvironment::system());
};

struct DiskSpace {
  // Free bytes for ordinary users on the volume that holds, or would hold,
  // `location`; nothing when it cannot be read.
  static std::optional<std::uint64_t> available(const std::filesystem::path& location);
};

}  // namespace StorageKit
