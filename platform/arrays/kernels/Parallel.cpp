#include <arrays/kernels/Parallel.hpp>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <sched.h>
#include <thread>
#include <vector>

namespace arrays::kernels {
namespace {

std::size_t defaultThreads() {
  if (const char* env = std::getenv("ORVANE_THREADS")) {
    long v = std::strtol(env, nullptr, 10);
    if (v > 0) return static_cast<std::size_t>(v);
  }
  cpu_set_t set;
  if (sched_getaffinity(0, sizeof(set), &set) == 0) {
    int n = CPU_COUNT(&set);
    if (n > 0) return static_cast<std::size_t>(n);
  }
  return std::max(1u, std::thread::hardware_concurrency());
}

thread_local bool insideWorker = false;

// Workers sleep on a condition variable between jobs, so a descheduled worker
// never stalls the others in a spin.
class Pool {
 public:
  static Pool& shared() {
    static Pool pool;
    return pool;
  }

  std::size_t threads() const { return threads_.load(); }
  void setThreads(std::size_t n) { threads_.store(n == 0 ? defaultThreads() : n); }

  void run(std::size_t n, std::size_t grain,
           const std::function<void(std::size_t, std::size_t)>& fn) {
    std::size_t want = std::min(threads(), (n + grain - 1) / grain);
    if (want <= 1 || insideWorker) {
      fn(0, n);
      return;
    }
    std::lock_guard<std::mutex> serial(runMutex_);
    ensureWorkers(want - 1);
    std::size_t chunk = std::max(grain, n / (want * 4));
    {
      std::lock_guard<std::mutex> lock(mutex_);
      job_ = &fn;
      size_ = n;
      chunk_ = chunk;
      next_.store(0);
      active_ = want - 1;
      pending_ = want - 1;
      ++generation_;
    }
    wake_.notify_all();
    work();
    std::unique_lock<std::mutex> lock(mutex_);
    done_.wait(lock, [&] { return pending_ == 0; });
    job_ = nullptr;
  }

  ~Pool() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stopping_ = true;
    }
    wake_.notify_all();
    for (auto& t : workers_) t.join();
  }

 private:
  Pool() : threads_(defaultThreads()) {}

  void ensureWorkers(std::size_t count) {
    while (workers_.size() < count) {
      std::size_t index = workers_.size();
      workers_.emplace_back([this, index] { loop(index); });
    }
  }

  void work() {
    for (;;) {
      std::size_t begin = next_.fetch_add(chunk_);
      if (begin >= size_) break;
      (*job_)(begin, std::min(size_, begin + chunk_));
    }
  }

  void loop(std::size_t index) {
    insideWorker = true;
    std::uint64_t seen = 0;
    for (;;) {
      std::unique_lock<std::mutex> lock(mutex_);
      wake_.wait(lock, [&] { return stopping_ || generation_ != seen; });
      if (stopping_) return;
      seen = generation_;
      if (index >= active_) continue;
      lock.unlock();
      work();
      lock.lock();
      if (--pending_ == 0) done_.notify_one();
    }
  }

  std::atomic<std::size_t> threads_;
  std::mutex runMutex_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable done_;
  std::vector<std::thread> workers_;
  const std::function<void(std::size_t, std::size_t)>* job_ = nullptr;
  std::size_t size_ = 0;
  std::size_t chunk_ = 1;
  std::atomic<std::size_t> next_{0};
  std::size_t active_ = 0;
  std::size_t pending_ = 0;
  std::uint64_t generation_ = 0;
  bool stopping_ = false;
};

}  // namespace

std::size_t threadCount() { return Pool::shared().threads(); }
void setThreadCount(std::size_t n) { Pool::shared().setThreads(n); }

void parallelFor(std::size_t n, std::size_t grain,
                 const std::function<void(std::size_t, std::size_t)>& fn) {
  if (n == 0) return;
  Pool::shared().run(n, std::max<std::size_t>(grain, 1), fn);
}

}  // namespace arrays::kernels
