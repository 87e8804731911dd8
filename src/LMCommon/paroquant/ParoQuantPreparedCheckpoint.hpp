// The converted tensors of a rotation-quantised checkpoint kept in one
// .safetensors file inside the model folder, with a manifest fingerprinting
// the source files (names, sizes, modification times of the weight files
// and config.json). A current file spares the next load the conversion; a
// stale or unreadable one is deleted. A new file is written under the
// incomplete name while an exclusive lock is held on it, then renamed, so a
// file under the final name is always complete and two loads preparing one
// folder never write into each other's file.
#pragma once

#include <LMCommon/models/LanguageModel.hpp>

#include <cstdint>
#include <ctime>
#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace LMCommon {

struct ParoQuantPreparedCheckpoint {
  static constexpr const char* fileName = "prepared_checkpoint.safetensors";
  static constexpr const char* incompleteFileName = "prepared_checkpoint.incomplete.safetensors";
  // Never read or written, and never a source.
  static constexpr const char* rotatedCacheFileName = "prerotated_cache.safetensors";
  static constexpr const char* manifestKey = "paroquant.prepared_checkpoint.manifest";
  static constexpr std::int64_t currentFormatVersion = 1;
  static const std::set<std::string>& excludedFileNames();

  struct Source {
    std::string name;
    std::int64_t size = 0;
    // Nanoseconds since 1970: the seconds (with their fraction) times 10^9
    // as a double product, truncated toward zero.
    std::int64_t mtimeNs = 0;
    friend bool operator==(const Source&, const Source&) = default;

    // 0 for an attribute the file system does not give.
    static Source fromAttributes(std::string name, std::optional<std::int64_t> size,
                                 std::optional<std::timespec> modified);
  };

  struct Manifest {
    std::int64_t formatVersion = currentFormatVersion;
    std::vector<Source> sources;  // sorted by name
    friend bool operator==(const Manifest&, const Manifest&) = default;

    // Compact JSON: {"formatVersion":…,"sources":[{"name":…,"size":…,"mtimeNs":…}]}.
    std::string encode() const;
    // None unless every key is there with its type.
    static std::optional<Manifest> decode(const std::string& text);
  };

  // The volume's free space as the file system reports it: the space
  // available to this user for important use, and the plain available
  // space; none where not known.
  struct FreeSpace {
    std::optional<std::int64_t> important;
    std::optional<std::int64_t> available;
  };
  using FreeSpaceQuery = std::function<FreeSpace(const std::filesystem::path& folder)>;
  // statvfs: the blocks available to unprivileged users times the block
  // size for both figures; nothing when the query fails.
  static FreeSpace volumeFreeSpace(const std::filesystem::path& folder);

  // The folder's .safetensors files (not hidden, not folders, not an
  // excluded name), in the order the folder lists them. Throws
  // std::filesystem::filesystem_error when the folder cannot be listed.
  static std::vector<std::filesystem::path> listSourceWeightFiles(const std::filesystem::path& folder);

  // The source files and config.json, sorted by name, format version 1.
  // Throws std::filesystem::filesystem_error (config.json missing, for one).
  static Manifest currentManifest(const std::filesystem::path& folder);

  // The tensors of a prepared checkpoint whose manifest equals `expected`;
  // none otherwise (a stale or unreadable file is logged and deleted).
  static std::optional<WeightMap> loadPreparedCheckpoint(const std::filesystem::path& folder, const Manifest& expected);

  // Writes the tensors with the manifest unless the volume has less than
  // twice their size free or another writer holds the incomplete file.
  // Never throws: every outcome is logged in the "paroquant" category.
  static void writePreparedCheckpoint(const WeightMap& tensors, const Manifest& manifest,
                                      const std::filesystem::path& folder,
                                      const FreeSpaceQuery& freeSpace = volumeFreeSpace);
};

}  // namespace LMCommon
