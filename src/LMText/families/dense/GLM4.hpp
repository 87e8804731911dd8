// The GLM-4 text model: four RMS norms per block (one before each branch and
// one on each branch's output before the residual sum), one fused
// gate-and-up projection split in two at run time, a rotation of only the
// first partial_rotary_factor of each head (interleaved by default), biases
// on the query, key and value projections only, an output head of its own
// whatever the tying flag says, and the glm4 tool-call format.
#pragma once

#include <LMText/decoders/FamilyDecoder.hpp>
#include <LMText/registry/DecoderFields.hpp>

#include <LMCommon/json/PlainValue.hpp>

#include <cstdint>
#include <string>

namespace LMText {

// "model_type", the common keys with "attention_bias",
// "num_key_value_heads" and "head_dim" required (neither "rope_scaling" nor
// "mlp_bias" is read), and "partial_rotary_factor".
struct GLM4Configuration : DecoderFields {
  float partialRotaryFactor = 0;
  std::string modelType;

  GLM4Configuration() {
    ropeTraditional = true;
    tieWordEmbeddings = false;
    maxPositionEmbeddings = 32768;
  }

  // "model_type" is read first; throws LMCommon::DecodingError for missing
  // or mistyped keys.
  static GLM4Configuration decode(const LMCommon::PlainValue& json);
  // Refuses sizes no model can be built from and a rotated part that is
  // not a positive even count within the head.
  void validate() const;
  // head_dim when 1 or more, else hidden_size / num_attention_heads.
  std::int64_t resolvedHeadDim() const;
  // partial_rotary_factor * head dimension, truncated toward zero.
  std::int64_t rotatedDimensions() const;
  FamilyDecoderLayout layout() const;
};

class GLM4Model : public FamilyDecoderModel {
 public:
  explicit GLM4Model(const GLM4Configuration& configuration);
  std::string typeName() const override { return "GLM4Model"; }

  // The model always reads its logits through "lm_head", so a tied
  // checkpoint keeps its head weights; one that stores none gets the
  // embedding's (the same matrix, plain or quantised) as its head.
  LMCommon::WeightMap sanitize(LMCommon::WeightMap weights) const override;
  using LLMModel::sanitize;

  std::optional<LMCommon::ToolCallFormat> toolCallFormat() const override;

  const GLM4Configuration& configuration() const { return configuration_; }
  const std::string& modelType() const { return configuration_.modelType; }

 private:
  GLM4Configuration configuration_;
};

}  // namespace LMText
