// The serial queue of one generation: work isolated to a worker runs one job
// after another in submission order. Every generation gets its own worker, so
// two generations never share a queue.
#pragma once

#include <conc/SerialExecutor.hpp>
#include <conc/Task.hpp>

#include <type_traits>

namespace LMCommon {

class GenerationWorker {
 public:
  GenerationWorker() = default;
  GenerationWorker(const GenerationWorker&) = delete;
  GenerationWorker& operator=(const GenerationWorker&) = delete;

  conc::SerialExecutor& executor() { return queue_; }

  // Moves the awaiting task onto the worker's queue and runs `body` there;
  // the caller continues on its own executor afterwards.
  template <class F>
  conc::Task<std::invoke_result_t<F&>> run(F body) {
    co_await conc::hopTo(queue_);
    co_return body();
  }

 private:
  conc::SerialExecutor queue_;
};

}  // namespace LMCommon
