// The engine manager's data, construction, queries and loading.
#include "EngineKit/EngineManager.hpp"

#include "EngineKit/EngineAdapter.hpp"
#include "EngineKit/EngineLogClassifier.hpp"
#include "EngineKit/EngineLogWriter.hpp"
#include "EngineKit/EngineReaper.hpp"

#include <conc/Executor.hpp>

#include <algorithm>
#include <unistd.h>

namespace EngineKit {

namespace fs = std::filesystem;
using OrvaneCore::EngineID;
using OrvaneCore::OrvaneModelID;
using Case = OrvaneCore::UserFacingError::Case;

namespace {

// The error_code overload makes a missing or unreadable path give false instead of an exception.
// Both tests are needed, because a directory can pass X_OK as well.
bool isExecutableFile(const fs::path& path) {
  std::error_code ec;
  return fs::is_regular_file(path, ec) && ::access(path.c_str(), X_OK) == 0;
}

// Turns a failed port search into an EngineLoadError, the type callers of load expect. The port
// can still be taken by another program before the engine binds it, which is why performLoad
// retries.
int pickPort() {
  try {
    return EngineProcess::freePort();
  } catch (const std::exception& e) {
    throw EngineLoadError::failed(Case::engineFailedToStart, {e.what()});
  }
}

// For example, found 3 and expected 4 gives "orvane-engine-api 3, expected 4"; an engine that
// reported no version gives "missing" in the first place.
std::string versionLine(std::optional<std::int64_t> found, std::optional<std::int64_t> expected) {
  return "orvane-engine-api " + (found ? std::to_string(*found) : std::string("missing")) + ", expected " +
         (expected ? std::to_string(*expected) : std::string("none"));
}

// The readiness wait and the stop block threads of the shared pool, never the
// manager's executor.
conc::Task<void> waitUntilReady(std::shared_ptr<EngineProcess> process, EngineProcess::Timeouts timeouts,
                                std::optional<std::int64_t> expectedEngineAPI, std::function<void(LoadPhase)> onPhase) {
  co_await process->start(timeouts, expectedEngineAPI, std::move(onPhase));
}

conc::Task<std::int32_t> stopProcess(std::shared_ptr<EngineProcess> process, std::chrono::milliseconds grace) {
  co_return co_await process->stop(grace);
}

// Holds the manager until the job has run: its executor outlives the job,
// and the manager's last release, if it is this one, happens on that
// executor rather than on an engine's output thread.
conc::Task<void> holdingOn(std::shared_ptr<EngineManager> manager, std::function<void(EngineManager&)> body) {
  body(*manager);
  co_return;
}

// The pointer is locked only when the job runs, so a queued progress report never keeps the
// manager alive and is dropped once the manager is gone.
conc::Task<void> sendOn(std::weak_ptr<EngineManager> manager, std::function<void(EngineManager&)> body) {
  if (auto self = manager.lock()) body(*self);
  co_return;
}

}  // namespace

// make_shared needs a public constructor, so the private Passkey keeps construction to the class's
// own members. Shared ownership is required: weak_from_this and shared_from_this are used for
// loads, callbacks and the idle timer.
std::shared_ptr<EngineManager> EngineManager::make(Configuration configuration, conc::Clock& clock) {
  return std::make_shared<EngineManager>(Passkey{}, std::move(configuration), clock);
}

EngineManager::EngineManager(Passkey, Configuration configuration, conc::Clock& clock)
    : configuration_(std::move(configuration)), clock_(clock) {
  // Construction does not wait for the reap. The handle is kept so that performLoad can wait for
  // it before it starts an engine.
  if (configuration_.runDirectory || !configuration_.reapHelperDirectories.empty()) {
    startupReapTask_.emplace(
        conc::spawn(conc::globalExecutor(),
                    EngineReaper::reapOrphans(configuration_.runDirectory, configuration_.reapHelperDirectories,
                                              std::chrono::duration_cast<conc::Duration>(reapGrace))));
  }
}

EngineManager::~EngineManager() {
  // The idle loop holds the manager weakly and does not end by itself when the manager is gone, so
  // it has to be cancelled here.
  if (idleTask_) idleTask_->cancel();
}

// The pointer is good only until entries_ next changes, since a vector may move its elements on
// insertion or erasure. Other jobs run during a co_await, so look the entry up again after one.
EngineManager::Entry* EngineManager::entry(const OrvaneModelID& id) {
  for (auto& [key, value] : entries_)
    if (key == id) return &value;
  return nullptr;
}

// Replacing keeps the model's place in entries_, while a new id goes to the end.
void EngineManager::storeEntry(const OrvaneModelID& id, Entry value) {
  if (auto* existing = entry(id)) {
    *existing = std::move(value);
    return;
  }
  entries_.emplace_back(id, std::move(value));
}

void EngineManager::eraseEntry(const OrvaneModelID& id) {
  std::erase_if(entries_, [&](const auto& pair) { return pair.first == id; });
}

EngineDescriptor EngineManager::describe(const EngineAdapter& adapter, const EngineInstall& install) const {
  EngineDescriptor descriptor = adapter.descriptor(install.executableURL);
  if (configuration_.probedCapabilities)
    if (auto probed = configuration_.probedCapabilities(install)) descriptor.capabilities = *probed;
  return descriptor;
}

std::map<EngineID, EngineDescriptor> EngineManager::availableEngines() const {
  std::map<EngineID, EngineDescriptor> result;
  for (const auto& [id, install] : configuration_.registry.installs()) {
    try {
      auto adapter = EngineAdapters::adapter(install);
      result.emplace(id, describe(*adapter, install));
    } catch (const std::exception&) {
      // An install that fits no adapter is left out.
    }
  }
  return result;
}

conc::Task<std::vector<LoadedModel>> EngineManager::loadedModels() {
  co_await conc::hopTo(executor_);
  std::vector<LoadedModel> models;
  for (const auto& [id, value] : entries_) models.push_back(value.model);
  // The sort is stable, so models with equal load times stay in the order they were stored.
  std::stable_sort(models.begin(), models.end(),
                   [](const LoadedModel& a, const LoadedModel& b) { return a.loadedAt < b.loadedAt; });
  co_return models;
}

conc::Task<std::optional<LoadedModel>> EngineManager::loadedModel(OrvaneModelID id) {
  co_await conc::hopTo(executor_);
  if (auto* e = entry(id)) co_return e->model;
  co_return std::nullopt;
}

conc::Task<std::optional<EngineClient>> EngineManager::client(OrvaneModelID id) {
  co_await conc::hopTo(executor_);
  // A model that is being stopped still has its entry, so its client is given out until unload has
  // removed it.
  if (auto* e = entry(id)) co_return e->process->client();
  co_return std::nullopt;
}

conc::Task<std::optional<RequestQueue>> EngineManager::requestQueue(OrvaneModelID id) {
  co_await conc::hopTo(executor_);
  auto* e = entry(id);
  if (!e) co_return std::nullopt;
  // The queue is handed out by value, here and in the idle checks; the code relies on such copies
  // standing for the same queue.
  if (auto q = queues_.find(id); q != queues_.end()) co_return q->second;
  // A request with 0 parallel slots gets 1 and one with 4 gets 4, but an isAppleFoundation model
  // gets 1 whatever it asked for.
  const std::int64_t slots = e->model.isAppleFoundation ? 1 : std::max<std::int64_t>(e->model.request.parallelSlots, 1);
  auto made = queues_.emplace(id, RequestQueue(slots, clock_)).first;
  co_return made->second;
}

conc::Task<LoadedModel> EngineManager::load(LoadRequest request) {
  co_await conc::hopTo(executor_);
  const OrvaneModelID id = request.modelID;
  if (auto* e = entry(id); e && e->model.request == request) co_return e->model;

  std::optional<conc::TaskHandle<LoadedModel>> task;
  // Nothing suspends between this lookup and the insertion below, so on the serial executor two
  // callers with the same request cannot both start a load.
  if (auto f = inFlight_.find(id); f != inFlight_.end() && f->second.request == request) {
    task.emplace(f->second.task);
  } else {
    // The load belongs to the manager: a caller that goes away does not
    // stop it, and a newer load of another request replaces the record
    // while this one runs on.
    task.emplace(conc::spawn(executor_, runLoad(shared_from_this(), request)));
    inFlight_.insert_or_assign(id, InFlight{request, *task});
  }

  // The outcome is held back so that the in-flight record is cleared after a failure too.
  // Otherwise the next call with this request would join the failed task instead of trying again.
  std::optional<LoadedModel> result;
  std::exception_ptr error;
  try {
    result.emplace(co_await *task);
  } catch (...) {
    error = std::current_exception();
  }
  // Back on the manager's executor.
  if (auto f = inFlight_.find(id); f != inFlight_.end() && f->second.request == request) inFlight_.erase(f);
  if (error) std::rethrow_exception(error);
  co_return std::move(*result);
}

// The owning pointer is a parameter, so it lives in the coroutine's frame and keeps the manager
// alive until the load has ended.
conc::Task<LoadedModel> EngineManager::runLoad(std::shared_ptr<EngineManager> self, LoadRequest request) {
  co_return co_await self->performLoad(std::move(request));
}

conc::Task<LoadedModel> EngineManager::performLoad(LoadRequest request) {
  co_await conc::hopTo(executor_);
  // New engines are recorded in the same run folder the reap works through, so no engine is
  // started before it ends. The handle is copied first because another waiting load may reset the
  // member meanwhile.
  if (startupReapTask_) {
    auto reap = *startupReapTask_;
    co_await reap;
    startupReapTask_.reset();
  }

  const OrvaneModelID id = request.modelID;
  // Every format other than mlx goes to the llamaCpp engine.
  const EngineID engineID = request.format == OrvaneCore::ModelFormat::mlx ? EngineID::mlx : EngineID::llamaCpp;
  auto install = configuration_.registry.install(engineID);
  // The registry may name a program that is no longer there, so the file itself is checked before
  // anything is stopped or started.
  if (!install || !isExecutableFile(install->executableURL)) throw EngineLoadError::failed(Case::engineMissing);
  std::unique_ptr<EngineAdapter> adapter;
  try {
    adapter = EngineAdapters::adapter(*install);
  } catch (const std::exception&) {
    throw EngineLoadError::failed(Case::engineMissing);
  }
  const EngineDescriptor descriptor = describe(*adapter, *install);

  // The old model is stopped only after the install checks, so a missing engine leaves it running.
  // A failure further down finds it already gone.
  if (entry(id)) co_await unload(id);

  // Counts retries, not starts: with portRetries at 2 there are at most three starts, on attempts
  // 0, 1 and 2.
  std::int64_t attempt = 0;
  int port = pickPort();
  std::shared_ptr<EngineProcess> process;
  for (;;) {
    std::shared_ptr<EngineLogWriter> writer;
    // The writer is looked up for each attempt, so a retry after midnight logs to the new day's
    // file.
    if (configuration_.logsDirectory)
      writer = EngineLogWriter::shared(*configuration_.logsDirectory, OrvaneCore::rawValue(engineID),
                                       std::chrono::system_clock::now(), EngineLogWriter::Policy::standard());

    EngineLaunch launch;
    // A UserFacingError keeps its own case; other exceptions become engineFailedToStart with their
    // text as detail.
    try {
      launch = adapter->launch(request, *install, port);
    } catch (const OrvaneCore::UserFacingError& e) {
      throw EngineLoadError(e);
    } catch (const std::exception& e) {
      throw EngineLoadError::failed(Case::engineFailedToStart, {e.what()});
    }

    try {
      process =
          std::make_shared<EngineProcess>(launch.executableURL, launch.arguments, port, writer, launch.environment,
                                          launch.currentDirectoryURL, configuration_.runDirectory);
    } catch (const std::exception& e) {
      throw EngineLoadError::failed(Case::engineFailedToStart, {e.what()});
    }

    EngineProcess::Timeouts timeouts = configuration_.timeouts;
    // An adapter can lengthen the start timeout but not shorten it: with 60 s configured, a launch
    // asking for 300 s gets 300 and one asking for 30 s still gets 60.
    if (launch.startTimeout) timeouts.start = std::max(timeouts.start, *launch.startTimeout);

    std::weak_ptr<EngineManager> weak = weak_from_this();
    // Phases are reported from the shared pool, so the event is sent by a job on the manager's
    // executor, the only place where continuations_ may be touched.
    auto onPhase = [weak, id](LoadPhase phase) {
      auto self = weak.lock();
      if (!self) return;
      conc::spawn(self->executor_,
                  sendOn(weak, [id, phase](EngineManager& m) { m.emit(EngineEvent::loading(id, phase)); }));
    };

    // C++ does not allow co_await inside a catch handler, so the failure is kept and the engine is
    // stopped after the handler.
    std::exception_ptr failure;
    try {
      auto wait =
          conc::spawn(conc::globalExecutor(), waitUntilReady(process, timeouts, adapter->expectedEngineAPI(), onPhase));
      co_await wait;
    } catch (...) {
      failure = std::current_exception();
    }
    if (!failure) break;

    // An engine that timed out may still be running. It is stopped before either a retry or an
    // error, so neither leaves a process behind.
    auto stop =
        conc::spawn(conc::globalExecutor(),
                    stopProcess(process, std::chrono::duration_cast<std::chrono::milliseconds>(failedStartGrace)));
    co_await stop;

    try {
      std::rethrow_exception(failure);
    } catch (const EngineProcess::StartError& e) {
      using Kind = EngineProcess::StartError::Kind;
      switch (e.kind) {
        case Kind::failedToLaunch: throw EngineLoadError::failed(Case::engineFailedToStart, {e.message});
        case Kind::exited:
          // This break leaves only the switch, and control goes on to the retry below. On the last
          // attempt, or for another kind of failure, the next line throws.
          if (e.failure == EngineFailure::portInUse && attempt < configuration_.portRetries) break;
          throw EngineLoadError(userFacingError(e.failure), e.log);
        case Kind::timedOut:
          // An engine that answered but did not become ready in time counts as a slow load; one
          // that never answered counts as a failed start.
          throw EngineLoadError::failed(e.answered ? Case::engineLoadTimedOut : Case::engineFailedToStart, e.log);
        case Kind::incompatibleEngineAPI:
          throw EngineLoadError::failed(Case::engineMissing, {versionLine(e.found, adapter->expectedEngineAPI())});
      }
    }
    // The port was taken: try again on a new one.
    ++attempt;
    // The port is part of the launch, so the next round builds the launch and the process anew.
    port = pickPort();
  }

  LoadedModel model(request, descriptor, port, process->pid(), std::chrono::system_clock::now());
  // The entry must be stored before watchExit: an engine that has already exited reports it at
  // once, and handleExit ignores an exit without a matching entry. That job waits for this one on
  // the serial executor, so subscribers see loaded before crashed.
  storeEntry(id, Entry{model, process, adapter->servesMetrics(), clock_.now(), false});
  EngineMetrics metrics;
  metrics.contextTotal = request.contextLength;
  lastMetrics_.insert_or_assign(id, metrics);
  watchExit(id, process);
  emit(EngineEvent::loaded(model));
  co_return model;
}

void EngineManager::watchExit(const OrvaneModelID& id, const std::shared_ptr<EngineProcess>& process) {
  // A strong pointer here would form a cycle, since the manager's entry owns the process and the
  // process owns this callback.
  std::weak_ptr<EngineManager> weak = weak_from_this();
  // The pid tells engines of the same model apart, so a late exit of a replaced engine cannot
  // remove its successor.
  const std::int32_t pid = process->pid();
  // Called on the engine's output thread (or here, when it has already
  // exited); it only starts a job on the manager.
  process->setOnExit([weak, id, pid](std::int32_t code) {
    auto self = weak.lock();
    if (!self) return;
    // The reference is taken before self is moved from: arguments are evaluated in no fixed order,
    // so reading self->executor_ in the same call could go through an empty pointer.
    auto& executor = self->executor_;
    conc::spawn(executor,
                holdingOn(std::move(self), [id, pid, code](EngineManager& m) { m.handleExit(id, pid, code); }));
  });
}

}  // namespace EngineKit
