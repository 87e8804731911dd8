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
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_set>
#include <variant>
#include <vector>

#include <EngineKit/AppleFoundationEngine.hpp>
#include <EngineKit/ChatEngine.hpp>
#include <EngineKit/EngineEvent.hpp>
#include <EngineKit/SpeedBenchmark.hpp>
#include <OrvaneCore/composer/PastedPictures.hpp>
#include <StorageKit/ModelsRoot.hpp>
#include <conc/AsyncStream.hpp>
#include <conc/Clock.hpp>
#include <conc/Executor.hpp>
#include <conc/Task.hpp>
#include <conc/TaskHandle.hpp>

#include <Orvane/state/AppNotifications.hpp>
#include <Orvane/state/AppStateServices.hpp>
#include <Orvane/state/AppStateTypes.hpp>
#include <Orvane/state/ModelsRootBox.hpp>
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
#include <UpdaterKit/EngineHealthTracker.hpp>

namespace ChatKit {
class ChatSession;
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
namespace UpdaterKit {
struct EngineUpdater;
}

namespace Orvane {

// The application shell's desktop services (global shortcut, Quick Ask
// panel); defined where the shell is.
class DesktopIntegration;
struct AgentContextCost;
// Ports and services whose feature areas define them; the root state only
// holds them.
class ModelFileChooser;
class FolderChooser;
class FolderRevealer;
class FilePanel;
class PDFRenderer;
class BuiltInCatalogue;
// The flows over the root state, which it keeps for as long as it lives.
class AppFlows;

class AppState final : public std::enable_shared_from_this<AppState> {
 public:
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

  // Opens the session in code mode and marks it seen (the selection flow,
  // launch/SelectionFlow.hpp, does what follows a change of selection).
  void openSession(const UUID& id);

  // Notices about the chat model, shown in the notice line.
  void showModelNotice(std::string text);
  void refreshModelNotice();
  void clearModelNotice();

  // The models area, and the settings window when the shell gave one (what a
  // link drives is launch/DeepLinkHost.hpp).
  void showModelsArea();
  void showSettings();

  // ---- Lookups on the library copy (LibraryLookups.cpp), which the library
  // flow (library/LibraryFlow.hpp) refreshes; views and flows read them.
  std::optional<StorageKit::LocalModel> libraryModel(std::string_view id) const;
  bool isLoaded(const StorageKit::LocalModel& model) const;

  // The background download's retry of onboarding.
  BackgroundDownloadRetry& upgradeRetry() const { return *services_.upgradeRetry; }

  // The sentence under the composer when only an embedding or reranking
  // model is loaded.
  std::optional<std::string> noChatModelReason() const { return nonChatModelNotice(); }

  // ---- The shell's ports of export and import (the chat flow's), the tips'
  // calendar, and the notifications of coding sessions.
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

  // The file manager port that shows a folder (a project's, the diagnostics
  // export's, a model's); set by installAgentCalls when none is given.
  std::shared_ptr<FolderRevealer> folderRevealer;

  // ---- Alerts.
  // A modal alert, set by the application shell; without one the alert
  // shows as a status error.
  std::function<void(const std::string& message, const std::string& detail)> presentAlert;
  void showAlert(const std::string& message, const std::string& detail);

 private:
  void installObservers();
  void recordRecentError(const std::optional<StatusItem>& old);

  // Last, so that the flows go before the properties they observe.
  std::shared_ptr<AppFlows> flows_;
};

}  // namespace Orvane
