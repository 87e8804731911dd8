// Scaled dot-product attention of full-precision queries directly against
// quantised keys and values (a quantised cache's contents): both products are
// quantised matrix products, so keys and values are never dequantised, and
// grouped query heads broadcast over their key/value head.
#pragma once

#include <LMCommon/cache/KVCache.hpp>

namespace LMCommon {

// queries [B, Hq, L, D]; keys and values (data [B, Hkv, S, packed], scales
// and biases [B, Hkv, S, groups]). Result [B, Hq, L, Dv] in the queries'
// dtype. The mask: one array (boolean keeps, others add; a 4-D mask
// broadcasts over the query heads of a group), the first of a list, causal
// for a query block at the end of the keys, or none. `sinks` ([Hq], none
// when empty) adds one logit per query head to the softmax, as the plain
// attention's sinks do.
arrays::Array quantizedScaledDotProductAttention(const arrays::Array& queries, const QuantizedArray& keys,
                                                 const QuantizedArray& values, float scale,
                                                 const AttentionMaskMode& mask, std::int64_t groupSize,
                                                 std::int64_t bits, QuantizationMode mode,
                                                 const arrays::Array& sinks = arrays::Array());

}  // namespace LMCommon
