// The MiMo-V2-Flash text model: hybrid attention in which sliding-window and
// full-attention layers each have their own query and key/value head
// counts, head widths (values possibly of another width), rotary base and
// sink switch, rotating a leading part of each head; a second per-layer
// list makes each feed-forward a dense gated MLP or a mixture of experts
// chosen by sigmoid scores plus a correction bias within the best expert
// groups, beside optional shared experts. Block-scaled 8-bit checkpoints are
// dequantised, per-expert tensors stacked and the multi-token-prediction
// weights dropped while sanitising.
#pragma once

#include <LMText/families/moe/RoutedMoELayers.hpp>

#include <LMCommon/json/PlainValue.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace LMText {

// Every key required but "n_shared_experts", "n_routed_experts" and
// "routed_scaling_factor" (1 when absent).
struct MiMoV2FlashConfiguration {
  std::string modelType;
  std::int64_t numExpertsPerTok = 0;
  std::vector<std::int64_t> hybridLayerPattern;
  std::vector<std::int64_t> moeLayerFreq;
  bool addSwaAttentionSinkBias = false;
  bool addFullAttentionSinkBias = false;
  std::int64_t slidingWindowSize = 0;
  std::int64_t vocabularySize = 0;
  std::int64_t hiddenSize = 0;
  std::int64_t intermediateSize = 0;
  std::int64_t moeIntermediateSize = 0;
  std::int64_t hiddenLayers = 0;
  std::int64_t attentionHeads = 0;
  std::int64_t kvHeads = 0;
  std::optional<std::int64_t> nSharedExperts;
  std::optional<std::int64_t> nRoutedExperts;
  std::optional<float> routedScalingFactor;
  std::string topkMethod;
  std::string scoringFunc;
  bool normTopkProb = false;
  std::int64_t nGroup = 0;
  std::int64_t topkGroup = 0;
  std::int64_t maxPositionEmbeddings = 0;
  float layernormEpsilon = 0;
  float ropeTheta = 0;
  float swaRopeTheta = 0;
  std::int64_t swaAttentionHeads = 0;
  std::int64_t swaKvHeads = 0;
  std::int64_t headDim = 0;
  std::int64_t vHeadDim = 0;
  std::int64_t swaHeadDim = 0;
  std::int64_t swaVHeadDim = 0;
  float partialRotaryFactor = 1.0f;

  // Throws LMCommon::DecodingError for missing or mistyped keys.
  static MiMoV2FlashConfiguration decode(const LMCommon::PlainValue& json);
  // Entry i of "hybrid_layer_pattern" is 1.
  bool isSlidingLayer(std::int64_t layer) const;
  // Entry i of "moe_layer_freq" is 1.
  bool isMoELayer(std::int64_t layer) const;
  // The sink switch of layer i's kind.
  bool layerHasSinks(std::int64_t layer) const;
};

class MiMoV2FlashModel : public RoutedDecoderModel {
 public:
  // Throws ModelFactoryError::invalidConfiguration naming the key for layer
  // lists shorter than the layers, sizes and routings no model can be built
  // from, and, when a layer routes, a missing "n_routed_experts" or a
  // "topk_method" other than "noaux_tc".
  explicit MiMoV2FlashModel(const MiMoV2FlashConfiguration& configuration);
  std::string typeName() const override { return "MiMoV2FlashModel"; }

  // Dequantises block-scaled weights, stacks per-expert tensors, drops the
  // "model.mtp" weights and the sink logits of layers that do not read
  // them (so those layers load with or without them).
  LMCommon::WeightMap sanitize(LMCommon::WeightMap weights) const override;
  using LLMModel::sanitize;

  const MiMoV2FlashConfiguration& configuration() const { return configuration_; }

 private:
  MiMoV2FlashConfiguration configuration_;
};

}  // namespace LMText
