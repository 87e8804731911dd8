// The store of the models the application knows: every read and write of the
// table "local_model" goes through it. Operations run one at a time; after
// every change the whole ordered list goes to the change callback (which
// keeps the models folder's index file in step).
#pragma once

#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <sql/Database.hpp>

#include <StorageKit/LocalModel.hpp>
#include <StorageKit/ModelAvailability.hpp>
#include <StorageKit/RegistrationContext.hpp>
#include <StorageKit/ServedModel.hpp>

namespace StorageKit {

class ModelsRoot;

class ModelLibrary : public ModelCatalog {
 public:
  // Called with the whole list after each reported change, on the thread of
  // the reporting operation while it still holds the store: it must return
  // promptly and must not call back into the library.
  using ChangeCallback = std::function<void(const std::vector<LocalModel>&)>;

  explicit ModelLibrary(sql::Database db, ChangeCallback onChange = {},
                        VolumeEnvironment environment = VolumeEnvironment::system());

  // Merges the record into the table (same id or same root path) and
  // returns it as stored, with the first registration's added date.
  LocalModel registerModel(LocalModel model);
  std::optional<LocalModel> model(const std::string& id);
  // The first row whose root path is exactly this text.
  std::optional<LocalModel> modelAt(const std::string& rootPath);
  // Used models first (latest first), then the others, newest added first.
  std::vector<LocalModel> all();
  // The row only; the files are the caller's business.
  std::optional<LocalModel> remove(const std::string& id);
  void markUsed(const std::string& id, OrvaneCore::Date at);
  void relocate(const std::string& id, const std::string& rootPath, const std::optional<std::string>& mmprojPath);
  ModelAvailability availability(const std::string& id);
  // Inspect, build the record, merge. Inspection errors are thrown before
  // anything is written.
  LocalModel registerGGUF(const std::filesystem::path& file, LibrarySource source, const RegistrationContext& context);
  LocalModel registerMLX(const std::filesystem::path& folder, LibrarySource source, const RegistrationContext& context);

  // Bring older rows up to date from their files; each returns the ids it
  // wrote and reports one change when there are any.
  std::vector<std::string> backfillReasoning();
  std::vector<std::string> backfillNonChatRoles();
  std::vector<std::string> backfillKVLayouts();

  // Deletes the model's files from the models folder, then its row; the
  // row stays when deleting the files fails.
  std::optional<LocalModel> deleteModel(const std::string& id, const ModelsRoot& root);

  // Hands the current list to the callback; never throws.
  void notifyChanged();

  // How the library reads volume identities; records built outside it use
  // the same.
  const VolumeEnvironment& environment() const { return environment_; }

  // Whether a record's files can be reached now (an MLX folder also needs
  // every listed weight file). Needs no store; never throws.
  static ModelAvailability availability(const LocalModel& model,
                                        const VolumeEnvironment& environment = VolumeEnvironment::system());

  // ModelCatalog
  std::optional<LocalModel> model(const std::string& name, const std::map<std::string, std::string>& aliases) override;
  std::vector<ServedModel> servedModels() override;

 private:
  LocalModel merge(LocalModel model);
  std::vector<LocalModel> allLocked() const;
  std::optional<LocalModel> modelLocked(const std::string& id) const;
  void notifyLocked();
  std::vector<LocalModel> withoutCatalogueID() const;
  bool templateHasThinkingToggle(const LocalModel& model) const;
  std::optional<OrvaneCore::ModelCapabilities> freshCapabilities(const LocalModel& model) const;
  bool editCapabilities(const std::string& id, const std::vector<std::pair<std::string, bool>>& keys);

  sql::Database db_;
  ChangeCallback onChange_;
  VolumeEnvironment environment_;
  std::mutex serial_;
};

}  // namespace StorageKit
