// Brings the GGUF model files and MLX model folders below a folder the user
// picked into the library, where they lie: nothing is copied or moved. The
// walk stops 6 levels down and leaves out hidden items, vision projectors and
// the later shards of split models.
#pragma once

#include <filesystem>
#include <vector>

#include <StorageKit/ImportReport.hpp>

namespace StorageKit {

class ModelLibrary;

struct FolderImporter {
  static constexpr int walkDepth = 6;

  // GGUF files first, then MLX folders, each in path order. Never throws.
  static ImportReport importModels(const std::filesystem::path& folder, ModelLibrary& library);

  // Regular files named "*.gguf" (any case) that are neither projectors
  // nor a shard other than the first, standardized and sorted.
  static std::vector<std::filesystem::path> ggufFiles(const std::filesystem::path& folder, int maxDepth);
  // The folder itself when it is an MLX model folder; else the model
  // folders below it, never one inside another. Sorted.
  static std::vector<std::filesystem::path> mlxFolders(const std::filesystem::path& folder, int maxDepth);
};

}  // namespace StorageKit
