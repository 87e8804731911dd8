/*
 * Builds one pre-norm decoder layer whose attention multiplies its rotated queries by a factor
 * supplied by the caller. The layer normalises its input, passes it with the factor, mask and
 * cache to the attention, adds the result back, then does the same around the feed-forward.
 * Submodules are registered by name in the constructors and looked up by those names on each call,
 * so the two sets of names must agree.
 */
#include <LMText/decoders/ScaledQueryDecoderLayer.hpp>

#include <LMText/decoders/DenseDecoder.hpp>
#include <LMText/decoders/FamilyDecoder.hpp>

#include <LMCommon/layers/AttentionWithCacheUpdate.hpp>

#include <arrays/Arrays.hpp>

#include <cmath>

namespace LMText {

using arrays::Array;

// The attention scale is the inverse square root of the head width, so heads of 64 give 0.125.
ScaledQueryAttention::ScaledQueryAttention(const ScaledQueryLayerLayout& l)
    : nHeads_(l.attentionHeads),
      nKVHeads_(l.kvHeads),
      scale_(std::pow(static_cast<float>(l.headDimensions), -0.5f)),
      rope_(l.rope) {
  const std::int64_t head = l.headDimensions;
  setChild("q_proj", std::make_shared<arrays::nn::Linear>(l.hiddenSize, nHeads_ * head, l.attentionBias));
  setChild("k_proj", std::make_shared<arrays::nn::Linear>(l.hiddenSize, nKVHeads_ * head, l.attentionBias));
  setChild("v_proj", std::make_shared<arrays::nn::Linear>(l.hiddenSize, nKVHeads_ * head, l.attentionBias));
  setChild("o_proj", std::make_shared<arrays::nn::Linear>(nHeads_ * head, l.hiddenSize, l.attentionBias));
}

Array ScaledQueryAttention::operator()(const Array& x, const Array& factor, const LMCommon::AttentionMaskMode& mask,
                                       LMCommon::KVCache* cache) const {
  const std::int64_t B = x.dim(0), L = x.dim(1);
  // The -1 lets the reshape work out the head width: 8 heads over a 512-wide projection turn [B,
  // L, 512] into [B, 8, L, 64].
  auto heads = [&](const char* name, std::int64_t count) {
    return arrays::transpose(arrays::reshape(applyLinear(*this, name, x), {B, L, count, -1}), {0, 2, 1, 3});
  };
  Array q = LMCommon::applyRotaryPosition(*rope_, heads("q_proj", nHeads_), cache);
  const Array k = LMCommon::applyRotaryPosition(*rope_, heads("k_proj", nKVHeads_), cache);
  const Array v = heads("v_proj", nKVHeads_);
  // Scaling only the queries multiplies each position's attention scores by its factor; the [L, 1]
  // shape broadcasts over batch, heads and head width.
  q = arrays::multiply(q, factor);
  const Array out = LMCommon::attentionWithCacheUpdate(q, k, v, cache, scale_, mask);
  return applyLinear(*this, "o_proj", arrays::reshape(arrays::transpose(out, {0, 2, 1, 3}), {B, L, -1}));
}

ScaledQueryDecoderLayer::ScaledQueryDecoderLayer(const ScaledQueryLayerLayout& l) {
  setChild("self_attn", std::make_shared<ScaledQueryAttention>(l));
  setChild("mlp", std::make_shared<DenseMLP>(l.hiddenSize, l.intermediateSize, l.mlpBias));
  setChild("input_layernorm", std::make_shared<RMSNorm>(l.hiddenSize, l.rmsNormEps));
  setChild("post_attention_layernorm", std::make_shared<RMSNorm>(l.hiddenSize, l.rmsNormEps));
}

Array ScaledQueryDecoderLayer::operator()(const Array& x, const Array& factor, const LMCommon::AttentionMaskMode& mask,
                                          LMCommon::KVCache* cache) const {
  // These unchecked casts hold only while the constructor registers exactly these types under
  // these keys.
  const auto& attention = static_cast<const ScaledQueryAttention&>(*child("self_attn"));
  const auto& mlp = static_cast<const DenseMLP&>(*child("mlp"));
  const Array h = arrays::add(x, attention(normChild(*this, "input_layernorm", x), factor, mask, cache));
  return arrays::add(h, mlp(normChild(*this, "post_attention_layernorm", h)));
}

}  // namespace LMText
