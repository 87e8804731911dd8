// When the local server runs: the user's switch, the application mode, changes
// of the server's settings, the network watch that goes with listening on
// every interface, the idle-unload time of loaded models, and whether the
// application goes on without windows.
#pragma once

#include <optional>

#include <conc/Task.hpp>
#include <conc/TaskHandle.hpp>

namespace Orvane {

class AppState;

class ServerSwitch {
 public:
  explicit ServerSwitch(AppState& state) : state_(state) {}
  ServerSwitch(const ServerSwitch&) = delete;
  ServerSwitch& operator=(const ServerSwitch&) = delete;

  // The user's switch: on writes the setting, applies the settings and starts.
  conc::Task<void> start();
  conc::Task<void> stop();
  // Start and stop without touching the switch; restart after a change of
  // bind mode, port or origins (the caller applied the settings).
  conc::Task<void> resume();
  conc::Task<void> suspend();
  conc::Task<void> restart();
  // After the mode changed: the server runs only in the power mode.
  void applyMode();
  // After a server or engine setting changed.
  void settingsChanged();
  // The server's idle-unload time reaches the engine manager (power mode only).
  void applyIdleUnload();
  // The network is watched exactly while the server runs on every interface.
  void applyNetworkWatch();
  // Whether the local API server is serving now (the loaded models are then
  // the server's too).
  bool isServing() const;
  bool keepsRunningWithoutWindows() const;
  // At launch, in the power mode with the switch on: the task that starts
  // the server.
  std::optional<conc::TaskHandle<void>> startAtLaunch();

 private:
  AppState& state_;
};

}  // namespace Orvane
