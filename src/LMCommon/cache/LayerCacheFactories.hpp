// The caches a model family makes for its layers at the start of a
// generation: full-attention layers follow the requested capacity, sliding-
// window layers keep the model's window (narrowed only by the older
// maxKVSize). Each factory has a twin that returns the kind it would make.
#pragma once

#include <LMCommon/cache/CacheLayerKind.hpp>
#include <LMCommon/generation/GenerateParameters.hpp>
#include <LMCommon/cache/KVCache.hpp>
#include <LMCommon/cache/RotatingKVCache.hpp>

#include <memory>
#include <optional>

namespace LMCommon {

// All throw KVCacheConfigurationError (the request's resolution errors; a
// window below 1 first for sliding-window layers).
std::shared_ptr<KVCache> makeAttentionKVCache(const GenerateParameters* parameters);
std::shared_ptr<KVCache> makeSlidingWindowKVCache(const GenerateParameters* parameters, std::int64_t window);
std::shared_ptr<KVCache> makeLayerKVCache(const GenerateParameters* parameters,
                                          std::optional<std::int64_t> slidingWindow, bool usesSlidingWindow);
// A rotating cache for an already validated requested capacity.
std::shared_ptr<RotatingKVCache> makeRequestedRotatingKVCache(std::int64_t maxTokens,
                                                              std::int64_t preservedPrefixTokens);

CacheLayerKind plannedAttentionLayerKind(const GenerateParameters* parameters);
CacheLayerKind plannedSlidingWindowLayerKind(const GenerateParameters* parameters, std::int64_t window);
CacheLayerKind plannedLayerKind(const GenerateParameters* parameters, std::optional<std::int64_t> slidingWindow,
                                bool usesSlidingWindow);

}  // namespace LMCommon
