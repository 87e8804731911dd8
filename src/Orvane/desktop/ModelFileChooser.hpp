// How the root state asks the person for a model file or folder of their
// own: the application shell supplies a file dialog, tests a scripted
// chooser. Also the rule by which a drop on the main window picks its file.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace Orvane {

// What the chooser shows and accepts.
struct ModelFileChooserRequest {
  std::string title;
  std::string message;
  bool allowsMultipleSelection = false;
  bool canChooseFolders = true;
  // File-name extensions accepted, lower case, in order; folders are
  // accepted besides when `canChooseFolders`.
  std::vector<std::string> extensions;

  bool operator==(const ModelFileChooserRequest&) const = default;

  // "Open Model": one GGUF file or one folder.
  static ModelFileChooserRequest openModel();
};

class ModelFileChooser {
 public:
  using Completion = std::function<void(std::optional<std::filesystem::path>)>;

  virtual ~ModelFileChooser() = default;
  // Shows the chooser and calls `done` once, on the main executor, with the
  // chosen location, or with none when the person cancels.
  virtual void choose(const ModelFileChooserRequest& request, Completion done) = 0;
};

// The first dropped file whose extension, in lower case, is "gguf"; none
// when there is no such file (folders are not opened by dropping).
std::optional<std::filesystem::path> droppedModelFile(const std::vector<std::filesystem::path>& files);

}  // namespace Orvane
