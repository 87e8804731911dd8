/*
 * Orders timers by deadline in a queue that does no locking of its own; each clock guards it with
 * its mutex. SystemClock fires due timers from a thread that sleeps until the earliest deadline,
 * and ManualClock fires them from the caller of advanceTo. Both take a callback out of the queue
 * under the lock and call it after unlocking, so callbacks may schedule or cancel timers.
 */
#include <conc/Clock.hpp>

#include <ctime>

namespace conc {

BootClock::time_point BootClock::now() noexcept {
  timespec ts{};
  clock_gettime(CLOCK_BOOTTIME, &ts);
  return time_point(std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec));
}

TimerId TimerQueue::add(Instant deadline, std::function<void()> callback) {
  auto id = nextId_++;
  // The id in the key keeps equal deadlines apart: ids 1 and 2 with the same deadline are both
  // stored, and 1 comes out first.
  timers_.emplace(std::make_pair(deadline, id), std::move(callback));
  deadlines_.emplace(id, deadline);
  return id;
}

bool TimerQueue::remove(TimerId id) {
  auto it = deadlines_.find(id);
  if (it == deadlines_.end()) return false;
  timers_.erase({it->second, id});
  deadlines_.erase(it);
  return true;
}

std::function<void()> TimerQueue::popDue(Instant now, Instant* deadline) {
  if (timers_.empty()) return {};
  auto it = timers_.begin();
  if (it->first.first > now) return {};
  if (deadline) *deadline = it->first.first;
  auto callback = std::move(it->second);
  // Must come before the erase below, which invalidates the iterator that the id is read from.
  deadlines_.erase(it->first.second);
  timers_.erase(it);
  return callback;
}

// The thread starts using the other members at once, so thread_ has to stay the last member
// declared.
SystemClock::SystemClock() : thread_([this] { run(); }) {}

SystemClock::~SystemClock() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  // Waits for a callback in progress; timers still pending are dropped without firing.
  thread_.join();
}

TimerId SystemClock::schedule(Instant deadline, std::function<void()> callback) {
  std::lock_guard lock(mutex_);
  auto id = timers_.add(deadline, std::move(callback));
  // The new timer may be earlier than the one the thread is sleeping towards, so the thread has to
  // work out its wait again.
  wake_.notify_all();
  return id;
}

bool SystemClock::cancel(TimerId id) {
  std::lock_guard lock(mutex_);
  return timers_.remove(id);
}

void SystemClock::run() {
  std::unique_lock lock(mutex_);
  while (!stopping_) {
    if (timers_.empty()) {
      wake_.wait(lock);
      continue;
    }
    auto now = BootClock::now();
    if (auto callback = timers_.popDue(now)) {
      lock.unlock();
      callback();
      lock.lock();
      continue;
    }
    // The condition variable waits on the steady clock; boot time only
    // runs ahead of it across a suspend, after which the loop re-reads it.
    auto wait = timers_.earliest() - now;
    wake_.wait_for(lock, wait);
  }
}

SystemClock& systemClock() {
  static SystemClock clock;
  return clock;
}

ManualClock::ManualClock(Instant start) : now_(start) {}

Instant ManualClock::now() const {
  std::lock_guard lock(mutex_);
  return now_;
}

TimerId ManualClock::schedule(Instant deadline, std::function<void()> callback) {
  std::lock_guard lock(mutex_);
  auto id = timers_.add(deadline, std::move(callback));
  changed_.notify_all();
  return id;
}

bool ManualClock::cancel(TimerId id) {
  std::lock_guard lock(mutex_);
  auto removed = timers_.remove(id);
  changed_.notify_all();
  return removed;
}

void ManualClock::advance(Duration by) { advanceTo(now() + by); }

void ManualClock::advanceTo(Instant to) {
  for (;;) {
    std::function<void()> callback;
    {
      std::lock_guard lock(mutex_);
      Instant deadline;
      callback = timers_.popDue(to, &deadline);
      if (!callback) {
        if (to > now_) now_ = to;
        break;
      }
      // Time never moves back for an overdue timer. Going from 10 to 20 with timers at 5 and 15,
      // the callbacks read 10 and 15, and the clock ends at 20.
      if (deadline > now_) now_ = deadline;
      changed_.notify_all();
    }
    callback();
  }
  std::lock_guard lock(mutex_);
  changed_.notify_all();
}

std::size_t ManualClock::pendingTimers() const {
  std::lock_guard lock(mutex_);
  return timers_.size();
}

void ManualClock::waitForPendingTimers(std::size_t count) const {
  std::unique_lock lock(mutex_);
  changed_.wait(lock, [&] { return timers_.size() >= count; });
}

}  // namespace conc
