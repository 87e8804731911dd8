// The one step every attention layer ends with: store the step's keys and
// values in the layer's cache and attend over everything it holds, by the
// route that fits the cache's kind. Also the additive masks of attention
// that is not causal.
#pragma once

#include <LMCommon/cache/KVCache.hpp>

#include <arrays/Fast.hpp>

namespace LMCommon {

// The mask mode in the fused attention kernel's terms.
arrays::fast::AttentionMask fastAttentionMask(const AttentionMaskMode& mask);

// queries [B, H, L, D] (rotated), new keys and values [B, Hkv, L, D] (keys
// rotated) → [B, H, L, Dv]. No cache: plain attention over the given arrays.
// A cache computing attention itself: its attention(). A quantised cache:
// updateQuantized() and quantised attention with its settings. Any other
// cache: update() and plain attention over what it returns. Grouped heads
// are handled inside; callers never repeat keys or values.
arrays::Array attentionWithCacheUpdate(const arrays::Array& queries, const arrays::Array& keys,
                                       const arrays::Array& values, KVCache* cache, float scale,
                                       const AttentionMaskMode& mask);

// Whether attentionWithCacheUpdate() takes the update-then-attend route for
// this cache: false for quantised caches, true otherwise.
bool usesPlainAttentionCacheRoute(const KVCache& cache);

// Zeros [queryLen, kvLen] in `dtype`: every query sees every key.
arrays::Array createBidirectionalMask(std::int64_t queryLen, std::int64_t kvLen, arrays::Dtype dtype);

// [queryLen, kvLen] in `dtype`, every row 0 for the first `windowSize` keys
// and minus infinity after them (all zeros when the window covers kvLen).
arrays::Array createBidirectionalSlidingWindowMask(std::int64_t queryLen, std::int64_t kvLen, std::int64_t windowSize,
                                                   arrays::Dtype dtype);

}  // namespace LMCommon
