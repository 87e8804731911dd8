/*
 * Splits attention into separate score, mask and output stages that keep no state between calls.
 * The score product comes first, a mask function then blocks positions, and the output product
 * takes weights that the caller derives from the masked scores. Both mask functions end in one
 * helper, so boolean and additive masks mean the same in either.
 */
#include <LMCommon/cache/AttentionScores.hpp>

#include <arrays/Creation.hpp>
#include <arrays/Elementwise.hpp>
#include <arrays/Layout.hpp>
#include <arrays/Linalg.hpp>

#include <limits>

namespace LMCommon {

arrays::Array maskFillValue(arrays::Dtype dtype) {
  switch (dtype) {
    case arrays::Dtype::Float16: return arrays::Array::scalar(-65504.0, dtype);
    case arrays::Dtype::BFloat16: return arrays::Array::scalar(-3.3895313892515355e38, dtype);
    case arrays::Dtype::Float32:
      return arrays::Array::scalar(static_cast<double>(std::numeric_limits<float>::lowest()), dtype);
    default: break;
  }
  stopOnCacheMisuse("attention scores must have a floating-point dtype");
}

namespace {
// The fill is finite, so a softmax over a row masked throughout still gives equal weights, where
// minus infinity would give NaN.
arrays::Array masked(const arrays::Array& mask, const arrays::Array& scores) {
  if (mask.dtype() == arrays::Dtype::Bool) return arrays::where(mask, scores, maskFillValue(scores.dtype()));
  return arrays::add(scores, mask);
}
}  // namespace

arrays::Array applyAttentionMask(const arrays::Array& mask, const arrays::Array& scores,
                                 std::int64_t queryHeadsPerKVHead) {
  if (queryHeadsPerKVHead >= 2 && mask.ndim() == 4) return masked(mask.expandDims(-3), scores);
  return masked(mask, scores);
}

arrays::Array applyAttentionMaskMode(const arrays::Array& scores, const AttentionMaskMode& mask) {
  if (const auto* one = mask.arrayValue()) return masked(*one, scores);
  if (const auto* list = mask.arraysValue()) return list->empty() ? scores : masked(list->front(), scores);
  if (mask.isCausal()) {
    // The L queries are the last L of S positions. With L = 2 and S = 5 the rows are 3 and 4, so
    // the first query sees columns 0 to 3 and the second sees all five.
    const std::int64_t l = scores.dim(-2), s = scores.dim(-1);
    auto rows = arrays::arange(s - l, s, 1, arrays::Dtype::Int32).reshape({l, 1});
    auto columns = arrays::arange(std::int64_t{0}, s, 1, arrays::Dtype::Int32).reshape({1, s});
    return masked(arrays::greaterEqual(rows, columns), scores);
  }
  return scores;
}

arrays::Array groupedAttentionScores(const arrays::Array& queries, const arrays::Array& keys, float scale) {
  const std::int64_t b = queries.dim(0), h = queries.dim(1), l = queries.dim(2), d = queries.dim(3);
  const std::int64_t kvHeads = keys.dim(1), s = keys.dim(2);
  // With 8 query heads and 2 key/value heads r is 4. A head count that does not divide evenly
  // would make the reshape below fail to match the element count.
  const std::int64_t r = h / kvHeads;
  auto scaled = arrays::multiply(queries, arrays::Array(scale));
  if (r < 2) return arrays::matmul(scaled, arrays::swapaxes(keys, -1, -2));
  auto grouped = scaled.reshape({b, kvHeads, r, l, d});
  // The keys become [B, Hkv, 1, S, D], and the unit axis broadcasts over the r query heads of each
  // group.
  auto scores = arrays::matmul(grouped, arrays::swapaxes(keys.expandDims(-3), -1, -2));
  return scores.reshape({b, h, l, s});
}

arrays::Array groupedAttentionOutput(const arrays::Array& weights, const arrays::Array& values,
                                     std::int64_t queryHeads) {
  const std::int64_t kvHeads = values.dim(1);
  const std::int64_t r = queryHeads / kvHeads;
  if (r < 2) return arrays::matmul(weights, values);
  const std::int64_t b = weights.dim(0), l = weights.dim(2), s = weights.dim(3);
  // Consecutive query heads share a key/value head, the same grouping as for the scores, so the
  // two reshapes must stay in step.
  auto grouped = weights.reshape({b, kvHeads, r, l, s});
  auto out = arrays::matmul(grouped, values.expandDims(-3));
  return out.reshape({b, queryHeads, l, values.dim(3)});
}

}  // namespace LMCommon
