// The Gemma 2 text model: the Gemma conventions (embeddings scaled by
// √hidden_size in their element type, offset RMS norms, bias-free
// projections, a gated feed-forward with the GELU the configuration names,
// the embedding as the head) with norms on both the input and the output of
// attention and feed-forward, attention scores soft-capped before the softmax
// (so attention is computed explicitly), soft-capped logits, and a query
// scale from "query_pre_attn_scalar". Layers attend over the whole context or,
// as the checkpoints have it, over the last "sliding_window" positions: the
// layers "layer_types" calls "sliding_attention", else (when a window is
// given) the even-numbered ones, whose caches may rotate.
#pragma once

#include <LMText/GemmaLayers.hpp>
#include <LMText/LLMModel.hpp>

#include <LMCommon/json/PlainValue.hpp>
#include <LMCommon/layers/RoPE.hpp>

#include <arrays/Module.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace LMText {

struct Gemma2Configuration {
  std::int64_t hiddenSize = 0;
  std::int64_t hiddenLayers = 0;
  std::int64_t intermediateSize = 0;
  std::int64_t attentionHeads = 0;
  std::int64_t headDimensions = 0;
  float rmsNormEps = 0;
  std::int64_t vocabularySize = 0;
  std::int64_t kvHeads = 0;
  float ropeTheta = 10000.0f;
  bool ropeTraditional = false;
  float attnLogitSoftcapping = 0;
  float finalLogitSoftcapping = 0;
  float queryPreAttnScalar = 0;
  std::optional<std::int64_t> slidingWindow;
  std::optional<std::vector<std::string>> layerTypes;
  GemmaActivation activation;

  // Throws LMCommon::DecodingError for a missing or mistyped key (all but
  // the two rotary keys, the window keys and the activation keys are
  // required; "model_type" is not read).
  static Gemma2Configuration decode(const LMCommon::PlainValue& json);
  // The required keys and the rotary ones; the others only when given.
  LMCommon::PlainValue encode() const;
  // Refuses sizes no model can be built from (a vocabulary below 1 and no
  // key/value head among them), a window of no positions for sliding layers,
  // a "layer_types" list shorter than the layers and an activation the family
  // does not have with ModelFactoryError::invalidConfiguration.
  void validate() const;

  bool isSlidingLayer(std::int64_t layer) const;
  // The window of the sliding layers: "sliding_window", else 4096 (the
  // checkpoints' window) when only "layer_types" names sliding layers.
  std::int64_t resolvedSlidingWindow() const { return slidingWindow.value_or(4096); }
};

class Gemma2Attention : public arrays::nn::Module {
 public:
  explicit Gemma2Attention(const Gemma2Configuration& configuration);
  std::string typeName() const override { return "Gemma2Attention"; }
  // `mask` is none or an explicit boolean array.
  arrays::Array operator()(const arrays::Array& x, const LMCommon::AttentionMaskMode& mask,
                           LMCommon::KVCache* cache) const;
  float scale() const { return scale_; }

 private:
  std::int64_t heads_;
  std::int64_t kvHeads_;
  float scale_;
  float logitSoftCap_;
  std::shared_ptr<LMCommon::RoPE> rope_;
};

using Gemma2MLP = GemmaGatedMLP;

// "self_attn", "mlp" and the four norms "input_layernorm",
// "post_attention_layernorm", "pre_feedforward_layernorm",
// "post_feedforward_layernorm".
class Gemma2TransformerBlock : public arrays::nn::Module {
 public:
  explicit Gemma2TransformerBlock(const Gemma2Configuration& configuration);
  std::string typeName() const override { return "Gemma2TransformerBlock"; }
  arrays::Array operator()(const arrays::Array& x, const LMCommon::AttentionMaskMode& mask,
                           LMCommon::KVCache* cache) const;
};

class Gemma2ModelInner : public arrays::nn::Module {
 public:
  explicit Gemma2ModelInner(const Gemma2Configuration& configuration);
  std::string typeName() const override { return "Gemma2ModelInner"; }
  arrays::Array operator()(const arrays::Array& inputs, LMCommon::LanguageModel::Caches* cache) const;

 private:
  float hiddenScale_;
  std::vector<bool> sliding_;
  std::int64_t window_;
};

class Gemma2Model : public LLMModel, public LMCommon::KVCacheDimensionProvider, public arrays::nn::Module {
 public:
  explicit Gemma2Model(const Gemma2Configuration& configuration);
  std::string typeName() const override { return "Gemma2Model"; }

  // Token ids [B, L] (or [L]) and one cache per layer → logits [B, L, V],
  // each within ±final_logit_softcapping.
  arrays::Array callAsFunction(const arrays::Array& inputs, Caches* cache) override;
  using LLMModel::callAsFunction;

  std::vector<std::int64_t> kvHeads() const override { return kvHeads_; }
  std::vector<std::shared_ptr<arrays::nn::Module>> loraLayers() const override;
  // Leaves out system messages.
  std::shared_ptr<const LMCommon::MessageGenerator> messageGenerator(
      const LMCommon::Tokenizer& tokenizer) const override;
  // Sliding layers get caches of their window, which may rotate.
  Caches newCache(const LMCommon::GenerateParameters* parameters) override;

  std::int64_t vocabularySize() const { return vocabularySize_; }

 private:
  Gemma2Configuration configuration_;
  std::int64_t vocabularySize_;
  std::vector<std::int64_t> kvHeads_;
  float logitSoftCap_;
};

}  // namespace LMText
