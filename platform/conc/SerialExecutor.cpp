#include <conc/SerialExecutor.hpp>

namespace conc {

struct SerialExecutor::Queue {
  SerialExecutor* owner;
  Executor* target;
  std::mutex mutex;
  std::deque<std::function<void()>> jobs;
  bool scheduled = false;  // a drain is queued on the target or running
};

// Jobs run in batches so that one busy serial executor does not hold a pool
// thread forever while others wait; order is kept because only one drain is
// ever scheduled at a time.
void SerialExecutor::drain(const std::shared_ptr<Queue>& queue) {
  constexpr int batch = 64;
  CurrentScope scope(queue->owner);
  for (int i = 0; i < batch; ++i) {
    std::function<void()> job;
    {
      std::lock_guard lock(queue->mutex);
      if (queue->jobs.empty()) {
        queue->scheduled = false;
        return;
      }
      job = std::move(queue->jobs.front());
      queue->jobs.pop_front();
    }
    job();
  }
  queue->target->post([queue] { drain(queue); });
}

SerialExecutor::SerialExecutor(Executor& target) : target_(target), queue_(std::make_shared<Queue>()) {
  queue_->owner = this;
  queue_->target = &target_;
}

SerialExecutor::~SerialExecutor() = default;

void SerialExecutor::post(std::function<void()> job) {
  bool schedule = false;
  {
    std::lock_guard lock(queue_->mutex);
    queue_->jobs.push_back(std::move(job));
    if (!queue_->scheduled) {
      queue_->scheduled = true;
      schedule = true;
    }
  }
  if (schedule) {
    target_.post([queue = queue_] { drain(queue); });
  }
}

}  // namespace conc
