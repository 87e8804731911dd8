#pragma once
// The threads on which handlers and streamed bodies run, so that the event loop
// never waits for them. Grows on demand up to a cap; idle threads linger a while
// and then end. Tasks beyond the cap wait in order.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace http {

class WorkerPool {
 public:
  explicit WorkerPool(std::size_t maxThreads, std::chrono::milliseconds idleLinger = std::chrono::seconds(10));
  ~WorkerPool();  // runs the queued tasks, then joins every thread

  void post(std::function<void()> task);

 private:
  void loop();

  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> tasks_;
  std::vector<std::thread> threads_;
  std::vector<std::thread::id> finished_;  // threads that ended on idleness, to join
  std::size_t maxThreads_;
  std::size_t idle_ = 0;
  std::size_t live_ = 0;
  std::chrono::milliseconds idleLinger_;
  bool stopping_ = false;
};

}  // namespace http
