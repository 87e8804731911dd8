// Hands the coding-agent operations to the parts of the state that call them
// without knowing the agent: the observers' hooks and the folder revealer.
// What is set already (a test's, a shell's) is kept.
#include <Orvane/agent/AgentFlow.hpp>
#include <Orvane/state/AppState.hpp>
#include <Orvane/agent/FolderRevealer.hpp>

namespace Orvane {

void AgentFlow::installAgentCalls() {
  auto& hooks = state_.hooks();
  if (!hooks.enterCodeMode) hooks.enterCodeMode = [this] { didEnterCodeMode(); };
  if (!hooks.prepareAgentForSelection) hooks.prepareAgentForSelection = [this] { reopenActiveSession(); };
  if (!hooks.touchAgent) hooks.touchAgent = [this](const UUID& thread) { noteAgentUse(thread); };

  if (!state_.folderRevealer) state_.folderRevealer = std::make_shared<DesktopFolderRevealer>();
}

}  // namespace Orvane
