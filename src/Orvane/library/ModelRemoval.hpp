// Removing a model from the library: the confirmation that says whether its
// files will be deleted (only a download the models folder owns) or only
// forgotten, with where they stay and how much space they use.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include <conc/Task.hpp>

namespace StorageKit {
struct LocalModel;
class ModelsRoot;
class ModelLibrary;
}  // namespace StorageKit

namespace Orvane {

class AppState;

struct ModelRemoval {
  // Shown when a removal is asked for before the library could be opened.
  static constexpr std::string_view libraryNotReady =
      "The model library isn't ready yet. Check Settings → Storage, then try again.";

  bool deletesFiles = false;
  std::string title;
  std::string message;
  std::string button;

  ModelRemoval(const StorageKit::LocalModel& model, const StorageKit::ModelsRoot& modelsRoot);

  bool operator==(const ModelRemoval&) const = default;
};

// Deletes the model through the library on the shared pool (its files first,
// when the models folder owns it, then its row); the library's error is
// thrown to the awaiting task, which resumes on its own executor.
conc::Task<void> deleteLibraryModel(std::shared_ptr<StorageKit::ModelLibrary> library, std::string id,
                                    StorageKit::ModelsRoot root);
// The same, awaited on the caller's executor: a failure is shown in the
// status ("Something went wrong: …") and gives false.
conc::Task<bool> deleteLibraryModelShowingFailure(std::shared_ptr<AppState> self,
                                                  std::shared_ptr<StorageKit::ModelLibrary> library, std::string id,
                                                  StorageKit::ModelsRoot root);

}  // namespace Orvane
