// The Baichuan-M1 text model: one packed projection ("W_pack") gives the
// queries, keys and values; keys and values pass through a two-tap causal
// convolution along the sequence before the rotation; some layers attend in
// a sliding window with their own head counts. Each layer keeps a cache
// list: a two-slot state cache holding the last key and value from before
// the convolution, and its attention cache. The output head's rows are
// normalised to unit length when the weights are loaded.
#pragma once

#include <LMText/LLMModel.hpp>

#include <LMCommon/cache/KVCache.hpp>
#include <LMCommon/models/LanguageModel.hpp>
#include <LMCommon/json/PlainValue.hpp>
#include <LMCommon/layers/RoPE.hpp>

#include <arrays/Module.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

namespace LMText {

struct BaichuanM1Configuration {
  std::int64_t vocabularySize = 0;
  std::int64_t hiddenSize = 0;
  std::int64_t intermediateSize = 0;
  std::int64_t hiddenLayers = 0;
  std::int64_t attentionHeads = 0;
  std::int64_t kvHeads = 0;
  float ropeTheta = 0;
  std::int64_t slidingWindow = 0;
  std::vector<std::int64_t> slidingWindowLayers;
  std::int64_t convWindow = 0;
  float rmsNormEps = 0;
  std::optional<std::int64_t> swaAttentionHeads;
  std::optional<std::int64_t> swaKvHeads;
  bool tieWordEmbeddings = false;

  // Every key is required except the two "num_swa_" ones. Throws
  // LMCommon::DecodingError naming the key.
  static BaichuanM1Configuration decode(const LMCommon::PlainValue& json);
  // The same keys in the same order; the "num_swa_" ones only when present.
  LMCommon::PlainValue encode() const;
  // Refuses sizes no model can be built from (negative layer count, head
  // counts that are not positive or do not divide, widths that overflow, a
  // convolution of fewer than two taps) with
  // ModelFactoryError::invalidConfiguration.
  void validate() const;

  bool isSlidingLayer(std::int64_t layer) const;
};

// u [B, H, L, D] convolved along L with two taps of `weight`
// ([1, 1, H, 1, window]; only taps 0 and 1 count): the input delayed by one
// position (`state` [B, H, 1, D] in front, zeros without one) times tap 0,
// plus the input times tap 1.
arrays::Array baichuanCustomConvolution(const arrays::Array& u, const arrays::Array& weight,
                                        const std::optional<arrays::Array>& state);

// Children "W_pack" and "o_proj"; parameters "conv_k" and "conv_v".
class BaichuanM1Attention : public arrays::nn::Module {
 public:
  BaichuanM1Attention(const BaichuanM1Configuration& configuration, std::int64_t layer);
  std::string typeName() const override { return "BaichuanM1Attention"; }

  // Only a CacheList counts as a cache (child 0 the state cache, child 1 the
  // attention cache); any other cache is treated as none.
  arrays::Array operator()(const arrays::Array& x, const LMCommon::AttentionMaskMode& mask,
                           LMCommon::KVCache* cache) const;

  bool isSWA() const { return isSWA_; }
  std::int64_t numHeads() const { return numHeads_; }
  std::int64_t numKVHeads() const { return numKVHeads_; }
  std::int64_t headDim() const { return headDim_; }

 private:
  bool isSWA_;
  std::int64_t numHeads_;
  std::int64_t numKVHeads_;
  std::int64_t hiddenSize_;
  std::int64_t headDim_;
  float scale_;
  std::shared_ptr<LMCommon::RoPE> rope_;
};

// Children "self_attn", "mlp", "input_layernorm", "post_attention_layernorm".
class BaichuanM1DecoderLayer : public arrays::nn::Module {
 public:
  BaichuanM1DecoderLayer(const BaichuanM1Configuration& configuration, std::int64_t layer);
  std::string typeName() const override { return "BaichuanM1DecoderLayer"; }
  arrays::Array operator()(const arrays::Array& x, const LMCommon::AttentionMaskMode& mask,
                           LMCommon::KVCache* cache) const;
};

// Children "embed_tokens", "layers", "norm".
class BaichuanM1ModelInner : public arrays::nn::Module {
 public:
  explicit BaichuanM1ModelInner(const BaichuanM1Configuration& configuration);
  std::string typeName() const override { return "BaichuanM1ModelInner"; }
  // The final-normed hidden states; without a mask, full layers share one
  // causal mask and sliding layers one limited to their window, each made
  // against the attention cache of the first layer of its kind.
  arrays::Array operator()(const arrays::Array& inputs, LMCommon::LanguageModel::Caches* cache,
                           const std::optional<LMCommon::AttentionMaskMode>& mask = std::nullopt) const;

 private:
  std::int64_t slidingWindow_;
  std::vector<bool> sliding_;
};

class BaichuanM1Model : public LLMModel, public LMCommon::KVCacheDimensionProvider, public arrays::nn::Module {
 public:
  // Validates the configuration first.
  explicit BaichuanM1Model(const BaichuanM1Configuration& configuration);
  std::string typeName() const override { return "BaichuanM1Model"; }

  arrays::Array callAsFunction(const arrays::Array& inputs, Caches* cache) override;
  using LLMModel::callAsFunction;

  // One cache list per layer: a fresh two-slot state cache, then the layer's
  // attention cache (a window-bounded rotating cache for sliding layers).
  // Throws the cache factory's configuration errors.
  Caches newCache(const LMCommon::GenerateParameters* parameters) override;

  // Normalises the rows of a non-quantised "lm_head.weight" to unit length
  // (as float32), then drops a tied head's weights.
  LMCommon::WeightMap sanitize(LMCommon::WeightMap weights) const override;
  using LLMModel::sanitize;

  std::vector<std::int64_t> kvHeads() const override { return kvHeads_; }
  std::vector<std::shared_ptr<arrays::nn::Module>> loraLayers() const override;

  const BaichuanM1Configuration& configuration() const { return configuration_; }
  std::int64_t vocabularySize() const { return configuration_.vocabularySize; }

 private:
  BaichuanM1Configuration configuration_;
  std::vector<std::int64_t> kvHeads_;
};

}  // namespace LMText
