// When the local server runs: the user's switch, the application mode, changes
// of the server's settings, the network watch that goes with listening on
// every interface, the idle-unload time of loaded models, and whether the
// application goes on without windows.
#include <Orvane/server/ServerSwitch.hpp>

#include <EngineKit/EngineManager.hpp>
#include <TelemetryKit/TelemetryEvent.hpp>

#include <Orvane/state/AppState.hpp>

#include <Orvane/server/APIServerController.hpp>
#include <Orvane/server/NetworkChangeWatcher.hpp>
#include <Orvane/telemetry/Telemetry.hpp>

namespace Orvane {

namespace {

// Runs one of the switch's operations while the root state, which keeps the
// switch, lives.
conc::Task<void> runOn([[maybe_unused]] std::shared_ptr<AppState> self, ServerSwitch& server,
                       conc::Task<void> (ServerSwitch::*operation)()) {
  // Awaited here rather than returned: self sits in this coroutine's frame, so the state and its
  // switch outlive the operation.
  co_await (server.*operation)();
}

// The engine pointer is taken by value, so the coroutine's frame still holds the manager after
// applyIdleUnload has returned.
conc::Task<void> setIdleUnload(std::shared_ptr<EngineKit::EngineManager> engine, std::optional<conc::Duration> after) {
  co_await engine->setIdleUnloadAfter(after);
}

}  // namespace

// Works out the wanted state afresh from the server and the setting, so it can follow any start:
// setActive ignores a repeat, and a watch that stays on across a restart keeps its last signature.
// A server that did not come up turns the watch off.
void ServerSwitch::applyNetworkWatch() {
  const auto& watcher = state_.services().networkWatcher;
  if (!watcher) return;
  const auto& server = state_.services().server;
  watcher->setActive(server && server->isRunning() && state_.services().settings.apiServerBindAll());
}

conc::Task<void> ServerSwitch::start() {
  // Holds the root state, and this switch with it, across the awaits below.
  const auto self = state_.shared_from_this();
  const auto server = state_.services().server;
  if (!server) co_return;
  // Written before the start, so the switch stays on even when the server does not come up.
  state_.services().settings.apiServerEnabled.set(true);
  server->apply(state_.services().settings);
  co_await server->start();
  applyNetworkWatch();
  // Only a start that worked counts as a use; resume and restart send no event.
  if (server->isRunning()) {
    TelemetryEvent event;
    event.kind = TelemetryEvent::Kind::featureUsed;
    event.feature = "api_server";
    state_.telemetry().send(event);
  }
}

conc::Task<void> ServerSwitch::stop() {
  const auto self = state_.shared_from_this();
  state_.services().settings.apiServerEnabled.set(false);
  co_await suspend();
}

conc::Task<void> ServerSwitch::resume() {
  const auto self = state_.shared_from_this();
  const auto server = state_.services().server;
  if (!server) co_return;
  server->apply(state_.services().settings);
  co_await server->start();
  applyNetworkWatch();
}

conc::Task<void> ServerSwitch::suspend() {
  const auto self = state_.shared_from_this();
  if (const auto server = state_.services().server) co_await server->stop();
  // Done even when there is no server; onServerStopped follows once the stop has finished.
  if (state_.services().networkWatcher) state_.services().networkWatcher->setActive(false);
  if (state_.onServerStopped) state_.onServerStopped();
}

conc::Task<void> ServerSwitch::restart() {
  const auto self = state_.shared_from_this();
  const auto server = state_.services().server;
  if (!server) co_return;
  // The settings are not applied here, as settingsChanged did that before spawning this.
  // onServerStopped is not called either, since the server is meant to come straight back.
  co_await server->stop();
  co_await server->start();
  applyNetworkWatch();
}

void ServerSwitch::applyMode() {
  // Comes before the server check, since the engine's idle time depends on the mode even without a
  // server.
  applyIdleUnload();
  const auto& server = state_.services().server;
  if (!server) return;
  if (state_.services().settings.isPowerMode()) {
    if (state_.services().settings.apiServerEnabled() && !server->isRunning()) {
      conc::spawn(state_.services().mainExecutor, runOn(state_.shared_from_this(), *this, &ServerSwitch::resume));
    }
  } else if (server->isRunning()) {
    // The switch keeps its value, so the power mode starts the server again.
    conc::spawn(state_.services().mainExecutor, runOn(state_.shared_from_this(), *this, &ServerSwitch::suspend));
  }
}

void ServerSwitch::settingsChanged() {
  const auto& server = state_.services().server;
  const bool changed = server && server->apply(state_.services().settings);
  applyIdleUnload();
  // A failed server is included so that a new setting, such as another port, gives it a fresh try.
  if (changed && (server->isRunning() || server->isFailed()) && state_.services().settings.apiServerEnabled()) {
    conc::spawn(state_.services().mainExecutor, runOn(state_.shared_from_this(), *this, &ServerSwitch::restart));
  }
}

void ServerSwitch::applyIdleUnload() {
  const std::int64_t minutes =
      state_.services().settings.isPowerMode() ? state_.services().settings.apiServerIdleUnloadMinutes() : 0;
  const auto& engine = state_.services().engine;
  if (!engine) return;
  std::optional<conc::Duration> after;
  // With 15 minutes set, the power mode passes 15 minutes on; the beginner mode makes it 0, and
  // anything below 1 leaves the time empty.
  if (minutes >= 1) after = std::chrono::minutes(minutes);
  conc::spawn(state_.services().mainExecutor, setIdleUnload(engine, after));
}

bool ServerSwitch::isServing() const { return state_.services().server && state_.services().server->isRunning(); }

bool ServerSwitch::keepsRunningWithoutWindows() const {
  if (state_.hasActiveDownloads()) return true;
  if (isServing()) return true;
  return state_.services().settings.hideDockIcon() || state_.services().settings.keepInMenuBar();
}

std::optional<conc::TaskHandle<void>> ServerSwitch::startAtLaunch() {
  // Read once, here: in the power mode with the switch on.
  const auto& settings = state_.settings();
  if (!settings.isPowerMode() || !settings.apiServerEnabled()) return std::nullopt;
  // Uses start, not resume, so a launch also sends the usage event; the switch it writes is
  // already on.
  return conc::spawn(state_.mainExecutor(), runOn(state_.shared_from_this(), *this, &ServerSwitch::start));
}

}  // namespace Orvane
