// The project folder chooser of the program: the folder dialog of the Qt
// Quick file panels, titled and labelled as the request says.
#pragma once

#include <memory>

#include <Orvane/desktop/FolderChooser.hpp>

namespace Orvane {
class FilePanel;
}

namespace OrvaneViews {

class QuickFolderChooser final : public Orvane::FolderChooser {
 public:
  // `panels` shows the dialog (the program's QuickFilePanel).
  explicit QuickFolderChooser(std::shared_ptr<Orvane::FilePanel> panels) : panels_(std::move(panels)) {}
  void choose(const Orvane::FolderChooserRequest& request, Completion done) override;

 private:
  std::shared_ptr<Orvane::FilePanel> panels_;
};

}  // namespace OrvaneViews
