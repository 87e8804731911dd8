// The layers the LFM2 text models (dense and mixture-of-experts) and the
// LFM2-VL language model share: grouped-query attention with per-head RMS
// norms on queries and keys and rotary positions, the gated short
// convolution (in_proj split into B, C and x; B·x convolved causally over
// the last K positions, one filter per channel; C times that through
// out_proj), the SiLU-gated w1/w2/w3 feed-forward, and the decoder stack
// that runs one of the first two per layer, each followed by a feed-forward.
// A convolution layer keeps its K − 1 most recent gated inputs in slot 0 of
// a MambaCache.
#pragma once

#include <LMText/LLMModel.hpp>

#include <LMCommon/cache/ArraysCache.hpp>
#include <LMCommon/cache/KVCache.hpp>
#include <LMCommon/layers/RoPE.hpp>
#include <LMCommon/models/LanguageModel.hpp>

#include <arrays/Module.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace LMText {

// The sizes every LFM2 layer is built from.
struct LFM2LayerSizes {
  std::int64_t hiddenSize = 0;
  std::int64_t heads = 0;
  std::int64_t kvHeads = 0;
  float normEps = 1e-5f;
  float ropeTheta = 1e6f;
  std::int64_t convLCache = 3;
  bool convBias = false;
  std::int64_t headDim() const { return heads > 0 ? hiddenSize / heads : 0; }
};

// The sizes of a configuration with the LFM2 field names.
template <class Configuration>
LFM2LayerSizes lfm2LayerSizes(const Configuration& c) {
  LFM2LayerSizes s;
  s.hiddenSize = c.hiddenSize;
  s.heads = c.attentionHeads;
  s.kvHeads = c.kvHeads;
  s.normEps = c.normEps;
  s.ropeTheta = c.ropeTheta;
  s.convLCache = c.convLCache;
  s.convBias = c.convBias;
  return s;
}

// "q_proj", "k_proj", "v_proj", "out_proj" (no bias), "q_layernorm",
// "k_layernorm" over one head.
class LFM2Attention : public arrays::nn::Module {
 public:
  explicit LFM2Attention(const LFM2LayerSizes& sizes);
  std::string typeName() const override { return "LFM2Attention"; }
  // x [B, L, H] → [B, L, H]; keys and values join the cache first.
  arrays::Array operator()(const arrays::Array& x, const LMCommon::AttentionMaskMode& mask,
                           LMCommon::KVCache* cache) const;

 private:
  LFM2LayerSizes sizes_;
  std::shared_ptr<LMCommon::RoPE> rope_;
};

// "conv" (weight [H, K, 1]), "in_proj" (H → 3H), "out_proj"; all three
// biased exactly when conv_bias is set.
class LFM2ShortConv : public arrays::nn::Module {
 public:
  explicit LFM2ShortConv(const LFM2LayerSizes& sizes);
  std::string typeName() const override { return "LFM2ShortConv"; }
  // x [B, L, H] → [B, L, H]. With a cache its slot 0 supplies the earlier
  // K − 1 gated inputs and receives a contiguous copy of the last K − 1;
  // the cache is advanced by L. A mask [B, L] (true where valid) zeroes the
  // gated input at the other positions first.
  arrays::Array operator()(const arrays::Array& x, LMCommon::MambaCache* cache,
                           const std::optional<arrays::Array>& mask = std::nullopt) const;

 private:
  std::int64_t hidden_, kernel_;
};

// A layer's feed-forward block (unary).
class LFM2FeedForward : public arrays::nn::Module {
 public:
  virtual arrays::Array operator()(const arrays::Array& x) const = 0;
};

// w2(silu(w1(x)) · w3(x)), no biases.
class LFM2MLP : public LFM2FeedForward {
 public:
  LFM2MLP(std::int64_t dim, std::int64_t width);
  std::string typeName() const override { return "LFM2MLP"; }
  arrays::Array operator()(const arrays::Array& x) const override;
};

// "self_attn" on attention layers, "conv" on the others, "feed_forward",
// "operator_norm", "ffn_norm".
class LFM2DecoderLayer : public arrays::nn::Module {
 public:
  LFM2DecoderLayer(const LFM2LayerSizes& sizes, bool isAttention, std::shared_ptr<LFM2FeedForward> feedForward);
  std::string typeName() const override { return "LFM2DecoderLayer"; }
  // A convolution layer handed a cache of another kind (or none) runs
  // without state.
  arrays::Array operator()(const arrays::Array& x, const LMCommon::AttentionMaskMode& mask,
                           const std::optional<arrays::Array>& convolutionMask, LMCommon::KVCache* cache) const;
  bool isAttention() const { return attention_; }

 private:
  bool attention_;
};

// The layer kinds of a configuration: "full_attn_idxs" as given when
// present, else the indices whose "layer_types" entry is exactly
// "full_attention", else `allWhenAbsent` ? every layer : none.
std::vector<std::int64_t> lfm2AttentionIndices(const std::optional<std::vector<std::int64_t>>& fullAttnIdxs,
                                               const std::optional<std::vector<std::string>>& layerTypes,
                                               std::int64_t layers, bool allWhenAbsent);

// The feed-forward width: `width` as given without auto-adjust; with it
// ⌊2·width/3⌋, then ⌊multiplier·that⌋ (both in float32), rounded up to a
// multiple of `multipleOf`. -1 when the result does not fit.
std::int64_t lfm2FeedForwardWidth(std::int64_t width, bool autoAdjust, float multiplier, std::int64_t multipleOf);

// The shared creation checks, as ModelFactoryError::invalidConfiguration
// led by `family`: sizes below 1, heads that do not divide the width or are
// not a multiple of the key/value heads, an odd head width, a negative
// first attention index, a feed-forward width that is not positive, and
// sizes that overflow.
void validateLFM2Sizes(const std::string& family, const LFM2LayerSizes& sizes, std::int64_t vocabularySize,
                       std::int64_t layers, const std::vector<std::int64_t>& attentionIndices,
                       std::int64_t feedForwardWidth);

// "embed_tokens", "layers", "embedding_norm": the decoder stack of every
// LFM2 model. The attention mask is made against the cache of layer
// `maskLayer` (when the list reaches it); with `convolutionMasks` the
// padding mask of the first convolution layer's MambaCache zeroes the
// convolutions' padded inputs.
class LFM2Stack : public arrays::nn::Module {
 public:
  LFM2Stack(const LFM2LayerSizes& sizes, std::int64_t vocabularySize, std::int64_t layers,
            const std::vector<std::int64_t>& attentionIndices,
            const std::function<std::shared_ptr<LFM2FeedForward>(std::int64_t)>& feedForward, bool convolutionMasks);
  std::string typeName() const override { return "LFM2ModelInner"; }

  // Token ids [B, L] (or input embeddings [B, L, H]) → the final-normed
  // hidden states [B, L, H]. A cache list, when given, holds one cache per
  // layer (std::invalid_argument when shorter).
  arrays::Array hidden(const arrays::Array& tokens, LMCommon::LanguageModel::Caches* cache,
                       const std::optional<arrays::Array>& inputEmbeddings = std::nullopt) const;
  // The hidden states times the transposed embedding.
  arrays::Array logits(const arrays::Array& hidden) const;
  arrays::Array embed(const arrays::Array& tokens) const;

  // One cache per layer: the requested attention cache or a MambaCache.
  LMCommon::LanguageModel::Caches newCache(const LMCommon::GenerateParameters* parameters) const;
  // num_key_value_heads on attention layers, 0 on the others.
  std::vector<std::int64_t> kvHeads() const;
  const std::vector<bool>& attentionLayers() const { return attention_; }

 private:
  std::vector<bool> attention_;
  std::int64_t kvHeads_;
  std::optional<std::size_t> maskLayer_;
  std::optional<std::size_t> firstConvolution_;
};

// A text model over one LFM2 stack ("model"): logits through the embedding,
// one cache per layer, the stack's decoder layers as adapter layers, and the
// LFM2 tool-call format.
class LFM2StackModel : public LLMModel, public LMCommon::KVCacheDimensionProvider, public arrays::nn::Module {
 public:
  arrays::Array callAsFunction(const arrays::Array& inputs, Caches* cache) override;
  using LLMModel::callAsFunction;
  Caches newCache(const LMCommon::GenerateParameters* parameters) override;
  std::vector<std::int64_t> kvHeads() const override { return stack().kvHeads(); }
  std::vector<std::shared_ptr<arrays::nn::Module>> loraLayers() const override;
  std::optional<LMCommon::ToolCallFormat> toolCallFormat() const override { return LMCommon::ToolCallFormat::lfm2; }
  const LFM2Stack& stack() const;
};

// Turns every array named with "conv.weight" whose axis 1 is shorter than
// its last from [H, 1, K] into [H, K, 1]; refuses one with fewer than
// `minimumAxes` axes (ModelFactoryError::invalidConfiguration naming it).
LMCommon::WeightMap transposeShortConvolutionWeights(LMCommon::WeightMap weights, int minimumAxes);

}  // namespace LMText
