// Admission of concurrent delegated runs: one gate that the application hands
// every session, counting the running delegations and queueing the rest.
#pragma once

#include <conc/Task.hpp>

namespace AgentKit {

class DelegationGate {
 public:
  virtual ~DelegationGate() = default;
  // True once admitted (a limit below 1 counts as 1); false when the waiting
  // task is cancelled.
  virtual conc::Task<bool> enter(int limit) = 0;
  // One running delegation fewer; admits waiters in queue order.
  virtual conc::Task<void> release() = 0;
};

}  // namespace AgentKit
