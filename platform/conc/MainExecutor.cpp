/*
 * Queues jobs under a mutex and runs them in posting order on the thread that calls a loop, with
 * the lock released so that a job can post or stop. An empty queue makes run sleep and
 * runUntilIdle return.
 */
#include <conc/MainExecutor.hpp>

namespace conc {

// Notifies with the lock held: the job may lead to this executor's end.
void MainExecutor::post(std::function<void()> job) {
  std::lock_guard lock(mutex_);
  jobs_.push_back(std::move(job));
  wake_.notify_one();
}

void MainExecutor::run() {
  CurrentScope scope(this);
  for (;;) {
    std::function<void()> job;
    {
      std::unique_lock lock(mutex_);
      wake_.wait(lock, [this] { return stopRequested_ || !jobs_.empty(); });
      // Stopping wins over queued jobs, which stay for a later loop. Clearing the flag lets run be
      // called again.
      if (stopRequested_) {
        stopRequested_ = false;
        return;
      }
      job = std::move(jobs_.front());
      jobs_.pop_front();
    }
    job();
  }
}

void MainExecutor::stop() {
  std::lock_guard lock(mutex_);
  stopRequested_ = true;
  wake_.notify_all();
}

std::size_t MainExecutor::runUntilIdle() {
  CurrentScope scope(this);
  std::size_t count = 0;
  for (;;) {
    std::function<void()> job;
    {
      std::lock_guard lock(mutex_);
      if (jobs_.empty()) return count;
      job = std::move(jobs_.front());
      jobs_.pop_front();
    }
    job();
    ++count;
  }
}

}  // namespace conc
