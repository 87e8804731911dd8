#include <Orvane/Views/qt/QuickFolderChooser.hpp>

#include <Orvane/desktop/FilePanel.hpp>

namespace OrvaneViews {

void QuickFolderChooser::choose(const Orvane::FolderChooserRequest& request, Completion done) {
  Orvane::OpenPanelRequest panel;
  panel.title = request.title;
  panel.message = request.message;
  panel.prompt = request.prompt;
  panel.canChooseFiles = false;
  panel.canChooseFolders = true;
  // No starting folder: the panel opens where the last dialog ended, or in
  // the home folder, never wherever the program was started from.
  panels_->open(panel, [done = std::move(done)](std::vector<std::filesystem::path> folders) {
    done(folders.empty() ? std::nullopt : std::optional(folders.front()));
  });
}

}  // namespace OrvaneViews
