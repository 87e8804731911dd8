#include <Orvane/agent/ParallelLookups.hpp>

#include <AgentKit/session/AgentSession.hpp>

#include <Orvane/agent/AgentController.hpp>

namespace Orvane {

std::optional<std::string> parallelLookupsText(const std::map<std::string, AgentCallState>& calls, bool isRunning) {
  if (!isRunning) return std::nullopt;
  // The running built-in calls and lent tools, worded as the session words a
  // batch of lookups.
  std::vector<AgentKit::ToolInvocation> invocations;
  std::int64_t external = 0;
  for (const auto& [id, call] : calls) {
    if (call.outcome) continue;
    if (call.invocation) {
      invocations.push_back(*call.invocation);
    } else if (call.externalName) {
      ++external;
    }
  }
  return AgentKit::AgentSession::parallelLabel(invocations, external);
}

}  // namespace Orvane
