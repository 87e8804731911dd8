// Bounding the controllers kept in memory: the order in which sessions were
// used, the eight idle ones kept beyond the active, running, waiting and
// server-driven ones, and a controller that takes the place of another.
#include <algorithm>

#include <Orvane/state/AppState.hpp>

namespace Orvane {

void AppState::noteAgentUse(const UUID& thread) {
  std::erase(agents.agentAccessOrder, thread);
  agents.agentAccessOrder.push_back(thread);
  trimIdleAgents();
}

bool AppState::canDropAgent(const UUID& thread) const {
  if (activeThreadID() == thread) return false;
  if (std::ranges::find(agents.headlessSessionIDs, thread) != agents.headlessSessionIDs.end()) return false;
  const auto& all = agents.agents();
  const auto found = all.find(thread);
  if (found == all.end()) return false;
  return !found->second->isRunning() && !found->second->pending();
}

void AppState::trimIdleAgents() {
  std::vector<UUID> droppable;
  for (const auto& id : agents.agentAccessOrder)
    if (canDropAgent(id)) droppable.push_back(id);
  if (droppable.size() <= maxIdleAgents) return;
  droppable.resize(droppable.size() - maxIdleAgents);
  for (const auto& id : droppable) {
    const auto found = agents.agents().find(id);
    if (found == agents.agents().end()) continue;
    const auto controller = found->second;
    agents.agents.modify([&](AgentsState::Controllers& all) { all.erase(id); });
    shutDownAgent(*controller);
    std::erase(agents.agentAccessOrder, id);
  }
}

void AppState::replaceAgent(std::shared_ptr<AgentController> controller, const UUID& thread) {
  if (const auto found = agents.agents().find(thread); found != agents.agents().end()) {
    const auto previous = found->second;
    if (previous != controller) shutDownAgent(*previous);
  }
  agents.agents.modify([&](AgentsState::Controllers& all) { all[thread] = std::move(controller); });
  noteAgentUse(thread);
}

void AppState::noteHeadlessSession(const UUID& thread) {
  auto& ids = agents.headlessSessionIDs;
  std::erase(ids, thread);
  const bool full = ids.size() >= maxHeadlessSessions;
  ids.push_back(thread);
  if (full) ids.erase(ids.begin());
}

}  // namespace Orvane
