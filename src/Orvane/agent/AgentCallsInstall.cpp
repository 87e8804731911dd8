// Hands the coding-agent operations to the parts of the state that call them
// without knowing the agent: the chat flow's agent calls and the folder
// revealer. Calls that are set already (a test's, a shell's) are kept.
#include <Orvane/agent/AgentFlow.hpp>
#include <Orvane/state/AppState.hpp>
#include <Orvane/agent/FolderRevealer.hpp>

namespace Orvane {

namespace {

conc::Task<void> waitIdle(std::shared_ptr<AgentController> controller) {
  auto waiting = controller->waitUntilIdle();
  co_await std::move(waiting);
}

}  // namespace

void AgentFlow::installAgentCalls() {
  if (!state_.folderRevealer) state_.folderRevealer = std::make_shared<DesktopFolderRevealer>();

  auto& calls = state_.chatCalls.agent;
  if (!calls.waitUntilStopped) calls.waitUntilStopped = waitIdle;
}

}  // namespace Orvane
