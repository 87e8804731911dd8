// The Llama text model (also used for Mistral folders): the shared dense
// decoder with optional biases, rotary positions from initializeRope (every
// scaling kind it knows) and a tied head by default.
#pragma once

#include <LMText/decoders/DenseDecoder.hpp>
#include <LMText/LLMModel.hpp>
#include <LMText/registry/DecoderFields.hpp>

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

// Every common key as most families read it, and "model_type".
struct LlamaConfiguration : DecoderFields {
  std::optional<std::string> modelType;

  // Throws LMCommon::DecodingError: missing or mistyped keys, and a
  // "rope_scaling" without "factor", without a kind, or with an unknown
  // kind named by a string.
  static LlamaConfiguration decode(const LMCommon::PlainValue& json);
  // Refuses sizes no model can be built from (non-positive widths, a head
  // count that does not divide, products that overflow) with
  // ModelFactoryError::invalidConfiguration.
  void validate() const;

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
