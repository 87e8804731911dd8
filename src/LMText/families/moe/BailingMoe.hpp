// The BailingMoe (Ling) text model: pre-norm layers whose attention has one
// joined query/key/value projection, optional per-head query and key norms
// and rotation of a leading part of each head; the first
// "first_k_dense_replace" layers keep a dense gated feed-forward, the others
// route to experts chosen by sigmoid scores plus an expert bias within the
// best expert groups, weighted by those biased, group-masked choice values,
// beside optional shared experts.
#pragma once

#include <LMText/families/moe/RoutedMoELayers.hpp>

#include <LMCommon/json/PlainValue.hpp>
#include <LMCommon/layers/RoPE.hpp>

#include <cstdint>
#include <optional>
#include <string>

namespace LMText {

// Every key required but "max_position_embeddings", "rope_scaling" and
// "moe_shared_expert_intermediate_size".
struct BailingMoeConfiguration {
  std::string modelType;
  std::int64_t hiddenSize = 0;
  std::int64_t intermediateSize = 0;
  std::optional<std::int64_t> maxPositionEmbeddings;
  std::int64_t moeIntermediateSize = 0;
  std::int64_t numExperts = 0;
  std::int64_t numSharedExperts = 0;
  bool normTopkProb = false;
  std::int64_t attentionHeads = 0;
  std::int64_t numExpertsPerToken = 0;
  std::int64_t hiddenLayers = 0;
  std::int64_t kvHeads = 0;
  float rmsNormEps = 0;
  float ropeTheta = 0;
  std::int64_t vocabularySize = 0;
  std::int64_t firstKDenseReplace = 0;
  std::optional<LMCommon::RoPEScalingConfig> ropeScaling;
  bool useBias = false;
  bool useQKVBias = false;
  bool useQKNorm = false;
  bool tieWordEmbeddings = false;
  float partialRotaryFactor = 1.0f;
  bool moeRouterEnableExpertBias = true;
  float routedScalingFactor = 1.0f;
  std::string scoreFunction;
  std::int64_t nGroup = 0;
  std::int64_t topkGroup = 0;
  std::optional<std::int64_t> moeSharedExpertIntermediateSize;

  // Throws LMCommon::DecodingError for missing or mistyped keys.
  static BailingMoeConfiguration decode(const LMCommon::PlainValue& json);
  bool isMoELayer(std::int64_t layer) const;
};

class BailingMoeModel : public RoutedDecoderModel {
 public:
  // Throws ModelFactoryError::invalidConfiguration naming the key for sizes
  // and routings no model can be built from.
  explicit BailingMoeModel(const BailingMoeConfiguration& configuration);
  std::string typeName() const override { return "BailingMoeModel"; }

  // Drops a tied head and stacks per-expert tensors.
  LMCommon::WeightMap sanitize(LMCommon::WeightMap weights) const override;
  using LLMModel::sanitize;

  const BailingMoeConfiguration& configuration() const { return configuration_; }

 private:
  BailingMoeConfiguration configuration_;
};

}  // namespace LMText
