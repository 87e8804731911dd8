// The Llama text model (also used for Mistral folders): token embedding, a
// stack of pre-norm decoder blocks with grouped-query attention and rotary
// positions, gated SiLU feed-forward, a final RMS norm and an output head
// that is either its own linear layer or the transposed embedding.
#pragma once

#include <LMText/LLMModel.hpp>

#include <LMCommon/LanguageModel.hpp>
#include <LMCommon/PlainValue.hpp>
#include <LMCommon/RoPE.hpp>

#include <arrays/Module.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace LMText {

struct LlamaConfiguration {
  std::int64_t hiddenSize = 0;
  std::int64_t hiddenLayers = 0;
  std::int64_t intermediateSize = 0;
  std::int64_t attentionHeads = 0;
  std::optional<std::int64_t> headDimensions;
  float rmsNormEps = 0;
  std::int64_t vocabularySize = 0;
  std::int64_t kvHeads = 0;
  std::optional<std::int64_t> maxPositionEmbeddings;
  float ropeTheta = 10000.0f;
  bool ropeTraditional = false;
  std::optional<LMCommon::RoPEScalingConfig> ropeScaling;
  bool tieWordEmbeddings = true;
  bool attentionBias = false;
  bool mlpBias = false;
  std::optional<std::string> modelType;

  // Throws LMCommon::DecodingError: missing or mistyped keys, and a
  // "rope_scaling" without "factor", without a kind, or with an unknown
  // kind named by a string.
  static LlamaConfiguration decode(const LMCommon::PlainValue& json);
  // The same keys; optional ones only when present, "num_key_value_heads"
  // always.
  LMCommon::PlainValue encode() const;
  // Refuses sizes no model can be built from (non-positive widths, a head
  // count that does not divide, products that overflow) with
  // ModelFactoryError::invalidConfiguration.
  void validate() const;

  // "head_dim" when given, else hidden_size / num_attention_heads.
  std::int64_t resolvedHeadDimensions() const;
};

// RMS norm over the last axis with a learned per-feature weight.
class RMSNorm : public arrays::nn::Module {
 public:
  RMSNorm(std::int64_t dimensions, float eps);
  std::string typeName() const override { return "RMSNorm"; }
  arrays::Array operator()(const arrays::Array& x) const;

 private:
  float eps_;
};

class LlamaAttention : public arrays::nn::Module {
 public:
  explicit LlamaAttention(const LlamaConfiguration& args);
  std::string typeName() const override { return "LlamaAttention"; }
  arrays::Array operator()(const arrays::Array& x, const LMCommon::AttentionMaskMode& mask,
                           LMCommon::KVCache* cache) const;

 private:
  LlamaConfiguration args_;
  float scale_;
  std::int64_t headDimensions_;
  std::shared_ptr<LMCommon::RoPELayer> rope_;
};

class LlamaMLP : public arrays::nn::Module {
 public:
  LlamaMLP(std::int64_t dimensions, std::int64_t hiddenDimensions, bool bias);
  std::string typeName() const override { return "LlamaMLP"; }
  arrays::Array operator()(const arrays::Array& x) const;
};

class LlamaTransformerBlock : public arrays::nn::Module {
 public:
  explicit LlamaTransformerBlock(const LlamaConfiguration& args);
  std::string typeName() const override { return "LlamaTransformerBlock"; }
  arrays::Array operator()(const arrays::Array& x, const LMCommon::AttentionMaskMode& mask,
                           LMCommon::KVCache* cache) const;
};

class LlamaModelInner : public arrays::nn::Module {
 public:
  explicit LlamaModelInner(const LlamaConfiguration& args);
  std::string typeName() const override { return "LlamaModelInner"; }
  // The final-normed hidden states [B, L, hidden_size].
  arrays::Array operator()(const arrays::Array& inputs, LMCommon::LanguageModel::Caches* cache) const;
  // The embedding (plain or quantised) used as the tied output head.
  arrays::Array embeddingAsLinear(const arrays::Array& h) const;
};

class LlamaModel : public LLMModel, public LMCommon::KVCacheDimensionProvider, public arrays::nn::Module {
 public:
  explicit LlamaModel(const LlamaConfiguration& configuration);
  std::string typeName() const override { return "LlamaModel"; }

  // Token ids [B, L] (or [L]) and one cache per block → logits [B, L, vocab].
  arrays::Array callAsFunction(const arrays::Array& inputs, Caches* cache) override;
  using LLMModel::callAsFunction;

  // Drops precomputed rotary frequencies and, when the head is tied, every
  // "lm_head" weight.
  LMCommon::WeightMap sanitize(LMCommon::WeightMap weights) const override;
  using LLMModel::sanitize;

  std::vector<std::int64_t> kvHeads() const override { return kvHeads_; }
  // The decoder blocks, in order: where adapters attach.
  std::vector<std::shared_ptr<arrays::nn::Module>> loraLayers() const override;

  // The system-role probe: templates that refuse a system message get the
  // generator that leaves system messages out.
  std::shared_ptr<const LMCommon::MessageGenerator> messageGenerator(
      const LMCommon::Tokenizer& tokenizer) const override;
  // llama3 for large-vocabulary or llama3-rotary "llama" models, else none.
  std::optional<LMCommon::ToolCallFormat> toolCallFormat() const override;

  std::int64_t vocabularySize() const { return vocabularySize_; }
  const LlamaConfiguration& configuration() const { return configuration_; }

 private:
  std::int64_t vocabularySize_;
  std::vector<std::int64_t> kvHeads_;
  LlamaConfiguration configuration_;
};

}  // namespace LMText
