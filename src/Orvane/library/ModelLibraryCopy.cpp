// The root state's copy of the model library and the lookups on it: refreshing
// the copy, finding and naming models, the models that can chat, and making a
// loaded library model the chat model.
#include <algorithm>
#include <cstdlib>
#include <exception>

#include <StorageKit/ModelLibrary.hpp>
#include <conc/Executor.hpp>

#include <Orvane/state/AppState.hpp>
#include <Orvane/telemetry/UsageReports.hpp>
#include <Orvane/library/ModelNotices.hpp>
#include <Orvane/launch/AppFlows.hpp>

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

conc::Task<void> AppState::refreshLibrary() {
  const auto library = services_.library;
  if (!library) co_return;
  // Refreshes may overlap: one started later may finish first. Only the one
  // started last assigns, so an older read never hides a newer model.
  const std::uint64_t number = ++latestRefresh_;
  std::vector<LocalModel> read;
  try {
    read = co_await readLibrary(library);
  } catch (const std::exception& e) {
    if (services_.log) services_.log->error(std::string("library: ") + e.what());
    co_return;
  }
  if (number != latestRefresh_) co_return;
  models.libraryModels.set(std::move(read));
}

std::optional<LocalModel> AppState::libraryModel(std::string_view id) const {
  for (const auto& model : models.libraryModels()) {
    if (model.id == id) return model;
  }
  return std::nullopt;
}

bool AppState::isLoaded(const LocalModel& model) const {
  return std::ranges::any_of(models.loadedModels(),
                             [&](const EngineKit::LoadedModel& m) { return m.request.modelID.rawValue() == model.id; });
}

std::vector<LocalModel> AppState::chatLibraryModels() const {
  std::vector<LocalModel> out;
  std::ranges::copy_if(models.libraryModels(), std::back_inserter(out), libraryModelCanChat);
  return out;
}

void AppState::switchChatModel(const LocalModel& model) {
  if (!libraryModelCanChat(model)) {
    showModelNotice(nonChatModelNoticeText(model.displayName, model.capabilities.rerank));
    return;
  }
  if (!isLoaded(model)) return;
  const OrvaneModelID id(model.id);
  if (models.chatModelID() == id) return;
  models.chatModelID.set(id);
  flows().loading.startMetricsPolling();
}

std::optional<std::string> AppState::chatModelName() const {
  if (const auto chat = loadedChatModel()) {
    if (chat->isAppleFoundation) return std::string(EngineKit::AppleFoundationEngine::displayName);
    if (const auto model = libraryModel(chat->request.modelID.rawValue())) return model->displayName;
  }
  if (const auto& inspected = models.inspected()) return inspected->info.displayName;
  return std::nullopt;
}

void AppState::setModelsRoot(StorageKit::ModelsRoot root) {
  modelsRoot.set(root);
  rootBox_.set(root);
  telemetry().setRedactor(reportRedactor(root.url(), flows().telemetry.knownSecrets()));
  TelemetryEvent event;
  event.kind = TelemetryEvent::Kind::featureUsed;
  event.feature = "storage_move";
  telemetry().send(event);
}

std::optional<CatalogKit::CatalogueModel> AppState::catalogueModel(std::string_view id) const {
  const auto& catalogue = downloads.catalogue().catalogue;
  if (!catalogue) return std::nullopt;
  const auto* model = catalogue->model(id);
  return model ? std::optional(*model) : std::nullopt;
}

}  // namespace Orvane
