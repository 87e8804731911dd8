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

conc::TaskHandle<void> LaunchFlow::removeExpiredEngineLogs(std::chrono::system_clock::time_point now) {
  return conc::spawn(conc::globalExecutor(), pruneEngineLogs(state_.services().locations.logsFolder(), now));
}

conc::Task<void> LaunchFlow::loadThreadsAtLaunch() {
  const auto self = state_.shared_from_this();
  // The chat flow reads the lists; the flows are all made before the launch
  // starts its tasks.
  co_await state_.flows().chat.reloadThreads();
  state_.flows().selection.dropMissingSelections();
  if (state_.queues.chatQueueOn) co_await restoreChatQueue();
  restoreAgentQueue();
  co_await state_.flows().memory.forgetUnusedMemories();
}

conc::Task<void> LaunchFlow::loadModelsAtLaunch() {
  const auto self = state_.shared_from_this();
  // The library and the catalogue are read side by side.
  auto library = co_await conc::spawnChild(state_.services().mainExecutor, state_.flows().library.refreshLibrary());
  auto catalogue =
      co_await conc::spawnChild(state_.services().mainExecutor, state_.flows().catalogue.refreshCatalogue(false));
  co_await library;
  co_await catalogue;
  state_.flows().loading.useAppleOnDeviceModelIfNoChatModel();
  co_await backfillLibrary();
}

conc::Task<void> LaunchFlow::loadEnginesAtLaunch() {
  const auto self = state_.shared_from_this();
  if (const auto store = state_.services().manifestStore) {
    const auto cached = co_await store->loadCache();
    state_.models.engineManifest.set(cached.manifest);
  }
  co_await state_.flows().engines.refreshEngineInstalls();
  if (state_.services().settings.onboardingStep() != "done") co_return;
  co_await state_.flows().engines.checkEngines(false);
}

std::array<conc::TaskHandle<void>, 3> LaunchFlow::startStartupTasks() {
  const auto self = state_.shared_from_this();
  return {conc::spawn(state_.services().mainExecutor, loadThreadsAtLaunch()),
          conc::spawn(state_.services().mainExecutor, loadModelsAtLaunch()),
          conc::spawn(state_.services().mainExecutor, loadEnginesAtLaunch())};
}

void LaunchFlow::startListeners(conc::AsyncStream<EngineKit::MemoryPressureLevel> pressure) {
  if (state_.services().engine)
    launchListeners_.engineEvents = state_.flows().loading.listenToEngineEvents(state_.services().engine->events());
  if (state_.services().downloads) launchListeners_.downloadEvents = state_.flows().downloads.listenToDownloadEvents();
  launchListeners_.memoryPressure = state_.flows().loading.listenToMemoryPressure(std::move(pressure));
}

void LaunchFlow::stopListeners() {
  for (auto* listener :
       {&launchListeners_.engineEvents, &launchListeners_.downloadEvents, &launchListeners_.memoryPressure}) {
    if (*listener) (*listener)->cancel();
  }
}

}  // namespace Orvane
