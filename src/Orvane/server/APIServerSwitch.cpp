// When the local server runs: the user's switch, the application mode, changes
// of the server's settings, the network watch that goes with listening on
// every interface, the idle-unload time of loaded models, and whether the
// application goes on without windows.
#include <Orvane/state/AppState.hpp>

#include <EngineKit/EngineManager.hpp>

#include <Orvane/server/APIServerController.hpp>
#include <Orvane/server/NetworkChangeWatcher.hpp>

namespace Orvane {

namespace {

// Holds `self` in the coroutine's own frame, so the `AppState` lives until the operation ends,
// although the caller of `conc::spawn` has long gone on.
conc::Task<void> runOn(std::shared_ptr<AppState> self, conc::Task<void> (AppState::*operation)()) {
  co_await (self.get()->*operation)();
}

conc::Task<void> setIdleUnload(std::shared_ptr<EngineKit::EngineManager> engine, std::optional<conc::Duration> after) {
  co_await engine->setIdleUnloadAfter(after);
}

}  // namespace

void AppState::applyNetworkWatch() {
  const auto& watcher = services_.networkWatcher;
  if (!watcher) return;
  const auto& server = services_.server;
  // Must be worked out again after each start, once the outcome is known: a failed start or a
  // loopback-only server turns the watch off.
  watcher->setActive(server && server->isRunning() && services_.settings.apiServerBindAll());
}

conc::Task<void> AppState::startAPIServer() {
  const auto self = shared_from_this();
  const auto server = services_.server;
  if (!server) co_return;
  services_.settings.apiServerEnabled.set(true);
  // The result can be ignored, because the start that follows uses the new settings anyway.
  server->apply(services_.settings);
  co_await server->start();
  applyNetworkWatch();
  // `start` doesn't throw when the server fails to listen, so the state must be asked before the
  // event is sent.
  if (server->isRunning()) {
    TelemetryEvent event;
    event.kind = TelemetryEvent::Kind::featureUsed;
    event.feature = "api_server";
    telemetry().send(event);
  }
}

conc::Task<void> AppState::stopAPIServer() {
  const auto self = shared_from_this();
  // Stored before the wait, so a mode or settings change during the stop finds the switch off and
  // doesn't start the server again.
  services_.settings.apiServerEnabled.set(false);
  co_await suspendAPIServer();
}

// Leaves the user's switch alone and sends no telemetry, unlike `startAPIServer`.
conc::Task<void> AppState::resumeAPIServer() {
  const auto self = shared_from_this();
  const auto server = services_.server;
  if (!server) co_return;
  server->apply(services_.settings);
  co_await server->start();
  applyNetworkWatch();
}

conc::Task<void> AppState::suspendAPIServer() {
  const auto self = shared_from_this();
  if (const auto server = services_.server) co_await server->stop();
  if (services_.networkWatcher) services_.networkWatcher->setActive(false);
  if (onServerStopped) onServerStopped();
}

// Stops the server directly and not through `suspendAPIServer`, so `onServerStopped` isn't called
// for the short gap.
conc::Task<void> AppState::restartAPIServer() {
  const auto self = shared_from_this();
  const auto server = services_.server;
  if (!server) co_return;
  co_await server->stop();
  co_await server->start();
  applyNetworkWatch();
}

void AppState::applyModeToAPIServer() {
  // Comes before the server check, because the idle time belongs to the engine and applies without
  // a server too.
  applyIdleUnload();
  const auto& server = services_.server;
  if (!server) return;
  if (services_.settings.isPowerMode()) {
    if (services_.settings.apiServerEnabled() && !server->isRunning()) {
      conc::spawn(services_.mainExecutor, runOn(shared_from_this(), &AppState::resumeAPIServer));
    }
  } else if (server->isRunning()) {
    // The switch keeps its value, so the power mode starts the server again.
    conc::spawn(services_.mainExecutor, runOn(shared_from_this(), &AppState::suspendAPIServer));
  }
}

void AppState::apiServerSettingsChanged() {
  const auto& server = services_.server;
  const bool changed = server && server->apply(services_.settings);
  applyIdleUnload();
  // A failed server is restarted as well, since a new port may let it listen. A stopped one takes
  // the new settings at its next start.
  if (changed && (server->isRunning() || server->isFailed()) && services_.settings.apiServerEnabled()) {
    conc::spawn(services_.mainExecutor, runOn(shared_from_this(), &AppState::restartAPIServer));
  }
}

void AppState::applyIdleUnload() {
  const std::int64_t minutes = services_.settings.isPowerMode() ? services_.settings.apiServerIdleUnloadMinutes() : 0;
  const auto& engine = services_.engine;
  if (!engine) return;
  std::optional<conc::Duration> after;
  // 15 gives fifteen minutes; 0, which also stands for every mode but the power mode, leaves
  // `after` empty.
  if (minutes >= 1) after = std::chrono::minutes(minutes);
  conc::spawn(services_.mainExecutor, setIdleUnload(engine, after));
}

bool AppState::keepsRunningWithoutWindows() const {
  if (hasActiveDownloads()) return true;
  if (services_.server && services_.server->isRunning()) return true;
  return services_.settings.hideDockIcon() || services_.settings.keepInMenuBar();
}

}  // namespace Orvane
