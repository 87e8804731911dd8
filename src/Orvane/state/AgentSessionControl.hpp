// What the flows made before the agent flow ask of the coding sessions
// without knowing their controllers: whether the shown session runs a turn,
// the persona a session works as, and stopping every session. The agent flow
// implements it and is handed over once it is made.
#pragma once

#include <optional>

#include <AgentKit/agents/AgentPersona.hpp>
#include <OrvaneCore/ids/UUID.hpp>
#include <conc/Task.hpp>

namespace Orvane {

class AgentSessionControl {
 public:
  virtual ~AgentSessionControl() = default;
  virtual bool activeSessionRunning() const = 0;
  // The persona of the thread's session; none without a session or persona.
  virtual std::optional<AgentKit::AgentPersona> sessionPersona(const OrvaneCore::UUID& thread) const = 0;
  // Shuts every session down and forgets its controller now; the task ends
  // once each of them has gone idle, so that nothing it still writes comes
  // after what follows.
  virtual conc::Task<void> stopAllSessions() = 0;
};

}  // namespace Orvane
