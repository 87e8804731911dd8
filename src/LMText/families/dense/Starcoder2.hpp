// The Starcoder2 text model: layer norms with biases, grouped-query attention
// whose four projections always carry biases, rotary positions over the
// whole head, a two-layer feed-forward with the exact (error-function) GELU,
// and an output head tied to the embedding unless the configuration unties
// it.
#pragma once

#include <LMText/decoders/DenseDecoder.hpp>
#include <LMText/registry/DecoderFields.hpp>
#include <LMText/LLMModel.hpp>

#include <LMCommon/models/LanguageModel.hpp>
#include <LMCommon/json/PlainValue.hpp>

#include <arrays/Module.hpp>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace LMText {

// The common sizes with "num_key_value_heads" required and "vocab_size"
// (49152) optional; "max_position_embeddings" (16384), "rope_theta" and
// "tie_word_embeddings" are read, the other common keys are not. Its norms
// are layer norms of "norm_epsilon".
struct Starcoder2Configuration : DecoderFields {
  float normEpsilon = 1e-5f;
  // Kept as read: every norm is a layer norm whatever it says.
  std::string normType = "layer_norm";

  Starcoder2Configuration() {
    maxPositionEmbeddings = 16384;
    vocabularySize = 49152;
    ropeTheta = 100000.0f;
  }

  // Throws LMCommon::DecodingError for missing or mistyped keys.
  static Starcoder2Configuration decode(const LMCommon::PlainValue& json);

  // The attention layout (biases on all four projections, the plain rotary
  // layer over the whole head).
  DenseDecoderLayout layout() const;
};

// c_proj(gelu(c_fc(x))) with the exact GELU.
class Starcoder2MLP : public arrays::nn::Module {
 public:
  Starcoder2MLP(std::int64_t dimensions, std::int64_t hiddenDimensions);
  std::string typeName() const override { return "Starcoder2MLP"; }
  arrays::Array operator()(const arrays::Array& x) const;
};

// h = x + attention(input_layernorm(x)); h + mlp(post_attention_layernorm(h)).
class Starcoder2TransformerBlock : public arrays::nn::Module {
 public:
  explicit Starcoder2TransformerBlock(const Starcoder2Configuration& configuration);
  std::string typeName() const override { return "Starcoder2TransformerBlock"; }
  arrays::Array operator()(const arrays::Array& x, const LMCommon::AttentionMaskMode& mask,
                           LMCommon::KVCache* cache) const;
};

// "embed_tokens", "layers", "norm".
class Starcoder2ModelInner : public arrays::nn::Module {
 public:
  explicit Starcoder2ModelInner(const Starcoder2Configuration& configuration);
  std::string typeName() const override { return "Starcoder2ModelInner"; }
  arrays::Array operator()(const arrays::Array& inputs, LMCommon::LanguageModel::Caches* cache) const;
};

class Starcoder2Model : public LLMModel, public LMCommon::KVCacheDimensionProvider, public arrays::nn::Module {
 public:
  // Throws ModelFactoryError::invalidConfiguration for sizes no model can be
  // built from.
  explicit Starcoder2Model(const Starcoder2Configuration& configuration);
  std::string typeName() const override { return "Starcoder2Model"; }

  arrays::Array callAsFunction(const arrays::Array& inputs, Caches* cache) override;
  using LLMModel::callAsFunction;

  // Drops a tied head's "lm_head" weights; nothing else.
  LMCommon::WeightMap sanitize(LMCommon::WeightMap weights) const override;
  using LLMModel::sanitize;

  std::vector<std::int64_t> kvHeads() const override { return kvHeads_; }
  std::vector<std::shared_ptr<arrays::nn::Module>> loraLayers() const override;

  std::int64_t vocabularySize() const { return vocabularySize_; }
  bool tieWordEmbeddings() const { return tieWordEmbeddings_; }
  const Starcoder2Configuration& configuration() const { return configuration_; }

 private:
  Starcoder2Configuration configuration_;
  std::int64_t vocabularySize_;
  std::vector<std::int64_t> kvHeads_;
  bool tieWordEmbeddings_;
};

}  // namespace LMText
