// Step-by-step attention pieces for caches that cannot hand plain keys and
// values to the fused kernel: masking scores by an array or a mask mode, and
// the query-key and weights-value products with grouped key/value heads
// (queries [B, H, L, D], keys and values [B, Hkv, S, D], H a multiple of Hkv).
#pragma once

#include <LMCommon/cache/KVCache.hpp>

namespace LMCommon {

// The most negative finite value of a floating dtype, as a scalar of that
// dtype: what masked scores are set to.
arrays::Array maskFillValue(arrays::Dtype dtype);

// Applies a mask to scores. With queryHeadsPerKVHead >= 2 a 4-D mask gets a
// unit axis at -3 to line up with scores grouped as [B, Hkv, r, L, S]. A
// boolean mask keeps the scores where true; any other mask is added.
arrays::Array applyAttentionMask(const arrays::Array& mask, const arrays::Array& scores,
                                 std::int64_t queryHeadsPerKVHead);

// none: unchanged; array: as above without grouping; arrays: the first one
// (none when empty); causal: row i sees column j when i + (S - L) >= j.
arrays::Array applyAttentionMaskMode(const arrays::Array& scores, const AttentionMaskMode& mask);

// (queries * scale) · keysᵀ as [B, H, L, S], grouping the query heads over
// their key/value head instead of repeating the keys.
arrays::Array groupedAttentionScores(const arrays::Array& queries, const arrays::Array& keys, float scale);

// weights [B, H, L, S] · values [B, Hkv, S, Dv] as [B, H, L, Dv].
arrays::Array groupedAttentionOutput(const arrays::Array& weights, const arrays::Array& values,
                                     std::int64_t queryHeads);

}  // namespace LMCommon
