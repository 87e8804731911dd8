// Coroutine tasks. A `Task<T>` is a lazy coroutine: it starts when it is
// awaited by another task (and then shares that task's cancellation token and
// executor) or when it is handed to `spawn` (TaskHandle.hpp). A task always
// runs on its executor: whatever it awaits resumes it there, and a task that
// moved to another executor with `hopTo` returns to its caller's executor.
#pragma once

#include <conc/CancellationToken.hpp>
#include <conc/Executor.hpp>

#include <atomic>
#include <concepts>
#include <coroutine>
#include <exception>
#include <memory>
#include <optional>
#include <utility>

namespace conc {

namespace detail {

// One task-local binding (TaskLocal.hpp): the bindings of a task form an
// immutable list that the tasks it awaits share.
struct TaskLocalNode {
  const void* key = nullptr;
  std::shared_ptr<void> value;
  std::shared_ptr<const TaskLocalNode> next;
};

struct PromiseBase {
  CancellationToken token;
  Executor* executor = nullptr;        // where this coroutine runs now
  Executor* returnExecutor = nullptr;  // where the awaiting coroutine runs
  std::coroutine_handle<> continuation;
  std::exception_ptr error;
  std::shared_ptr<const TaskLocalNode> locals;
  // Set by whichever of the awaiting task (after starting this one) and this
  // task (at its end) comes second; that one resumes the awaiting task.
  std::atomic<bool> handoff{false};
};

template <class P>
concept TaskPromise = std::derived_from<P, PromiseBase>;

// Resumes a suspended task on its executor, or inline when it has none.
inline void resumeOn(Executor* executor, std::coroutine_handle<> handle) {
  if (executor) {
    executor->resume(handle);
  } else {
    handle.resume();
  }
}

struct FinalAwaiter {
  bool await_ready() noexcept { return false; }
  template <TaskPromise P>
  std::coroutine_handle<> await_suspend(std::coroutine_handle<P> h) noexcept {
    auto& p = h.promise();
    if (!p.continuation) return std::noop_coroutine();
    // Finished while the awaiting task is still starting us: it carries on
    // by itself, without nesting a frame per awaited task.
    if (!p.handoff.exchange(true, std::memory_order_acq_rel)) return std::noop_coroutine();
    if (p.returnExecutor && p.returnExecutor != p.executor) {
      p.returnExecutor->resume(p.continuation);
      return std::noop_coroutine();
    }
    return p.continuation;
  }
  void await_resume() noexcept {}
};

template <class T>
struct TaskPromiseValue : PromiseBase {
  std::optional<T> value;
  template <class U>
  void return_value(U&& v) {
    value.emplace(std::forward<U>(v));
  }
  T take() {
    if (error) std::rethrow_exception(error);
    return std::move(*value);
  }
};

template <>
struct TaskPromiseValue<void> : PromiseBase {
  void return_void() {}
  void take() {
    if (error) std::rethrow_exception(error);
  }
};

}  // namespace detail

template <class T = void>
class [[nodiscard]] Task {
 public:
  struct promise_type : detail::TaskPromiseValue<T> {
    Task get_return_object() { return Task(std::coroutine_handle<promise_type>::from_promise(*this)); }
    std::suspend_always initial_suspend() noexcept { return {}; }
    detail::FinalAwaiter final_suspend() noexcept { return {}; }
    void unhandled_exception() { this->error = std::current_exception(); }
  };

  Task(Task&& other) noexcept : handle_(std::exchange(other.handle_, {})) {}
  Task& operator=(Task&& other) noexcept {
    if (this != &other) {
      if (handle_) handle_.destroy();
      handle_ = std::exchange(other.handle_, {});
    }
    return *this;
  }
  Task(const Task&) = delete;
  Task& operator=(const Task&) = delete;
  ~Task() {
    if (handle_) handle_.destroy();
  }

  struct Awaiter {
    std::coroutine_handle<promise_type> child;
    bool await_ready() noexcept { return false; }
    // The child is started by a plain call rather than by symmetric
    // transfer: g++ does not turn the transfer into a tail call in every
    // build (sanitizers, -O0), and a loop of awaits would then overflow the
    // stack.
    template <detail::TaskPromise P>
    bool await_suspend(std::coroutine_handle<P> parent) {
      auto& pp = parent.promise();
      auto& cp = child.promise();
      cp.token = pp.token;
      cp.locals = pp.locals;
      cp.executor = pp.executor;
      cp.returnExecutor = pp.executor;
      cp.continuation = parent;
      auto c = child;  // this awaiter may be gone once the child runs elsewhere
      c.resume();
      return !c.promise().handoff.exchange(true, std::memory_order_acq_rel);
    }
    T await_resume() { return child.promise().take(); }
  };

  Awaiter operator co_await() && noexcept { return Awaiter{handle_}; }
  Awaiter operator co_await() & noexcept { return Awaiter{handle_}; }

 private:
  template <class U>
  friend class TaskHandle;
  explicit Task(std::coroutine_handle<promise_type> h) : handle_(h) {}
  std::coroutine_handle<promise_type> handle_;
};

namespace detail {

// Reads the awaiting task's promise without suspending it.
template <class R, class Read>
struct PromiseReader {
  R result{};
  bool await_ready() noexcept { return false; }
  template <TaskPromise P>
  bool await_suspend(std::coroutine_handle<P> h) noexcept {
    result = Read{}(h.promise());
    return false;
  }
  R await_resume() { return std::move(result); }
};

struct ReadToken {
  CancellationToken operator()(const PromiseBase& p) const { return p.token; }
};
struct ReadExecutor {
  Executor* operator()(const PromiseBase& p) const { return p.executor; }
};

struct CheckCancellationAwaiter : PromiseReader<CancellationToken, ReadToken> {
  void await_resume() const { result.throwIfCancelled(); }
};

struct IsCancelledAwaiter : PromiseReader<CancellationToken, ReadToken> {
  bool await_resume() const { return result.isCancelled(); }
};

struct HopAwaiter {
  Executor* target;
  bool await_ready() noexcept { return false; }
  template <TaskPromise P>
  void await_suspend(std::coroutine_handle<P> h) {
    h.promise().executor = target;
    target->resume(h);
  }
  void await_resume() noexcept {}
};

}  // namespace detail

// `co_await checkCancellation()` fails with CancellationError when the current
// task has been cancelled.
inline detail::CheckCancellationAwaiter checkCancellation() { return {}; }

// `co_await isCancelled()` tells whether the current task has been cancelled.
inline detail::IsCancelledAwaiter isCancelled() { return {}; }

// `co_await currentToken()` gives the current task's cancellation token, for
// installing a cancellation handler or handing it to synchronous work.
inline detail::PromiseReader<CancellationToken, detail::ReadToken> currentToken() { return {}; }

// `co_await currentExecutor()` gives the executor the current task runs on.
inline detail::PromiseReader<Executor*, detail::ReadExecutor> currentExecutor() { return {}; }

// `co_await hopTo(executor)` moves the rest of the current task onto
// `executor`. An actor's methods begin with a hop to the actor's serial
// executor; the caller gets its result back on its own executor.
inline detail::HopAwaiter hopTo(Executor& executor) { return {&executor}; }

}  // namespace conc
