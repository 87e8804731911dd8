// A chat reply that the root state counts as running until something stops
// it: its generation task waits on the test's clock, and stopping the turn
// cancels it, as it cancels a real reply. `onStopped` runs when the wait ends
// by that cancellation (on the main executor), for tests that record the
// order of steps. The reply is cancelled when it goes, so that its task ends
// once the main executor runs.
#pragma once

#include <chrono>
#include <functional>
#include <utility>

#include <conc/CancellationToken.hpp>
#include <conc/Clock.hpp>
#include <conc/Sleep.hpp>
#include <conc/Task.hpp>
#include <conc/TaskHandle.hpp>

#include <Orvane/state/AppState.hpp>

namespace TestSupport {

class RunningReply {
 public:
  RunningReply(Orvane::AppState& state, conc::Clock& clock, std::function<void()> onStopped = {})
      : task_(conc::spawn(state.mainExecutor(), wait(clock, std::move(onStopped)))) {
    state.tasks.generationTask.set(task_);
  }
  RunningReply(const RunningReply&) = delete;
  RunningReply& operator=(const RunningReply&) = delete;
  ~RunningReply() { task_.cancel(); }

  // The reply was stopped: its task was cancelled.
  bool stopped() const { return task_.isCancelled(); }

 private:
  static conc::Task<void> wait(conc::Clock& clock, std::function<void()> onStopped) {
    try {
      co_await conc::sleepFor(std::chrono::hours(24), clock);
    } catch (const conc::CancellationError&) {
      if (onStopped) onStopped();
    }
  }
  conc::TaskHandle<void> task_;
};

}  // namespace TestSupport
