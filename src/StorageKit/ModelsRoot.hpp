// The models folder: where downloads are kept (a default under the
// application's data folder, or a folder the user chose, remembered in the
// settings), the download locations below it, whether a path or model lies
// inside it, the JSON index of the library written beside the models, and the
// deletion of a downloaded model's files.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <OrvaneCore/coding/JSONCoding.hpp>
#include <StorageKit/LocalModel.hpp>
#include <sys/Folders.hpp>
#include <sys/SettingsStore.hpp>

namespace StorageKit {

class ModelsRoot {
 public:
  static constexpr std::string_view settingsKey = "orvane.modelsRoot";
  static constexpr std::string_view indexFileName = ".orvane-library.json";

  struct Index {
    struct Entry {
      LocalModel model;
      bool relative = false;
      bool operator==(const Entry&) const = default;
    };
    std::int64_t version = 1;
    OrvaneCore::Date updatedAt;
    std::vector<Entry> models;
    bool operator==(const Index&) const = default;
  };

  // The path is kept standardized ("." and ".." removed, links kept).
  explicit ModelsRoot(const std::filesystem::path& url);
  const std::filesystem::path& url() const { return url_; }
  bool operator==(const ModelsRoot&) const = default;

  // "<data folder>/models"; nothing is created.
  static std::filesystem::path defaultURL(const sys::Folders& folders = sys::Folders::fromEnvironment());
  // The chosen folder from the settings, else the default; never fails.
  static ModelsRoot load(const sys::SettingsStore& settings,
                         const sys::Folders& folders = sys::Folders::fromEnvironment());
  // Remembers this folder, or forgets the choice when it is the default.
  void save(sys::SettingsStore& settings, const sys::Folders& folders = sys::Folders::fromEnvironment()) const;
  void createIfNeeded() const;

  // Below the root from the "/"-separated pieces of `text`, with ":" made
  // "_" and "." and ".." pieces dropped, so no text can leave the folder.
  std::filesystem::path folderURL(const std::string& text) const;
  std::filesystem::path fileURL(const std::string& folder, const std::string& file) const;

  // Strictly inside the folder, compared lexically.
  bool contains(const std::string& path) const;
  // The same after resolving symbolic links on both sides.
  bool containsResolvingLinks(const std::string& path) const;
  // A download kept inside the folder.
  bool owns(const LocalModel& model) const;

  std::filesystem::path indexURL() const { return url_ / std::string(indexFileName); }
  // Replaces the index file atomically; paths inside the folder are
  // stored relative to it.
  void writeIndex(const std::vector<LocalModel>& models, OrvaneCore::Date updatedAt) const;
  // The listed models with absolute paths; entries that do not decode are
  // skipped. Throws for a missing file, bad JSON or a missing top-level key.
  std::vector<LocalModel> readIndex() const;
  std::string relativePath(const std::string& path) const;

  // Deletes a downloaded model's files inside the folder (every shard of a
  // split GGUF model, a projector no other model uses) and prunes folders
  // left empty. Does nothing for other models.
  void removeFiles(const LocalModel& model) const;

 private:
  std::filesystem::path url_;
};

OrvaneCore::JSON toJSON(const ModelsRoot::Index& index, const OrvaneCore::JSONEncoder& encoder);

}  // namespace StorageKit

template <>
struct std::hash<StorageKit::ModelsRoot::Index> {
  std::size_t operator()(const StorageKit::ModelsRoot::Index& index) const noexcept;
};
