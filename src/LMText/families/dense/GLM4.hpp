// The GLM-4 text model: four RMS norms per block (one before each branch and
// one on each branch's output before the residual sum), one fused
// gate-and-up projection split in two at run time, a rotation of only the
// first partial_rotary_factor of each head (interleaved by default), biases
// on the query, key and value projections only, an output head of its own
// whatever the tying flag says, and the glm4 tool-call format.
#pragma once

#include <LMText/decoders/FamilyDecoder.hpp>

#include <LMCommon/json/PlainValue.hpp>

#include <cstdint>
#include <string>

namespace LMText {

struct GLM4Configuration {
  std::int64_t hiddenSize = 0;
  std::int64_t hiddenLayers = 0;
  std::int64_t intermediateSize = 0;
  std::int64_t attentionHeads = 0;
  bool attentionBias = false;
  std::int64_t headDim = 0;
  float rmsNormEps = 0;
  std::int64_t vocabularySize = 0;
  std::int64_t kvHeads = 0;
  float partialRotaryFactor = 0;
  float ropeTheta = 10000.0f;
  bool ropeTraditional = true;
  bool tieWordEmbeddings = false;
  std::int64_t maxPositionEmbeddings = 32768;
  std::string modelType;

  // "model_type" is read first; throws LMCommon::DecodingError for missing
  // or mistyped keys.
  static GLM4Configuration decode(const LMCommon::PlainValue& json);
  LMCommon::PlainValue encode() const;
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
