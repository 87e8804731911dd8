/*
 * Multiplies scaled queries with the quantised keys, masks the scores, normalises them with a
 * softmax and multiplies the result with the quantised values. When there are more query heads
 * than key/value heads, the queries are split into groups of r heads and keys and values gain a
 * matching axis of size 1, so one key/value head serves its whole group. The last reshape joins
 * the groups again.
 */
#include <LMCommon/cache/QuantizedAttention.hpp>

#include <LMCommon/cache/AttentionScores.hpp>

#include <arrays/Elementwise.hpp>
#include <arrays/Layout.hpp>
#include <arrays/Quantized.hpp>
#include <arrays/Reductions.hpp>

namespace LMCommon {

namespace {
// Turns [B, Hkv, S, x] into [B, Hkv, 1, S, x]; the new axis lines up with r in the reshaped
// queries.
QuantizedArray grouped(const QuantizedArray& q) {
  QuantizedArray out{q.data.expandDims(-3), q.scales.expandDims(-3), std::nullopt};
  if (q.biases) out.biases = q.biases->expandDims(-3);
  return out;
}
}  // namespace

arrays::Array quantizedScaledDotProductAttention(const arrays::Array& queries, const QuantizedArray& keys,
                                                 const QuantizedArray& values, float scale,
                                                 const AttentionMaskMode& mask, std::int64_t groupSize,
                                                 std::int64_t bits, QuantizationMode mode, const arrays::Array& sinks) {
  const std::int64_t b = queries.dim(0), hq = queries.dim(1), l = queries.dim(2), d = queries.dim(3);
  const std::int64_t hkv = keys.data.dim(-3);
  // 8 query heads over 2 key/value heads give r = 4. Hq must be a multiple of Hkv, or the reshape
  // below cannot hold the elements.
  const std::int64_t r = hq / hkv;
  const auto arrayMode = *arrays::quantizationModeFromName(quantizationModeName(mode));
  const int g = static_cast<int>(groupSize), nbits = static_cast<int>(bits);

  // Scaling the queries gives the same scores as scaling the product.
  auto q = arrays::multiply(queries, arrays::Array(scale));
  QuantizedArray k = keys, v = values;
  if (r > 1) {
    q = q.reshape({b, hkv, r, l, d});
    k = grouped(keys);
    v = grouped(values);
  }

  auto biasesOf = [](const QuantizedArray& x) { return x.biases ? *x.biases : arrays::Array(); };
  auto scores = arrays::quantizedMatmul(q, k.data, k.scales, biasesOf(k), true, g, nbits, arrayMode);

  if (const auto* one = mask.arrayValue()) {
    scores = applyAttentionMask(*one, scores, r);
  } else if (const auto* list = mask.arraysValue()) {
    if (!list->empty()) scores = applyAttentionMask(list->front(), scores, r);
  } else if (mask.isCausal()) {
    scores = applyAttentionMaskMode(scores, mask);
  }

  // A sink is one more logit per query head in the softmax; it carries no
  // value, so its column is dropped again after the normalisation.
  const bool withSinks = sinks.size() > 0;
  if (withSinks) {
    // The sinks follow the head layout of the scores: 8 heads in groups of 4 become [1, 2, 4, 1,
    // 1], which then broadcasts over batch and query positions.
    arrays::Shape sinkShape = r > 1 ? arrays::Shape{1, hkv, r, 1, 1} : arrays::Shape{1, hq, 1, 1};
    arrays::Shape columnShape = scores.shape();
    columnShape.back() = 1;
    const auto column = arrays::broadcastTo(arrays::astype(sinks, scores.dtype()).reshape(sinkShape), columnShape);
    scores = arrays::concatenate({scores, column}, -1);
  }
  auto probabilities = arrays::softmax(scores, -1, false);
  if (withSinks) probabilities = arrays::sliceAxis(probabilities, -1, 0, probabilities.dim(-1) - 1);
  auto out = arrays::quantizedMatmul(probabilities, v.data, v.scales, biasesOf(v), false, g, nbits, arrayMode);
  if (r > 1) out = out.reshape({b, hq, l, out.dim(-1)});
  return out;
}

}  // namespace LMCommon
