// The LFM2 mixture-of-experts model: the LFM2 layers, with the dense
// gate/up/down feed-forward on the first num_dense_layers layers and a
// sigmoid-routed expert block (an optional per-expert bias that only
// chooses, top-k, optional renormalisation, a scaling factor) on the rest.
// Its convolutions zero the inputs at padded positions. Without
// "full_attn_idxs" or "layer_types" every layer is a convolution.
#pragma once

#include <LMText/LLMModel.hpp>
#include <LMText/families/lfm2/LFM2Layers.hpp>

#include <LMCommon/json/PlainValue.hpp>
#include <LMCommon/layers/RoPE.hpp>

#include <arrays/Module.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace LMText {

struct LFM2MoEConfiguration {
  std::string modelType;
  std::int64_t vocabularySize = 0;
  std::int64_t hiddenSize = 0;
  std::int64_t intermediateSize = 0;
  std::int64_t moeIntermediateSize = 0;
  std::int64_t hiddenLayers = 0;
  std::int64_t numExperts = 0;
  std::int64_t numExpertsPerToken = 0;
  bool normTopkProb = false;
  std::int64_t attentionHeads = 0;
  std::int64_t kvHeads = 0;
  std::int64_t maxPositionEmbeddings = 0;
  bool useExpertBias = false;
  std::int64_t numDenseLayers = 0;
  float normEps = 1e-5f;
  bool convBias = false;
  std::int64_t convLCache = 3;
  float ropeTheta = 1e6f;
  float routedScalingFactor = 1.0f;
  std::optional<LMCommon::RoPEScalingConfig> ropeParameters;
  std::optional<std::vector<std::int64_t>> fullAttnIdxsGiven;
  std::optional<std::vector<std::string>> layerTypes;

  static LFM2MoEConfiguration decode(const LMCommon::PlainValue& json);
  std::vector<std::int64_t> fullAttnIdxs() const;
  LFM2LayerSizes layerSizes() const;
  // What validateLFM2Sizes refuses, experts below 1, k outside 1…experts,
  // negative dense layers and widths below 1.
  void validate() const;
};

// "gate_proj", "up_proj", "down_proj": down(silu(gate(x)) · up(x)).
class LFM2MoEMLP : public LFM2FeedForward {
 public:
  LFM2MoEMLP(std::int64_t hidden, std::int64_t width);
  std::string typeName() const override { return "LFM2MoEMLP"; }
  arrays::Array operator()(const arrays::Array& x) const override;
};

// "gate" (the router), "switch_mlp", and "expert_bias" [experts] when
// use_expert_bias.
class Lfm2MoeSparseMoeBlock : public LFM2FeedForward {
 public:
  explicit Lfm2MoeSparseMoeBlock(const LFM2MoEConfiguration& configuration);
  std::string typeName() const override { return "Lfm2MoeSparseMoeBlock"; }
  arrays::Array operator()(const arrays::Array& x) const override;

  struct Routing {
    arrays::Array indices;  // [.., k]
    arrays::Array weights;  // [.., k], float32
  };
  // The k experts of the largest sigmoid scores (plus the bias), weighted
  // by their scores alone.
  Routing route(const arrays::Array& x) const;

 private:
  int topK_;
  bool normalise_, bias_;
  float scaling_;
};

class LFM2MoEModel : public LFM2StackModel {
 public:
  explicit LFM2MoEModel(const LFM2MoEConfiguration& configuration);
  std::string typeName() const override { return "LFM2MoEModel"; }

  // Turns convolution kernels, renames w1/w2/w3 to gate/down/up and stacks
  // per-expert arrays into "feed_forward.switch_mlp".
  LMCommon::WeightMap sanitize(LMCommon::WeightMap weights) const override;
  using LLMModel::sanitize;

  const LFM2MoEConfiguration& configuration() const { return configuration_; }
  std::int64_t vocabularySize() const { return configuration_.vocabularySize; }

 private:
  LFM2MoEConfiguration configuration_;
};

}  // namespace LMText
