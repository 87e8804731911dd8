/*
 * Rolls a whole list of layer caches back by one position, drops the checkpoints that let Mamba
 * layers take part, and builds fresh cache lists. The rewind makes two passes, first checking
 * every layer and then changing them, so a refusal leaves each layer as it was. It has to run
 * before the checkpoints are discarded, because a Mamba layer without one makes it return 0.
 */
#include <LMCommon/cache/PromptCacheRewind.hpp>

#include <LMCommon/cache/ArraysCache.hpp>
#include <LMCommon/cache/KVCacheRequest.hpp>
#include <LMCommon/cache/KVCacheSimple.hpp>
#include <LMCommon/cache/LayerCacheFactories.hpp>

namespace LMCommon {

std::int64_t rewindPromptCache(const KVCacheList& caches, std::int64_t n) {
  if (n != 1) return 0;
  for (const auto& cache : caches) {
    if (cache->isTrimmable()) {
      if (cache->offset() < 1) return 0;
    } else {
      const auto* mamba = dynamic_cast<const MambaCache*>(cache.get());
      if (!mamba || !mamba->hasSpeculativeCheckpoint()) return 0;
    }
  }
  for (const auto& cache : caches) {
    if (cache->isTrimmable()) {
      if (cache->trim(1) != 1) stopOnCacheMisuse("rewindPromptCache: a checked layer did not trim one position");
    } else {
      // The first pass proves this cast: a layer that cannot trim gets this far only as a
      // MambaCache holding a checkpoint.
      static_cast<MambaCache&>(*cache).restoreSpeculativeCheckpoint();
    }
  }
  return 1;
}

void discardSpeculativeCheckpoints(const KVCacheList& caches) {
  for (const auto& cache : caches)
    if (auto* mamba = dynamic_cast<MambaCache*>(cache.get())) mamba->discardSpeculativeCheckpoint();
}

KVCacheList makePromptCache(LanguageModel& model, std::optional<std::int64_t> maxKVSize) {
  if (!maxKVSize) return model.newCache(nullptr);
  GenerateParameters parameters;
  parameters.maxKVSize = maxKVSize;
  return model.newCache(&parameters);
}

KVCacheList makeDefaultPromptCache(std::int64_t layers, std::optional<std::int64_t> maxKVSize) {
  std::optional<KVCacheConfiguration::Capacity> capacity;
  if (maxKVSize) {
    GenerateParameters parameters;
    parameters.maxKVSize = maxKVSize;
    // Resolved once before the loop, so all layers share the same capacity.
    capacity = requestedKVCacheCapacity(parameters);
  }
  KVCacheList caches;
  for (std::int64_t i = 0; i < layers; ++i) {
    if (capacity)
      caches.push_back(makeRequestedRotatingKVCache(capacity->maxTokens(), capacity->preservedPrefixTokens()));
    else
      caches.push_back(std::make_shared<KVCacheSimple>());
  }
  return caches;
}

}  // namespace LMCommon
