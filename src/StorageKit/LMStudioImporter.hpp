// Brings the models in LM Studio's model folders into the library where they
// lie. LM Studio keeps them as <publisher>/<model>/..., which is recorded as
// the model's Hugging Face repository.
#pragma once

#include <filesystem>
#include <vector>

#include <StorageKit/DirectoryWalk.hpp>
#include <StorageKit/ImportReport.hpp>

namespace StorageKit {

class ModelLibrary;

struct LMStudioImporter {
  // "<home>/.lmstudio/models", then the older "<home>/.cache/lm-studio/models".
  static std::vector<std::filesystem::path> defaultRoots(const std::filesystem::path& home = homeFolder());
  // Those that exist, in the same order.
  static std::vector<std::filesystem::path> existingRoots(const std::vector<std::filesystem::path>& roots);
  // Root by root: GGUF files, then MLX folders. Never throws; with no
  // existing root the library is not touched.
  static ImportReport importModels(const std::vector<std::filesystem::path>& roots, ModelLibrary& library);
};

}  // namespace StorageKit
