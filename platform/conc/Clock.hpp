// Monotonic time and timer callbacks. SystemClock counts on the boot-time
// clock (it keeps counting while the computer sleeps) and fires callbacks from
// one timer thread; ManualClock only moves when a test advances it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <thread>

namespace conc {

// A std::chrono clock over CLOCK_BOOTTIME.
struct BootClock {
  using duration = std::chrono::nanoseconds;
  using rep = duration::rep;
  using period = duration::period;
  using time_point = std::chrono::time_point<BootClock>;
  static constexpr bool is_steady = true;
  static time_point now() noexcept;
};

using Duration = BootClock::duration;
using Instant = BootClock::time_point;
using TimerId = std::uint64_t;

class Clock {
 public:
  virtual ~Clock() = default;
  virtual Instant now() const = 0;
  // Calls `callback` once `deadline` has passed, on a thread of the clock's
  // choosing, never inline in this call. Ids are never 0.
  virtual TimerId schedule(Instant deadline, std::function<void()> callback) = 0;
  // True when the timer was pending and will now never fire.
  virtual bool cancel(TimerId id) = 0;
};

// Timers kept in deadline order (ties in the order they were scheduled).
class TimerQueue {
 public:
  TimerId add(Instant deadline, std::function<void()> callback);
  bool remove(TimerId id);
  // Removes and gives the earliest timer due at `now`, if any.
  std::function<void()> popDue(Instant now, Instant* deadline = nullptr);
  bool empty() const { return timers_.empty(); }
  std::size_t size() const { return timers_.size(); }
  Instant earliest() const { return timers_.begin()->first.first; }

 private:
  std::map<std::pair<Instant, TimerId>, std::function<void()>> timers_;
  std::map<TimerId, Instant> deadlines_;
  TimerId nextId_ = 1;
};

class SystemClock final : public Clock {
 public:
  SystemClock();
  ~SystemClock() override;
  SystemClock(const SystemClock&) = delete;
  SystemClock& operator=(const SystemClock&) = delete;

  Instant now() const override { return BootClock::now(); }
  TimerId schedule(Instant deadline, std::function<void()> callback) override;
  bool cancel(TimerId id) override;

 private:
  void run();

  std::mutex mutex_;
  std::condition_variable wake_;
  TimerQueue timers_;
  bool stopping_ = false;
  std::thread thread_;
};

// The process's system clock.
SystemClock& systemClock();

class ManualClock final : public Clock {
 public:
  explicit ManualClock(Instant start = Instant{} + std::chrono::hours(1));

  Instant now() const override;
  TimerId schedule(Instant deadline, std::function<void()> callback) override;
  bool cancel(TimerId id) override;

  // Moves time forward, firing every timer that falls due on the way in
  // deadline order, on this thread; `now` reads each timer's deadline while
  // it fires. Timers scheduled by the callbacks fire too when they are due.
  void advance(Duration by);
  void advanceTo(Instant to);

  std::size_t pendingTimers() const;
  // Blocks until at least `count` timers are pending: lets a test wait for a
  // task on another thread to reach its sleep.
  void waitForPendingTimers(std::size_t count) const;

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  Instant now_;
  TimerQueue timers_;
};

}  // namespace conc
