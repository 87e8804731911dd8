// What the root state is built from: the services the launch makes (or a
// test's temporary folders and fakes).
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <EngineKit/SpeedBenchmark.hpp>
#include <OrvaneCore/composer/PastedPictures.hpp>
#include <StorageKit/ModelsRoot.hpp>
#include <conc/Clock.hpp>
#include <conc/Executor.hpp>
#include <sys/Log.hpp>
#include <sys/NetworkPathMonitor.hpp>
#include <sys/SettingsStore.hpp>
#include <sys/StoreFile.hpp>

#include <Orvane/state/settings/AppSettings.hpp>
#include <Orvane/state/AppLocations.hpp>
#include <Orvane/state/AppStateTypes.hpp>

namespace sql {
class Database;
}
namespace ChatKit {
class ChatStore;
class MemoryStore;
}  // namespace ChatKit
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
class EngineHealthTracker;
}  // namespace UpdaterKit

namespace Orvane {

// Services whose feature areas define them; the root state only holds them.
class APIServerController;
class HeadlessAgentBridge;
class SystemPermissions;
class NetworkChangeWatcher;
class QuickAskController;
class BackgroundDownloadRetry;
class Telemetry;
class SecretSource;
class QuickAskActivity;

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
  std::shared_ptr<SystemPermissions> permissions = nullptr;  // made with the state when absent
  std::shared_ptr<NetworkChangeWatcher> networkWatcher = nullptr;
  std::shared_ptr<UpdaterKit::ManifestStore> manifestStore = nullptr;
  std::shared_ptr<UpdaterKit::EngineInstaller> engineInstaller = nullptr;
  std::shared_ptr<QuickAskController> quickAsk = nullptr;
  std::shared_ptr<const QuickAskActivity> quickAskActivity = nullptr;  // the same controller
  // Where the stored secrets that usage events and the diagnostics leave out
  // are read; the user's secret store when absent.
  std::shared_ptr<const SecretSource> secrets = nullptr;
  std::shared_ptr<BackgroundDownloadRetry> upgradeRetry = nullptr;  // made with the state when absent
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
  std::optional<sys::Logger> log = std::nullopt;  // category "app"
  // Where the stores the state reads (queues, load options) report a damaged
  // file; the launch's list, which the status line tells of.
  sys::StoreFileReporting storeFiles = {};
  // What the references above (and the damaged-file list of `storeFiles`)
  // live in, when the launch made them: kept until the state goes, so that a
  // task of the state that outlives the launch still finds them.
  std::shared_ptr<const void> owners = nullptr;
};

}  // namespace Orvane
