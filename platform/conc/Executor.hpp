// Where jobs and resumed coroutines run. Every executor runs posted jobs; the
// thread pool runs them in parallel, the serial executor one at a time in
// order, the main executor on the thread that drives its run loop.
#pragma once

#include <coroutine>
#include <functional>

namespace conc {

class Executor {
 public:
  virtual ~Executor() = default;
  virtual void post(std::function<void()> job) = 0;

  void resume(std::coroutine_handle<> handle) {
    post([handle] { handle.resume(); });
  }

  // The executor whose job is running on this thread, or null.
  static Executor* current();
  bool isCurrent() const { return current() == this; }

 protected:
  // Marks this thread as running a job of `executor` for the scope's life.
  class CurrentScope {
   public:
    explicit CurrentScope(Executor* executor);
    ~CurrentScope();
    CurrentScope(const CurrentScope&) = delete;
    CurrentScope& operator=(const CurrentScope&) = delete;

   private:
    Executor* previous_;
  };
};

// A shared thread pool for work bound to no particular executor.
Executor& globalExecutor();

}  // namespace conc
