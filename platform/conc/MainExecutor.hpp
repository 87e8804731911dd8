// The executor of the application's main thread: jobs posted from anywhere run
// on the thread that drives the run loop (`run`, `runUntilIdle`).
#pragma once

#include <conc/Executor.hpp>

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>

namespace conc {

class MainExecutor final : public Executor {
 public:
  MainExecutor() = default;
  MainExecutor(const MainExecutor&) = delete;
  MainExecutor& operator=(const MainExecutor&) = delete;

  void post(std::function<void()> job) override;

  // Runs jobs as they arrive, sleeping while there are none, until `stop`.
  void run();
  // Thread-safe; makes `run` return after the job it is running.
  void stop();
  // Runs the jobs that are ready, and those they post, then returns how many
  // ran. Never waits.
  std::size_t runUntilIdle();

 private:
  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> jobs_;
  bool stopRequested_ = false;
};

}  // namespace conc
