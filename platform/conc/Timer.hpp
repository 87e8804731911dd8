// A timer that runs an action on an executor after a delay, once or
// repeatedly, until it is cancelled or destroyed.
#pragma once

#include <conc/Sleep.hpp>
#include <conc/TaskHandle.hpp>

#include <functional>
#include <optional>

namespace conc {

class Timer {
 public:
  enum class Repeat { once, repeating };

  Timer(Executor& executor, Duration interval, std::function<void()> action, Repeat repeat = Repeat::once,
        Clock& clock = systemClock())
      : handle_(spawn(executor, loop(interval, std::move(action), repeat, clock))) {}
  ~Timer() { cancel(); }
  Timer(const Timer&) = delete;
  Timer& operator=(const Timer&) = delete;

  // The action does not start again after this; a run already under way
  // finishes.
  void cancel() { handle_.cancel(); }
  bool isFinished() const { return handle_.isDone(); }

 private:
  // Each deadline follows the previous one, so a slow action does not make
  // the timer drift.
  static Task<void> loop(Duration interval, std::function<void()> action, Repeat repeat, Clock& clock) {
    auto deadline = clock.now() + interval;
    for (;;) {
      try {
        co_await sleepUntil(deadline, clock);
      } catch (const CancellationError&) {
        co_return;
      }
      if (co_await isCancelled()) co_return;
      action();
      if (repeat == Repeat::once) co_return;
      deadline += interval;
    }
  }

  TaskHandle<void> handle_;
};

}  // namespace conc
