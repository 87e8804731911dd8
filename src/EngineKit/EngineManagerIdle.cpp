// The engine manager's keep-alives, idle timer, idle sweeps and memory
// relief. Idleness counts from the latest of a model's load, the end of its
// last request and the setting of its keep-alive; a model with a request
// running or waiting is never unloaded here.
#include "EngineKit/EngineManager.hpp"

#include "EngineKit/MemoryRelief.hpp"

#include <conc/Executor.hpp>
#include <conc/Sleep.hpp>

#include <algorithm>

namespace EngineKit {

using OrvaneCore::OrvaneModelID;
using namespace std::chrono_literals;

// A shortest time of 60 s gives a check every 15 s; 0.5 s would give 125 ms and is raised to 250
// ms; 10 minutes would give 150 s and is cut to 30 s. A model can therefore outstay its timeout by
// about one interval.
conc::Duration EngineManager::idleCheckInterval(conc::Duration shortest) {
  return std::clamp<conc::Duration>(shortest / 4, 250ms, 30s);
}

// A model's own keep-alive replaces the general setting, whether shorter or longer. No value means
// the model is never unloaded for idleness, and a duration below KeepAlive::minimumIdle is raised
// to it.
std::optional<conc::Duration> EngineManager::idleTimeout(const OrvaneModelID& id) const {
  auto k = keepAlive_.find(id);
  if (k == keepAlive_.end()) return idleUnloadAfter_;
  if (k->second.value.kind == KeepAlive::Kind::forever) return std::nullopt;
  return std::max<conc::Duration>(k->second.value.duration, KeepAlive::minimumIdle);
}

conc::Task<std::optional<conc::Instant>> EngineManager::idleSince(OrvaneModelID id, conc::Instant loadedInstant,
                                                                  bool withKeepAlive) {
  // The load time counts only while the model has no queue, that is, before a request queue was
  // first asked for. After that the queue's answer replaces it, and none means busy.
  std::optional<conc::Instant> since = loadedInstant;
  if (auto q = queues_.find(id); q != queues_.end()) {
    // Copied because the table may change during the wait. The hop afterwards brings the coroutine
    // back to the manager's executor before keepAlive_ is read.
    RequestQueue queue = q->second;
    since = co_await queue.idleSince();
    co_await conc::hopTo(executor_);
  }
  // The later instant wins: a model idle since second 40 whose keep-alive was set at second 100
  // counts from 100. A busy model stays busy.
  if (since && withKeepAlive)
    if (auto k = keepAlive_.find(id); k != keepAlive_.end()) since = std::max(*since, k->second.set);
  co_return since;
}

conc::Task<std::optional<conc::Duration>> EngineManager::idleUnloadAfter() {
  co_await conc::hopTo(executor_);
  co_return idleUnloadAfter_;
}

conc::Task<void> EngineManager::setIdleUnloadAfter(std::optional<conc::Duration> after) {
  co_await conc::hopTo(executor_);
  idleUnloadAfter_ = after;
  rescheduleIdleCheck();
}

conc::Task<void> EngineManager::setKeepAlive(std::optional<KeepAlive> keepAlive, OrvaneModelID id) {
  co_await conc::hopTo(executor_);
  // A keep-alive for a model that is not loaded is dropped, so a later load does not inherit it.
  if (!entry(id)) co_return;
  if (keepAlive)
    keepAlive_.insert_or_assign(id, KeepAliveSetting{*keepAlive, clock_.now()});
  else
    keepAlive_.erase(id);
  // The shortest timeout may have changed, and the timer's period depends on it.
  rescheduleIdleCheck();
}

conc::Task<std::optional<KeepAlive>> EngineManager::keepAlive(OrvaneModelID id) {
  co_await conc::hopTo(executor_);
  if (auto k = keepAlive_.find(id); k != keepAlive_.end()) co_return k->second.value;
  co_return std::nullopt;
}

conc::Task<std::optional<std::chrono::system_clock::time_point>> EngineManager::expiresAt(OrvaneModelID id) {
  co_await conc::hopTo(executor_);
  auto* e = entry(id);
  if (!e) co_return std::nullopt;
  auto timeout = idleTimeout(id);
  // None has three causes in this method: the model is not loaded, it never expires, or it is
  // busy.
  if (!timeout) co_return std::nullopt;
  auto since = co_await idleSince(id, e->loadedInstant, true);
  if (!since) co_return std::nullopt;
  // Idle times are measured on clock_, so only the time left is carried over to the system clock.
  // With a timeout of 300 s and 120 s idle the result is 180 s from now; an overdue model gives
  // the present time, not a past one.
  const conc::Duration remaining = *timeout - (clock_.now() - *since);
  auto now = std::chrono::system_clock::now();
  co_return now +
      std::chrono::duration_cast<std::chrono::system_clock::duration>(std::max(remaining, conc::Duration{0}));
}

conc::Task<std::vector<OrvaneModelID>> EngineManager::unloadIdleModels() { return sweep(std::nullopt); }

conc::Task<std::vector<OrvaneModelID>> EngineManager::unloadModels(conc::Duration threshold) {
  return sweep(threshold);
}

// Without a threshold each model's own idle timeout applies, counted from its
// keep-alive's setting too; with one, keep-alives play no part.
conc::Task<std::vector<OrvaneModelID>> EngineManager::sweep(std::optional<conc::Duration> threshold) {
  co_await conc::hopTo(executor_);
  struct Seen {
    OrvaneModelID id;
    bool stopping;
    conc::Instant loadedInstant;
  };
  // A copy is needed because the loop below waits and unloads, and both can change entries_.
  std::vector<Seen> taken;
  for (const auto& [id, value] : entries_) taken.push_back({id, value.stopping, value.loadedInstant});

  std::vector<OrvaneModelID> unloaded;
  for (const auto& seen : taken) {
    // The stopping mark is from the copy, but inFlight_ is read afresh for each model, so a load
    // begun during this sweep is noticed and its model left alone.
    if (seen.stopping || inFlight_.count(seen.id)) continue;
    auto timeout = threshold ? threshold : idleTimeout(seen.id);
    if (!timeout) continue;
    auto since = co_await idleSince(seen.id, seen.loadedInstant, !threshold);
    if (!since) continue;
    // The clock is read after the wait for the queue. A model idle for exactly its timeout is
    // unloaded.
    if (clock_.now() - *since >= *timeout) {
      co_await unload(seen.id);
      unloaded.push_back(seen.id);
    }
  }
  co_return unloaded;
}

conc::Task<std::vector<OrvaneModelID>> EngineManager::relieveMemoryPressure(
    MemoryPressureLevel level, std::unordered_set<OrvaneModelID> protecting, conc::Duration minimumIdle) {
  co_await conc::hopTo(executor_);
  struct Seen {
    OrvaneModelID id;
    conc::Instant loadedInstant;
  };
  std::vector<Seen> taken;
  for (const auto& [id, value] : entries_)
    if (!value.stopping && !inFlight_.count(id)) taken.push_back({id, value.loadedInstant});

  std::vector<MemoryRelief::Candidate> candidates;
  for (const auto& seen : taken) {
    // The keep-alive's setting is left out of the idle time here; a keep-alive counts only through
    // pinned below.
    auto since = co_await idleSince(seen.id, seen.loadedInstant, false);
    MemoryRelief::Candidate c;
    c.id = seen.id;
    // A busy model gets no idleFor.
    if (since) c.idleFor = clock_.now() - *since;
    auto k = keepAlive_.find(seen.id);
    // Only a forever keep-alive pins a model; a timed one does not.
    c.pinned = k != keepAlive_.end() && k->second.value.kind == KeepAlive::Kind::forever;
    candidates.push_back(std::move(c));
  }

  std::vector<OrvaneModelID> unloaded;
  for (const auto& id : MemoryRelief::modelsToUnload(level, candidates, protecting, minimumIdle)) {
    // Busy at this moment: a request came in since the plan was made.
    if (auto q = queues_.find(id); q != queues_.end()) {
      RequestQueue queue = q->second;
      // Asks only whether the model is busy now; its idle time is not compared with minimumIdle
      // again. A model without a queue goes straight to the unload.
      auto idle = co_await queue.idleSince();
      co_await conc::hopTo(executor_);
      if (!idle) continue;
    }
    co_await unload(id);
    unloaded.push_back(id);
  }
  co_return unloaded;
}

// Replaces the timer with one whose period fits the shortest timeout: a general 10 minutes alone
// gives 30 s, and a keep-alive of 20 s added to it gives 5 s.
void EngineManager::rescheduleIdleCheck() {
  std::vector<conc::Duration> durations;
  for (const auto& [id, value] : entries_)
    if (auto t = idleTimeout(id)) durations.push_back(*t);
  // Counted even when no model is loaded, because a load does not reschedule the timer.
  if (idleUnloadAfter_) durations.push_back(*idleUnloadAfter_);

  if (idleTask_) idleTask_->cancel();
  idleTask_.reset();
  // With nothing that can expire, no timer runs until a setting changes.
  if (durations.empty()) return;
  const auto interval = idleCheckInterval(*std::min_element(durations.begin(), durations.end()));
  // The loop takes the clock by reference, so the clock has to outlive the loop.
  idleTask_.emplace(conc::spawn(conc::globalExecutor(), idleLoop(weak_from_this(), interval, clock_)));
}

conc::Task<void> EngineManager::idleLoop(std::weak_ptr<EngineManager> manager, conc::Duration interval,
                                         conc::Clock& clock) {
  for (;;) {
    if (co_await conc::isCancelled()) co_return;
    try {
      // The next sleep starts only after the sweep has ended, so one loop never runs two sweeps at
      // once. Cancelling cuts the sleep short with the exception caught below.
      co_await conc::sleepUntil(clock.now() + interval, clock);
    } catch (const conc::CancellationError&) {
      co_return;
    }
    // Catches a cancellation that arrived just as the sleep ended, so a replaced timer does not
    // start another sweep.
    if (co_await conc::isCancelled()) co_return;
    // The manager is held only for the length of a sweep, so the sleeping timer does not keep it
    // alive. A failed lock does not end the loop; the destructor's cancel does.
    if (auto self = manager.lock()) co_await self->unloadIdleModels();
  }
}

}  // namespace EngineKit
