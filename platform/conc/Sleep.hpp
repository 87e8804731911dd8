// Sleeping in a task: `co_await sleepFor(d)` or `co_await sleepUntil(t)`
// suspends the task without holding a thread; cancelling the task ends the
// sleep at once with CancellationError.
#pragma once

#include <conc/Clock.hpp>
#include <conc/Task.hpp>

#include <memory>
#include <mutex>

namespace conc {

namespace detail {

// Shared by the timer callback, the cancellation handler and the awaiter. Whichever of the first
// two fires first decides the outcome, and the mutex settles whether the task had already
// suspended by then.
struct SleepState {
  std::mutex mutex;
  bool armed = false;  // the awaiting task is suspended
  bool fired = false;
  bool cancelled = false;
  std::coroutine_handle<> handle;
  Executor* executor = nullptr;
  Clock* clock = nullptr;
  TimerId timer = 0;
  CancellationToken::Registration registration;

  void fire(bool byCancellation) {
    std::coroutine_handle<> h;
    Executor* ex = nullptr;
    TimerId pendingTimer = 0;
    CancellationToken::Registration doneWith;
    {
      std::lock_guard lock(mutex);
      if (fired) return;
      fired = true;
      cancelled = byCancellation;
      if (!armed) return;  // the awaiter sees it before suspending
      h = handle;
      ex = executor;
      pendingTimer = byCancellation ? timer : 0;
      // Moved out so that the handler is removed after unlocking; removal takes the token's lock
      // and drops that handler's reference to this state.
      doneWith = std::move(registration);
    }
    if (pendingTimer) clock->cancel(pendingTimer);
    doneWith.reset();
    resumeOn(ex, h);
  }
};

struct SleepAwaiter {
  Clock* clock;
  Instant deadline;
  std::shared_ptr<SleepState> state = std::make_shared<SleepState>();

  bool await_ready() noexcept { return false; }

  template <TaskPromise P>
  bool await_suspend(std::coroutine_handle<P> h) {
    // Once armed is set and the lock released, another thread may resume the task and destroy this
    // awaiter, so the local copy keeps the mutex alive until it is unlocked.
    auto s = state;
    const auto& token = h.promise().token;
    if (token.isCancelled()) {
      s->fired = s->cancelled = true;
      return false;
    }
    s->handle = h;
    s->executor = h.promise().executor;
    s->clock = clock;
    // Both calls are made without the lock, because onCancel runs fire on this thread if the token
    // was cancelled since the check above, and fire locks the mutex.
    auto timer = clock->schedule(deadline, [s] { s->fire(false); });
    auto registration = token.onCancel([s] { s->fire(true); });
    std::unique_lock lock(s->mutex);
    if (s->fired) {
      lock.unlock();
      // Firing before arming leaves the timer to this side, as its id was not yet in the state.
      // Returning false continues the task without suspending it.
      if (s->cancelled) clock->cancel(timer);
      return false;
    }
    s->timer = timer;
    s->registration = std::move(registration);
    s->armed = true;
    return true;
  }

  void await_resume() const {
    if (state->cancelled) throw CancellationError{};
  }
};

}  // namespace detail

inline detail::SleepAwaiter sleepUntil(Instant deadline, Clock& clock = systemClock()) { return {&clock, deadline}; }

inline detail::SleepAwaiter sleepFor(Duration duration, Clock& clock = systemClock()) {
  return {&clock, clock.now() + duration};
}

}  // namespace conc
