// What the helper program needs of its model runtime besides the request
// seam of GenerationBackend: the version facts that `--version` prints, the
// memory cache setting made once at start-up, and loading a model folder into
// a generation or embedding backend.
#pragma once

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <conc/CancellationToken.hpp>

#include "MLXHelperCore/GenerationBackend.hpp"
#include "MLXHelperCore/PromptCacheStore.hpp"

namespace MLXHelperCore {

struct ModelLoadRequest {
  std::filesystem::path modelDirectory;
  std::int64_t contextLength = 0;
  std::string modelID;
  std::optional<PromptCacheStore> promptCacheStore;
  std::optional<std::filesystem::path> draftModel;
  std::int64_t draftTokens = 2;
};

struct LoadedEmbedder {
  std::shared_ptr<EmbeddingBackend> embedder;
  std::string pooling;  // "mean", "first", "last" or "max"
  std::int64_t tokenLimit = 0;
};

class ModelRuntime {
 public:
  virtual ~ModelRuntime() = default;

  virtual std::string helperVersion() const = 0;
  virtual std::string runtimeVersion() const = 0;
  virtual std::vector<std::string> capabilities() const = 0;
  // The model types that can be loaded, sorted, without duplicates.
  virtual std::vector<std::string> modelTypes() const = 0;
  virtual void configureMemory(std::uint64_t physicalMemory) = 0;

  // Block until the model is loaded. A folder or model that cannot be
  // loaded throws an error whose text says why; a cancelled `token` may end
  // the load early with conc::CancellationError.
  virtual std::shared_ptr<GenerationBackend> loadBackend(const ModelLoadRequest& request,
                                                         const conc::CancellationToken& token) = 0;
  virtual LoadedEmbedder loadEmbedder(const std::filesystem::path& modelDirectory, std::int64_t contextLength,
                                      const conc::CancellationToken& token) = 0;
};

// The memory kept in the runtime's cache of freed buffers: a sixteenth of
// the physical memory, but at least 512 MiB and at most 2 GiB.
inline std::uint64_t memoryCacheLimit(std::uint64_t physicalMemory) {
  return std::clamp<std::uint64_t>(physicalMemory / 16, std::uint64_t(512) << 20, std::uint64_t(2) << 30);
}

}  // namespace MLXHelperCore
