// Whole-prompt-cache operations of speculative decoding and cache creation:
// rolling every layer back by one rejected position (all or nothing),
// dropping the state-space checkpoints once a step is settled, and making a
// fresh prompt cache for a model or a layer count.
#pragma once

#include <LMCommon/cache/KVCache.hpp>
#include <LMCommon/models/LanguageModel.hpp>

#include <cstdint>
#include <optional>

namespace LMCommon {

// Only n == 1 is supported. Returns 1 when every layer went back one
// position (trimmable layers with offset >= 1, Mamba layers to their
// checkpoint), 0 with nothing changed otherwise. An empty cache returns 1.
std::int64_t rewindPromptCache(const KVCacheList& caches, std::int64_t n);

// Clears the checkpoint of every top-level Mamba layer.
void discardSpeculativeCheckpoints(const KVCacheList& caches);

// The model's new caches, with a capacity when maxKVSize is given.
KVCacheList makePromptCache(LanguageModel& model, std::optional<std::int64_t> maxKVSize = std::nullopt);

// `layers` simple caches, or rotating caches of the capacity that maxKVSize
// resolves to. Throws KVCacheConfigurationError for a size below 1.
KVCacheList makeDefaultPromptCache(std::int64_t layers, std::optional<std::int64_t> maxKVSize = std::nullopt);

}  // namespace LMCommon
