// Starting tasks: `spawn` runs a Task<T> on an executor and returns a
// TaskHandle<T> through which the task can be cancelled and its result awaited
// (from a task) or waited for (from a plain thread). A task dropped by every
// handle keeps running to its end.
#pragma once

#include <conc/Task.hpp>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

namespace conc {

template <class T>
class TaskHandle;

// Starts `task` on `executor`. With a parent token the task is a child: it is
// cancelled when the parent is, until it ends.
template <class T>
TaskHandle<T> spawn(Executor& executor, Task<T> task, std::optional<CancellationToken> parent = std::nullopt);

namespace detail {

template <class T>
struct SpawnState {
  using Stored = std::conditional_t<std::is_void_v<T>, std::monostate, T>;

  CancellationToken token;
  std::mutex mutex;
  std::condition_variable finished;
  bool done = false;
  std::optional<Stored> value;
  std::exception_ptr error;
  std::vector<std::pair<Executor*, std::coroutine_handle<>>> waiters;
  std::vector<std::function<void()>> callbacks;

  void complete() {
    decltype(waiters) toResume;
    decltype(callbacks) toCall;
    {
      std::lock_guard lock(mutex);
      done = true;
      toResume.swap(waiters);
      toCall.swap(callbacks);
      finished.notify_all();
    }
    for (auto& [executor, handle] : toResume) resumeOn(executor, handle);
    for (auto& callback : toCall) callback();
  }

  T take() {
    if (error) std::rethrow_exception(error);
    // A move-only value can be taken once; later takers find it moved from.
    if constexpr (std::is_copy_constructible_v<T>)
      return *value;
    else if constexpr (!std::is_void_v<T>)
      return std::move(*value);
  }
};

// The root coroutine of a spawned task: it owns its frame and frees it at the
// end, so the task lives on whether or not anyone keeps its handle.
struct Detached {
  struct promise_type : PromiseBase {
    Detached get_return_object() { return Detached{std::coroutine_handle<promise_type>::from_promise(*this)}; }
    std::suspend_always initial_suspend() noexcept { return {}; }
    std::suspend_never final_suspend() noexcept { return {}; }
    void return_void() {}
    void unhandled_exception() { std::terminate(); }
  };
  std::coroutine_handle<promise_type> handle;
};

template <class T>
Detached drive(Task<T> task, std::shared_ptr<SpawnState<T>> state) {
  try {
    if constexpr (std::is_void_v<T>) {
      co_await std::move(task);
      state->value.emplace();
    } else {
      state->value.emplace(co_await std::move(task));
    }
  } catch (...) {
    state->error = std::current_exception();
  }
  state->token.detachFromParent();
  state->complete();
}

}  // namespace detail

template <class T>
class TaskHandle {
 public:
  void cancel() const { state_->token.cancel(); }
  bool isCancelled() const { return state_->token.isCancelled(); }
  const CancellationToken& token() const { return state_->token; }
  // Two handles are equal when they are handles of the same task.
  bool operator==(const TaskHandle& other) const { return state_ == other.state_; }

  bool isDone() const {
    std::lock_guard lock(state_->mutex);
    return state_->done;
  }

  // Blocks this thread until the task has ended; its value or its error.
  // Never call it from a job of the executor the task needs.
  T get() const {
    {
      std::unique_lock lock(state_->mutex);
      state_->finished.wait(lock, [this] { return state_->done; });
    }
    return state_->take();
  }

  // Runs `callback` once the task has ended (at once when it already has), on
  // the thread that ends it.
  void onComplete(std::function<void()> callback) const {
    {
      std::lock_guard lock(state_->mutex);
      if (!state_->done) {
        state_->callbacks.push_back(std::move(callback));
        return;
      }
    }
    callback();
  }

  // `co_await handle` in a task: the spawned task's value or its error.
  // Waiting does not pass the waiter's cancellation on to the spawned task.
  struct Awaiter {
    std::shared_ptr<detail::SpawnState<T>> state;
    bool await_ready() {
      std::lock_guard lock(state->mutex);
      return state->done;
    }
    template <detail::TaskPromise P>
    bool await_suspend(std::coroutine_handle<P> h) {
      std::lock_guard lock(state->mutex);
      if (state->done) return false;
      state->waiters.emplace_back(h.promise().executor, h);
      return true;
    }
    T await_resume() { return state->take(); }
  };
  Awaiter operator co_await() const { return Awaiter{state_}; }

 private:
  template <class U>
  friend TaskHandle<U> spawn(Executor&, Task<U>, std::optional<CancellationToken>);
  explicit TaskHandle(std::shared_ptr<detail::SpawnState<T>> state) : state_(std::move(state)) {}
  std::shared_ptr<detail::SpawnState<T>> state_;
};

template <class T>
TaskHandle<T> spawn(Executor& executor, Task<T> task, std::optional<CancellationToken> parent) {
  auto state = std::make_shared<detail::SpawnState<T>>();
  if (parent) state->token = parent->makeChild();
  auto root = detail::drive<T>(std::move(task), state);
  root.handle.promise().token = state->token;
  root.handle.promise().executor = &executor;
  executor.resume(root.handle);
  return TaskHandle<T>(std::move(state));
}

namespace detail {
template <class T>
struct SpawnChildAwaiter {
  Executor* executor;
  std::optional<Task<T>> task;
  std::optional<TaskHandle<T>> handle;
  bool await_ready() noexcept { return false; }
  template <TaskPromise P>
  bool await_suspend(std::coroutine_handle<P> h) {
    handle.emplace(spawn(*executor, std::move(*task), h.promise().token));
    return false;
  }
  TaskHandle<T> await_resume() { return std::move(*handle); }
};
}  // namespace detail

// `co_await spawnChild(executor, task)` in a task: starts `task` as a child of
// the current task (see `spawn`) and gives its handle at once.
template <class T>
detail::SpawnChildAwaiter<T> spawnChild(Executor& executor, Task<T> task) {
  return {&executor, std::move(task), std::nullopt};
}

// Runs `task` on `main` and drives main's run loop until the task has ended;
// the task's value or error. For a program's entry point and for tests.
template <class T, class Main>
T runMain(Main& main, Task<T> task) {
  auto handle = spawn(main, std::move(task));
  handle.onComplete([&main] { main.stop(); });
  main.run();
  return handle.get();
}

}  // namespace conc
