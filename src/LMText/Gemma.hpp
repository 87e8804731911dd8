// The Gemma text model: token embeddings scaled by √hidden_size in their own
// element type, offset RMS norms (the stored weight is added to one), bias-
// free grouped-query attention, a feed-forward gated by the GELU the
// configuration names (the tanh form for "gelu_pytorch_tanh"), and the
// transposed embedding as the only output head. Its chats leave out
// system messages and its tool calls use the "gemma" format.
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

struct GemmaConfiguration {
  std::string modelType;
  std::int64_t hiddenSize = 0;
  std::int64_t hiddenLayers = 0;
  std::int64_t intermediateSize = 0;
  std::int64_t attentionHeads = 0;
  std::int64_t headDimensions = 0;
  float rmsNormEps = 0;
  std::int64_t vocabularySize = 0;
  std::int64_t kvHeads = 0;
  std::optional<float> ropeTheta;
  std::optional<bool> ropeTraditional;
  GemmaActivation activation;

  // Throws LMCommon::DecodingError for a missing or mistyped key (all but
  // the two rotary keys and the two activation keys are required).
  static GemmaConfiguration decode(const LMCommon::PlainValue& json);
  // The nine required keys, the optional ones only when they were given.
  LMCommon::PlainValue encode() const;
  // Refuses sizes no model can be built from (a vocabulary below 1 among
  // them) and an activation the family does not have with
  // ModelFactoryError::invalidConfiguration.
  void validate() const;

  float resolvedRopeTheta() const { return ropeTheta.value_or(10000.0f); }
  bool resolvedRopeTraditional() const { return ropeTraditional.value_or(false); }
};

class GemmaAttention : public arrays::nn::Module {
 public:
  explicit GemmaAttention(const GemmaConfiguration& configuration);
  std::string typeName() const override { return "GemmaAttention"; }
  arrays::Array operator()(const arrays::Array& x, const LMCommon::AttentionMaskMode& mask,
                           LMCommon::KVCache* cache) const;
  float scale() const { return scale_; }

 private:
  std::int64_t heads_;
  std::int64_t kvHeads_;
  float scale_;
  std::shared_ptr<LMCommon::RoPE> rope_;
};

using GemmaMLP = GemmaGatedMLP;

// "self_attn", "mlp", "input_layernorm", "post_attention_layernorm".
class GemmaTransformerBlock : public arrays::nn::Module {
 public:
  explicit GemmaTransformerBlock(const GemmaConfiguration& configuration);
  std::string typeName() const override { return "GemmaTransformerBlock"; }
  arrays::Array operator()(const arrays::Array& x, const LMCommon::AttentionMaskMode& mask,
                           LMCommon::KVCache* cache) const;
};

// "embed_tokens", "layers", "norm"; gives the final-normed hidden states.
class GemmaModelInner : public arrays::nn::Module {
 public:
  explicit GemmaModelInner(const GemmaConfiguration& configuration);
  std::string typeName() const override { return "GemmaModelInner"; }
  arrays::Array operator()(const arrays::Array& inputs, LMCommon::LanguageModel::Caches* cache) const;

 private:
  float hiddenScale_;
};

class GemmaModel : public LLMModel, public LMCommon::KVCacheDimensionProvider, public arrays::nn::Module {
 public:
  // Throws ModelFactoryError::invalidConfiguration for sizes no model can be
  // built from.
  explicit GemmaModel(const GemmaConfiguration& configuration);
  std::string typeName() const override { return "GemmaModel"; }

  // Token ids [B, L] (or [L]) and one cache per layer → logits [B, L, V].
  arrays::Array callAsFunction(const arrays::Array& inputs, Caches* cache) override;
  using LLMModel::callAsFunction;

  std::vector<std::int64_t> kvHeads() const override { return kvHeads_; }
  std::vector<std::shared_ptr<arrays::nn::Module>> loraLayers() const override;
  // Leaves out system messages.
  std::shared_ptr<const LMCommon::MessageGenerator> messageGenerator(
      const LMCommon::Tokenizer& tokenizer) const override;
  std::optional<LMCommon::ToolCallFormat> toolCallFormat() const override;

  std::int64_t vocabularySize() const { return vocabularySize_; }
  const std::string& modelType() const { return modelType_; }

 private:
  std::int64_t vocabularySize_;
  std::vector<std::int64_t> kvHeads_;
  std::string modelType_;
};

}  // namespace LMText
