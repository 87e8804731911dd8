// Values bound to a task: `withValue` runs a task with a value bound for it
// and for every task it awaits, and `co_await current()` inside any of them
// gives that value (the innermost binding of this local), or null. A task
// started with `spawn` begins with no bindings, so concurrent tasks that bind
// the same local each see their own value.
#pragma once

#include <conc/Task.hpp>

#include <memory>
#include <utility>

namespace conc {

template <class T>
class TaskLocal {
 public:
  TaskLocal() = default;
  TaskLocal(const TaskLocal&) = delete;
  TaskLocal& operator=(const TaskLocal&) = delete;

  struct CurrentAwaiter {
    const TaskLocal* local;
    std::shared_ptr<T> result;
    bool await_ready() noexcept { return false; }
    template <detail::TaskPromise P>
    bool await_suspend(std::coroutine_handle<P> h) noexcept {
      for (auto node = h.promise().locals; node; node = node->next)
        if (node->key == local) {
          result = std::static_pointer_cast<T>(node->value);
          break;
        }
      return false;
    }
    std::shared_ptr<T> await_resume() { return std::move(result); }
  };

  // `co_await local.current()`: the value bound for the current task.
  CurrentAwaiter current() const { return {this, nullptr}; }

  // Runs `body` with `value` bound (null unbinds it for the body).
  template <class R>
  Task<R> withValue(std::shared_ptr<T> value, Task<R> body) const {
    // The awaiter reads the value where it lies in this frame (a temporary
    // awaiter owning it is destroyed twice by some compilers).
    co_await BindAwaiter{this, &value};
    if constexpr (std::is_void_v<R>) {
      co_await std::move(body);
    } else {
      co_return co_await std::move(body);
    }
  }

 private:
  struct BindAwaiter {
    const TaskLocal* local;
    const std::shared_ptr<T>* value;
    bool await_ready() noexcept { return false; }
    template <detail::TaskPromise P>
    bool await_suspend(std::coroutine_handle<P> h) {
      auto& promise = h.promise();
      promise.locals = std::make_shared<const detail::TaskLocalNode>(
          detail::TaskLocalNode{local, std::static_pointer_cast<void>(*value), promise.locals});
      return false;
    }
    void await_resume() noexcept {}
  };
};

}  // namespace conc
