// The application's single root state: the services it owns, every property
// the views show (observed property by property, grouped by concern), the
// rules by which writes announce changes, the observers of its own
// properties, its derived values, the toast and recent-error bookkeeping, the
// remembered work mode and selection, and the notices about the chat model.
// Confined to the main executor.
#pragma once

#include <array>
#include <chrono>
#include <exception>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_set>
#include <variant>
#include <vector>

#include <CatalogKit/HFModelConfig.hpp>
#include <CatalogKit/HFRepoDetail.hpp>
#include <EngineKit/AppleFoundationEngine.hpp>
#include <EngineKit/ChatEngine.hpp>
#include <EngineKit/EngineEvent.hpp>
#include <EngineKit/SpeedBenchmark.hpp>
#include <FitKit/FitLabel.hpp>
#include <OrvaneCore/net/DeepLink.hpp>
#include <OrvaneCore/composer/PastedPictures.hpp>
#include <StorageKit/ModelsRoot.hpp>
#include <conc/AsyncStream.hpp>
#include <conc/Clock.hpp>
#include <conc/Executor.hpp>
#include <conc/Task.hpp>
#include <conc/TaskHandle.hpp>
#include <sys/Log.hpp>
#include <sys/StoreFile.hpp>
#include <sys/NetworkPathMonitor.hpp>
#include <sys/SettingsStore.hpp>

#include <Orvane/state/AppLocations.hpp>
#include <Orvane/desktop/AppNotifications.hpp>
#include <Orvane/settings/AppSettings.hpp>
#include <Orvane/state/AppStateTypes.hpp>
#include <Orvane/downloads/BackgroundDownloadRetry.hpp>
#include <Orvane/launch/LibraryBackfills.hpp>
#include <Orvane/state/Observed.hpp>
#include <Orvane/state/AgentsState.hpp>
#include <Orvane/state/ChatsState.hpp>
#include <Orvane/state/ComposerState.hpp>
#include <Orvane/state/DeepLinkState.hpp>
#include <Orvane/state/DownloadsState.hpp>
#include <Orvane/state/MemoryState.hpp>
#include <Orvane/state/ModelsState.hpp>
#include <Orvane/state/QueuesState.hpp>
#include <Orvane/state/StatusState.hpp>
#include <Orvane/state/TasksState.hpp>
#include <Orvane/state/TurnState.hpp>
#include <Orvane/telemetry/Telemetry.hpp>
#include <Orvane/chat/ChatFlowCalls.hpp>
#include <Orvane/chat/HelperModel.hpp>
#include <Orvane/agent/AgentRunSettings.hpp>
#include <Orvane/agent/AgentTurnTypes.hpp>
#include <UpdaterKit/EngineHealthTracker.hpp>

namespace sql {
class Database;
}
namespace ChatKit {
class ChatStore;
class ChatSession;
class MemoryStore;
class TurnStream;
struct TurnUpdate;
struct SearchHit;
struct ChatPreset;
enum class ChatExportFormat;
struct ThreadSampling;
struct ChatWebSearch;
}  // namespace ChatKit
namespace AgentKit {
class CustomAgent;
struct AgentDraft;
struct AgentTemplate;
struct AgentPackage;
struct AgentPersona;
struct CustomAgentLibrary;
}  // namespace AgentKit
namespace StorageKit {
class ModelLibrary;
}
namespace EngineKit {
class EngineManager;
struct EngineRegistry;
}  // namespace EngineKit
namespace CatalogKit {
class CatalogueStore;
class HFClient;
}  // namespace CatalogKit
namespace DownloadKit {
class DownloadManager;
}
namespace HardwareKit {
struct HardwareSnapshot;
}
namespace UpdaterKit {
class ManifestStore;
class EngineInstaller;
struct EngineUpdater;
}  // namespace UpdaterKit

namespace Orvane {

// The application shell's desktop services (global shortcut, Quick Ask
// panel); defined where the shell is.
class DesktopIntegration;
struct AgentContextCost;
// Services whose feature areas define them; the root state only holds them.
class APIServerController;
class HeadlessAgentBridge;
class SystemPermissions;
class NetworkChangeWatcher;
class QuickAskController;
class BackgroundDownloadRetry;
class SecretSource;
class QuickAskActivity;
class ModelFileChooser;
class FolderChooser;
class FolderRevealer;
class FilePanel;
class PDFRenderer;
class BuiltInCatalogue;
// The flows over the root state, which it keeps for as long as it lives.
class AppFlows;

// The operations of other feature areas that the root state's observers call.
// Each is filled by the area that owns it; the root state fills those it
// carries out itself when none is given, so that after the launch every one
// is set (tests give their own to watch the calls).
struct AppStateHooks {
  // Stops the running chat turn and the selected agent's turn; returns at once.
  std::function<void()> stopGeneration;
};

// What the root state is built from, so that the launch builds it with the
// real services and tests with temporary folders and fakes.
struct AppStateServices {
  sys::SettingsStore& defaults;
  AppSettings& settings;
  conc::Executor& mainExecutor;
  conc::Clock& clock;
  AppLocations locations;
  std::shared_ptr<sql::Database> database = nullptr;    // none when it could not be opened
  std::shared_ptr<ChatKit::ChatStore> store = nullptr;  // none until the chat store is built
  // The long-lived services the launch makes; each absent in tests that do
  // not need it. The library and the downloads are absent without a database,
  // the engine manager when no engine build was found.
  std::shared_ptr<const HardwareKit::HardwareSnapshot> hardware = nullptr;
  std::shared_ptr<StorageKit::ModelLibrary> library = nullptr;
  std::shared_ptr<EngineKit::EngineManager> engine = nullptr;
  std::shared_ptr<EngineKit::EngineRegistry> engineRegistry = nullptr;
  std::shared_ptr<CatalogKit::CatalogueStore> catalogueStore = nullptr;
  std::shared_ptr<CatalogKit::HFClient> hfClient = nullptr;
  std::shared_ptr<DownloadKit::DownloadManager> downloads = nullptr;
  // Held for the feature areas that use them; each is absent until the launch
  // makes it, and the root state's own operations never require one.
  std::shared_ptr<ChatKit::MemoryStore> memories = nullptr;  // only with a database
  std::shared_ptr<APIServerController> server = nullptr;
  std::shared_ptr<HeadlessAgentBridge> headlessBridge = nullptr;
  std::shared_ptr<SystemPermissions> permissions = nullptr;  // made by the root state when absent
  std::shared_ptr<NetworkChangeWatcher> networkWatcher = nullptr;
  std::shared_ptr<UpdaterKit::ManifestStore> manifestStore = nullptr;
  std::shared_ptr<UpdaterKit::EngineInstaller> engineInstaller = nullptr;
  std::shared_ptr<QuickAskController> quickAsk = nullptr;
  std::shared_ptr<const QuickAskActivity> quickAskActivity = nullptr;  // the same controller
  // Where the stored secrets that usage events and the diagnostics leave out
  // are read; the user's secret store when absent.
  std::shared_ptr<const SecretSource> secrets = nullptr;
  std::shared_ptr<BackgroundDownloadRetry> upgradeRetry = nullptr;
  // Makes the network monitor of the background download's retry when none
  // is given: the launch passes the real one; without it readings are fed.
  sys::NetworkPathMonitor::Factory networkMonitors = nullptr;
  StorageKit::ModelsRoot modelsRoot;
  EngineKit::SpeedBenchmarkStore speedBenchmarks = {};
  OrvaneCore::PastedPictures pastedPictures;
  // Both made by the root state when absent.
  std::shared_ptr<Telemetry> telemetry = nullptr;
  // Without one, failures are counted in memory only.
  std::shared_ptr<UpdaterKit::EngineHealthTracker> engineHealth = nullptr;
  AppStateHooks hooks = {};
  std::optional<sys::Logger> log = std::nullopt;  // category "app"
  // Where the stores the state reads (queues, load options) report a damaged
  // file; the launch's list, which the status line tells of.
  sys::StoreFileReporting storeFiles = {};
  // What the references above (and the damaged-file list of `storeFiles`)
  // live in, when the launch made them: kept until the state goes, so that a
  // task of the state that outlives the launch still finds them.
  std::shared_ptr<const void> owners = nullptr;
};

// A copy of the models folder behind a lock, for code off the main thread.
class ModelsRootBox {
 public:
  explicit ModelsRootBox(StorageKit::ModelsRoot root) : root_(std::move(root)) {}
  StorageKit::ModelsRoot get() const {
    std::lock_guard lock(mutex_);
    return root_;
  }
  void set(StorageKit::ModelsRoot root) {
    std::lock_guard lock(mutex_);
    root_ = std::move(root);
  }

 private:
  mutable std::mutex mutex_;
  StorageKit::ModelsRoot root_;
};

class AppState final : public OrvaneCore::DeepLinkNavigating, public std::enable_shared_from_this<AppState> {
 public:
  static constexpr std::string_view modeKey = "orvane.ui.mode";
  static constexpr std::string_view selectedChatKey = "orvane.ui.selectedChat";
  static constexpr std::string_view selectedSessionKey = "orvane.ui.selectedSession";
  static constexpr std::chrono::seconds toastDuration{8};
  static constexpr std::int64_t minimumAppleContextLength = 4096;

  using AppleModelResult =
      std::variant<std::shared_ptr<EngineKit::ChatEngine>, EngineKit::AppleOnDeviceModel::Unavailable>;

  // The root state is shared: its timers and tasks hold it weakly.
  static std::shared_ptr<AppState> make(AppStateServices services);
  explicit AppState(AppStateServices services);
  AppState(const AppState&) = delete;
  AppState& operator=(const AppState&) = delete;

  ObservationRegistrar& registrar() { return registrar_; }
  // The flows made over this state (see launch/AppFlows.hpp); kept from
  // their making until the state goes, and destroyed before its properties.
  AppFlows& flows() const { return *flows_; }
  void keepFlows(std::shared_ptr<AppFlows> flows) { flows_ = std::move(flows); }

  // Services and stores.
  sys::SettingsStore& defaults() const { return services_.defaults; }
  AppSettings& settings() const { return services_.settings; }
  const AppLocations& locations() const { return services_.locations; }
  const std::shared_ptr<sql::Database>& database() const { return services_.database; }
  const std::shared_ptr<ChatKit::ChatStore>& store() const { return services_.store; }
  const std::shared_ptr<const HardwareKit::HardwareSnapshot>& hardware() const { return services_.hardware; }
  const std::shared_ptr<StorageKit::ModelLibrary>& library() const { return services_.library; }
  const std::shared_ptr<EngineKit::EngineManager>& engine() const { return services_.engine; }
  const std::shared_ptr<EngineKit::EngineRegistry>& engineRegistry() const { return services_.engineRegistry; }
  const std::shared_ptr<CatalogKit::CatalogueStore>& catalogueStore() const { return services_.catalogueStore; }
  const std::shared_ptr<CatalogKit::HFClient>& hfClient() const { return services_.hfClient; }
  const std::shared_ptr<DownloadKit::DownloadManager>& downloadManager() const { return services_.downloads; }
  const std::shared_ptr<APIServerController>& server() const { return services_.server; }
  const std::shared_ptr<NetworkChangeWatcher>& networkWatcher() const { return services_.networkWatcher; }
  // Every service, including those the feature areas hold here for themselves.
  const AppStateServices& services() const { return services_; }
  AppStateHooks& hooks() { return services_.hooks; }
  Telemetry& telemetry() const { return *services_.telemetry; }
  SystemPermissions& permissions() const { return *services_.permissions; }
  conc::Executor& mainExecutor() const { return services_.mainExecutor; }
  conc::Clock& clock() const { return services_.clock; }
  const std::optional<sys::Logger>& log() const { return services_.log; }
  UpdaterKit::EngineHealthTracker& engineHealth() const { return *services_.engineHealth; }
  ModelsRootBox& rootBox() { return rootBox_; }
  std::filesystem::path loadOptionsURL() const { return services_.locations.loadOptions(); }
  std::filesystem::path speedsURL() const { return services_.locations.speeds(); }
  std::filesystem::path chatQueueURL() const { return services_.locations.chatQueue(); }
  std::filesystem::path agentQueueURL() const { return services_.locations.agentQueue(); }

 private:
  AppStateServices services_;
  ObservationRegistrar registrar_;
  ModelsRootBox rootBox_;

 public:
  Observed<EngineKit::SpeedBenchmarkStore> speedBenchmarks;
  Observed<OrvaneCore::PastedPictures, Announce::always> pastedPictures;
  Observed<StorageKit::ModelsRoot, Announce::always> modelsRoot;

  // The global Quick Ask shortcut and panel; the application shell attaches
  // it after launch. Not observed.
  std::shared_ptr<DesktopIntegration> desktop;
  // Stored function values, set by the application shell.
  std::function<void()> onServerStopped;
  std::function<void()> onDownloadsIdle;
  std::function<void()> openSettingsWindow;
  std::function<void()> openHelpWindow;
  // The file chooser of "Open Model", set by the application shell; without
  // one, choosing a model file does nothing.
  std::shared_ptr<ModelFileChooser> modelFileChooser;
  // The operating system's on-device model: there is none on this platform.
  std::function<AppleModelResult()> appleModel;
  std::function<std::int64_t()> appleContextLength;

  // The properties, grouped as the views and flows use them.
  ChatsState chats{registrar_};
  ModelsState models{registrar_};
  DownloadsState downloads{registrar_};
  TurnState turn{registrar_};
  AgentsState agents{registrar_};
  ComposerState composer{registrar_};
  DeepLinkState links{registrar_};
  MemoryState memory{registrar_};
  HelperModelsState helpers{registrar_};
  QueuesState queues{registrar_};
  StatusState status{registrar_};
  TasksState tasks{registrar_};

  // Derived values: computed on every read; each read registers the observed
  // properties it reads.
  std::optional<UUID> activeThreadID() const;
  // Writes the selection of the current work mode through its setter.
  void setActiveThreadID(std::optional<UUID> id);
  std::optional<EngineKit::LoadedModel> loadedChatModel() const;
  std::optional<std::string> nonChatModelNotice() const;
  std::shared_ptr<AgentController> activeAgent() const;
  // The thread of the active id among the threads, archived ones included.
  std::optional<ChatKit::ChatThread> selectedThread() const;
  std::optional<ChatKit::StoredProject> activeProject() const;
  bool hasActiveDownloads() const;
  std::int64_t unfinishedDownloadCount() const;
  std::vector<ChatKit::ChatThread> chatThreads() const;
  std::vector<ChatKit::ChatThread> archivedChats() const;
  std::vector<ChatKit::ChatThread> archivedSessions() const;
  std::vector<ChatKit::ChatThread> sessions(const UUID& project) const;
  std::optional<double> currentTokensPerSecond() const;
  // The library model's display name, else the loaded model's file name
  // without its extension, else the identifier's text.
  std::string modelDisplayName(const OrvaneCore::OrvaneModelID& id) const;

  // The sidebar's selection: the screen when one is shown, else the active
  // thread. Writing a thread clears the screen and selects the thread;
  // writing a screen (or none) leaves the selections alone.
  std::optional<SidebarItem> sidebarSelection() const;
  void setSidebarSelection(std::optional<SidebarItem> item);

  // Shows the message as a toast for 8 seconds, replacing any toast shown.
  void showToast(std::string message, std::function<void()> undo = {});
  // Empties the recent errors; announced even when already empty.
  void clearRecentErrors();

  // Selection and work mode.
  void openSession(const UUID& id) override;
  // The work done whenever the active thread has changed.
  void selectionChanged();
  // Launch: the remembered mode and selections, written through the setters.
  void restoreSelection();
  // Launch, once the threads are loaded: drops a remembered selection whose
  // thread is gone, then prepares the active thread.
  void dropMissingSelections();

  // Notices about the chat model, shown in the notice line.
  void showModelNotice(std::string text);
  void refreshModelNotice();
  void clearModelNotice();

  // Deep-link navigation.
  bool isPowerUser() const override;
  bool isReadyForLinks() const override;
  std::optional<OrvaneCore::DeepLinkRoute> pendingDeepLink() const override { return links.pendingDeepLink(); }
  void setPendingDeepLink(std::optional<OrvaneCore::DeepLinkRoute> route) override {
    links.pendingDeepLink.set(std::move(route));
  }
  std::optional<OrvaneCore::DeepLinkTarget> deepLinkTarget() const override { return links.deepLinkTarget(); }
  void setDeepLinkTarget(std::optional<OrvaneCore::DeepLinkTarget> target) override {
    links.deepLinkTarget.set(std::move(target));
  }
  std::optional<std::string> deepLinkNotice() const override { return links.deepLinkNotice(); }
  void setDeepLinkNotice(std::optional<std::string> notice) override { links.deepLinkNotice.set(std::move(notice)); }
  OrvaneCore::SettingsSection settingsTab() const override { return links.settingsTab(); }
  void setSettingsTab(OrvaneCore::SettingsSection section) override { links.settingsTab.set(section); }
  void showModelsArea() override;
  void startNewChat(std::function<void()> then) override;
  void showSettings() override;
  void noteDeepLinkFollowed(const OrvaneCore::DeepLinkRoute& route) override;

  // ---- The model library copy (ModelLibraryCopy.cpp).
  // Reads the library into `libraryModels`; only the latest refresh started
  // assigns what it read.
  conc::Task<void> refreshLibrary();
  std::optional<StorageKit::LocalModel> libraryModel(std::string_view id) const;
  bool isLoaded(const StorageKit::LocalModel& model) const;
  std::vector<StorageKit::LocalModel> chatLibraryModels() const;
  void switchChatModel(const StorageKit::LocalModel& model);
  std::optional<std::string> chatModelName() const;
  std::optional<CatalogKit::CatalogueModel> catalogueModel(std::string_view id) const;
  // Adopts the models folder after it has moved.
  void setModelsRoot(StorageKit::ModelsRoot root);

  // Stops the running chat turn and the active agent's turn through the stop
  // hook (`stopTurns` unless a test gives its own).
  void stopGeneration();

  // ---- Network activity and the catalogue (CatalogueRefresh.cpp).
  void beginNetworkActivity(NetworkActivity kind);
  void endNetworkActivity(NetworkActivity kind);
  // Counts `kind` while the operation runs; rethrows its error after the count ends.
  template <class T>
  conc::Task<T> withNetworkActivity(NetworkActivity kind, conc::Task<T> operation);
  conc::Task<CatalogKit::CatalogueState> refreshCatalogue(bool force);
  void rebuildCatalogueEntries();
  conc::Task<std::pair<CatalogKit::HFRepoDetail, std::optional<CatalogKit::HFModelConfig>>> repositoryDetail(
      std::string repo);

  // ---- Engine builds: checks, installs, rollback and pins (EngineChecks.cpp).
  // Refreshes the engines manifest and installs what is due, one engine after
  // another; a check started while one runs returns at once.
  conc::Task<void> checkEngines(bool force);
  conc::Task<void> refreshEngineInstalls();
  UpdaterKit::EngineUpdater makeEngineUpdater() const;
  conc::Task<void> rollBackEngine(OrvaneCore::EngineID engine);
  // Stores or removes the pin, then starts a forced check.
  void pinEngine(std::optional<OrvaneCore::EngineVersion> version, OrvaneCore::EngineID engine);
  std::vector<OrvaneCore::EngineVersion> engineVersions(OrvaneCore::EngineID engine) const;
  // The installer's progress callback for one engine: each report of received
  // bytes reaches the main executor in a task of its own, and one that
  // arrives after its install ended finds no progress entry and is dropped.
  std::function<void(std::uint64_t)> engineInstallProgressReporter(OrvaneCore::EngineID engine);
  // The MLX probe's time limit.
  static constexpr double engineProbeSeconds = 10;

  // The background download's retry of onboarding.
  BackgroundDownloadRetry& upgradeRetry() const { return *services_.upgradeRetry; }

  // ---- A model file of the person's own (ModelFileOpening.cpp): read,
  // registered in the library and shown in the inspector, not loaded.
  void chooseModelFile();
  void openModelFile(std::filesystem::path url);
  // Opens the first dropped GGUF file; false (the drop refused) without one.
  bool openDroppedFiles(const std::vector<std::filesystem::path>& files);

  // ---- The model picker's fit label (LibraryFitLabel.cpp); none when the
  // model's shape is unknown. Opens no file.
  std::optional<FitKit::FitLabel> fitLabel(const StorageKit::LocalModel& model) const;

  // ---- Removing a model (ModelRemoval.cpp); returns at once and finishes
  // in a task.
  void removeModel(const StorageKit::LocalModel& model);

  // ---- The launch's background work (StartupTasks.cpp) and what it calls.
  // Work 0: engine logs more than 14 days old are deleted off the main executor.
  conc::TaskHandle<void> removeExpiredEngineLogs(
      std::chrono::system_clock::time_point now = std::chrono::system_clock::now());
  // The three start-up tasks, created in this order; each runs to its end.
  std::array<conc::TaskHandle<void>, 3> startStartupTasks();
  conc::Task<void> loadThreadsAtLaunch();
  conc::Task<void> loadModelsAtLaunch();
  conc::Task<void> loadEnginesAtLaunch();
  // Engine events (with an engine manager), download events (with a download
  // manager) and memory pressure; they live as long as the root state.
  void startListeners(conc::AsyncStream<EngineKit::MemoryPressureLevel> pressure);
  void stopListeners();
  struct LaunchListeners {
    std::optional<conc::TaskHandle<void>> engineEvents;
    std::optional<conc::TaskHandle<void>> downloadEvents;
    std::optional<conc::TaskHandle<void>> memoryPressure;
  };
  const LaunchListeners& launchListeners() const { return launchListeners_; }
  // Chat flow and agents, as far as the launch uses them.
  conc::Task<void> reloadThreads();
  conc::Task<void> restoreChatQueue();
  // Reads the agent queue file once; later calls do nothing.
  void restoreAgentQueue();
  // Adds the items to the setup checklist setting; saved only when one is new.
  void recordSetupItems(const std::set<OrvaneCore::SetupChecklist::Item>& items);
  // Records the items the state satisfies now, and again after every change
  // of what that check read (SetupItems.cpp).
  void trackSetupItems();
  // The library's three backfills, each followed by a refresh when it changed
  // rows (LibraryBackfills.cpp).
  conc::Task<void> backfillLibrary();
  conc::Task<void> backfillLibrary(LibraryBackfills backfills);

  // ---- The chat flow (chat/). The calls into areas that fill them in later.
  ChatFlowCalls chatCalls;

  // The sentence under the composer when only an embedding or reranking
  // model is loaded.
  std::optional<std::string> noChatModelReason() const { return nonChatModelNotice(); }

  // ---- Export and import of chats, starter agents and their projects, the
  // setup checklist and tips, notifications (chat/ChatExport.cpp,
  // ChatImport.cpp, StarterAgents.cpp, AgentProjects.cpp, SetupChecklist.cpp,
  // Notifications.cpp).
  // The save and open panels, set by the application shell; without one, an
  // operation that asks for a file or folder does nothing.
  std::shared_ptr<FilePanel> filePanel;
  // Makes the renderer of one PDF export, set by the application shell;
  // without one a PDF export fails with a status error.
  std::function<std::unique_ptr<PDFRenderer>()> makePDFRenderer;
  // The calendar of the tips' day keys.
  OrvaneCore::DiscoveryTip::Calendar calendar = OrvaneCore::DiscoveryTip::currentCalendar();
  // The notifications of coding sessions and the icon setting (Notifications.cpp).
  void configureNotifications();
  bool notificationAllowed(NotificationKind kind) const;
  bool notifyOnlyInBackground() const;
  void openFromNotification(const UUID& thread);
  void applyDockIconPolicy();

  // ---- Presets and attachments (chat/ChatPresets.cpp, AttachmentChecks.cpp,
  // Attachments.cpp, RecognitionNotes.cpp, ChatTurnCalls.cpp).
  // The catalogue shipped beside the program, which the turn's sampling reads;
  // found from the program's own folder when the launch gives none.
  std::shared_ptr<BuiltInCatalogue> builtInCatalogue;

  // ---- Projects and coding sessions: the values and ports the agent flow
  // (agent/AgentFlow.hpp) works with.
  // The person's home folder ($HOME, else "/"): never a project, and where the
  // person's own agents and skills are found.
  std::filesystem::path homeFolder;
  // The folder panel, set by the application shell; without one, choosing a
  // folder does nothing.
  std::shared_ptr<FolderChooser> folderChooser;
  AppNotifications notifications;
  std::filesystem::path workspacesFolder() const { return services_.locations.supportFolder("workspaces"); }
  std::filesystem::path skillsFolder() const { return services_.locations.supportFolder("skills"); }

  // The file manager port that shows a project's folder (the agent flow's
  // actions use it); set by installAgentCalls when none is given.
  std::shared_ptr<FolderRevealer> folderRevealer;

  // ---- What usage reports read and leave out (telemetry/TelemetryReports.cpp,
  // KnownSecrets.cpp): a followed link's report, the model a report may name
  // and the secrets every report leaves out.
  void reportDeepLink(std::string_view kind, const std::optional<std::string>& catalogueModelID);
  // The catalogue identifier a report may name a library model by; none for
  // a model the catalogue does not know.
  std::optional<std::string> reportedModel(std::string_view libraryModelID) const;
  // The stored secrets, read through the secrets service.
  std::vector<std::string> knownSecrets() const;
  // A modal alert, set by the application shell; without one the alert
  // shows as a status error.
  std::function<void(const std::string& message, const std::string& detail)> presentAlert;
  void showAlert(const std::string& message, const std::string& detail);

  // ---- Quitting (QuitSequence.cpp).
  static constexpr std::chrono::seconds stoppedTurnWait{5};
  static constexpr std::chrono::seconds agentStopWait{5};
  static constexpr std::chrono::seconds memoryFlushLimit{20};
  conc::Task<void> prepareToQuit();
  // Shuts every coding session's controller down and waits, up to `limit`
  // for each, until its events have run out: a controller whose consumer
  // still waits for an event when the main loop ends is never freed.
  conc::Task<void> shutDownAgents(conc::Duration limit);

  // ---- The embedder memory writes use when the chat flow gives none: the
  // loaded embedding model, else the system's (memory/MemoryRecallTurn.cpp).
  std::optional<ChatKit::MemoryEmbedder> memoryEmbedder() const;

 private:
  void noteQuitFailure(std::string_view step, const std::exception_ptr& failure);
  // The hooks of operations the root state carries out itself, where none
  // was given.
  void fillOwnHooks();
  void installObservers();
  void writeDefault(std::string_view key, std::optional<std::string> text);
  void startMemoryExtractionNow(const std::optional<UUID>& thread);
  void recordRecentError(const std::optional<StatusItem>& old);

  LaunchListeners launchListeners_;
  std::vector<ObservationRegistrar::Token> setupTracking_;
  // The number of the latest library refresh: only the latest may write what
  // it ends with.
  std::uint64_t latestRefresh_ = 0;
  // Last, so that the flows go before the properties they observe.
  std::shared_ptr<AppFlows> flows_;
};

template <class T>
conc::Task<T> AppState::withNetworkActivity(NetworkActivity kind, conc::Task<T> operation) {
  beginNetworkActivity(kind);
  std::exception_ptr failure;
  std::optional<T> value;
  try {
    value.emplace(co_await std::move(operation));
  } catch (...) {
    failure = std::current_exception();
  }
  endNetworkActivity(kind);
  if (failure) std::rethrow_exception(failure);
  co_return std::move(*value);
}

}  // namespace Orvane
