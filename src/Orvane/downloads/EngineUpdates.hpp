// Keeping the engine builds current: the check of the engines manifest with
// the installs it makes due, the facts derived from the installed builds,
// rolling an engine back, pinning a version and the versions offered.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

#include <OrvaneCore/ids/EngineID.hpp>
#include <OrvaneCore/ids/EngineVersion.hpp>
#include <conc/Task.hpp>

#include <Orvane/loading/LoadFollowUps.hpp>

namespace UpdaterKit {
struct EngineUpdater;
}

namespace Orvane {

class AppState;
class NetworkRequests;

class EngineUpdates : public EngineRollback {
 public:
  EngineUpdates(AppState& state, NetworkRequests& network) : state_(state), network_(network) {}
  EngineUpdates(const EngineUpdates&) = delete;
  EngineUpdates& operator=(const EngineUpdates&) = delete;

  // Refreshes the engines manifest and installs what is due, one engine after
  // another; a check started while one runs returns at once.
  conc::Task<void> checkEngines(bool force);
  conc::Task<void> refreshEngineInstalls();
  UpdaterKit::EngineUpdater makeEngineUpdater() const;
  conc::Task<void> rollBackEngine(OrvaneCore::EngineID engine) override;
  // Stores or removes the pin, then starts a forced check.
  void pinEngine(std::optional<OrvaneCore::EngineVersion> version, OrvaneCore::EngineID engine);
  std::vector<OrvaneCore::EngineVersion> engineVersions(OrvaneCore::EngineID engine) const;
  // The installer's progress callback for one engine: each report of received
  // bytes reaches the main executor in a task of its own, and one that
  // arrives after its install ended finds no progress entry and is dropped.
  std::function<void(std::uint64_t)> engineInstallProgressReporter(OrvaneCore::EngineID engine);
  // The MLX probe's time limit.
  static constexpr double engineProbeSeconds = 10;

 private:
  AppState& state_;
  NetworkRequests& network_;
};

}  // namespace Orvane
