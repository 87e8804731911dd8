// The configuration record of the Qwen3-Next models: a hybrid stack in which
// every "full_attention_interval"-th layer is gated full attention and the
// others gated delta-net layers, each followed by a mixture of experts with
// a gated shared expert or, by the layer rule, a dense gated MLP. Most size
// keys are required; the rotary settings and flags have defaults.
#pragma once

#include <LMText/families/hybrid/Qwen35Configuration.hpp>

#include <LMCommon/json/PlainValue.hpp>
#include <LMCommon/layers/RoPE.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace LMText {

struct Qwen3NextConfiguration {
  std::string modelType = "qwen3_next";
  std::int64_t hiddenSize = 0;
  std::int64_t hiddenLayers = 0;
  std::int64_t intermediateSize = 0;
  std::int64_t attentionHeads = 0;
  std::int64_t linearNumValueHeads = 0;
  std::int64_t linearNumKeyHeads = 0;
  std::int64_t linearKeyHeadDim = 0;
  std::int64_t linearValueHeadDim = 0;
  std::int64_t linearConvKernelDim = 0;
  std::int64_t numExperts = 0;
  std::int64_t numExpertsPerTok = 0;
  std::int64_t decoderSparseStep = 1;
  std::int64_t sharedExpertIntermediateSize = 0;
  std::vector<std::int64_t> mlpOnlyLayers;
  std::int64_t moeIntermediateSize = 0;
  float rmsNormEps = 1e-6f;
  std::int64_t vocabularySize = 0;
  std::int64_t kvHeads = 0;
  float ropeTheta = 1000000.0f;
  float partialRotaryFactor = 1.0f;
  std::int64_t maxPositionEmbeddings = 32768;
  bool normTopkProb = false;
  bool tieWordEmbeddings = false;
  bool attentionBias = false;
  std::optional<std::int64_t> headDim;
  std::optional<LMCommon::RoPEScalingConfig> ropeScaling;
  std::int64_t fullAttentionInterval = 4;

  // Keys in table order; the first missing required key fails with
  // LMCommon::DecodingError naming it.
  static Qwen3NextConfiguration decode(const LMCommon::PlainValue& json);
  // Every key; "head_dim" and "rope_scaling" only when present.
  LMCommon::PlainValue encode() const;

  // Checks "rope_scaling" (errors led by "Qwen3NextConfiguration.rope_scaling")
  // and refuses what no model can be built from, naming the keys
  // (ModelFactoryError::invalidConfiguration led by "Qwen3NextConfiguration").
  void validate() const;

  // (i + 1) divisible by full_attention_interval.
  bool isFullAttentionLayer(std::int64_t layer) const;
  // The expert block unless i is listed in mlp_only_layers, there are no
  // experts or (i + 1) is not divisible by decoder_sparse_step.
  bool isSparseLayer(std::int64_t layer) const;
  // head_dim, else hidden_size / num_attention_heads.
  std::int64_t resolvedHeadDim() const;

  // The same sizes in the record the shared gated-delta and attention layers
  // are built from.
  Qwen35TextConfiguration layerSettings() const;
};

}  // namespace LMText
