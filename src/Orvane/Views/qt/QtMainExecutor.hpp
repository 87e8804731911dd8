// The executor of the GUI thread: jobs posted from any thread run in the Qt
// event loop of the thread that made the executor, one at a time, in the
// order they were posted. The program uses it as the root state's main
// executor.
#pragma once

#include <conc/Executor.hpp>

#include <memory>

class QObject;

namespace OrvaneViews {

class QtMainExecutor final : public conc::Executor {
 public:
  // Made on the thread whose event loop runs the jobs (a QCoreApplication
  // must exist).
  QtMainExecutor();
  ~QtMainExecutor() override;
  QtMainExecutor(const QtMainExecutor&) = delete;
  QtMainExecutor& operator=(const QtMainExecutor&) = delete;

  // Thread-safe. Jobs still queued when the executor goes away are dropped.
  void post(std::function<void()> job) override;

 private:
  struct Receiver;
  std::unique_ptr<QObject> receiver_;
};

}  // namespace OrvaneViews
