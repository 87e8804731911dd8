// The Llama-shaped decoder layer of the families whose rotated queries carry
// a position-dependent factor (the attention temperature of
// "rope_parameters"): "self_attn" with "q_proj", "k_proj", "v_proj" and
// "o_proj", a gated SiLU "mlp", and the RMS norms "input_layernorm" and
// "post_attention_layernorm" in front of them.
#pragma once

#include <LMCommon/cache/KVCache.hpp>
#include <LMCommon/layers/RoPE.hpp>
#include <LMCommon/layers/RoPEUtils.hpp>

#include <arrays/Module.hpp>

#include <cstdint>
#include <memory>

namespace LMText {

struct ScaledQueryLayerLayout {
  std::int64_t hiddenSize = 0;
  std::int64_t intermediateSize = 0;
  std::int64_t attentionHeads = 0;
  std::int64_t kvHeads = 0;
  std::int64_t headDimensions = 0;
  float rmsNormEps = 0;
  bool attentionBias = false;
  bool mlpBias = false;
  std::shared_ptr<LMCommon::RoPELayer> rope;
};

// The layout of a configuration record with the usual members
// (hiddenSize, intermediateSize, attentionHeads, kvHeads, rmsNormEps,
// headDim(), ropeBase(), ropeParameters, maxPositionEmbeddings); each call
// makes a rotary layer of its own.
template <class Configuration>
ScaledQueryLayerLayout scaledQueryLayout(const Configuration& c, bool attentionBias, bool mlpBias) {
  ScaledQueryLayerLayout layout;
  layout.hiddenSize = c.hiddenSize;
  layout.intermediateSize = c.intermediateSize;
  layout.attentionHeads = c.attentionHeads;
  layout.kvHeads = c.kvHeads;
  layout.headDimensions = c.headDim();
  layout.rmsNormEps = c.rmsNormEps;
  layout.attentionBias = attentionBias;
  layout.mlpBias = mlpBias;
  layout.rope = LMCommon::initializeRope(static_cast<int>(c.headDim()), c.ropeBase(), false, c.ropeParameters,
                                         c.maxPositionEmbeddings);
  return layout;
}

class ScaledQueryAttention : public arrays::nn::Module {
 public:
  explicit ScaledQueryAttention(const ScaledQueryLayerLayout& layout);
  std::string typeName() const override { return "ScaledQueryAttention"; }
  // `factor` [L, 1] scales the rotated queries position by position.
  arrays::Array operator()(const arrays::Array& x, const arrays::Array& factor, const LMCommon::AttentionMaskMode& mask,
                           LMCommon::KVCache* cache) const;

 private:
  std::int64_t nHeads_;
  std::int64_t nKVHeads_;
  float scale_;
  std::shared_ptr<LMCommon::RoPELayer> rope_;
};

class ScaledQueryDecoderLayer : public arrays::nn::Module {
 public:
  explicit ScaledQueryDecoderLayer(const ScaledQueryLayerLayout& layout);
  std::string typeName() const override { return "ScaledQueryDecoderLayer"; }
  arrays::Array operator()(const arrays::Array& x, const arrays::Array& factor, const LMCommon::AttentionMaskMode& mask,
                           LMCommon::KVCache* cache) const;
};

}  // namespace LMText
