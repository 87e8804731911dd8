/*
 * Fills in the request for opening a model and picks the model file out of a drop on the window.
 */
#include <Orvane/desktop/ModelFileChooser.hpp>

#include <algorithm>
#include <cctype>

namespace Orvane {

namespace fs = std::filesystem;

ModelFileChooserRequest ModelFileChooserRequest::openModel() {
  ModelFileChooserRequest request;
  request.title = "Open Model";
  request.message = "Choose a .gguf model file or an MLX model folder";
  request.allowsMultipleSelection = false;
  request.canChooseFolders = true;
  request.extensions = {"gguf"};
  return request;
}

std::optional<fs::path> droppedModelFile(const std::vector<fs::path>& files) {
  for (const auto& file : files) {
    std::string extension = file.extension().string();
    // `tolower` is undefined for negative values, so bytes pass as unsigned char; non-ASCII names
    // may hold such bytes. "Model.GGUF" matches this way.
    std::ranges::transform(extension, extension.begin(), [](unsigned char c) { return std::tolower(c); });
    if (extension == ".gguf") return file;
  }
  return std::nullopt;
}

}  // namespace Orvane
