// The DeepseekV3 text model: DeepseekV2's latent attention (always the
// low-rank query route, latent norms at 1e-5) with caches of decompressed
// keys and values; routed layers choose by sigmoid scores plus
// "e_score_correction_bias" within the best groups (each scored by its two
// best), weight the experts by those bias-corrected values, renormalised
// and scaled only for k > 1 with "norm_topk_prob", and run them with SiLU
// clipped to [-100, 100]. Sanitising also multiplies out 128 × 128 block
// scales and drops checkpoint layers beyond "num_hidden_layers".
#pragma once

#include <LMText/families/latent/LatentDecoder.hpp>

#include <LMCommon/json/PlainValue.hpp>
#include <LMCommon/layers/RoPE.hpp>

#include <cstdint>
#include <optional>
#include <string>

namespace LMText {

struct DeepseekV3Configuration {
  std::int64_t vocabSize = 0;
  std::int64_t hiddenSize = 0;
  std::int64_t intermediateSize = 0;
  std::int64_t moeIntermediateSize = 0;
  std::int64_t numHiddenLayers = 0;
  std::int64_t numAttentionHeads = 0;
  std::int64_t numKeyValueHeads = 0;
  std::optional<std::int64_t> nSharedExperts;
  std::optional<std::int64_t> nRoutedExperts;
  float routedScalingFactor = 1.0f;
  std::int64_t kvLoraRank = 0;
  std::int64_t qLoraRank = 0;
  std::int64_t qkRopeHeadDim = 0;
  std::int64_t vHeadDim = 0;
  std::int64_t qkNopeHeadDim = 0;
  bool normTopkProb = false;
  std::optional<std::int64_t> nGroup;
  std::optional<std::int64_t> topkGroup;
  std::optional<std::int64_t> numExpertsPerTok;
  std::int64_t moeLayerFreq = 1;
  std::int64_t firstKDenseReplace = 0;
  std::int64_t maxPositionEmbeddings = 0;
  float rmsNormEps = 0;
  float ropeTheta = 0;
  std::optional<LMCommon::RoPEScalingConfig> ropeScaling;
  bool attentionBias = false;

  // Throws LMCommon::DecodingError for missing or mistyped keys.
  static DeepseekV3Configuration decode(const LMCommon::PlainValue& json);
};

class DeepseekV3Model : public LatentDecoderModel {
 public:
  // Throws ModelFactoryError::invalidConfiguration naming the key for sizes
  // and routings no model can be built from.
  explicit DeepseekV3Model(const DeepseekV3Configuration& configuration);
  std::string typeName() const override { return "DeepseekV3Model"; }

  // Multiplies out the block scales, stacks per-expert tensors, drops the
  // layers at index num_hidden_layers or above and "rotary_emb.inv_freq".
  LMCommon::WeightMap sanitize(LMCommon::WeightMap weights) const override;
  using LLMModel::sanitize;

  const DeepseekV3Configuration& configuration() const { return configuration_; }

 private:
  DeepseekV3Configuration configuration_;
};

}  // namespace LMText
