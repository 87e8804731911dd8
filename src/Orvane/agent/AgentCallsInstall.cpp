// Gives the coding agent's actions the folder revealer that shows a project's
// folder; one set already (a test's, a shell's) is kept.
#include <Orvane/agent/AgentFlow.hpp>
#include <Orvane/state/AppState.hpp>
#include <Orvane/desktop/FolderRevealer.hpp>

namespace Orvane {

void AgentFlow::installAgentCalls() {
  if (!state_.folderRevealer) state_.folderRevealer = std::make_shared<DesktopFolderRevealer>();
}

}  // namespace Orvane
