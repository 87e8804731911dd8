// The engine manager's events, unloading, crash handling and metrics.
#include "EngineKit/EngineManager.hpp"

#include "EngineKit/EngineLogClassifier.hpp"

#include <conc/Executor.hpp>

#include <algorithm>

namespace EngineKit {

using OrvaneCore::OrvaneModelID;

namespace {

conc::Task<void> subscribe(std::weak_ptr<EngineManager> manager, std::function<void(EngineManager&)> body) {
  if (auto self = manager.lock()) body(*self);
  co_return;
}

conc::Task<std::int32_t> stopEngineProcess(std::shared_ptr<EngineProcess> process, std::chrono::milliseconds grace) {
  co_return co_await process->stop(grace);
}

// Takes the queue by value, so it stays alive in this coroutine after handleExit has returned.
conc::Task<void> failWaiters(RequestQueue queue) { co_await queue.cancelAll(); }

conc::Task<EngineMetrics> askMetrics(EngineClient client) { co_return co_await client.metrics(); }

}  // namespace

conc::AsyncStream<EngineEvent> EngineManager::events() {
  // A slow subscriber does not hold up the manager: with 64 events waiting, the next one pushes
  // out the oldest.
  auto [stream, continuation] = conc::AsyncStream<EngineEvent>::make(conc::Buffering::newest(eventBuffer));
  // Atomic because this method runs on the caller's thread, not on the manager's executor.
  const std::uint64_t key = nextSubscriber_.fetch_add(1);
  std::weak_ptr<EngineManager> weak = weak_from_this();
  conc::spawn(executor_, subscribe(weak, [key, continuation](EngineManager& m) {
                m.continuations_.insert_or_assign(key, continuation);
              }));
  // Set after the registration job was spawned, so the removal is queued behind it. The other way
  // round, a stream dropped at once could be registered after its removal and stay in the table.
  continuation.onTermination([weak, key](conc::Termination) {
    auto self = weak.lock();
    if (!self) return;
    conc::spawn(self->executor_, subscribe(weak, [key](EngineManager& m) { m.continuations_.erase(key); }));
  });
  return std::move(stream);
}

void EngineManager::emit(const EngineEvent& event) {
  for (const auto& [key, continuation] : continuations_) continuation.yield(event);
}

// Clears the model's tables without suspending, so no other job sees it half removed. The queue is
// copied out before its erasure and returned because failing its waiters takes a wait, which is
// left to the caller.
std::optional<RequestQueue> EngineManager::forget(const OrvaneModelID& id) {
  eraseEntry(id);
  lastMetrics_.erase(id);
  keepAlive_.erase(id);
  auto q = queues_.find(id);
  if (q == queues_.end()) return std::nullopt;
  RequestQueue queue = q->second;
  queues_.erase(q);
  return queue;
}

conc::Task<void> EngineManager::unload(OrvaneModelID id) {
  co_await conc::hopTo(executor_);
  auto* e = entry(id);
  if (!e) co_return;
  // Set before the wait because other jobs run during it: handleExit and the idle sweeps check
  // this mark. The entry pointer is not used after the wait, as the table may have changed.
  e->stopping = true;
  auto process = e->process;
  // The exit this causes is ignored: the entry is stopping.
  auto stop = conc::spawn(conc::globalExecutor(), stopEngineProcess(process, configuration_.timeouts.terminateGrace));
  try {
    co_await stop;
  } catch (const std::exception&) {
    // The stop always ends with the engine gone; its result is not needed.
  }
  // The model is forgotten before its waiters are failed, so a waiter that asks again does not get
  // the old queue.
  if (auto queue = forget(id)) co_await queue->cancelAll();
  emit(EngineEvent::unloaded(id));
}

conc::Task<void> EngineManager::stopAll() {
  co_await conc::hopTo(executor_);
  // The ids are copied because unload changes entries_, and each is checked again because a model
  // may have gone while an earlier one was stopping.
  std::vector<OrvaneModelID> ids;
  for (const auto& [id, value] : entries_) ids.push_back(id);
  for (const auto& id : ids)
    if (entry(id)) co_await unload(id);
}

void EngineManager::handleExit(const OrvaneModelID& id, std::int32_t pid, std::int32_t exitCode) {
  auto* e = entry(id);
  // Three exits are ignored: the model is already gone, the entry belongs to a newer engine (pid
  // 4100 exits while the entry has 4200), or the stop was asked for.
  if (!e || e->model.pid != pid || e->stopping) return;
  // The output has to be read before forget, which destroys the entry and leaves e dangling.
  auto lines = e->process->recentLines();
  auto process = e->process;  // released after the removal, outside the table
  if (auto queue = forget(id)) conc::spawn(conc::globalExecutor(), failWaiters(*queue));
  auto error = userFacingError(EngineLogClassifier::classify(exitCode, lines));
  emit(EngineEvent::crashed(id, exitCode, std::move(error), std::move(lines)));
}

conc::Task<void> EngineManager::recordTimings(EngineTimings timings, OrvaneModelID id) {
  co_await conc::hopTo(executor_);
  EngineMetrics last;
  if (auto m = lastMetrics_.find(id); m != lastMetrics_.end()) last = m->second;
  EngineMetrics next;
  // A rate the reply lacks keeps its last value: with 40 and 900 stored, a reply giving only 35
  // predicted tokens per second leaves 35 and 900. Draft acceptance is not carried over and
  // describes this reply alone.
  next.tokensPerSecond = timings.predictedPerSecond ? timings.predictedPerSecond : last.tokensPerSecond;
  next.promptTokensPerSecond = timings.promptPerSecond ? timings.promptPerSecond : last.promptTokensPerSecond;
  auto used = timings.contextUsed();
  next.contextUsed = used ? used : last.contextUsed;
  next.contextTotal = last.contextTotal;
  next.memoryBytes = last.memoryBytes;
  next.draftAcceptance = timings.draftAcceptance();
  lastMetrics_.insert_or_assign(id, next);
}

conc::Task<std::optional<EngineMetrics>> EngineManager::metrics(OrvaneModelID id) {
  co_await conc::hopTo(executor_);
  auto* e = entry(id);
  if (!e) co_return std::nullopt;
  if (e->servesMetrics) {
    // Copied before the wait, because the entry may be moved, removed or replaced while the engine
    // is asked.
    const std::int32_t pid = e->model.pid;
    auto ask = conc::spawn(conc::globalExecutor(), askMetrics(e->process->client()));
    std::optional<EngineMetrics> reply;
    try {
      reply.emplace(co_await ask);
    } catch (const std::exception&) {
      // A failed request leaves the stored metrics as they are.
    }
    auto* now = entry(id);
    // The reply is stored only if the same engine is still there; after a reload the pid differs
    // and the old engine's figures are dropped.
    if (reply && now && now->model.pid == pid) {
      EngineMetrics& stored = lastMetrics_[id];
      if (reply->tokensPerSecond) stored.tokensPerSecond = reply->tokensPerSecond;
      if (reply->promptTokensPerSecond) stored.promptTokensPerSecond = reply->promptTokensPerSecond;
      if (reply->contextUsed) stored.contextUsed = reply->contextUsed;
      // Unlike the rates above, memory is overwritten even when the reply has none.
      stored.memoryBytes = reply->memoryBytes;
    }
    e = now;
    if (!e) co_return std::nullopt;  // unloaded while asking
  }
  EngineMetrics stored;
  if (auto m = lastMetrics_.find(id); m != lastMetrics_.end()) stored = m->second;
  EngineMetrics result = stored;
  result.contextTotal = e->model.request.contextLength;
  auto tree = EngineProcess::memoryFootprint(e->model.pid);
  // With both figures the larger wins, so 3 GB for the process tree and 5 GB reported gives 5 GB.
  // With one, that one is used. The result is not written back to lastMetrics_.
  if (tree && stored.memoryBytes)
    result.memoryBytes = std::max(*tree, *stored.memoryBytes);
  else
    result.memoryBytes = tree ? tree : stored.memoryBytes;
  co_return result;
}

conc::Task<std::vector<std::string>> EngineManager::recentLog(OrvaneModelID id) {
  co_await conc::hopTo(executor_);
  if (auto* e = entry(id)) co_return e->process->recentLines();
  co_return std::vector<std::string>{};
}

}  // namespace EngineKit
