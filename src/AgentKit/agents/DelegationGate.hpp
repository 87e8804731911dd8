// Admission of sub-agent runs: one gate for the whole application that counts
// the runs going on in every session and queues the rest, strictly first in,
// first out, each caller with the limit of its own session. An actor: its
// state is touched only on its own serial executor. Always owned by a
// shared_ptr (a waiter's cancellation reaches it through a weak link).
#pragma once

#include <OrvaneCore/ids/UUID.hpp>

#include <conc/Continuation.hpp>
#include <conc/SerialExecutor.hpp>
#include <conc/Task.hpp>

#include <cstdint>
#include <deque>
#include <memory>

namespace AgentKit {

class DelegationGate : public std::enable_shared_from_this<DelegationGate> {
 public:
  static std::shared_ptr<DelegationGate> make() { return std::shared_ptr<DelegationGate>(new DelegationGate()); }
  // The application's one gate, made on first use.
  static const std::shared_ptr<DelegationGate>& shared();

  // True once admitted (the caller must leave() later); false when the
  // waiting task was cancelled (it must not). A limit below 1 counts as 1.
  conc::Task<bool> enter(std::int64_t limit);
  // One run fewer (never below 0); then admits waiters from the front while
  // the first one's limit allows.
  conc::Task<void> leave();
  // Gives up a waiter that still waits; nothing when it was admitted.
  conc::Task<void> cancel(OrvaneCore::UUID id);
  conc::Task<bool> hasRoom(std::int64_t limit);
  conc::Task<std::int64_t> waitingCount();
  conc::Task<std::int64_t> running();

 private:
  struct Waiter {
    OrvaneCore::UUID id;
    std::int64_t limit = 1;
    conc::Resumer<bool> resume;
  };

  DelegationGate() = default;
  void admitWaiters();

  conc::SerialExecutor executor_;
  std::int64_t running_ = 0;
  std::deque<Waiter> waiting_;
};

}  // namespace AgentKit
