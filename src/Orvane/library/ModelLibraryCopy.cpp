// The root state's copy of the model library kept by the library flow:
// refreshing the copy, the models that can chat, naming the chat model,
// making a loaded library model the chat model, adopting a moved models
// folder, and a catalogue model by its identifier.
#include <algorithm>
#include <cstdlib>
#include <exception>

#include <StorageKit/ModelLibrary.hpp>
#include <conc/Executor.hpp>

#include <Orvane/state/AppState.hpp>
#include <Orvane/telemetry/UsageReports.hpp>
#include <Orvane/state/ModelNotices.hpp>
#include <Orvane/library/LibraryFlow.hpp>
#include <Orvane/loading/LoadRoad.hpp>
#include <Orvane/telemetry/TelemetryFlow.hpp>

namespace Orvane {

using OrvaneCore::OrvaneModelID;
using StorageKit::LocalModel;

namespace {

bool libraryModelCanChat(const LocalModel& model) {
  return model.capabilities.chat && !model.capabilities.embeddings && !model.capabilities.rerank;
}

// Reads the whole library on the shared pool; the caller resumes on its own
// executor.
conc::Task<std::vector<LocalModel>> readLibrary(std::shared_ptr<StorageKit::ModelLibrary> library) {
  co_await conc::hopTo(conc::globalExecutor());
  co_return library->all();
}

}  // namespace

conc::Task<void> LibraryFlow::refreshLibrary() {
  const auto library = state_.library();
  if (!library) co_return;
  // Refreshes may overlap: one started later may finish first. Only the one
  // started last assigns, so an older read never hides a newer model.
  const std::uint64_t number = ++latestRefresh_;
  std::vector<LocalModel> read;
  try {
    read = co_await readLibrary(library);
  } catch (const std::exception& e) {
    if (state_.log()) state_.log()->error(std::string("library: ") + e.what());
    co_return;
  }
  if (number != latestRefresh_) co_return;
  state_.models.libraryModels.set(std::move(read));
}

std::vector<LocalModel> LibraryFlow::chatLibraryModels() const {
  std::vector<LocalModel> out;
  std::ranges::copy_if(state_.models.libraryModels(), std::back_inserter(out), libraryModelCanChat);
  return out;
}

void LibraryFlow::switchChatModel(const LocalModel& model) {
  if (!libraryModelCanChat(model)) {
    state_.showModelNotice(nonChatModelNoticeText(model.displayName, model.capabilities.rerank));
    return;
  }
  if (!state_.isLoaded(model)) return;
  const OrvaneModelID id(model.id);
  if (state_.models.chatModelID() == id) return;
  state_.models.chatModelID.set(id);
  loading_.startMetricsPolling();
}

std::optional<std::string> LibraryFlow::chatModelName() const {
  if (const auto chat = state_.loadedChatModel()) {
    if (chat->isAppleFoundation) return std::string(EngineKit::AppleFoundationEngine::displayName);
    if (const auto model = state_.libraryModel(chat->request.modelID.rawValue())) return model->displayName;
  }
  if (const auto& inspected = state_.models.inspected()) return inspected->info.displayName;
  return std::nullopt;
}

void LibraryFlow::setModelsRoot(StorageKit::ModelsRoot root) {
  state_.modelsRoot.set(root);
  state_.rootBox().set(root);
  state_.telemetry().setRedactor(reportRedactor(root.url(), telemetry_.knownSecrets()));
  TelemetryEvent event;
  event.kind = TelemetryEvent::Kind::featureUsed;
  event.feature = "storage_move";
  state_.telemetry().send(event);
}

std::optional<CatalogKit::CatalogueModel> LibraryFlow::catalogueModel(std::string_view id) const {
  const auto& catalogue = state_.downloads.catalogue().catalogue;
  if (!catalogue) return std::nullopt;
  const auto* model = catalogue->model(id);
  return model ? std::optional(*model) : std::nullopt;
}

}  // namespace Orvane
