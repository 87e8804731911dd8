#include <conc/ThreadPool.hpp>

#include <algorithm>

namespace conc {

ThreadPool::ThreadPool(std::size_t threads) {
  if (threads == 0) threads = std::max(2u, std::thread::hardware_concurrency());
  workers_.reserve(threads);
  for (std::size_t i = 0; i < threads; ++i) workers_.emplace_back([this] { work(); });
}

ThreadPool::~ThreadPool() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  for (auto& t : workers_) t.join();
}

// Notifies with the lock held: once the job can run, whoever it wakes may
// destroy this pool, so nothing of it is touched after the lock is released.
void ThreadPool::post(std::function<void()> job) {
  std::lock_guard lock(mutex_);
  jobs_.push_back(std::move(job));
  wake_.notify_one();
}

void ThreadPool::work() {
  CurrentScope scope(this);
  for (;;) {
    std::function<void()> job;
    {
      std::unique_lock lock(mutex_);
      wake_.wait(lock, [this] { return stopping_ || !jobs_.empty(); });
      if (jobs_.empty()) return;  // stopping and drained
      job = std::move(jobs_.front());
      jobs_.pop_front();
      ++running_;
    }
    job();
    job = nullptr;  // what the job holds goes before it counts as done
    std::lock_guard lock(mutex_);
    --running_;
  }
}

bool ThreadPool::idle() {
  std::lock_guard lock(mutex_);
  return jobs_.empty() && running_ == 0;
}

namespace {
ThreadPool& globalPool() {
  static ThreadPool pool;
  return pool;
}
}  // namespace

Executor& globalExecutor() { return globalPool(); }

bool globalExecutorIdle() { return globalPool().idle(); }

}  // namespace conc
