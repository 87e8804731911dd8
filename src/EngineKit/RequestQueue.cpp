/*
 * Every coroutine here copies the shared state pointer, so the state outlives the queue object
 * while the call is suspended, then hops to the state's serial executor before touching it. A
 * request takes a free slot in acquire or parks there as a waiter. Release passes its slot
 * straight to the oldest waiter, while the cancelling methods fail waiters without changing the
 * slot count.
 */
#include "EngineKit/RequestQueue.hpp"

#include <algorithm>
#include <cassert>

namespace EngineKit {

// Copies of the queue share one state. The clock is kept as a plain pointer, so it must outlive
// all of them.
RequestQueue::RequestQueue(std::int64_t slots, conc::Clock& clock) : state_(std::make_shared<State>()) {
  state_->slots = std::max<std::int64_t>(slots, 1);
  state_->clock = &clock;
  state_->lastActivity = clock.now();
}

conc::Task<std::int64_t> RequestQueue::outstanding() const {
  auto s = state_;
  co_await conc::hopTo(s->executor);
  co_return s->running + static_cast<std::int64_t>(s->waiters.size());
}

conc::Task<std::int64_t> RequestQueue::running() const {
  auto s = state_;
  co_await conc::hopTo(s->executor);
  co_return s->running;
}

conc::Task<std::int64_t> RequestQueue::waiting() const {
  auto s = state_;
  co_await conc::hopTo(s->executor);
  co_return static_cast<std::int64_t>(s->waiters.size());
}

conc::Task<std::optional<conc::Instant>> RequestQueue::idleSince() const {
  auto s = state_;
  co_await conc::hopTo(s->executor);
  if (s->running + static_cast<std::int64_t>(s->waiters.size()) > 0) co_return std::nullopt;
  co_return s->lastActivity;
}

conc::Task<conc::Instant> RequestQueue::lastActivity() const {
  auto s = state_;
  co_await conc::hopTo(s->executor);
  co_return s->lastActivity;
}

conc::Task<void> RequestQueue::acquire() const {
  auto s = state_;
  co_await conc::checkCancellation();
  co_await conc::hopTo(s->executor);
  // A newcomer joins the line even if a slot is free while others wait, so it can't overtake them.
  if (s->running < s->slots && s->waiters.empty()) {
    ++s->running;
    s->lastActivity = s->clock->now();
    co_return;
  }
  const std::uint64_t id = s->nextId++;
  auto token = co_await conc::currentToken();
  // The handler only posts: the failing runs on the queue's executor, after
  // the step below that appends the waiter, so it can never miss it.
  std::weak_ptr<State> weak = s;
  auto registration = token.onCancel([weak, id] {
    if (auto st = weak.lock()) st->executor.post([st, id] { st->cancelWaiter(id); });
  });
  co_await conc::withContinuation<void>([&](conc::Resumer<void> resumer) {
    assert(s->executor.isCurrent());
    s->waiters.push_back(Waiter{id, std::move(resumer)});
  });
}

conc::Task<void> RequestQueue::release() const {
  auto s = state_;
  co_await conc::hopTo(s->executor);
  s->lastActivity = s->clock->now();
  if (s->waiters.empty()) {
    s->running = std::max<std::int64_t>(s->running - 1, 0);
    co_return;
  }
  // The slot changes hands, so the running count stays as it is: with one slot and one waiter it
  // is 1 before and after.
  Waiter next = std::move(s->waiters.front());
  s->waiters.pop_front();
  next.resumer.resume();
}

void RequestQueue::State::cancelWaiter(std::uint64_t id) {
  auto it = std::find_if(waiters.begin(), waiters.end(), [id](const Waiter& w) { return w.id == id; });
  // An id that is gone was already admitted or failed. Taking a waiter out of the deque gives the
  // sole right to complete it, so no resumer is used twice.
  if (it == waiters.end()) return;
  Waiter w = std::move(*it);
  waiters.erase(it);
  w.resumer.fail(std::make_exception_ptr(conc::CancellationError{}));
}

conc::Task<void> RequestQueue::cancel(std::uint64_t id) const {
  auto s = state_;
  co_await conc::hopTo(s->executor);
  s->cancelWaiter(id);
}

conc::Task<void> RequestQueue::cancelAll() const {
  auto s = state_;
  co_await conc::hopTo(s->executor);
  // Emptying the list first means that a cancellation arriving later finds none of these waiters.
  auto former = std::exchange(s->waiters, {});
  for (auto& w : former) w.resumer.fail(std::make_exception_ptr(conc::CancellationError{}));
}

}  // namespace EngineKit
