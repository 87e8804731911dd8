// The application's owner of the local API server: turns the settings into
// the server's settings and the load planner's defaults, starts and stops the
// server and mirrors its state, keeps the recent request log and the per-day
// usage history with its file, and keeps the server's API keys (read once
// from the secret store). Confined to the main executor; the server reads the
// settings and keys through lock-guarded copies.
#pragma once

#include <chrono>
#include <deque>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <APIServerKit/agent/HeadlessAgentBackend.hpp>
#include <APIServerKit/core/RequestLogEntry.hpp>
#include <APIServerKit/core/ServerSettings.hpp>
#include <APIServerKit/core/UsageHistory.hpp>
#include <APIServerKit/keys/APIKeyRecord.hpp>
#include <APIServerKit/keys/APIKeyStore.hpp>
#include <APIServerKit/server/APIServer.hpp>
#include <HardwareKit/HardwareSnapshot.hpp>
#include <OrvaneCore/desktop/Keychain.hpp>
#include <conc/Continuation.hpp>
#include <conc/Executor.hpp>
#include <conc/Task.hpp>
#include <sys/Log.hpp>
#include <sys/StoreFile.hpp>

#include <Orvane/server/AppLoadPlanner.hpp>
#include <Orvane/state/Observed.hpp>

namespace EngineKit {
class EngineManager;
}
namespace StorageKit {
class ModelLibrary;
}

namespace Orvane {

class AppSettings;

// The server's settings as the application's settings give them.
APIServerKit::ServerSettings serverSettings(const AppSettings& settings);

class APIServerController {
 public:
  using Date = std::chrono::system_clock::time_point;
  static constexpr std::size_t requestLogLimit = 200;
  static constexpr std::chrono::seconds usageSaveInterval{30};
  static constexpr std::chrono::seconds keySaveInterval{60};
  static constexpr std::string_view noServerText = "No engine or model library is available.";

  struct Inputs {
    std::shared_ptr<EngineKit::EngineManager> engine = nullptr;   // none: no server is made
    std::shared_ptr<StorageKit::ModelLibrary> library = nullptr;  // none: no server is made
    HardwareKit::HardwareSnapshot hardware;
    // The application's side of the agent routes (the headless bridge);
    // none: the agent routes are not found.
    std::shared_ptr<APIServerKit::HeadlessAgentBackend> headlessAgent = nullptr;
    std::optional<std::filesystem::path> usageURL = std::nullopt;  // none: usage is never read or saved
    OrvaneCore::Keychain keychain = OrvaneCore::Keychain::appService;
    std::optional<sys::Logger> log = std::nullopt;  // category "api"
    // Where a damaged usage file is reported, besides the log.
    sys::DamagedFiles* damagedFiles = nullptr;
    std::function<Date()> now = [] { return std::chrono::system_clock::now(); };
  };

  // Reads the usage file and the key list; starts nothing.
  APIServerController(Inputs inputs, AppSettings& settings, conc::Executor& main);
  ~APIServerController();
  APIServerController(const APIServerController&) = delete;
  APIServerController& operator=(const APIServerController&) = delete;

  ObservationRegistrar& registrar() { return registrar_; }

 private:
  ObservationRegistrar registrar_;

 public:
  Observed<APIServerKit::APIServer::State> state{registrar_, "state", APIServerKit::APIServer::Stopped{}};
  Observed<bool> isTransitioning{registrar_, "isTransitioning", false};
  Observed<std::vector<APIServerKit::RequestLogEntry>> requestLog{registrar_, "requestLog"};
  Observed<std::vector<APIServerKit::APIKeyRecord>> keys{registrar_, "keys"};
  Observed<std::optional<std::string>> keyError{registrar_, "keyError"};
  Observed<APIServerKit::UsageHistory> usage{registrar_, "usage"};

  bool isRunning() const { return std::holds_alternative<APIServerKit::APIServer::Running>(state()); }
  bool isFailed() const { return std::holds_alternative<APIServerKit::APIServerError>(state()); }
  // True once the key list was read from the secret store in this run.
  bool keysLoaded() const { return keysLoaded_; }
  const APIServerKit::APIKeyStore& keyStore() const { return keyStore_; }
  const std::shared_ptr<AppLoadPlanner>& planner() const { return planner_; }
  bool hasServer() const { return server_ != nullptr; }
  // The settings the server reads now.
  APIServerKit::ServerSettings currentSettings() const;

  // Copies the settings into the planner and the server's settings; true when
  // the bind mode, the port or the allowed origins changed, so that a
  // running listener must restart.
  bool apply(const AppSettings& settings);
  // Both on the main executor; the server's own work runs off it.
  conc::Task<void> start();
  conc::Task<void> stop();

  // One answered request: kept in the log (the newest 200) and counted in
  // the usage, which is saved when the last save is over 30 s old.
  void record(const APIServerKit::RequestLogEntry& entry);
  // Stamps the key's last use; the list is written at most once a minute.
  void noteKeyUsed(const std::string& keyID);
  // Writes the usage file when it has unsaved counts; a failure is logged.
  void saveUsage();
  bool usageUnsaved() const { return usageUnsaved_; }
  // Empties the request log.
  void clearLog();
  // Empties the usage history and writes the empty file.
  void clearUsage();

  // A new key named `name` (trimmed; "Key N" when blank), appended to the
  // list and written to the secret store. Its plain text is returned this
  // once and kept nowhere; none when the list cannot be read or written
  // (`keyError` says why).
  std::optional<std::string> createKey(const std::string& name);
  // Removes every key with this id and writes the list.
  void revokeKey(const std::string& keyID);

  // The loopback address of the running server, whatever it is bound to.
  std::optional<std::string> baseURL() const;
  // Requests of the last 60 seconds, counted from the newest entry back.
  std::size_t requestsInLastMinute() const;

 private:
  bool loadKeysOnDemand();
  bool saveKeys(const std::vector<APIServerKit::APIKeyRecord>& list);
  // Starts and stops run one after another: each waits for the one before.
  conc::Task<void> enterTransition();
  void leaveTransition();

  struct Relay {
    APIServerController* target = nullptr;  // read and cleared on the main executor only
  };

  conc::Executor& main_;
  std::shared_ptr<Relay> relay_;
  std::shared_ptr<AppLoadPlanner> planner_;
  mutable std::mutex settingsMutex_;
  APIServerKit::ServerSettings settingsBox_;
  mutable std::mutex keysMutex_;
  std::vector<APIServerKit::APIKeyRecord> keysBox_;
  APIServerKit::APIKeyStore keyStore_;
  std::shared_ptr<APIServerKit::HeadlessAgentBackend> headlessAgent_;
  std::optional<std::filesystem::path> usageURL_;
  std::optional<sys::Logger> log_;
  std::function<Date()> now_;
  // None: never, which counts as the distant past.
  std::optional<Date> lastKeySave_;
  std::optional<Date> lastUsageSave_;
  bool keysLoaded_ = false;
  bool usageUnsaved_ = false;
  bool transitionBusy_ = false;
  std::deque<conc::Resumer<void>> transitionWaiters_;
  std::shared_ptr<APIServerKit::APIServer> server_;
};

}  // namespace Orvane
