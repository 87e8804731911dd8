// The one owner of every model running in an engine process. It picks the
// engine install for a load, starts the engine on a free loopback port, waits
// until it is ready, and keeps an entry per model; it unloads models on
// request, when they have been idle too long and under memory pressure,
// reports crashes without restarting anything, tracks live metrics, and tells
// subscribers about all of it as events.
//
// An actor: its state is touched only by jobs on its own serial executor.
// Every operation returning a task moves there first; waits for engines (the
// readiness wait, stops, metrics requests) run on the shared pool, so other
// operations go on meanwhile. Make it with `make`: timers and engine
// callbacks hold it weakly.
#pragma once

#include "EngineKit/ChatChunk.hpp"
#include "EngineKit/EngineClient.hpp"
#include "EngineKit/EngineDescriptor.hpp"
#include "EngineKit/EngineEvent.hpp"
#include "EngineKit/EngineHost.hpp"
#include "EngineKit/EngineProcess.hpp"
#include "EngineKit/EngineRegistry.hpp"
#include "EngineKit/KeepAlive.hpp"
#include "EngineKit/LoadRequest.hpp"
#include "EngineKit/LoadedModel.hpp"
#include "EngineKit/MemoryPressureMonitor.hpp"
#include "EngineKit/RequestQueue.hpp"

#include <OrvaneCore/ids/EngineID.hpp>
#include <OrvaneCore/ids/OrvaneModelID.hpp>

#include <conc/AsyncStream.hpp>
#include <conc/Clock.hpp>
#include <conc/SerialExecutor.hpp>
#include <conc/Task.hpp>
#include <conc/TaskHandle.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

namespace EngineKit {

class EngineAdapter;

class EngineManager final : public EngineHost, public std::enable_shared_from_this<EngineManager> {
 public:
  struct Configuration {
    EngineRegistry registry;
    // Folder of the engine output logs; none: no log files.
    std::optional<std::filesystem::path> logsDirectory;
    // Folder of the records of running engines, also reaped at start-up.
    std::optional<std::filesystem::path> runDirectory;
    // Folders whose engine programs count as ours for the start-up reap.
    std::vector<std::filesystem::path> reapHelperDirectories;
    EngineProcess::Timeouts timeouts;
    // How often a start whose port was taken is tried again on a new one.
    std::int64_t portRetries = 2;
    // What a probe of the build found it can do, replacing the adapter's
    // fixed capabilities in the descriptors of its models; nothing keeps the
    // adapter's. Must answer at once from a recorded probe.
    std::function<std::optional<EngineCapabilities>(const EngineInstall&)> probedCapabilities = {};
  };

  // Grace the start-up reap gives leftover engines before forcing them.
  static constexpr std::chrono::seconds reapGrace{2};
  // Grace of the stop after a failed readiness wait.
  static constexpr std::chrono::seconds failedStartGrace{1};
  // Undelivered events a subscriber keeps; older ones are dropped.
  static constexpr std::size_t eventBuffer = 64;

  // Starts the reap of engines an earlier run left behind when there is a
  // run folder or a helper folder. Idle times and the idle timer run on
  // `clock`.
  static std::shared_ptr<EngineManager> make(Configuration configuration, conc::Clock& clock = conc::systemClock());
  ~EngineManager() override;
  EngineManager(const EngineManager&) = delete;
  EngineManager& operator=(const EngineManager&) = delete;

  const Configuration& configuration() const { return configuration_; }

  // ---- models, entries and loading

  // The usable engine of each install, by engine kind. Does not check that
  // the programs exist.
  std::map<OrvaneCore::EngineID, EngineDescriptor> availableEngines() const;
  // Oldest load first.
  conc::Task<std::vector<LoadedModel>> loadedModels() override;
  conc::Task<std::optional<LoadedModel>> loadedModel(OrvaneCore::OrvaneModelID id);
  conc::Task<std::optional<EngineClient>> client(OrvaneCore::OrvaneModelID id) override;
  // Made on first use with max(parallelSlots, 1) slots; the same queue after.
  conc::Task<std::optional<RequestQueue>> requestQueue(OrvaneCore::OrvaneModelID id) override;
  // Returns the loaded model when the same request is loaded, joins a load
  // of the same request under way, or starts a load (replacing a model
  // loaded with a different request). Throws EngineLoadError.
  conc::Task<LoadedModel> load(LoadRequest request) override;

  // ---- events, unloading, crashes and metrics

  // A new subscription; it takes effect once the manager has run the
  // registration, so events sent before then do not reach it.
  conc::AsyncStream<EngineEvent> events();
  // Stops the model's engine and forgets the model; nothing for a model
  // that is not loaded.
  conc::Task<void> unload(OrvaneCore::OrvaneModelID id) override;
  // Unloads every loaded model, one after another.
  conc::Task<void> stopAll();
  // Folds the timings of a finished reply into the model's metrics.
  conc::Task<void> recordTimings(EngineTimings timings, OrvaneCore::OrvaneModelID id);
  // Live metrics of a loaded model: asks an engine that serves metrics,
  // adds the memory of the engine's process tree.
  conc::Task<std::optional<EngineMetrics>> metrics(OrvaneCore::OrvaneModelID id);
  // The engine's recent output; empty when the model is not loaded.
  conc::Task<std::vector<std::string>> recentLog(OrvaneCore::OrvaneModelID id);

  // ---- keep-alive, idle unloading and memory relief

  conc::Task<std::optional<conc::Duration>> idleUnloadAfter();
  // None: models without a keep-alive are never unloaded for idleness.
  conc::Task<void> setIdleUnloadAfter(std::optional<conc::Duration> after);
  // For a loaded model only; none removes it.
  conc::Task<void> setKeepAlive(std::optional<KeepAlive> keepAlive, OrvaneCore::OrvaneModelID id) override;
  conc::Task<std::optional<KeepAlive>> keepAlive(OrvaneCore::OrvaneModelID id);
  conc::Task<std::optional<std::chrono::system_clock::time_point>> expiresAt(OrvaneCore::OrvaneModelID id) override;
  // Unloads every model idle for at least its idle timeout; the ids in the
  // order they were unloaded. Run by the idle timer.
  conc::Task<std::vector<OrvaneCore::OrvaneModelID>> unloadIdleModels();
  // Unloads every model idle for at least `threshold`, keep-alives ignored.
  conc::Task<std::vector<OrvaneCore::OrvaneModelID>> unloadModels(conc::Duration threshold);
  conc::Task<std::vector<OrvaneCore::OrvaneModelID>> relieveMemoryPressure(
      MemoryPressureLevel level, std::unordered_set<OrvaneCore::OrvaneModelID> protecting, conc::Duration minimumIdle);

  // The idle timer's period for the shortest idle time in use: a quarter of
  // it, kept within 0.25 s to 30 s.
  static conc::Duration idleCheckInterval(conc::Duration shortest);

 private:
  struct Passkey {};

 public:
  EngineManager(Passkey, Configuration configuration, conc::Clock& clock);

 private:
  struct Entry {
    LoadedModel model;
    std::shared_ptr<EngineProcess> process;  // the manager's only lasting reference
    bool servesMetrics = false;
    conc::Instant loadedInstant;
    bool stopping = false;
  };
  struct InFlight {
    LoadRequest request;
    conc::TaskHandle<LoadedModel> task;
  };
  struct KeepAliveSetting {
    KeepAlive value;
    conc::Instant set;
  };

  Entry* entry(const OrvaneCore::OrvaneModelID& id);
  void storeEntry(const OrvaneCore::OrvaneModelID& id, Entry entry);
  void eraseEntry(const OrvaneCore::OrvaneModelID& id);
  // The adapter's descriptor with the probed capabilities, when there are any.
  EngineDescriptor describe(const EngineAdapter& adapter, const EngineInstall& install) const;
  // Removes the model's metrics, keep-alive and queue; gives the queue.
  std::optional<RequestQueue> forget(const OrvaneCore::OrvaneModelID& id);

  static conc::Task<LoadedModel> runLoad(std::shared_ptr<EngineManager> self, LoadRequest request);
  conc::Task<LoadedModel> performLoad(LoadRequest request);
  void watchExit(const OrvaneCore::OrvaneModelID& id, const std::shared_ptr<EngineProcess>& process);
  void handleExit(const OrvaneCore::OrvaneModelID& id, std::int32_t pid, std::int32_t exitCode);
  void emit(const EngineEvent& event);

  std::optional<conc::Duration> idleTimeout(const OrvaneCore::OrvaneModelID& id) const;
  // Since when the model has been idle, none while busy; with
  // `withKeepAlive`, no earlier than the setting of its keep-alive.
  conc::Task<std::optional<conc::Instant>> idleSince(OrvaneCore::OrvaneModelID id, conc::Instant loadedInstant,
                                                     bool withKeepAlive);
  conc::Task<std::vector<OrvaneCore::OrvaneModelID>> sweep(std::optional<conc::Duration> threshold);
  void rescheduleIdleCheck();
  static conc::Task<void> idleLoop(std::weak_ptr<EngineManager> manager, conc::Duration interval, conc::Clock& clock);

  const Configuration configuration_;
  conc::Clock& clock_;
  conc::SerialExecutor executor_;

  // In the order they were stored.
  std::vector<std::pair<OrvaneCore::OrvaneModelID, Entry>> entries_;
  std::unordered_map<OrvaneCore::OrvaneModelID, EngineMetrics> lastMetrics_;
  std::map<std::uint64_t, conc::AsyncStream<EngineEvent>::Continuation> continuations_;
  std::atomic<std::uint64_t> nextSubscriber_{1};
  std::unordered_map<OrvaneCore::OrvaneModelID, InFlight> inFlight_;
  std::unordered_map<OrvaneCore::OrvaneModelID, RequestQueue> queues_;
  std::optional<conc::TaskHandle<void>> idleTask_;
  std::optional<conc::TaskHandle<std::vector<std::int32_t>>> startupReapTask_;
  std::optional<conc::Duration> idleUnloadAfter_;
  std::unordered_map<OrvaneCore::OrvaneModelID, KeepAliveSetting> keepAlive_;
};

}  // namespace EngineKit
