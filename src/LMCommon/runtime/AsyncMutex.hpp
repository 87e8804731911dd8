// An asynchronous lock for coroutine tasks whose waiters are served first
// come, first served. Waiting ignores cancellation: a cancelled task keeps its
// place and gets the lock in turn (its closure may then check cancellation).
#pragma once

#include <conc/Continuation.hpp>
#include <conc/Task.hpp>

#include <deque>
#include <exception>
#include <mutex>
#include <type_traits>
#include <utility>

namespace LMCommon {

namespace detail {
template <class T>
struct TaskResult {
  using type = T;
  static constexpr bool isTask = false;
};
template <class T>
struct TaskResult<conc::Task<T>> {
  using type = T;
  static constexpr bool isTask = true;
};

// What a body returns, with a task unwrapped to its value.
template <class F, class... Args>
using BodyResult = typename TaskResult<std::invoke_result_t<F&, Args&...>>::type;

// Runs a body that is either a plain function or returns a task.
template <class F, class... Args>
conc::Task<BodyResult<F, Args...>> invokeBody(F& body, Args&... args) {
  if constexpr (TaskResult<std::invoke_result_t<F&, Args&...>>::isTask) {
    co_return co_await body(args...);
  } else {
    co_return body(args...);
  }
}
}  // namespace detail

class AsyncMutex {
 public:
  AsyncMutex() = default;
  AsyncMutex(const AsyncMutex&) = delete;
  AsyncMutex& operator=(const AsyncMutex&) = delete;

  // Returns holding the lock; cannot fail.
  conc::Task<void> lock();
  // Frees the lock, or hands it to the longest-waiting caller (which resumes
  // on its own executor). On a free mutex it does nothing.
  void unlock();

  // Runs `body` (a plain function, or one that returns a task) holding the
  // lock, and releases the lock whether it returned or failed.
  template <class F>
  conc::Task<detail::BodyResult<F>> withLock(F body) {
    co_await lock();
    Releaser release{*this};
    co_return co_await detail::invokeBody(body);
  }

  bool isLocked() const {
    std::lock_guard guard(state_);
    return isLocked_;
  }

  // Unlocks when it goes out of scope, also while an error unwinds.
  struct Releaser {
    AsyncMutex& mutex;
    explicit Releaser(AsyncMutex& m) : mutex(m) {}
    Releaser(const Releaser&) = delete;
    Releaser& operator=(const Releaser&) = delete;
    ~Releaser() { mutex.unlock(); }
  };

 private:
  mutable std::mutex state_;
  bool isLocked_ = false;
  std::deque<conc::Resumer<void>> waiters_;
};

}  // namespace LMCommon
