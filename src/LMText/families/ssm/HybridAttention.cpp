/*
 * Projects tokens to queries, keys and values, attends over them per head and maps the result back
 * to the hidden size. The layout given at construction sizes the four projections and also drives
 * the reshapes in the call, so the two cannot drift apart. Keys are scaled and rotated before the
 * attention call hands them to the cache.
 */
#include <LMText/families/ssm/HybridAttention.hpp>

#include <LMText/decoders/DenseDecoder.hpp>

#include <LMCommon/layers/AttentionWithCacheUpdate.hpp>
#include <LMCommon/layers/RoPEUtils.hpp>

#include <arrays/Arrays.hpp>

namespace LMText {

using arrays::Array;

HybridAttention::HybridAttention(const HybridAttentionLayout& layout) : layout_(layout) {
  const std::int64_t H = layout.hiddenSize, q = layout.heads * layout.headDim, kv = layout.kvHeads * layout.headDim;
  setChild("q_proj", std::make_shared<arrays::nn::Linear>(H, q, layout.bias));
  setChild("k_proj", std::make_shared<arrays::nn::Linear>(H, kv, layout.bias));
  setChild("v_proj", std::make_shared<arrays::nn::Linear>(H, kv, layout.bias));
  setChild("o_proj", std::make_shared<arrays::nn::Linear>(q, H, layout.bias));
}

Array HybridAttention::operator()(const Array& x, const LMCommon::AttentionMaskMode& mask,
                                  LMCommon::KVCache* cache) const {
  const std::int64_t B = x.dim(0), L = x.dim(1), D = layout_.headDim;
  // Splits the last axis into heads and moves them ahead of the positions: with 8 heads of 64, [B,
  // L, 512] becomes [B, 8, L, 64].
  auto heads = [&](const Array& a, std::int64_t count) {
    return arrays::transpose(arrays::reshape(a, {B, L, count, D}), {0, 2, 1, 3});
  };
  Array queries = heads(applyLinear(*this, "q_proj", x), layout_.heads);
  Array keys = applyLinear(*this, "k_proj", x);
  if (layout_.keyMultiplier != 1.0f)
    keys = arrays::multiply(keys, Array::scalar(static_cast<double>(layout_.keyMultiplier), keys.dtype()));
  keys = heads(keys, layout_.kvHeads);
  const Array values = heads(applyLinear(*this, "v_proj", x), layout_.kvHeads);
  if (layout_.rope) {
    // Both rotations come before the attention call updates the cache, so queries and keys see it
    // in the same state.
    queries = LMCommon::applyRotaryPosition(*layout_.rope, queries, cache);
    keys = LMCommon::applyRotaryPosition(*layout_.rope, keys, cache);
  }
  const Array o = LMCommon::attentionWithCacheUpdate(queries, keys, values, cache, layout_.scale, mask);
  // The -1 resolves to heads × headDim, the input width of o_proj.
  return applyLinear(*this, "o_proj", arrays::reshape(arrays::transpose(o, {0, 2, 1, 3}), {B, L, -1}));
}

}  // namespace LMText
