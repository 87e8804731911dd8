// Bounding the controllers kept in memory: the order in which sessions were
// used, the eight idle ones kept beyond the active, running, waiting and
// server-driven ones, a controller that takes the place of another, and the
// live speed of the active session or chat turn.
#include <algorithm>

#include <Orvane/agent/AgentFlow.hpp>
#include <Orvane/state/AppState.hpp>

namespace Orvane {

void AgentFlow::noteAgentUse(const UUID& thread) {
  std::erase(state_.agents.agentAccessOrder, thread);
  state_.agents.agentAccessOrder.push_back(thread);
  trimIdleAgents();
}

bool AgentFlow::canDropAgent(const UUID& thread) const {
  if (state_.activeThreadID() == thread) return false;
  if (std::ranges::find(state_.agents.headlessSessionIDs, thread) != state_.agents.headlessSessionIDs.end())
    return false;
  const auto& all = state_.agents.agents();
  const auto found = all.find(thread);
  if (found == all.end()) return false;
  return !found->second->isRunning() && !found->second->pending();
}

void AgentFlow::trimIdleAgents() {
  std::vector<UUID> droppable;
  for (const auto& id : state_.agents.agentAccessOrder)
    if (canDropAgent(id)) droppable.push_back(id);
  if (droppable.size() <= maxIdleAgents) return;
  droppable.resize(droppable.size() - maxIdleAgents);
  for (const auto& id : droppable) {
    const auto found = state_.agents.agents().find(id);
    if (found == state_.agents.agents().end()) continue;
    const auto controller = found->second;
    state_.agents.agents.modify([&](AgentsState::Controllers& all) { all.erase(id); });
    AgentFlow::shutDownAgent(*controller);
    std::erase(state_.agents.agentAccessOrder, id);
  }
}

void AgentFlow::replaceAgent(std::shared_ptr<AgentController> controller, const UUID& thread) {
  if (const auto found = state_.agents.agents().find(thread); found != state_.agents.agents().end()) {
    const auto previous = found->second;
    if (previous != controller) AgentFlow::shutDownAgent(*previous);
  }
  state_.agents.agents.modify([&](AgentsState::Controllers& all) { all[thread] = std::move(controller); });
  noteAgentUse(thread);
}

void AgentFlow::noteHeadlessSession(const UUID& thread) {
  auto& ids = state_.agents.headlessSessionIDs;
  std::erase(ids, thread);
  const bool full = ids.size() >= maxHeadlessSessions;
  ids.push_back(thread);
  if (full) ids.erase(ids.begin());
}

std::optional<double> AgentFlow::currentTokensPerSecond() const {
  if (const auto agent = state_.activeAgent(); agent && agent->isRunning()) return agent->liveTokensPerSecond();
  if (state_.tasks.generationTask()) return state_.turn.liveTokensPerSecond();
  return std::nullopt;
}

}  // namespace Orvane
