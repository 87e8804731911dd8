#include "MLXHelperCore/RequestGate.hpp"

#include <conc/TaskHandle.hpp>

namespace MLXHelperCore {

std::shared_ptr<RequestGate> RequestGate::make() { return std::shared_ptr<RequestGate>(new RequestGate()); }

conc::Task<void> RequestGate::cancelKeepingGate(std::shared_ptr<RequestGate> gate, std::uint64_t id) {
  co_await gate->cancelWaiter(id);
}

conc::Task<bool> RequestGate::isBusy() {
  co_await conc::hopTo(executor_);
  co_return busy_;
}

conc::Task<std::size_t> RequestGate::waiting() {
  co_await conc::hopTo(executor_);
  co_return waiters_.size();
}

conc::Task<void> RequestGate::acquire() {
  co_await conc::hopTo(executor_);
  if (!busy_) {
    busy_ = true;
    co_return;
  }
  auto token = co_await conc::currentToken();
  auto id = nextID_++;
  // The handler may run on any thread: it only starts a task that enters the gate.
  auto registration = token.onCancel(
      [self = shared_from_this(), id] { conc::spawn(conc::globalExecutor(), cancelKeepingGate(self, id)); });
  // The registration step runs on the gate, so checking the token and
  // queueing happen without a release in between.
  co_await conc::withContinuation([&](conc::Resumer<> resumer) {
    if (token.isCancelled()) {
      resumer.fail(std::make_exception_ptr(conc::CancellationError{}));
      return;
    }
    waiters_.push_back({id, std::move(resumer)});
  });
}

conc::Task<void> RequestGate::release() {
  co_await conc::hopTo(executor_);
  if (waiters_.empty()) {
    busy_ = false;
    co_return;
  }
  // The permit passes straight to the oldest waiter; busy stays set so that
  // a newcomer cannot overtake the queue.
  auto next = std::move(waiters_.front());
  waiters_.pop_front();
  next.resumer.resume();
}

conc::Task<void> RequestGate::cancelWaiter(std::uint64_t id) {
  co_await conc::hopTo(executor_);
  for (auto it = waiters_.begin(); it != waiters_.end(); ++it) {
    if (it->id == id) {
      auto resumer = std::move(it->resumer);
      waiters_.erase(it);
      resumer.fail(std::make_exception_ptr(conc::CancellationError{}));
      co_return;
    }
  }
}

void RequestGate::acquireBlocking(const conc::CancellationToken& token) {
  conc::spawn(conc::globalExecutor(), acquire(), token).get();
}

void RequestGate::releaseBlocking() { conc::spawn(conc::globalExecutor(), release()).get(); }

bool RequestGate::isBusyNow() { return conc::spawn(conc::globalExecutor(), isBusy()).get(); }

std::size_t RequestGate::waitingNow() { return conc::spawn(conc::globalExecutor(), waiting()).get(); }

RequestGate::Stopper::Stopper(std::shared_ptr<GenerationHandle> h, const conc::CancellationToken& token)
    : handle(std::move(h)) {
  registration = token.onCancel([weak = std::weak_ptr<GenerationHandle>(handle)] {
    conc::globalExecutor().post([weak] {
      if (auto h = weak.lock()) h->finish();
    });
  });
}

RequestGate::Stopper::~Stopper() {
  registration.reset();
  handle->finish();
}

}  // namespace MLXHelperCore
