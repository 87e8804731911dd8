// Showing a project's folder in the desktop's file manager.
#include <Orvane/state/AppState.hpp>
#include <Orvane/agent/FolderRevealer.hpp>

namespace Orvane {

void AppState::revealInFinder(const ChatKit::StoredProject& project) {
  if (!folderRevealer || project.rootPath.empty()) return;
  folderRevealer->reveal(std::filesystem::path(project.rootPath));
}

}  // namespace Orvane
