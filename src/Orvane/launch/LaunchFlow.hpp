// The launch's work over the root state once it is made: the engine-log
// clean-up, the three start-up tasks (threads and selection; library,
// catalogue and backfills; engines), the event listeners, restoring both
// queues, the setup checklist's tracking and the library backfills.
#pragma once

#include <array>
#include <chrono>
#include <optional>
#include <set>
#include <vector>

#include <EngineKit/MemoryPressureMonitor.hpp>
#include <OrvaneCore/guide/SetupChecklist.hpp>
#include <conc/AsyncStream.hpp>
#include <conc/Task.hpp>
#include <conc/TaskHandle.hpp>

#include <Orvane/launch/LibraryBackfills.hpp>
#include <Orvane/state/Observation.hpp>

namespace Orvane {

class AppState;

class LaunchFlow {
 public:
  explicit LaunchFlow(AppState& state) : state_(state) {}
  LaunchFlow(const LaunchFlow&) = delete;
  LaunchFlow& operator=(const LaunchFlow&) = delete;

  // Work 0: engine logs more than 14 days old are deleted off the main
  // executor (StartupTasks.cpp).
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

  // The chat queue and the agent queue read back (RestoreChatQueue.cpp,
  // RestoreAgentQueue.cpp); the agent queue file is read once, later calls
  // do nothing.
  conc::Task<void> restoreChatQueue();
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

 private:
  AppState& state_;
  LaunchListeners launchListeners_;
  std::vector<ObservationRegistrar::Token> setupTracking_;
};

}  // namespace Orvane
