// Prompt-cache files: the per-layer caches of a processed prompt prefix, with
// caller metadata and an optional model state, stored as one safetensors file
// and read back into fresh caches. The reader checks everything before any
// cache kind sees the data, so a damaged file fails with a KVCacheError.
#pragma once

#include <LMCommon/cache/KVCache.hpp>
#include <LMCommon/cache/KVCacheError.hpp>
#include <LMCommon/models/LMOutput.hpp>

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <utility>

namespace LMCommon {

struct PromptCacheSnapshot {
  KVCacheList cache;
  // The caller's metadata, without the reserved "__lm_state_" keys.
  std::map<std::string, std::string> metadata;
  std::optional<LMOutput::State> state;
};

// Writes `cache`, `metadata` and `state` (an empty state counts as none).
// Throws KVCacheError for a reserved metadata key or model state without
// caches, the state's SerializationError for a non-array entry, and the
// safetensors writer's error; nothing is written when it throws.
void savePromptCache(const std::filesystem::path& url, const KVCacheList& cache,
                     const std::map<std::string, std::string>& metadata = {},
                     const std::optional<LMOutput::State>& state = std::nullopt);

PromptCacheSnapshot loadPromptCacheSnapshot(const std::filesystem::path& url);

// The caches and metadata of a file without model state; a file with model
// state is refused rather than silently losing it.
std::pair<KVCacheList, std::map<std::string, std::string>> loadPromptCache(const std::filesystem::path& url);

// Rebuilds one layer cache from its class name, state and metaState as a
// prompt-cache file stores them; throws KVCacheError for lists that do not fit.
std::shared_ptr<KVCache> restorePromptCacheLayer(const std::string& className, std::vector<arrays::Array> state,
                                                 const std::vector<std::string>& metaState);

}  // namespace LMCommon
