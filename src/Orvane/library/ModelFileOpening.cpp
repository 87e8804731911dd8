// Opening a model file or folder the person already has: the file chooser or
// a GGUF file dropped on the main window. The file is read, registered in the
// library and shown in the inspector; loading it is a separate step.
#include <exception>
#include <filesystem>
#include <string>
#include <system_error>

#include <StorageKit/GGUFReader.hpp>
#include <StorageKit/MLXModelInspector.hpp>
#include <StorageKit/ModelLibrary.hpp>
#include <conc/Executor.hpp>
#include <conc/TaskHandle.hpp>

#include <Orvane/state/AppState.hpp>
#include <Orvane/desktop/ModelFileChooser.hpp>
#include <Orvane/library/LibraryFlow.hpp>
#include <Orvane/loading/LoadRoad.hpp>
#include <Orvane/state/ModelFileInfo.hpp>
#include <Orvane/state/UserFacingErrors.hpp>

namespace Orvane {

namespace fs = std::filesystem;
using OrvaneCore::UserFacingError;

namespace {

constexpr std::string_view notModelFolderReason =
    "this folder isn't an MLX model (no config.json with .safetensors weights).";

// A GGUF reading error and a user-facing error keep their own form; anything
// else says the file cannot be used, with the error's description.
UserFacingError openingError(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const StorageKit::GGUFError&) {
    return userFacingError(error);
  } catch (const UserFacingError& e) {
    return e;
  } catch (const std::exception& e) {
    return UserFacingError::modelFileUnreadable(e.what());
  } catch (...) {}
  return UserFacingError::modelFileUnreadable("the file couldn't be read.");
}

// Registers the file as an imported model on the shared pool; its library id,
// or none when registering failed (the inspector then shows it without one).
conc::Task<std::optional<std::string>> registerOpenedModel(std::shared_ptr<StorageKit::ModelLibrary> library,
                                                           ModelFileInfo info, std::optional<sys::Logger> log) {
  co_await conc::hopTo(conc::globalExecutor());
  std::optional<std::string> id;
  try {
    const auto source = StorageKit::LibrarySource::importFolder;
    const StorageKit::RegistrationContext context{};
    const auto model = info.format == OrvaneCore::ModelFormat::mlx ? library->registerMLX(info.url, source, context)
                                                                   : library->registerGGUF(info.url, source, context);
    id = model.id;
  } catch (const std::exception& e) {
    if (log) log->error("registering an opened model failed: " + std::string(e.what()));
  }
  co_return id;
}

conc::Task<void> openModelTask(std::shared_ptr<AppState> self, LibraryFlow& flow, LoadRoad& loading, fs::path url) {
  // A folder that is not an MLX model is refused before anything is read;
  // a missing path falls through to the reading below, which reports it.
  std::error_code ec;
  if (fs::is_directory(url, ec) && !StorageKit::MLXModelInspector::isModelFolder(url)) {
    self->status.status.set(StatusItem::error(UserFacingError::modelFileUnreadable(std::string(notModelFolderReason))));
    co_return;
  }

  ModelFileInfo info;
  std::exception_ptr failure;
  try {
    info = co_await ModelFileInfo::inspect(url);
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    self->status.status.set(StatusItem::error(openingError(failure)));
    co_return;
  }

  InspectedModel inspected = loading.inspect(info);
  if (const auto library = self->library()) {
    inspected.libraryID = co_await registerOpenedModel(library, info, self->log());
  }
  self->models.inspected.set(std::move(inspected));
  co_await flow.refreshLibrary();
  if (const auto& current = self->status.status(); current && current->isError()) self->status.status.set(std::nullopt);
}

}  // namespace

void LibraryFlow::chooseModelFile() {
  if (!state_.modelFileChooser) {
    if (state_.log()) state_.log()->info("no file chooser to open a model with");
    return;
  }
  std::weak_ptr<AppState> weak = state_.weak_from_this();
  state_.modelFileChooser->choose(ModelFileChooserRequest::openModel(), [weak, this](std::optional<fs::path> url) {
    if (!url) return;
    // The flow lives as long as the root state that keeps it.
    if (const auto self = weak.lock()) openModelFile(std::move(*url));
  });
}

void LibraryFlow::openModelFile(fs::path url) {
  conc::spawn(state_.mainExecutor(), openModelTask(state_.shared_from_this(), *this, loading_, std::move(url)));
}

bool LibraryFlow::openDroppedFiles(const std::vector<fs::path>& files) {
  const auto file = droppedModelFile(files);
  if (!file) return false;
  openModelFile(*file);
  return true;
}

}  // namespace Orvane
