// The AfMoE text model: "layer_types" makes each layer a sliding-window
// layer (rotary positions, attention within the window) or a full-attention
// layer (no positional encoding at all); attention normalises queries and
// keys per head and gates its output by the sigmoid of a projection of the
// layer input; four norms per layer (before and after attention and the
// feed-forward); the first "num_dense_layers" layers keep a dense gated
// feed-forward, the others route to experts chosen by sigmoid (or softmax)
// scores plus an expert bias, optionally within the best expert groups,
// beside shared experts; the embeddings optionally scaled by the square
// root of the width.
#pragma once

#include <LMText/families/moe/RoutedMoELayers.hpp>

#include <LMCommon/json/PlainValue.hpp>
#include <LMCommon/layers/RoPE.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace LMText {

// Every key but "layer_types" may be absent and takes the default below.
struct AfMoEConfiguration {
  std::string modelType = "afmoe";
  std::int64_t vocabularySize = 200192;
  std::int64_t hiddenSize = 2048;
  std::int64_t intermediateSize = 6144;
  std::int64_t moeIntermediateSize = 1024;
  std::int64_t hiddenLayers = 32;
  std::int64_t attentionHeads = 32;
  std::int64_t kvHeads = 4;
  std::int64_t headDim = 64;
  std::int64_t maxPositionEmbeddings = 131072;
  float rmsNormEps = 1e-5f;
  float ropeTheta = 10000.0f;
  std::optional<LMCommon::RoPEScalingConfig> ropeScaling;
  bool tieWordEmbeddings = false;
  std::int64_t numExperts = 128;
  std::int64_t numExpertsPerToken = 8;
  std::int64_t numSharedExperts = 1;
  std::int64_t numDenseLayers = 2;
  bool routeNorm = true;
  float routeScale = 2.826f;
  std::string scoreFunc = "sigmoid";
  std::int64_t nGroup = 1;
  std::int64_t topkGroup = 1;
  std::vector<std::string> layerTypes;
  std::int64_t slidingWindow = 2048;
  bool mupEnabled = true;

  // Throws LMCommon::DecodingError for a missing "layer_types" or a
  // mistyped key.
  static AfMoEConfiguration decode(const LMCommon::PlainValue& json);
  bool isSlidingLayer(std::int64_t layer) const;
};

class AfMoEModel : public RoutedDecoderModel {
 public:
  // Throws ModelFactoryError::invalidConfiguration naming the key for a
  // "layer_types" list of another length than num_hidden_layers, and sizes
  // and routings no model can be built from.
  explicit AfMoEModel(const AfMoEConfiguration& configuration);
  std::string typeName() const override { return "AfMoEModel"; }

  // Drops rotary frequencies and a tied head, and stacks per-expert tensors
  // under "mlp.experts".
  LMCommon::WeightMap sanitize(LMCommon::WeightMap weights) const override;
  using LLMModel::sanitize;

  const AfMoEConfiguration& configuration() const { return configuration_; }

 private:
  AfMoEConfiguration configuration_;
};

}  // namespace LMText
