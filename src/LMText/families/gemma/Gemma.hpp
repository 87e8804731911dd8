// The Gemma text model: token embeddings scaled by √hidden_size in their own
// element type, offset RMS norms (the stored weight is added to one), bias-
// free grouped-query attention, a feed-forward gated by the GELU the
// configuration names (the tanh form for "gelu_pytorch_tanh"), and the
// transposed embedding as the only output head. Its chats leave out
// system messages and its tool calls use the "gemma" format. Its blocks
// take the options of GemmaLayout, so a variant (Gemma 2) is a layout of
// them.
#pragma once

#include <LMText/families/gemma/GemmaLayers.hpp>
#include <LMText/LLMModel.hpp>
#include <LMText/registry/DecoderFields.hpp>

#include <LMCommon/json/PlainValue.hpp>
#include <LMCommon/layers/RoPE.hpp>

#include <arrays/Module.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace LMText {

// The shape of a Gemma decoder. Gemma's own is the plain one; Gemma 2 turns
// on the sandwich norms, the two soft caps, its query scale and its sliding
// layers.
struct GemmaLayout {
  std::int64_t hiddenSize = 0;
  std::int64_t hiddenLayers = 0;
  std::int64_t intermediateSize = 0;
  std::int64_t attentionHeads = 0;
  std::int64_t headDimensions = 0;
  std::int64_t kvHeads = 0;
  std::int64_t vocabularySize = 0;
  float rmsNormEps = 0;
  float ropeTheta = 10000.0f;
  bool ropeTraditional = false;
  bool tanhApproximation = false;
  // The attention scale: 1 / sqrt(head width) unless a family sets it.
  std::optional<float> attentionScale;

  // Norms on the outputs of attention ("post_attention_layernorm") and of
  // the feed-forward ("post_feedforward_layernorm"), the feed-forward's
  // input normed by "pre_feedforward_layernorm". Without them
  // "post_attention_layernorm" norms the feed-forward's input.
  bool sandwichNorms = false;
  // tanh(s / cap) · cap over the attention scores before the softmax (so
  // attention is computed explicitly) and over the logits; 0 for none.
  float attentionSoftCap = 0;
  float logitSoftCap = 0;
  // One flag per layer: true where the layer attends over the last
  // `slidingWindow` positions only. Empty: every layer sees the whole
  // context.
  std::vector<bool> slidingLayers;
  std::int64_t slidingWindow = 0;

  float resolvedAttentionScale() const;
  bool isSliding(std::size_t layer) const { return layer < slidingLayers.size() && slidingLayers[layer]; }
};

// "hidden_size", "num_hidden_layers", "intermediate_size",
// "num_attention_heads", "head_dim", "rms_norm_eps", "vocab_size" and
// "num_key_value_heads" required, the two rotary keys and the activation
// keys optional.
struct GemmaConfiguration : DecoderFields {
  std::string modelType;
  GemmaActivation activation;

  // Throws LMCommon::DecodingError for a missing or mistyped key
  // ("model_type" is required too).
  static GemmaConfiguration decode(const LMCommon::PlainValue& json);
  // Refuses sizes no model can be built from (a vocabulary below 1 among
  // them) and an activation the family does not have with
  // ModelFactoryError::invalidConfiguration.
  void validate() const;
  GemmaLayout layout() const;

 protected:
  // Reads the common keys as the Gemma families have them.
  void readGemmaFields(const LMCommon::PlainValue& json);
  // The size checks, led by `family`.
  void validateGemmaSizes(const std::string& family) const;
  // The plain layout of these fields, the activation checked as `family`'s.
  GemmaLayout gemmaLayout(const std::string& family) const;
};

class GemmaAttention : public arrays::nn::Module {
 public:
  explicit GemmaAttention(const GemmaLayout& layout);
  std::string typeName() const override { return "GemmaAttention"; }
  // With a soft cap, `mask` is none or an explicit boolean array.
  arrays::Array operator()(const arrays::Array& x, const LMCommon::AttentionMaskMode& mask,
                           LMCommon::KVCache* cache) const;
  float scale() const { return scale_; }

 private:
  std::int64_t heads_;
  std::int64_t kvHeads_;
  float scale_;
  float softCap_;
  std::shared_ptr<LMCommon::RoPE> rope_;
};

// "self_attn", "mlp", "input_layernorm", "post_attention_layernorm", and
// with sandwich norms "pre_feedforward_layernorm" and
// "post_feedforward_layernorm".
class GemmaTransformerBlock : public arrays::nn::Module {
 public:
  explicit GemmaTransformerBlock(const GemmaLayout& layout);
  std::string typeName() const override { return "GemmaTransformerBlock"; }
  arrays::Array operator()(const arrays::Array& x, const LMCommon::AttentionMaskMode& mask,
                           LMCommon::KVCache* cache) const;

 private:
  bool sandwichNorms_;
};

// "embed_tokens", "layers", "norm"; gives the final-normed hidden states.
class GemmaModelInner : public arrays::nn::Module {
 public:
  explicit GemmaModelInner(const GemmaLayout& layout);
  std::string typeName() const override { return "GemmaModelInner"; }
  arrays::Array operator()(const arrays::Array& inputs, LMCommon::LanguageModel::Caches* cache) const;

 private:
  float hiddenScale_;
  std::vector<bool> sliding_;
  std::int64_t window_;
};

class GemmaModel : public LLMModel, public LMCommon::KVCacheDimensionProvider, public arrays::nn::Module {
 public:
  // Throws ModelFactoryError::invalidConfiguration for sizes no model can be
  // built from.
  explicit GemmaModel(const GemmaConfiguration& configuration);
  std::string typeName() const override { return "GemmaModel"; }

  // Token ids [B, L] (or [L]) and one cache per layer → logits [B, L, V],
  // within ±the logit soft cap when there is one.
  arrays::Array callAsFunction(const arrays::Array& inputs, Caches* cache) override;
  using LLMModel::callAsFunction;

  std::vector<std::int64_t> kvHeads() const override { return kvHeads_; }
  std::vector<std::shared_ptr<arrays::nn::Module>> loraLayers() const override;
  // Leaves out system messages.
  std::shared_ptr<const LMCommon::MessageGenerator> messageGenerator(
      const LMCommon::Tokenizer& tokenizer) const override;
  std::optional<LMCommon::ToolCallFormat> toolCallFormat() const override;

  std::int64_t vocabularySize() const { return layout_.vocabularySize; }
  const std::string& modelType() const { return modelType_; }

 protected:
  GemmaModel(const GemmaLayout& layout, std::string modelType);
  const GemmaLayout& layout() const { return layout_; }

 private:
  GemmaLayout layout_;
  std::vector<std::int64_t> kvHeads_;
  std::string modelType_;
};

}  // namespace LMText
