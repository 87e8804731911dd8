// The removal confirmation, and removing a model: unload it, delete it
// through the library (files only when the models folder owns them), forget
// its remembered load options and speed results, refresh the library copy.
#include <Orvane/library/ModelRemoval.hpp>

#include <exception>
#include <filesystem>

#include <OrvaneCore/text/ByteSize.hpp>
#include <StorageKit/ModelLibrary.hpp>
#include <StorageKit/ModelsRoot.hpp>
#include <conc/Executor.hpp>
#include <conc/TaskHandle.hpp>

#include <Orvane/state/AppState.hpp>
#include <Orvane/library/LibraryFlow.hpp>
#include <Orvane/loading/LoadRoad.hpp>

namespace Orvane {

namespace fs = std::filesystem;
using OrvaneCore::UserFacingError;
using StorageKit::LibrarySource;
using StorageKit::LocalModel;

namespace {

// The last component of a path, ignoring a trailing "/".
std::string removalFolderName(fs::path path) {
  path = path.lexically_normal();
  if (!path.has_filename()) path = path.parent_path();
  return path.filename().string();
}

// Where an imported model's files stay.
std::string removalPlace(const LocalModel& model) {
  switch (model.source) {
    case LibrarySource::importLMStudio: return "LM Studio";
    case LibrarySource::importOllama: return "Ollama";
    case LibrarySource::download:
    case LibrarySource::importFolder: break;
  }
  const fs::path root(model.rootPath);
  const std::string folder = model.format == OrvaneCore::ModelFormat::mlx
                                 ? removalFolderName(root)
                                 : removalFolderName(root.lexically_normal().parent_path());
  return "the \u201C" + folder + "\u201D folder";
}

}  // namespace

ModelRemoval::ModelRemoval(const LocalModel& model, const StorageKit::ModelsRoot& modelsRoot) {
  const std::string size = OrvaneCore::ByteSize::format(model.sizeBytes);
  const std::string& name = model.displayName;
  deletesFiles = modelsRoot.owns(model);
  if (deletesFiles) {
    title = "Delete \u201C" + name + "\u201D?";
    message = "This deletes its files and frees " + size + ". You can download it again later.";
    button = "Delete";
  } else {
    title = "Remove \u201C" + name + "\u201D from Orvane?";
    message = "Removes it from Orvane\u2019s library. The files stay in " + removalPlace(model) + " and still use " +
              size + ".";
    button = "Remove from Library";
  }
}

conc::Task<void> deleteLibraryModel(std::shared_ptr<StorageKit::ModelLibrary> library, std::string id,
                                    StorageKit::ModelsRoot root) {
  co_await conc::hopTo(conc::globalExecutor());
  library->deleteModel(id, root);
}

conc::Task<bool> deleteLibraryModelShowingFailure(std::shared_ptr<AppState> self,
                                                  std::shared_ptr<StorageKit::ModelLibrary> library, std::string id,
                                                  StorageKit::ModelsRoot root) {
  std::optional<std::string> failure;
  try {
    co_await deleteLibraryModel(std::move(library), std::move(id), std::move(root));
  } catch (const std::exception& e) {
    failure = e.what();
  } catch (...) {
    failure = "the model couldn't be removed.";
  }
  if (!failure) co_return true;
  self->status.status.set(StatusItem::error(UserFacingError::unknown(*failure)));
  co_return false;
}

namespace {

conc::Task<void> removeFromLibrary(std::shared_ptr<AppState> self, LibraryFlow& flow, LoadRoad& loading,
                                   std::shared_ptr<StorageKit::ModelLibrary> library, LocalModel model,
                                   StorageKit::ModelsRoot root) {
  const bool removed = co_await deleteLibraryModelShowingFailure(self, library, model.id, std::move(root));
  if (removed) {
    // Forgotten whether or not the library still had the row.
    self->models.chosenLoadOptions.erase(OrvaneCore::OrvaneModelID(model.id));
    auto& store = loading.loadOptionsStore();
    if (store.options.erase(model.id) > 0) {
      try {
        store.save(self->loadOptionsURL());
      } catch (const std::exception&) {
        // The store in memory is already right; the file catches up later.
      }
    }
    if (self->speedBenchmarks().result(model.id)) {
      self->speedBenchmarks.modify([&](EngineKit::SpeedBenchmarkStore& speeds) { speeds.remove(model.id); });
      try {
        self->speedBenchmarks().save(self->speedsURL());
      } catch (const std::exception&) {}
    }
  }
  co_await flow.refreshLibrary();
}

}  // namespace

void LibraryFlow::removeModel(const LocalModel& model) {
  const auto library = state_.library();
  if (!library) {
    state_.status.status.set(
        StatusItem::error(UserFacingError::actionUnavailable(std::string(ModelRemoval::libraryNotReady))));
    return;
  }
  // The unload runs beside the removal: an engine that still has the file
  // open keeps reading it after the unlink.
  if (state_.isLoaded(model)) loading_.unloadModel(OrvaneCore::OrvaneModelID(model.id));
  conc::spawn(state_.mainExecutor(),
              removeFromLibrary(state_.shared_from_this(), *this, loading_, library, model, state_.modelsRoot()));
}

}  // namespace Orvane
