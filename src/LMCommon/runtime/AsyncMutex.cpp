#include <LMCommon/runtime/AsyncMutex.hpp>

namespace LMCommon {

conc::Task<void> AsyncMutex::lock() {
  {
    std::lock_guard guard(state_);
    if (!isLocked_) {
      isLocked_ = true;
      co_return;
    }
  }
  // The place in the queue is taken under the same lock that unlock() hands
  // over with, so no hand-over can slip between the test and the enqueue.
  co_await conc::withContinuation<void>([this](conc::Resumer<void> resumer) {
    std::unique_lock guard(state_);
    if (!isLocked_) {
      isLocked_ = true;
      guard.unlock();
      resumer.resume();
      return;
    }
    waiters_.push_back(std::move(resumer));
  });
}

void AsyncMutex::unlock() {
  std::unique_lock guard(state_);
  if (waiters_.empty()) {
    isLocked_ = false;
    return;
  }
  auto next = std::move(waiters_.front());
  waiters_.pop_front();
  guard.unlock();
  next.resume();
}

}  // namespace LMCommon
