// The Phi3 text model: a pre-norm decoder with one fused query/key/value
// projection, grouped-query attention, rotary positions over a leading
// fraction of each head (the long-context "su"/"longrope" scaled layer when
// the configuration asks for it), a SwiGLU feed-forward with one fused
// gate/up projection, no biases, and an output head that is its own layer or
// the transposed embedding.
#pragma once

#include <LMText/LLMModel.hpp>

#include <LMCommon/models/LanguageModel.hpp>
#include <LMCommon/json/PlainValue.hpp>
#include <LMCommon/layers/RoPE.hpp>

#include <arrays/Module.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace LMText {

// The "rope_scaling" object of Phi3-style configurations; every key is
// optional and an absent key stays absent.
struct RopeScalingWithFactorArrays {
  std::optional<std::vector<float>> longFactor;
  std::optional<std::vector<float>> shortFactor;
  std::optional<float> factor;
  std::optional<std::string> type;
  std::optional<float> longMScale;
  std::optional<float> shortMScale;

  // Throws LMCommon::DecodingError (paths under `path`) for values of the
  // wrong type.
  static RopeScalingWithFactorArrays decode(const LMCommon::PlainValue& json,
                                            const std::vector<std::string>& path = {"rope_scaling"});
  // Only the keys that are present.
  LMCommon::PlainValue encode() const;

  bool operator==(const RopeScalingWithFactorArrays&) const = default;
};

struct Phi3Configuration {
  std::int64_t hiddenSize = 0;
  std::int64_t hiddenLayers = 0;
  std::int64_t intermediateSize = 0;
  std::int64_t attentionHeads = 0;
  float rmsNormEps = 0;
  std::int64_t vocabularySize = 0;
  std::int64_t kvHeads = 0;
  float ropeTheta = 10000.0f;
  bool ropeTraditional = false;
  std::optional<RopeScalingWithFactorArrays> ropeScaling;
  float partialRotaryFactor = 1.0f;
  std::int64_t maxPositionEmbeddings = 0;
  std::int64_t originalMaxPositionEmbeddings = 0;
  bool tieWordEmbeddings = false;

  // Throws LMCommon::DecodingError for missing or mistyped keys (both
  // position-embedding maxima are required).
  static Phi3Configuration decode(const LMCommon::PlainValue& json);
  // The fourteen keys, "rope_scaling" only when present.
  LMCommon::PlainValue encode() const;

  // hidden_size / num_attention_heads, the remainder dropped (0 without
  // heads).
  std::int64_t headDimensions() const;
  // partial_rotary_factor × the head dimension in 32-bit float, truncated;
  // -1 when that is not a number between 0 and the head dimension.
  std::int64_t rotaryDimensions() const;
  // The rotary layer of one attention layer: SuScaledRoPE for "su" or
  // "longrope" with both factor lists, else the plain layer (scaled by
  // 1 / factor for "linear" with a factor).
  std::shared_ptr<LMCommon::RoPELayer> makeRope() const;
};

// Children "qkv_proj" (query, then key, then value rows) and "o_proj".
class Phi3Attention : public arrays::nn::Module {
 public:
  explicit Phi3Attention(const Phi3Configuration& configuration);
  std::string typeName() const override { return "Phi3Attention"; }
  arrays::Array operator()(const arrays::Array& x, const LMCommon::AttentionMaskMode& mask,
                           LMCommon::KVCache* cache) const;
  const LMCommon::RoPELayer& rope() const { return *rope_; }
  float scale() const { return scale_; }

 private:
  float scale_;
  std::int64_t heads_;
  std::int64_t kvHeads_;
  std::int64_t headDim_;
  std::shared_ptr<LMCommon::RoPELayer> rope_;
};

// down_proj(silu(g) * u) with g and u the halves of gate_up_proj(x).
class Phi3MLP : public arrays::nn::Module {
 public:
  Phi3MLP(std::int64_t dimensions, std::int64_t hiddenDimensions);
  std::string typeName() const override { return "Phi3MLP"; }
  arrays::Array operator()(const arrays::Array& x) const;
};

// h = x + attention(input_layernorm(x)); h + mlp(post_attention_layernorm(h)).
class Phi3TransformerBlock : public arrays::nn::Module {
 public:
  explicit Phi3TransformerBlock(const Phi3Configuration& configuration);
  std::string typeName() const override { return "Phi3TransformerBlock"; }
  arrays::Array operator()(const arrays::Array& x, const LMCommon::AttentionMaskMode& mask,
                           LMCommon::KVCache* cache) const;
};

// "embed_tokens", "layers", "norm".
class Phi3ModelInner : public arrays::nn::Module {
 public:
  explicit Phi3ModelInner(const Phi3Configuration& configuration);
  std::string typeName() const override { return "Phi3ModelInner"; }
  arrays::Array operator()(const arrays::Array& inputs, LMCommon::LanguageModel::Caches* cache) const;
};

class Phi3Model : public LLMModel, public LMCommon::KVCacheDimensionProvider, public arrays::nn::Module {
 public:
  // Throws ModelFactoryError::invalidConfiguration for sizes no model can be
  // built from and for rotary settings the rotary layer cannot honour.
  explicit Phi3Model(const Phi3Configuration& configuration);
  std::string typeName() const override { return "Phi3Model"; }

  arrays::Array callAsFunction(const arrays::Array& inputs, Caches* cache) override;
  using LLMModel::callAsFunction;

  // Drops a tied head's "lm_head" weights; nothing else.
  LMCommon::WeightMap sanitize(LMCommon::WeightMap weights) const override;
  using LLMModel::sanitize;

  std::vector<std::int64_t> kvHeads() const override { return kvHeads_; }
  std::vector<std::shared_ptr<arrays::nn::Module>> loraLayers() const override;

  std::int64_t vocabularySize() const { return vocabularySize_; }
  const Phi3Configuration& configuration() const { return configuration_; }

 private:
  Phi3Configuration configuration_;
  std::int64_t vocabularySize_;
  std::vector<std::int64_t> kvHeads_;
};

}  // namespace LMText
