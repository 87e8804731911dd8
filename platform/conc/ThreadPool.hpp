// A fixed set of worker threads that run posted jobs in parallel, roughly in
// the order they were posted. Idle workers sleep on a condition variable.
#pragma once

#include <conc/Executor.hpp>

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

namespace conc {

class ThreadPool final : public Executor {
 public:
  // threads == 0 means one per hardware thread (at least two).
  explicit ThreadPool(std::size_t threads = 0);
  // Runs every job still queued (including jobs they post), then joins.
  ~ThreadPool() override;
  ThreadPool(const ThreadPool&) = delete;
  ThreadPool& operator=(const ThreadPool&) = delete;

  void post(std::function<void()> job) override;
  std::size_t threadCount() const { return workers_.size(); }
  // No job queued and none running.
  bool idle();

 private:
  void work();

  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> jobs_;
  bool stopping_ = false;
  std::size_t running_ = 0;
  std::vector<std::thread> workers_;
};

// Whether the shared pool (`globalExecutor`) has no job queued or running at
// this moment: what a test waits for before it lets go of the executors that
// the pool's jobs come back to.
bool globalExecutorIdle();

}  // namespace conc
