// The agent flow's wiring: the folder revealer that shows a project's folder
// (one set already, a test's or a shell's, is kept) and the chat flow it was
// handed.

#include <Orvane/agent/AgentFlow.hpp>
#include <Orvane/desktop/FolderRevealer.hpp>
#include <Orvane/state/AppState.hpp>

namespace Orvane {

void AgentFlow::installAgentCalls() {
  if (!state_.folderRevealer) state_.folderRevealer = std::make_shared<DesktopFolderRevealer>();
}

}  // namespace Orvane
