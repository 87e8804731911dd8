// Building the root state at launch: every long-lived service in a fixed
// order over the XDG folders (data, state, cache), the shipped engines and
// catalogue beside the program, the status the launch decides (no engine
// build, a database that cannot be opened), the remembered mode and
// selection, and the background work that fills the rest in afterwards.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include <HardwareKit/HardwareSnapshot.hpp>
#include <conc/AsyncStream.hpp>
#include <conc/Clock.hpp>
#include <conc/Executor.hpp>
#include <sys/Folders.hpp>
#include <sys/NetworkPathMonitor.hpp>
#include <sys/Log.hpp>
#include <sys/SettingsStore.hpp>

#include <Orvane/state/settings/AppSettings.hpp>
#include <Orvane/state/AppState.hpp>

namespace TelemetryKit {
class AnalyticsClient;
}

namespace Orvane {

struct AppLaunchEnvironment {
  sys::Folders folders;
  // The running program: shipped engine builds and the shipped catalogue are
  // found beside it.
  std::filesystem::path executable;
  conc::Executor& mainExecutor;
  conc::Clock& clock;
  sys::Log& log;
  // The search path (a PATH value) on which a llama-server the user installed
  // is looked for after the engine builds of the program's own folders;
  // empty: none is looked for.
  std::string searchPath = {};
  // The machine, probed once; the real probe when absent.
  std::function<HardwareKit::HardwareSnapshot()> probeHardware = nullptr;
  // The telemetry interface; when absent, the bridge to the process-wide
  // consent hub, whose backend is then the usage-report client's.
  std::shared_ptr<Telemetry> telemetry = nullptr;
  // The memory-pressure levels; the system's monitor on `clock` when absent.
  std::function<conc::AsyncStream<EngineKit::MemoryPressureLevel>()> memoryPressure = nullptr;
  // Starts resolving the login shell's search path in the background.
  std::function<void()> warmUpLoginShell = nullptr;
  // Watches the network for the background download's retry; the routing
  // socket's monitor when absent.
  sys::NetworkPathMonitor::Factory networkMonitors = nullptr;
};

// Owns what the root state refers to (the settings store and the settings)
// for as long as the application runs; the root state and its tasks must end
// before it goes.
class AppLaunch {
 public:
  explicit AppLaunch(AppLaunchEnvironment environment);
  ~AppLaunch();
  AppLaunch(const AppLaunch&) = delete;
  AppLaunch& operator=(const AppLaunch&) = delete;

  AppState& state() const { return *state_; }
  const std::shared_ptr<AppState>& sharedState() const { return state_; }
  AppSettings& settings() const { return *settings_; }
  // The background task of the engine-log clean-up, and the server's start
  // when the launch started it.
  const conc::TaskHandle<void>& logCleanUp() const { return *logCleanUp_; }
  const std::optional<conc::TaskHandle<void>>& serverStart() const { return serverStart_; }
  // Threads and selection; library, catalogue and backfills; engines.
  const std::vector<conc::TaskHandle<void>>& startupTasks() const { return startupTasks_; }

 private:
  std::shared_ptr<TelemetryKit::AnalyticsClient> analytics_;
  // The store files found damaged in this run, told to the user once each.
  std::shared_ptr<sys::DamagedFiles> damagedFiles_ = std::make_shared<sys::DamagedFiles>();
  // Shared with the root state, which keeps them as long as it lives.
  std::shared_ptr<sys::SettingsStore> defaults_;
  std::shared_ptr<AppSettings> settings_;
  std::shared_ptr<AppState> state_;
  ObservationRegistrar::Token probedCapabilitiesWatch_;
  std::optional<conc::TaskHandle<void>> logCleanUp_;
  std::optional<conc::TaskHandle<void>> serverStart_;
  std::vector<conc::TaskHandle<void>> startupTasks_;
};

// The text shown when the database cannot be opened.
std::string databaseUnavailableText(std::string_view reason);

}  // namespace Orvane
