#include <AgentKit/agents/DelegationGate.hpp>

#include <conc/TaskHandle.hpp>

#include <algorithm>

namespace AgentKit {

namespace {
std::int64_t atLeastOne(std::int64_t limit) { return std::max<std::int64_t>(1, limit); }

// The task holds the gate in its frame, so the gate lives until the waiter
// has been given up even when its last other owner lets go meanwhile.
conc::Task<void> cancelWaiter(std::shared_ptr<DelegationGate> gate, OrvaneCore::UUID id) {
  co_await gate->cancel(id);
}
}  // namespace

const std::shared_ptr<DelegationGate>& DelegationGate::shared() {
  static const std::shared_ptr<DelegationGate> gate = make();
  return gate;
}

conc::Task<bool> DelegationGate::enter(std::int64_t limit) {
  co_await conc::hopTo(executor_);
  if (waiting_.empty() && running_ < atLeastOne(limit)) {
    running_ += 1;
    co_return true;
  }
  const OrvaneCore::UUID id = OrvaneCore::UUID::random();
  const conc::CancellationToken token = co_await conc::currentToken();
  // The handler runs on whatever thread cancels, so it only starts a task
  // that gives the waiter up on the gate's own executor.
  conc::CancellationToken::Registration registration = token.onCancel([weak = weak_from_this(), id] {
    if (auto gate = weak.lock()) conc::spawn(conc::globalExecutor(), cancelWaiter(std::move(gate), id));
  });
  const bool admitted = co_await conc::withContinuation<bool>([&](conc::Resumer<bool> resumer) {
    // Still on the gate's executor: nothing else touches the queue meanwhile.
    if (token.isCancelled()) {
      resumer.resume(false);
      return;
    }
    waiting_.push_back(Waiter{id, limit, std::move(resumer)});
  });
  registration.reset();
  co_return admitted;
}

void DelegationGate::admitWaiters() {
  while (!waiting_.empty() && running_ < atLeastOne(waiting_.front().limit)) {
    Waiter waiter = std::move(waiting_.front());
    waiting_.pop_front();
    running_ += 1;
    waiter.resume.resume(true);
  }
}

conc::Task<void> DelegationGate::leave() {
  co_await conc::hopTo(executor_);
  running_ = std::max<std::int64_t>(0, running_ - 1);
  admitWaiters();
}

conc::Task<void> DelegationGate::cancel(OrvaneCore::UUID id) {
  co_await conc::hopTo(executor_);
  auto it = std::find_if(waiting_.begin(), waiting_.end(), [&](const Waiter& w) { return w.id == id; });
  if (it == waiting_.end()) co_return;
  Waiter waiter = std::move(*it);
  waiting_.erase(it);
  waiter.resume.resume(false);
  // A smaller limit at the front may have held back the waiters behind it.
  admitWaiters();
}

conc::Task<bool> DelegationGate::hasRoom(std::int64_t limit) {
  co_await conc::hopTo(executor_);
  co_return running_ < atLeastOne(limit);
}

conc::Task<std::int64_t> DelegationGate::waitingCount() {
  co_await conc::hopTo(executor_);
  co_return static_cast<std::int64_t>(waiting_.size());
}

conc::Task<std::int64_t> DelegationGate::running() {
  co_await conc::hopTo(executor_);
  co_return running_;
}

}  // namespace AgentKit
