// The GLM-4 mixture-of-experts text model: grouped-query attention with
// optional per-head query and key norms and rotation of a leading part of
// each head; the first "first_k_dense_replace" layers keep a dense gated
// feed-forward, the others route each token to experts chosen by sigmoid
// scores plus a correction bias within the best expert groups, beside
// optional shared experts. Layers at or above "num_hidden_layers" (the
// next-token-prediction layers some checkpoints carry) are dropped.
#pragma once

#include <LMText/families/moe/RoutedMoELayers.hpp>

#include <LMCommon/json/PlainValue.hpp>
#include <LMCommon/layers/RoPE.hpp>

#include <cstdint>
#include <optional>
#include <string>

namespace LMText {

struct GLM4MoEConfiguration {
  std::string modelType;
  std::int64_t vocabularySize = 0;
  std::int64_t hiddenSize = 0;
  std::int64_t intermediateSize = 0;
  std::int64_t maxPositionEmbeddings = 0;
  std::int64_t moeIntermediateSize = 0;
  bool normTopkProb = false;
  std::int64_t attentionHeads = 0;
  std::int64_t nGroup = 0;
  std::int64_t headDim = 0;
  std::int64_t topkGroup = 0;
  std::optional<std::int64_t> nSharedExperts;
  std::optional<std::int64_t> nRoutedExperts;
  float routedScalingFactor = 1.0f;
  std::int64_t numExpertsPerTok = 0;
  std::int64_t firstKDenseReplace = 0;
  std::int64_t hiddenLayers = 0;
  std::int64_t kvHeads = 0;
  float rmsNormEps = 0;
  float ropeTheta = 0;
  std::optional<LMCommon::RoPEScalingConfig> ropeScaling;
  bool useQkNorm = false;
  bool tieWordEmbeddings = false;
  bool attentionBias = false;
  float partialRotaryFactor = 1.0f;
  std::string scoringFunc = "sigmoid";
  std::string topkMethod = "noaux_tc";

  // Throws LMCommon::DecodingError for missing or mistyped keys.
  static GLM4MoEConfiguration decode(const LMCommon::PlainValue& json);
  // "head_dim" when at least 1, else hidden_size / num_attention_heads.
  std::int64_t resolvedHeadDim() const;
  bool isMoELayer(std::int64_t layer) const;
};

class GLM4MoEModel : public RoutedDecoderModel {
 public:
  // Throws ModelFactoryError::invalidConfiguration naming the key for sizes
  // and routings no model can be built from, and for a "topk_method" other
  // than "noaux_tc" when a layer routes.
  explicit GLM4MoEModel(const GLM4MoEConfiguration& configuration);
  std::string typeName() const override { return "GLM4MoEModel"; }

  // Drops a tied head, stacks per-expert tensors and drops the layers at or
  // above num_hidden_layers.
  LMCommon::WeightMap sanitize(LMCommon::WeightMap weights) const override;
  using LLMModel::sanitize;

  std::optional<LMCommon::ToolCallFormat> toolCallFormat() const override { return LMCommon::ToolCallFormat::glm4; }

  const GLM4MoEConfiguration& configuration() const { return configuration_; }

 private:
  GLM4MoEConfiguration configuration_;
};

}  // namespace LMText
