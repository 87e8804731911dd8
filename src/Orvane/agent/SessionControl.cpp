// What the flows below the agent flow ask of its sessions: whether the shown
// one runs a turn, the persona a session works as, and stopping them all.
#include <memory>
#include <vector>

#include <Orvane/agent/AgentFlow.hpp>
#include <Orvane/state/AppState.hpp>

namespace Orvane {

namespace {

conc::Task<void> untilSessionsIdle(std::vector<std::shared_ptr<AgentController>> stopped) {
  for (const auto& controller : stopped) {
    try {
      auto stopping = controller->waitUntilIdle();
      co_await std::move(stopping);
    } catch (...) {}
  }
}

}  // namespace

bool AgentFlow::activeSessionRunning() const {
  const auto controller = state_.activeAgent();
  return controller && controller->isRunning();
}

std::optional<AgentKit::AgentPersona> AgentFlow::sessionPersona(const UUID& thread) const {
  const auto& all = state_.agents.agents();
  const auto found = all.find(thread);
  if (found == all.end() || !found->second) return std::nullopt;
  return found->second->persona();
}

conc::Task<void> AgentFlow::stopAllSessions() {
  // Shut down here, not when the task first runs: the caller goes on to
  // clear what the sessions kept.
  std::vector<std::shared_ptr<AgentController>> stopped;
  for (const auto& [thread, controller] : state_.agents.agents()) {
    if (!controller) continue;
    stopped.push_back(controller);
    controller->shutDown();
  }
  state_.agents.agents.set({});
  return untilSessionsIdle(std::move(stopped));
}

}  // namespace Orvane
