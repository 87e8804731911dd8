#include <Orvane/Views/QuickFolderChooser.hpp>

#include <QDir>

#include <Orvane/FilePanel.hpp>

namespace OrvaneViews {

void QuickFolderChooser::choose(const Orvane::FolderChooserRequest& request, Completion done) {
  Orvane::OpenPanelRequest panel;
  panel.title = request.title;
  panel.message = request.message;
  panel.prompt = request.prompt;
  panel.canChooseFiles = false;
  panel.canChooseFolders = true;
  // Projects live in the person's own folders: the dialog opens in the home
  // folder, not wherever the program was started from.
  panel.startingFolder = std::filesystem::path(QDir::homePath().toStdString());
  panels_->open(panel, [done = std::move(done)](std::vector<std::filesystem::path> folders) {
    done(folders.empty() ? std::nullopt : std::optional(folders.front()));
  });
}

}  // namespace OrvaneViews
