/*
 * Chooses between a growing cache and a rotating one for each layer, from the request's parameters
 * and the model's window. The make functions build the cache and the planned functions only
 * describe it, and both go through the same helpers for capacity and window, so a description
 * matches what would be built. A change to the choice belongs in those helpers, or the two sides
 * drift apart.
 */
#include <LMCommon/cache/LayerCacheFactories.hpp>

#include <LMCommon/cache/KVCacheRequest.hpp>
#include <LMCommon/cache/KVCacheSimple.hpp>

namespace LMCommon {
namespace {

constexpr std::int64_t kStep = 256;

// Gives nothing for null parameters, for a request without a configuration, and for a
// configuration without a capacity; callers then choose the unbounded kind.
std::optional<KVCacheConfiguration::Capacity> attentionCapacity(const GenerateParameters* parameters) {
  if (!parameters) return std::nullopt;
  auto configuration = resolvedKVCacheConfiguration(*parameters);
  return configuration ? configuration->capacity : std::nullopt;
}

// The model's window, checked and narrowed by an older maxKVSize.
std::int64_t effectiveWindow(const GenerateParameters* parameters, std::int64_t window) {
  // Tested before the parameters, so a bad window is reported first even when the request is
  // invalid too.
  if (window < 1) throw KVCacheConfigurationError::invalidSlidingWindow(window);
  if (parameters) {
    (void)kvCachePlan(*parameters);  // for its checks only
    // Can only shrink the window: 4096 with a maxKVSize of 1024 becomes 1024, while a maxKVSize of
    // 8192 leaves 4096.
    if (parameters->maxKVSize && *parameters->maxKVSize < window) window = *parameters->maxKVSize;
  }
  return window;
}

// Both conditions are needed: a layer flagged as sliding but without a window value gets an
// ordinary attention cache. Callers dereference the window only after this returns true.
bool slidingLayer(std::optional<std::int64_t> slidingWindow, bool usesSlidingWindow) {
  return usesSlidingWindow && slidingWindow.has_value();
}

}  // namespace

std::shared_ptr<KVCache> makeAttentionKVCache(const GenerateParameters* parameters) {
  if (auto capacity = attentionCapacity(parameters))
    return makeRequestedRotatingKVCache(capacity->maxTokens(), capacity->preservedPrefixTokens());
  return std::make_shared<KVCacheSimple>();
}

std::shared_ptr<KVCache> makeSlidingWindowKVCache(const GenerateParameters* parameters, std::int64_t window) {
  return std::make_shared<RotatingKVCache>(effectiveWindow(parameters, window), 0, kStep);
}

std::shared_ptr<KVCache> makeLayerKVCache(const GenerateParameters* parameters,
                                          std::optional<std::int64_t> slidingWindow, bool usesSlidingWindow) {
  if (slidingLayer(slidingWindow, usesSlidingWindow)) return makeSlidingWindowKVCache(parameters, *slidingWindow);
  return makeAttentionKVCache(parameters);
}

std::shared_ptr<RotatingKVCache> makeRequestedRotatingKVCache(std::int64_t maxTokens,
                                                              std::int64_t preservedPrefixTokens) {
  auto cache = std::make_shared<RotatingKVCache>(maxTokens, preservedPrefixTokens, kStep);
  // Marks the limit as coming from the request; the sliding-window factory leaves the origin at
  // its default.
  cache->setCapacityOrigin(RotatingKVCache::CapacityOrigin::requested);
  return cache;
}

CacheLayerKind plannedAttentionLayerKind(const GenerateParameters* parameters) {
  if (auto capacity = attentionCapacity(parameters))
    return CacheLayerKind::rotatingAttention(capacity->maxTokens(), capacity->preservedPrefixTokens());
  return CacheLayerKind::attention();
}

CacheLayerKind plannedSlidingWindowLayerKind(const GenerateParameters* parameters, std::int64_t window) {
  return CacheLayerKind::rotatingAttention(effectiveWindow(parameters, window), 0);
}

CacheLayerKind plannedLayerKind(const GenerateParameters* parameters, std::optional<std::int64_t> slidingWindow,
                                bool usesSlidingWindow) {
  if (slidingLayer(slidingWindow, usesSlidingWindow)) return plannedSlidingWindowLayerKind(parameters, *slidingWindow);
  return plannedAttentionLayerKind(parameters);
}

}  // namespace LMCommon
