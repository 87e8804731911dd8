// The GLM-4 MoE Lite text model: latent attention in its absorbed form (the
// cache holds only the latent and the rotary key; "kv_b_proj" is split
// while sanitising into the per-head maps "embed_q" and "unembed_out",
// re-quantised with the checkpoint's bits and group size when it was
// quantised), dense layers before "first_k_dense_replace" and routed ones
// (every "moe_layer_freq"-th) after: sigmoid scores plus a correction bias
// within the best groups, weighted by the unbiased scores, renormalised for
// k > 1 with "norm_topk_prob" and scaled. Checkpoints that tie their
// embeddings and store no head get the embedding as their head.
#pragma once

#include <LMText/families/latent/LatentDecoder.hpp>

#include <LMCommon/json/PlainValue.hpp>
#include <LMCommon/layers/RoPE.hpp>

#include <cstdint>
#include <optional>
#include <string>

namespace LMText {

struct GLM4MoELiteConfiguration {
  std::string modelType;
  std::int64_t vocabularySize = 0;
  std::int64_t hiddenSize = 0;
  std::int64_t intermediateSize = 0;
  std::int64_t moeIntermediateSize = 0;
  std::int64_t hiddenLayers = 0;
  std::int64_t attentionHeads = 0;
  std::int64_t kvHeads = 0;
  std::optional<std::int64_t> nSharedExperts;
  std::optional<std::int64_t> nRoutedExperts;
  float routedScalingFactor = 1.0f;
  std::int64_t kvLoraRank = 0;
  std::optional<std::int64_t> qLoraRank;
  std::int64_t qkRopeHeadDim = 0;
  std::int64_t qkNopeHeadDim = 0;
  std::int64_t vHeadDim = 0;
  std::string topkMethod = "noaux_tc";
  std::string scoringFunc = "sigmoid";
  bool normTopkProb = false;
  std::int64_t nGroup = 0;
  std::int64_t topkGroup = 0;
  std::int64_t numExpertsPerTok = 0;
  std::int64_t moeLayerFreq = 1;
  std::int64_t firstKDenseReplace = 0;
  std::int64_t maxPositionEmbeddings = 0;
  float rmsNormEps = 0;
  float ropeTheta = 0;
  std::optional<LMCommon::RoPEScalingConfig> ropeScaling;
  bool ropeTraditional = true;
  bool attentionBias = false;
  float attentionDropout = 0;
  float partialRotaryFactor = 1.0f;
  bool tieWordEmbeddings = false;
  std::int64_t numNextnPredictLayers = 1;

  // Throws LMCommon::DecodingError for missing or mistyped keys.
  static GLM4MoELiteConfiguration decode(const LMCommon::PlainValue& json);
};

class GLM4MoELiteModel : public LatentDecoderModel {
 public:
  // Throws ModelFactoryError::invalidConfiguration naming the key for sizes
  // and routings no model can be built from, and for a "topk_method" other
  // than "noaux_tc" when a layer routes.
  explicit GLM4MoELiteModel(const GLM4MoELiteConfiguration& configuration);
  std::string typeName() const override { return "GLM4MoELiteModel"; }

  // Stacks per-expert tensors, splits kv_b_proj (throws
  // ModelFactoryError::invalidConfiguration naming the tensor when a
  // quantised one cannot be split), drops the next-token-prediction layers,
  // and fills a tied checkpoint's head from its embedding.
  LMCommon::WeightMap sanitize(LMCommon::WeightMap weights) const override;
  using LLMModel::sanitize;

  // The latent and rotary key are cached in full precision or quantised in
  // affine groups; a request for the coded cache schemes (TurboQuant,
  // variance-normalised), whose caches the attention cannot read, is
  // refused here, before generation starts: std::invalid_argument with
  // glm4MoELiteCacheKinds.
  Caches newCache(const LMCommon::GenerateParameters* parameters) override;

  std::optional<LMCommon::ToolCallFormat> toolCallFormat() const override { return LMCommon::ToolCallFormat::glm4; }

  const GLM4MoELiteConfiguration& configuration() const { return configuration_; }

 private:
  GLM4MoELiteConfiguration configuration_;
};

// The message of that refusal.
extern const char* const glm4MoELiteCacheKinds;

}  // namespace LMText
