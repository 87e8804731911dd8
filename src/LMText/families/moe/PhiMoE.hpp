// The PhiMoE text model: biased grouped-query attention with the
// long-context scaled rotary layer, a sparse block of SiLU-gated experts
// whose router always partitions for the k largest logits and weights them
// by a softmax over those k, layer norms with bias everywhere, and its own
// output head with a bias.
#pragma once

#include <LMText/decoders/MoEDecoder.hpp>
#include <LMText/families/dense/Phi3.hpp>

#include <LMCommon/json/PlainValue.hpp>

#include <cstdint>
#include <optional>
#include <string>

namespace LMText {

struct PhiMoEConfiguration {
  std::string modelType;
  std::int64_t vocabularySize = 0;
  std::int64_t hiddenSize = 0;
  std::int64_t intermediateSize = 0;
  std::int64_t hiddenLayers = 0;
  std::int64_t attentionHeads = 0;
  std::int64_t kvHeads = 0;
  std::int64_t maxPositionEmbeddings = 0;
  std::int64_t originalMaxPositionEmbeddings = 0;
  float rmsNormEps = 0;
  std::optional<RopeScalingWithFactorArrays> ropeScaling;
  std::int64_t numLocalExperts = 0;
  std::int64_t numExpertsPerToken = 0;
  float ropeTheta = 0;

  // Throws LMCommon::DecodingError for missing or mistyped keys (every key
  // but "rope_scaling" is required).
  static PhiMoEConfiguration decode(const LMCommon::PlainValue& json);
  // The same keys, "rope_scaling" only when present.
  LMCommon::PlainValue encode() const;
};

class PhiMoEModel : public MoEDecoderModel {
 public:
  // Throws ModelFactoryError::invalidConfiguration for sizes no model can be
  // built from (an odd head, k outside 1...num_local_experts, ...).
  explicit PhiMoEModel(const PhiMoEConfiguration& configuration);
  std::string typeName() const override { return "PhiMoEModel"; }

  // Stacks the per-expert "w1"/"w2"/"w3" tensors; the head is always kept.
  LMCommon::WeightMap sanitize(LMCommon::WeightMap weights) const override;
  using LLMModel::sanitize;

  const PhiMoEConfiguration& configuration() const { return configuration_; }

 private:
  PhiMoEConfiguration configuration_;
};

}  // namespace LMText
