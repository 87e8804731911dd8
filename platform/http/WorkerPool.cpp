/*
 * Runs posted tasks in queue order on threads started as needed; one mutex guards the queue, the
 * counters and the thread handles. post() queues a task, joins threads that timed out and starts
 * one when too few are waiting, and loop() takes tasks until it times out or the pool stops with
 * an empty queue.
 */
#include <http/WorkerPool.hpp>

#include <algorithm>

namespace http {

WorkerPool::WorkerPool(std::size_t maxThreads, std::chrono::milliseconds idleLinger)
    : maxThreads_(std::max<std::size_t>(1, maxThreads)), idleLinger_(idleLinger) {}

WorkerPool::~WorkerPool() {
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    threads.swap(threads_);
  }
  wake_.notify_all();
  for (auto& t : threads) t.join();
}

void WorkerPool::post(std::function<void()> task) {
  std::vector<std::thread> done;
  {
    std::lock_guard lock(mutex_);
    tasks_.push_back(std::move(task));
    // Reap threads that ended on idleness so their handles do not pile up.
    for (auto id : finished_) {
      auto it = std::find_if(threads_.begin(), threads_.end(), [&](const std::thread& t) { return t.get_id() == id; });
      if (it != threads_.end()) {
        done.push_back(std::move(*it));
        threads_.erase(it);
      }
    }
    finished_.clear();
    // One waiting thread and two queued tasks start a second thread.
    if (idle_ < tasks_.size() && live_ < maxThreads_) {
      ++live_;
      threads_.emplace_back([this] { loop(); });
    }
  }
  wake_.notify_one();
  for (auto& t : done) t.join();
}

void WorkerPool::loop() {
  std::unique_lock lock(mutex_);
  while (true) {
    if (tasks_.empty()) {
      if (stopping_) break;
      ++idle_;
      bool woke = wake_.wait_for(lock, idleLinger_, [&] { return stopping_ || !tasks_.empty(); });
      --idle_;
      if (!woke) {
        finished_.push_back(std::this_thread::get_id());
        break;
      }
      continue;
    }
    auto task = std::move(tasks_.front());
    tasks_.pop_front();
    lock.unlock();
    task();
    // Destroys the captures before relocking, so a destructor among them that calls post() does
    // not deadlock.
    task = nullptr;
    lock.lock();
  }
  --live_;
}

}  // namespace http
