// Moves the whole models folder to a folder the user chose: checks the
// destination, copies every file in blocks with progress reports, verifies
// each copy's size, points the library's records at the copies, remembers
// the new folder, writes its index and only then deletes the originals. A
// failure or cancellation while copying removes the copies again, so nothing
// outside the destination has changed.
#pragma once

#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <OrvaneCore/UserFacingError.hpp>
#include <StorageKit/ModelAvailability.hpp>
#include <StorageKit/ModelsRoot.hpp>
#include <conc/CancellationToken.hpp>
#include <sys/Folders.hpp>
#include <sys/SettingsStore.hpp>

namespace StorageKit {

class ModelLibrary;

struct MoveProgress {
  std::uint64_t copiedBytes = 0;
  std::uint64_t totalBytes = 0;
  std::optional<std::string> currentFile;  // none in the first and last report

  bool operator==(const MoveProgress&) const = default;
  // 1 when there is nothing to copy.
  double fraction() const;
};

class ModelsRootMoveError : public std::exception {
 public:
  enum class Case {
    notEnoughSpace,
    verificationFailed,
    copyFailed,
    sameLocation,
    destinationInsideSource,
    destinationNotEmpty
  };

  static ModelsRootMoveError notEnoughSpace(std::uint64_t needed, std::uint64_t available);
  static ModelsRootMoveError verificationFailed(std::string path);
  static ModelsRootMoveError copyFailed(std::string path, std::string reason);
  static ModelsRootMoveError sameLocation() { return ModelsRootMoveError(Case::sameLocation); }
  static ModelsRootMoveError destinationInsideSource() { return ModelsRootMoveError(Case::destinationInsideSource); }
  static ModelsRootMoveError destinationNotEmpty() { return ModelsRootMoveError(Case::destinationNotEmpty); }

  Case kind() const { return case_; }
  std::uint64_t needed() const { return needed_; }
  std::uint64_t available() const { return available_; }
  const std::string& path() const { return path_; }
  const std::string& reason() const { return reason_; }

  // As the user sees it.
  OrvaneCore::UserFacingError message() const;
  const char* what() const noexcept override { return text_.c_str(); }

  bool operator==(const ModelsRootMoveError& o) const {
    return case_ == o.case_ && needed_ == o.needed_ && available_ == o.available_ && path_ == o.path_ &&
           reason_ == o.reason_;
  }

 private:
  explicit ModelsRootMoveError(Case c);
  Case case_;
  std::uint64_t needed_ = 0, available_ = 0;
  std::string path_, reason_;
  std::string text_;
};

struct ModelsRootMover {
  static constexpr std::uint64_t freeSpaceMargin = 500'000'000;
  static constexpr std::size_t blockSize = 8 * 1024 * 1024;

  struct SourceFile {
    std::filesystem::path url;
    std::string relativePath;  // below the old folder, no leading "/"
    std::uint64_t size = 0;
    bool operator==(const SourceFile&) const = default;
  };

  using Progress = std::function<void(const MoveProgress&)>;

  // Free bytes on the volume of a folder; nothing when unknown (no check).
  std::function<std::optional<std::uint64_t>(const std::filesystem::path&)> freeSpace =
      [](const std::filesystem::path& p) { return DiskSpace::available(p); };
  // Called with each finished copy before it is verified; throwing fails the move.
  std::function<void(const std::filesystem::path&)> didCopy;
  // Where the default models folder is, so that moving back to it forgets
  // the choice instead of storing it.
  sys::Folders folders = sys::Folders::fromEnvironment();

  // Returns the new root; the caller adopts it. Throws ModelsRootMoveError,
  // conc::CancellationError when cancelled while copying, or the file
  // system's or library's own error. `settings` and `progress` are optional.
  ModelsRoot move(const ModelsRoot& from, const std::filesystem::path& to, ModelLibrary& library,
                  sys::SettingsStore* settings, const Progress& progress,
                  const conc::CancellationToken& cancellation = conc::CancellationToken()) const;

  // Every regular file below the folder, hidden ones included, except the
  // index file, ".DS_Store" and symbolic links; sorted by relative path.
  static std::vector<SourceFile> sourceFiles(const ModelsRoot& root);
  static std::string rebase(const std::string& path, const ModelsRoot& from, const ModelsRoot& to);
  // Removes the folders below `folder` (and `folder` itself unless kept)
  // that hold nothing but ".DS_Store", innermost first.
  static void removeEmptyFolders(const std::filesystem::path& folder, bool keepRoot);
};

}  // namespace StorageKit

template <>
struct std::hash<StorageKit::MoveProgress> {
  std::size_t operator()(const StorageKit::MoveProgress& p) const noexcept;
};

template <>
struct std::hash<StorageKit::ModelsRootMoveError> {
  std::size_t operator()(const StorageKit::ModelsRootMoveError& e) const noexcept;
};
