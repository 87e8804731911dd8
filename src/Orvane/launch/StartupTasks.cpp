// The background work the launch starts: the engine-log clean-up, the three
// start-up tasks on the main executor (threads and selection; library,
// catalogue and backfills; engines), the event listeners, and the local
// server in the power mode. Each start-up task runs once; their steps
// interleave at every await.
#include <Orvane/state/AppState.hpp>
#include <Orvane/launch/AppFlows.hpp>

#include <EngineKit/EngineLogWriter.hpp>
#include <EngineKit/EngineManager.hpp>
#include <EngineKit/MemoryPressureMonitor.hpp>
#include <UpdaterKit/ManifestStore.hpp>

#include <Orvane/server/APIServerController.hpp>

namespace Orvane {

namespace {

conc::Task<void> pruneEngineLogs(std::filesystem::path folder, std::chrono::system_clock::time_point now) {
  co_await conc::hopTo(conc::globalExecutor());
  // A folder that cannot be listed ends the pass; files that cannot be
  // deleted are skipped. Nothing reads the result.
  try {
    EngineKit::EngineLogWriter::prune(folder, now);
  } catch (...) {}
}

}  // namespace

conc::TaskHandle<void> AppState::removeExpiredEngineLogs(std::chrono::system_clock::time_point now) {
  return conc::spawn(conc::globalExecutor(), pruneEngineLogs(services_.locations.logsFolder(), now));
}

conc::Task<void> AppState::loadThreadsAtLaunch() {
  const auto self = shared_from_this();
  co_await reloadThreads();
  dropMissingSelections();
  if (queues.chatQueueOn) co_await restoreChatQueue();
  restoreAgentQueue();
  co_await flows().memory.forgetUnusedMemories();
}

conc::Task<void> AppState::loadModelsAtLaunch() {
  const auto self = shared_from_this();
  // The library and the catalogue are read side by side.
  auto library = co_await conc::spawnChild(services_.mainExecutor, flows().library.refreshLibrary());
  auto catalogue =
      co_await conc::spawnChild(services_.mainExecutor, [](std::shared_ptr<AppState> state) -> conc::Task<void> {
        auto refreshed = co_await state->flows().catalogue.refreshCatalogue(false);
        state->downloads.catalogue.set(std::move(refreshed));
      }(self));
  co_await library;
  co_await catalogue;
  flows().loading.useAppleOnDeviceModelIfNoChatModel();
  co_await backfillLibrary();
}

conc::Task<void> AppState::loadEnginesAtLaunch() {
  const auto self = shared_from_this();
  if (const auto store = services_.manifestStore) {
    const auto cached = co_await store->loadCache();
    models.engineManifest.set(cached.manifest);
  }
  co_await flows().engines.refreshEngineInstalls();
  if (services_.settings.onboardingStep() != "done") co_return;
  co_await flows().engines.checkEngines(false);
}

std::array<conc::TaskHandle<void>, 3> AppState::startStartupTasks() {
  const auto self = shared_from_this();
  return {conc::spawn(services_.mainExecutor, loadThreadsAtLaunch()),
          conc::spawn(services_.mainExecutor, loadModelsAtLaunch()),
          conc::spawn(services_.mainExecutor, loadEnginesAtLaunch())};
}

void AppState::startListeners(conc::AsyncStream<EngineKit::MemoryPressureLevel> pressure) {
  if (services_.engine)
    launchListeners_.engineEvents = flows().loading.listenToEngineEvents(services_.engine->events());
  if (services_.downloads) launchListeners_.downloadEvents = flows().downloads.listenToDownloadEvents();
  launchListeners_.memoryPressure = flows().loading.listenToMemoryPressure(std::move(pressure));
}

void AppState::stopListeners() {
  for (auto* listener :
       {&launchListeners_.engineEvents, &launchListeners_.downloadEvents, &launchListeners_.memoryPressure}) {
    if (*listener) (*listener)->cancel();
  }
}

}  // namespace Orvane
