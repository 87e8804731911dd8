// Runs its jobs one at a time, in the order they were posted, on the threads
// of a target executor. An object that touches its state only from jobs on its
// own serial executor behaves as an actor: no lock is needed for that state.
#pragma once

#include <conc/Executor.hpp>

#include <deque>
#include <memory>
#include <mutex>

namespace conc {

class SerialExecutor final : public Executor {
 public:
  explicit SerialExecutor(Executor& target = globalExecutor());
  ~SerialExecutor() override;
  SerialExecutor(const SerialExecutor&) = delete;
  SerialExecutor& operator=(const SerialExecutor&) = delete;

  void post(std::function<void()> job) override;

 private:
  struct Queue;
  static void drain(const std::shared_ptr<Queue>& queue);

  Executor& target_;
  std::shared_ptr<Queue> queue_;
};

}  // namespace conc
