// Showing a project's folder in the desktop's file manager.
#include <Orvane/agent/AgentFlow.hpp>
#include <Orvane/state/AppState.hpp>
#include <Orvane/desktop/FolderRevealer.hpp>

namespace Orvane {

void AgentFlow::revealInFinder(const ChatKit::StoredProject& project) {
  if (!state_.folderRevealer || project.rootPath.empty()) return;
  state_.folderRevealer->reveal(std::filesystem::path(project.rootPath));
}

}  // namespace Orvane
