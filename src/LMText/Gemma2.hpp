// The Gemma 2 text model: the Gemma conventions (embeddings scaled by
// √hidden_size in their element type, offset RMS norms, bias-free
// projections, exact-GELU gated feed-forward, the embedding as the head) with
// norms on both the input and the output of attention and feed-forward,
// attention scores soft-capped before the softmax (so attention is computed
// explicitly), soft-capped logits, and a query scale from
// "query_pre_attn_scalar". Every layer attends over the whole context.
#pragma once

#include <LMText/GemmaLayers.hpp>
#include <LMText/LLMModel.hpp>

#include <LMCommon/json/PlainValue.hpp>
#include <LMCommon/layers/RoPE.hpp>

#include <arrays/Module.hpp>

#include <cstdint>
#include <optional>
#include <string>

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

  // Throws LMCommon::DecodingError for a missing or mistyped key (all but
  // the two rotary keys are required; "model_type" is not read).
  static Gemma2Configuration decode(const LMCommon::PlainValue& json);
  LMCommon::PlainValue encode() const;
  // Refuses sizes no model can be built from (a vocabulary below 1 and no
  // key/value head among them) with ModelFactoryError::invalidConfiguration.
  void validate() const;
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

  std::int64_t vocabularySize() const { return vocabularySize_; }

 private:
  std::int64_t vocabularySize_;
  std::vector<std::int64_t> kvHeads_;
  float logitSoftCap_;
};

}  // namespace LMText
