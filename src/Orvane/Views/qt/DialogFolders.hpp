// Where the program's open dialogs start: in the folder of the last file or
// folder chosen in one of them during this run, else in the person's home
// folder (never the folder the program was started from). The file panels,
// the folder chooser and the model file chooser share one.
#pragma once

#include <filesystem>
#include <optional>

namespace OrvaneViews {

class DialogFolders {
 public:
  // The last folder used while it still exists, else the home folder.
  std::filesystem::path start() const;
  // Remembers the folder of what was chosen: a folder itself, or the
  // folder a file lies in.
  void chose(const std::filesystem::path& chosen);

 private:
  std::optional<std::filesystem::path> last_;
};

}  // namespace OrvaneViews
