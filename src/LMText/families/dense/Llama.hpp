// The Llama text model (also used for Mistral folders): the shared dense
// decoder with optional biases, rotary positions from initializeRope (every
// scaling kind it knows) and a tied head by default.
#pragma once

#include <LMText/decoders/DenseDecoder.hpp>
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
  // The shared decoder's shape: biases on every projection with
  // "attention_bias" and on the feed-forward with "mlp_bias", rotary layers
  // from the scaling settings.
  DenseDecoderLayout layout() const;
};

// The "rope_scaling" check of the Llama configuration, shared by families
// that decode it the same way: "factor" is required, the kind is "type" or
// else "rope_type", and a kind given as text must be "linear", "dynamic" or
// "llama3". Throws LMCommon::DecodingError (data corrupted at
// "rope_scaling").
void validateRopeScaling(const LMCommon::RoPEScalingConfig& scaling);

// The Llama blocks are the shared dense decoder's.
using LlamaAttention = DenseAttention;
using LlamaMLP = DenseMLP;
using LlamaTransformerBlock = DenseTransformerBlock;
using LlamaModelInner = DenseModelInner;

class LlamaModel : public DenseDecoderModel {
 public:
  explicit LlamaModel(const LlamaConfiguration& configuration);
  std::string typeName() const override { return "LlamaModel"; }

  // Drops precomputed rotary frequencies and, when the head is tied, every
  // "lm_head" weight.
  LMCommon::WeightMap sanitize(LMCommon::WeightMap weights) const override;
  using LLMModel::sanitize;

  // The system-role probe: templates that refuse a system message get the
  // generator that leaves system messages out.
  std::shared_ptr<const LMCommon::MessageGenerator> messageGenerator(
      const LMCommon::Tokenizer& tokenizer) const override;
  // llama3 for large-vocabulary or llama3-rotary "llama" models, else none.
  std::optional<LMCommon::ToolCallFormat> toolCallFormat() const override;

  const LlamaConfiguration& configuration() const { return configuration_; }

 private:
  LlamaConfiguration configuration_;
};

}  // namespace LMText
