#include <Orvane/launch/AppLaunch.hpp>
#include <Orvane/launch/AppFlows.hpp>

#include <exception>
#include <mutex>
#include <system_error>
#include <thread>
#include <chrono>

#include <CatalogKit/CatalogueStore.hpp>
#include <CatalogKit/HFClient.hpp>
#include <ChatKit/store/ChatStore.hpp>
#include <ChatKit/store/EphemeralChatStore.hpp>
#include <ChatKit/store/PersistentChatStore.hpp>
#include <ChatKit/memory/MemoryStore.hpp>
#include <DownloadKit/DownloadManager.hpp>
#include <EngineKit/EngineManager.hpp>
#include <EngineKit/EngineRegistry.hpp>
#include <EngineKit/MemoryPressureMonitor.hpp>
#include <HardwareKit/HardwareProbe.hpp>
#include <OrvaneCore/desktop/Keychain.hpp>
#include <StorageKit/ModelLibrary.hpp>
#include <AgentKit/agents/ShippedResources.hpp>
#include <TelemetryKit/Telemetry.hpp>
#include <TelemetryKit/analytics/AnalyticsBackend.hpp>
#include <UpdaterKit/EngineHealthTracker.hpp>
#include <UpdaterKit/EngineInstaller.hpp>
#include <UpdaterKit/ManifestStore.hpp>
#include <conc/TaskHandle.hpp>
#include <conc/ThreadPool.hpp>
#include <http/Session.hpp>
#include <sql/Database.hpp>

#include <Orvane/server/APIServerController.hpp>
#include <Orvane/launch/AppDatabase.hpp>
#include <Orvane/launch/DamagedFileNotice.hpp>
#include <Orvane/server/NetworkChangeWatcher.hpp>
#include <Orvane/telemetry/KnownSecrets.hpp>
#include <Orvane/telemetry/TelemetryBridge.hpp>
#include <Orvane/headless/HeadlessAgentBridge.hpp>
#include <Orvane/quickask/QuickAskController.hpp>

namespace Orvane {

namespace fs = std::filesystem;

std::string databaseUnavailableText(std::string_view reason) {
  return "The app database couldn't be opened (" + std::string(reason) + "). New chats won't be saved.";
}

namespace {

// What the root state refers to and keeps, in the order it is made: members
// go in reverse, the settings before the store they read.
struct LaunchOwned {
  std::shared_ptr<sys::DamagedFiles> damagedFiles;
  std::shared_ptr<sys::SettingsStore> defaults;
  std::shared_ptr<AppSettings> settings;
};

std::optional<std::string> huggingFaceToken() {
  try {
    return OrvaneCore::Keychain::appService.readString(OrvaneCore::Keychain::Account::huggingFaceToken);
  } catch (const std::exception&) {
    return std::nullopt;  // an unreadable token counts as none
  }
}

// What the probe of each engine build found it can do (the helper's raw
// completions among it): written on the main executor after each probe, read
// by the engine manager on its own executor when it describes a loaded model.
class ProbedCapabilities {
 public:
  void set(const ModelsState::ByEngine<EngineKit::EngineCapabilities>& found) {
    std::lock_guard lock(mutex_);
    found_ = found;
  }
  std::optional<EngineKit::EngineCapabilities> of(const EngineKit::EngineInstall& install) const {
    std::lock_guard lock(mutex_);
    const auto found = found_.find(install.id);
    return found == found_.end() ? std::nullopt : std::optional(found->second);
  }

 private:
  mutable std::mutex mutex_;
  ModelsState::ByEngine<EngineKit::EngineCapabilities> found_;
};

}  // namespace

AppLaunch::AppLaunch(AppLaunchEnvironment env) {
  const AppLocations locations = AppLocations::from(env.folders);
  auto now = [] { return std::chrono::system_clock::now(); };
  sys::Logger appLog = env.log.logger("app");

  // The login shell's search path resolves in the background, so that the
  // agent's first command does not wait for it.
  if (env.warmUpLoginShell) conc::globalExecutor().post(env.warmUpLoginShell);

  const sys::StoreFileReporting storeFiles(appLog, damagedFiles_.get());
  defaults_ = std::make_shared<sys::SettingsStore>(
      env.folders.settingsFile(), sys::StoreFileReporting(env.log.logger("settings"), damagedFiles_.get()));
  settings_ = std::make_shared<AppSettings>(*defaults_, env.log.logger("settings"));
  keepReturningUserPastOnboarding(*defaults_, *settings_);
  std::shared_ptr<Telemetry> telemetry = env.telemetry;
  if (!telemetry) {
    // The hub makes its backend on the first grant of consent; until then
    // the client sits idle.
    analytics_ =
        TelemetryKit::AnalyticsClient::make({}, std::make_shared<conc::SystemClock>(), env.log.logger("telemetry"));
    const auto options = AgentKit::shippedResource(TelemetryKit::AnalyticsOptions::fileName, env.executable);
    const fs::path resources =
        options ? options->parent_path() : env.executable.parent_path().parent_path() / "share" / "orvane";
    TelemetryKit::Telemetry::shared().setBackendFactory(
        [client = analytics_, resources, logger = env.log.logger("telemetry")] {
          return std::make_shared<TelemetryKit::AnalyticsBackend>(resources, client, logger);
        });
    telemetry = std::make_shared<TelemetryBridge>(TelemetryKit::Telemetry::shared());
  }
  auto hardware = std::make_shared<const HardwareKit::HardwareSnapshot>(
      env.probeHardware ? env.probeHardware() : HardwareKit::HardwareProbe::probe());

  std::shared_ptr<sql::Database> database;
  std::optional<std::string> databaseProblem;
  try {
    database = std::make_shared<sql::Database>(openAppDatabase(locations.database(), storeFiles));
  } catch (const std::exception& e) {
    databaseProblem = databaseUnavailableText(e.what());
  }
  std::unique_ptr<ChatKit::ChatStoreBackend> persistent;
  std::shared_ptr<ChatKit::MemoryStore> memories;
  if (database) {
    persistent = std::make_unique<ChatKit::PersistentChatStore>(*database);
    memories = std::make_shared<ChatKit::MemoryStore>(*database);
  }
  ChatKit::AttachmentStore files(locations.attachments(), locations.privateAttachmentsFolder());
  const bool historyEnabled = settings_->historyEnabled();
  auto store = std::make_shared<ChatKit::ChatStore>(
      std::move(persistent), std::make_unique<ChatKit::EphemeralChatStore>(), historyEnabled, std::move(files),
      locations.checkpoints(), locations.privateCheckpointsFolder());
  // Private chats leave nothing behind from an earlier run.
  try {
    store->deletePrivateAttachments();
  } catch (...) {}
  try {
    store->deletePrivateCheckpoints();
  } catch (...) {}
  OrvaneCore::PastedPictures pasted(locations.pastedPicturesFolder());
  pasted.removeOld(OrvaneCore::PastedPictures::launchMaximumAge);

  auto speeds = EngineKit::SpeedBenchmarkStore::load(locations.speeds(), storeFiles);
  auto modelsRoot = StorageKit::ModelsRoot::load(*defaults_, env.folders);

  // The library's change callback runs on the library's thread: it reads the
  // models folder from the state's lock-guarded box once the state exists.
  struct StateLink {
    std::mutex mutex;
    std::weak_ptr<AppState> state;
  };
  auto link = std::make_shared<StateLink>();
  std::shared_ptr<StorageKit::ModelLibrary> library;
  if (database) {
    library = std::make_shared<StorageKit::ModelLibrary>(
        *database, [link](const std::vector<StorageKit::LocalModel>& models) {
          std::shared_ptr<AppState> state;
          {
            std::lock_guard lock(link->mutex);
            state = link->state.lock();
          }
          if (!state) return;
          try {
            state->rootBox().get().writeIndex(models, std::chrono::system_clock::now());
          } catch (...) {
            // The index is a convenience for other tools; the library stays right.
          }
        });
  }

  auto catalogueConfiguration = CatalogKit::CatalogueStore::Configuration::forApplication(env.folders);
  catalogueConfiguration.cacheDirectory = locations.catalogue();
  catalogueConfiguration.bundledURL = CatalogKit::CatalogueStore::Configuration::bundledBeside(env.executable);
  auto catalogueStore = std::make_shared<CatalogKit::CatalogueStore>(
      std::move(catalogueConfiguration), http::Session::standard(), now, env.log.logger("catalogue"));
  auto hfClient = std::make_shared<CatalogKit::HFClient>(CatalogKit::HFClient::defaultBaseURL(),
                                                         http::Session::standard(), huggingFaceToken, now, 600);

  std::shared_ptr<DownloadKit::DownloadManager> downloads;
  if (database && library) {
    downloads = std::make_shared<DownloadKit::DownloadManager>(
        *database, *library, DownloadKit::DownloadManager::Configuration::standard(settings_->concurrentDownloads()));
  }

  // The logs folder and the private per-user folders (0700); failures are
  // ignored, as every writer into them copes with a missing folder.
  try {
    locations.createAtLaunch();
  } catch (...) {}

  auto registry = std::make_shared<EngineKit::EngineRegistry>(
      EngineKit::EngineRegistry::besideExecutable(env.executable, locations.engines()));
  registry->searchFolders = EngineKit::EngineRegistry::pathFolders(env.searchPath);
  const auto installs = registry->installs();
  // Which builds this start found, and where it looked when it found none:
  // the first thing to read when a model will not load.
  for (const auto& [id, install] : installs) {
    appLog.notice("Engine " + std::string(OrvaneCore::rawValue(id)) + " " + install.version.versionText() + " (" +
                  std::string(EngineKit::EngineInstall::text(install.source)) + ") at " +
                  install.executableURL.string());
  }
  if (installs.empty()) {
    appLog.error("No engine build found: looked in " + registry->helpersDirectory.string() + ", " +
                 locations.engines().string() + " and on the search path");
  }
  std::shared_ptr<EngineKit::EngineManager> engine;
  std::optional<StatusItem> launchStatus;
  const auto probed = std::make_shared<ProbedCapabilities>();
  if (!installs.empty()) {
    engine = EngineKit::EngineManager::make(
        EngineKit::EngineManager::Configuration{
            *registry,
            locations.logsFolder(),
            locations.run(),
            {registry->helpersDirectory, locations.engines()},
            EngineKit::EngineProcess::Timeouts::standard(),
            2,
            [probed](const EngineKit::EngineInstall& install) { return probed->of(install); }},
        env.clock);
    if (databaseProblem) launchStatus = StatusItem::error(OrvaneCore::UserFacingError::unknown(*databaseProblem));
  } else {
    launchStatus = StatusItem::error(OrvaneCore::UserFacingError(OrvaneCore::UserFacingError::Case::engineMissing));
  }
  // No "unsupported machine" status here: the engine builds run on any
  // x86-64 or arm64 CPU (their kernels choose instructions at run time), so
  // the Apple-silicon test of the original platform has no counterpart.

  auto manifestConfiguration = UpdaterKit::ManifestStore::Configuration::forApplication(env.folders);
  manifestConfiguration.cacheDirectory = locations.engines();
  auto manifestStore = std::make_shared<UpdaterKit::ManifestStore>(
      std::move(manifestConfiguration), http::Session::standard(), now, env.log.logger("engines"));
  auto installerConfiguration = UpdaterKit::EngineInstaller::Configuration::forApplication(env.folders);
  installerConfiguration.installsDirectory = locations.engines();
  auto installer =
      std::make_shared<UpdaterKit::EngineInstaller>(std::move(installerConfiguration), env.log.logger("engines"));
  auto health = std::make_shared<UpdaterKit::EngineHealthTracker>(locations.engines(), storeFiles);

  auto headlessBridge = std::make_shared<HeadlessAgentBridge>(env.mainExecutor);
  auto server =
      std::make_shared<APIServerController>(APIServerController::Inputs{.engine = engine,
                                                                        .library = library,
                                                                        .hardware = *hardware,
                                                                        .headlessAgent = headlessBridge,
                                                                        .usageURL = locations.apiUsage(),
                                                                        .keychain = OrvaneCore::Keychain::appService,
                                                                        .log = env.log.logger("api"),
                                                                        .damagedFiles = damagedFiles_.get()},
                                            *settings_, env.mainExecutor);

  const auto quickAsk = std::make_shared<QuickAskController>();
  state_ = makeAppState(AppStateServices{
      .defaults = *defaults_,
      .settings = *settings_,
      .mainExecutor = env.mainExecutor,
      .clock = env.clock,
      .locations = locations,
      .database = database,
      .store = store,
      .hardware = hardware,
      .library = library,
      .engine = engine,
      .engineRegistry = registry,
      .catalogueStore = catalogueStore,
      .hfClient = hfClient,
      .downloads = downloads,
      .memories = memories,
      .server = server,
      .headlessBridge = headlessBridge,
      .networkWatcher = std::make_shared<NetworkChangeWatcher>(env.mainExecutor, systemNetworkPathWatches()),
      .manifestStore = manifestStore,
      .engineInstaller = installer,
      .quickAsk = quickAsk,
      .quickAskActivity = quickAsk,
      .secrets = std::make_shared<KeychainSecrets>(OrvaneCore::Keychain::appService),
      .networkMonitors = env.networkMonitors ? env.networkMonitors : sys::NetworkPathMonitor::factory(),
      .modelsRoot = modelsRoot,
      .speedBenchmarks = std::move(speeds),
      .pastedPictures = pasted,
      .telemetry = telemetry,
      .engineHealth = health,
      .log = appLog,
      .storeFiles = storeFiles,
      .owners = std::make_shared<LaunchOwned>(LaunchOwned{damagedFiles_, defaults_, settings_}),
  });
  {
    std::lock_guard lock(link->mutex);
    link->state = state_;
  }
  // Each probe of the engine builds (at launch and after an update) reaches
  // the engine manager.
  probedCapabilitiesWatch_ =
      state_->registrar().observe([probed, weak = std::weak_ptr<AppState>(state_)](std::string_view property) {
        if (property != "engineCapabilities") return;
        if (const auto state = weak.lock()) probed->set(state->models.engineCapabilities.get());
      });
  headlessBridge->attach(state_, state_->flows().agent, state_->flows().chat);
  attachQuickAsk(state_, {state_->flows().loading, state_->flows().chat});
  logCleanUp_ = state_->flows().launch.removeExpiredEngineLogs();
  tellOfDamagedFiles(*state_, damagedFiles_);
  if (launchStatus) state_->status.status.set(std::move(*launchStatus));
  {
    ModelsState::ByEngine<EngineKit::EngineInstall> found(installs.begin(), installs.end());
    state_->models.engineInstalls.set(std::move(found));
  }

  state_->flows().telemetry.startTelemetry();
  state_->flows().agent.installAgentCalls();
  state_->flows().chat.installChatTurnCalls();
  state_->flows().selection.restoreSelection();
  for (auto& task : state_->flows().launch.startStartupTasks()) startupTasks_.push_back(std::move(task));
  state_->flows().launch.trackSetupItems();
  state_->flows().launch.startListeners(env.memoryPressure ? env.memoryPressure()
                                                           : EngineKit::MemoryPressureMonitor::levels(env.clock));
  state_->flows().server.applyIdleUnload();
  serverStart_ = state_->flows().server.startAtLaunch();
}

AppLaunch::~AppLaunch() {
  if (state_) {
    state_->flows().launch.stopListeners();
    // A program that ended without its quit sequence (or its wind-down)
    // still ends the poll and every helper here: nothing of the engines may
    // run on once the launch and the main executor are gone. The stop runs on
    // the shared pool, never on this thread's executor.
    if (const auto& load = state_->tasks.loadTask()) load->cancel();
    if (const auto& poll = state_->tasks.metricsTask()) poll->cancel();
    if (const auto engine = state_->engine()) {
      try {
        conc::spawn(conc::globalExecutor(), engine->stopAll()).get();
      } catch (...) {
        // The manager ends what is left when it goes.
      }
    }
    // A listener cancelled above may still be waiting on the shared pool for
    // its next event (at most a fraction of a second); when the wait ends it
    // hands its coroutine back to the main executor, which must still be
    // there to take it (and drop it, unrun, if it goes first).
    // After the wind-down every listener has ended and nothing is waited for.
    const auto& listeners = state_->flows().launch.launchListeners();
    bool listening = false;
    for (const auto* listener : {&listeners.engineEvents, &listeners.downloadEvents, &listeners.memoryPressure})
      listening = listening || (*listener && !(*listener)->isDone());
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    while (listening && !conc::globalExecutorIdle() && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  // The hub lives on with its backend; the client stops before the log goes.
  if (analytics_) analytics_->close();
}

}  // namespace Orvane
