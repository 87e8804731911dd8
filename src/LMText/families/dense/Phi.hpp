// The Phi text model: parallel decoder layers (one layer norm feeds both the
// attention and the GELU feed-forward, whose results are added to the
// residual), rotary positions over the leading part of each head only,
// attention computed with 32-bit float queries, biases on every projection,
// a final layer norm and an untied output head with a bias.
#pragma once

#include <LMText/LLMModel.hpp>
#include <LMText/registry/DecoderFields.hpp>

#include <LMCommon/models/LanguageModel.hpp>
#include <LMCommon/json/PlainValue.hpp>
#include <LMCommon/layers/RoPE.hpp>

#include <arrays/Module.hpp>

#include <cstdint>
#include <memory>
#include <vector>

namespace LMText {

// The common sizes with "max_position_embeddings" required and
// "rms_norm_eps" not read (its norms are layer norms of "layer_norm_eps");
// "rope_theta" is read, the other common keys are not.
struct PhiConfiguration : DecoderFields {
  float partialRotaryFactor = 0;
  float layerNormEps = 0;

  // Throws LMCommon::DecodingError for missing or mistyped keys; an absent
  // "num_key_value_heads" takes the value of "num_attention_heads".
  static PhiConfiguration decode(const LMCommon::PlainValue& json);

  // partial_rotary_factor × the head dimension in 32-bit float, truncated;
  // -1 when that is not a number between 0 and the head dimension.
  std::int64_t rotaryDimensions() const;
};

// Children "q_proj", "k_proj", "v_proj", "dense" (all with biases).
class PhiAttention : public arrays::nn::Module {
 public:
  explicit PhiAttention(const PhiConfiguration& configuration);
  std::string typeName() const override { return "PhiAttention"; }
  arrays::Array operator()(const arrays::Array& x, const LMCommon::AttentionMaskMode& mask,
                           LMCommon::KVCache* cache) const;
  const LMCommon::RoPE& rope() const { return *rope_; }

 private:
  std::int64_t heads_;
  std::int64_t kvHeads_;
  std::int64_t headDim_;
  std::shared_ptr<LMCommon::RoPE> rope_;
};

// fc2(gelu(fc1(x))) with the tanh form of GELU.
class PhiMLP : public arrays::nn::Module {
 public:
  PhiMLP(std::int64_t dimensions, std::int64_t hiddenDimensions);
  std::string typeName() const override { return "PhiMLP"; }
  arrays::Array operator()(const arrays::Array& x) const;
};

// n = input_layernorm(x); attention(n) + mlp(n) + x.
class PhiDecoderLayer : public arrays::nn::Module {
 public:
  explicit PhiDecoderLayer(const PhiConfiguration& configuration);
  std::string typeName() const override { return "PhiDecoderLayer"; }
  arrays::Array operator()(const arrays::Array& x, const LMCommon::AttentionMaskMode& mask,
                           LMCommon::KVCache* cache) const;
};

// "embed_tokens", "layers", "final_layernorm".
class PhiModelInner : public arrays::nn::Module {
 public:
  explicit PhiModelInner(const PhiConfiguration& configuration);
  std::string typeName() const override { return "PhiModelInner"; }
  // The final-normed hidden states [B, L, hidden_size].
  arrays::Array operator()(const arrays::Array& inputs, LMCommon::LanguageModel::Caches* cache) const;
};

class PhiModel : public LLMModel, public LMCommon::KVCacheDimensionProvider, public arrays::nn::Module {
 public:
  // Throws ModelFactoryError::invalidConfiguration for sizes no model can be
  // built from ("hidden_size must be divisible by num_heads" among them).
  explicit PhiModel(const PhiConfiguration& configuration);
  std::string typeName() const override { return "PhiModel"; }

  // Token ids [B, L] (or [L]) and one cache per layer → logits [B, L, vocab].
  arrays::Array callAsFunction(const arrays::Array& inputs, Caches* cache) override;
  using LLMModel::callAsFunction;

  std::vector<std::int64_t> kvHeads() const override { return kvHeads_; }
  std::vector<std::shared_ptr<arrays::nn::Module>> loraLayers() const override;

  std::int64_t vocabularySize() const { return vocabularySize_; }
  const PhiConfiguration& configuration() const { return configuration_; }

 private:
  PhiConfiguration configuration_;
  std::int64_t vocabularySize_;
  std::vector<std::int64_t> kvHeads_;
};

}  // namespace LMText
