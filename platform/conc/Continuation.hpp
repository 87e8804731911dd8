// One-shot continuations: `co_await withContinuation<T>(register)` suspends the
// current task and hands `register` a Resumer<T> that resumes it exactly once,
// with a value or an error, from any thread. This is how callback-style code
// (a waiter queue, a timer, an I/O callback) is awaited.
#pragma once

#include <conc/Task.hpp>

#include <memory>
#include <mutex>
#include <stdexcept>
#include <type_traits>
#include <variant>

namespace conc {

// The error a task meets when every Resumer of its continuation was dropped
// without resuming it: the task would otherwise wait forever.
struct BrokenContinuation : std::logic_error {
  BrokenContinuation() : std::logic_error("a continuation was dropped without being resumed") {}
};

namespace detail {

template <class T>
struct ContinuationState {
  using Stored = std::conditional_t<std::is_void_v<T>, std::monostate, T>;
  std::mutex mutex;
  bool resumed = false;
  bool suspended = false;  // the registration step has returned
  std::optional<Stored> value;
  std::exception_ptr error;
  std::coroutine_handle<> handle;
  Executor* executor = nullptr;

  // Returns false when the continuation was already resumed.
  bool finish(std::optional<Stored> v, std::exception_ptr e) {
    std::coroutine_handle<> h;
    Executor* ex = nullptr;
    {
      std::lock_guard lock(mutex);
      if (resumed) return false;
      resumed = true;
      value = std::move(v);
      error = e;
      if (!suspended) return true;  // the registration step sees it
      h = handle;
      ex = executor;
    }
    resumeOn(ex, h);
    return true;
  }
};

template <class T>
struct ResumerCore {
  std::shared_ptr<ContinuationState<T>> state;
  ~ResumerCore() { state->finish(std::nullopt, std::make_exception_ptr(BrokenContinuation{})); }
};

}  // namespace detail

template <class T = void>
class Resumer {
 public:
  template <class U = T>
  requires(!std::is_void_v<U>) bool resume(U value) const { return core_->state->finish(std::move(value), nullptr); }
  bool resume() const requires std::is_void_v<T> { return core_->state->finish(std::monostate{}, nullptr); }
  bool fail(std::exception_ptr error) const { return core_->state->finish(std::nullopt, error); }

 private:
  template <class U, class F>
  friend struct ContinuationAwaiter;
  explicit Resumer(std::shared_ptr<detail::ContinuationState<T>> state)
      : core_(std::make_shared<detail::ResumerCore<T>>(std::move(state))) {}
  std::shared_ptr<detail::ResumerCore<T>> core_;
};

template <class T, class F>
struct ContinuationAwaiter {
  F registration;
  std::shared_ptr<detail::ContinuationState<T>> state = std::make_shared<detail::ContinuationState<T>>();

  bool await_ready() noexcept { return false; }
  template <detail::TaskPromise P>
  bool await_suspend(std::coroutine_handle<P> h) {
    auto s = state;  // the frame may be resumed elsewhere once `suspended` is set
    s->handle = h;
    s->executor = h.promise().executor;
    registration(Resumer<T>(s));
    std::lock_guard lock(s->mutex);
    if (s->resumed) return false;
    s->suspended = true;
    return true;
  }
  T await_resume() {
    if (state->error) std::rethrow_exception(state->error);
    if constexpr (!std::is_void_v<T>) return std::move(*state->value);
  }
};

template <class T = void, class F>
ContinuationAwaiter<T, std::decay_t<F>> withContinuation(F&& registration) {
  return {std::forward<F>(registration)};
}

}  // namespace conc
