// The DeepseekV2 text model: latent attention whose caches hold the
// decompressed keys and values, a full query projection unless
// "q_lora_rank" is at least 1, and after the first "first_k_dense_replace"
// layers (every "moe_layer_freq"-th) a routed block: a softmax over all
// experts, limited to the best groups (each scored by its best expert) only
// for "group_limited_greedy", the chosen probabilities scaled by
// "routed_scaling_factor", beside optional shared experts. Every key is
// optional.
#pragma once

#include <LMText/families/latent/LatentDecoder.hpp>

#include <LMCommon/json/PlainValue.hpp>
#include <LMCommon/layers/RoPE.hpp>

#include <cstdint>
#include <optional>
#include <string>

namespace LMText {

struct DeepseekV2Configuration {
  std::int64_t vocabSize = 102400;
  std::int64_t hiddenSize = 4096;
  std::int64_t intermediateSize = 11008;
  std::int64_t moeIntermediateSize = 1407;
  std::int64_t numHiddenLayers = 30;
  std::int64_t numAttentionHeads = 32;
  std::int64_t numKeyValueHeads = 32;
  std::optional<std::int64_t> nSharedExperts;
  std::optional<std::int64_t> nRoutedExperts;
  float routedScalingFactor = 1.0f;
  std::int64_t kvLoraRank = 512;
  std::optional<std::int64_t> qLoraRank;
  std::int64_t qkRopeHeadDim = 64;
  std::int64_t vHeadDim = 128;
  std::int64_t qkNopeHeadDim = 128;
  std::string topkMethod = "greedy";
  std::optional<std::int64_t> nGroup;
  std::optional<std::int64_t> topkGroup;
  std::optional<std::int64_t> numExpertsPerTok;
  std::int64_t moeLayerFreq = 1;
  std::int64_t firstKDenseReplace = 0;
  std::int64_t maxPositionEmbeddings = 2048;
  float rmsNormEps = 1e-6f;
  float ropeTheta = 10000.0f;
  std::optional<LMCommon::RoPEScalingConfig> ropeScaling;
  bool attentionBias = false;

  // Throws LMCommon::DecodingError for mistyped keys.
  static DeepseekV2Configuration decode(const LMCommon::PlainValue& json);
};

class DeepseekV2Model : public LatentDecoderModel {
 public:
  // Throws ModelFactoryError::invalidConfiguration naming the key for sizes
  // and routings no model can be built from.
  explicit DeepseekV2Model(const DeepseekV2Configuration& configuration);
  std::string typeName() const override { return "DeepseekV2Model"; }

  // Stacks per-expert tensors and drops "rotary_emb.inv_freq" entries.
  LMCommon::WeightMap sanitize(LMCommon::WeightMap weights) const override;
  using LLMModel::sanitize;

  const DeepseekV2Configuration& configuration() const { return configuration_; }

 private:
  DeepseekV2Configuration configuration_;
};

}  // namespace LMText
