// The GraniteMoeHybrid text model: layers that are, as "layer_types" lists
// them, Mamba2 mixers or grouped-query attention, each followed by a mixture
// of experts beside an always-on shared MLP, or by a dense MLP. Embeddings
// are scaled by "embedding_multiplier", every residual branch by
// "residual_multiplier", attention scores by "attention_multiplier", and the
// logits divided by "logits_scaling".
#pragma once

#include <LMText/LLMModel.hpp>
#include <LMText/families/ssm/Mamba2Mixer.hpp>

#include <LMCommon/json/PlainValue.hpp>
#include <LMCommon/speculative/MTPStateKeys.hpp>

#include <arrays/Module.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace LMText {

struct GraniteMoeHybridConfiguration {
  std::string modelType = "granitemoehybrid";
  std::int64_t vocabularySize = 0;
  std::int64_t hiddenSize = 0;
  std::int64_t intermediateSize = 0;
  std::int64_t hiddenLayers = 0;
  std::int64_t maxPositionEmbeddings = 0;
  std::int64_t attentionHeads = 0;
  std::int64_t kvHeads = 0;
  bool attentionBias = false;
  float embeddingMultiplier = 1.0f;
  float attentionMultiplier = 1.0f;
  float logitsScaling = 1.0f;
  float residualMultiplier = 1.0f;
  std::vector<std::string> layerTypes;
  float rmsNormEps = 1e-5f;
  float ropeTheta = 10000.0f;
  std::optional<std::int64_t> numLocalExperts;
  std::optional<std::int64_t> numExpertsPerToken;
  std::optional<std::int64_t> sharedIntermediateSize;
  std::optional<std::int64_t> mambaHeads;
  std::optional<std::int64_t> mambaHeadDim;
  std::optional<bool> mambaProjBias;
  std::optional<std::int64_t> mambaStateDim;
  std::optional<std::int64_t> mambaConvKernel;
  std::optional<std::int64_t> mambaGroups;
  std::optional<bool> mambaConvBias;
  bool mlpBias = false;
  std::string positionEmbeddingType = "rope";
  bool tieWordEmbeddings = true;
  std::optional<std::vector<float>> timeStepLimit;

  // Throws LMCommon::DecodingError for a missing required key or a value of
  // the wrong type.
  static GraniteMoeHybridConfiguration decode(const LMCommon::PlainValue& json);

  // "num_local_experts" present and above 0.
  bool useMoE() const { return numLocalExperts && *numLocalExperts > 0; }
  // (first, last) of "time_step_limit" when it holds any, else (0.001, 100).
  SSMTimeStepLimit timeStepLimitPair() const;
};

// The router ("layer") over the experts: the k largest logits, weighted by
// a softmax over those k.
class GraniteMoeHybridTopKGating : public arrays::nn::Module {
 public:
  GraniteMoeHybridTopKGating(std::int64_t hiddenSize, std::int64_t experts, std::int64_t topK);
  std::string typeName() const override { return "GraniteMoeHybridTopKGating"; }
  std::pair<arrays::Array, arrays::Array> operator()(const arrays::Array& x) const;

 private:
  int topK_;
};

class GraniteMoeHybridLayer : public arrays::nn::Module {
 public:
  // Throws ModelFactoryError::invalidConfiguration with the refusals of
  // model construction.
  GraniteMoeHybridLayer(const GraniteMoeHybridConfiguration& configuration, const std::string& layerType);
  std::string typeName() const override { return "GraniteMoeHybridLayer"; }
  arrays::Array operator()(const arrays::Array& x, const LMCommon::AttentionMaskMode& mask, LMCommon::KVCache* cache,
                           std::optional<std::int64_t> checkpointAfter) const;
  bool isMamba() const { return mamba_; }

 private:
  arrays::Array feedForward(const arrays::Array& x) const;
  bool mamba_;
  bool useMoE_;
  float residualMultiplier_;
};

class GraniteMoeHybridModel : public LLMModel,
                              public LMCommon::KVCacheDimensionProvider,
                              public LMCommon::SpeculativeCacheRewindModel,
                              public arrays::nn::Module {
 public:
  // Refuses (ModelFactoryError::invalidConfiguration), the first refusal
  // winning in construction order: a vocabulary below 1; then per layer in
  // "layer_types" order "Unknown layer type: <entry>", "GraniteMoeHybridMamba2Mixer
  // requires Mamba parameters in the configuration", zero attention heads,
  // "GraniteMoeHybridMoE requires MoE parameters in the configuration", k
  // outside 1…experts, "GraniteMoeHybridSharedMLP requires
  // shared_intermediate_size when MoE is enabled".
  explicit GraniteMoeHybridModel(const GraniteMoeHybridConfiguration& configuration);
  std::string typeName() const override { return "GraniteMoeHybridModel"; }

  arrays::Array callAsFunction(const arrays::Array& inputs, Caches* cache) override;
  LMCommon::LMOutput callAsFunction(const LMCommon::LMInput::Text& input, Caches* cache,
                                    const std::optional<LMCommon::LMOutput::State>& state) override;
  // A MambaCache per "mamba" entry, the requested attention cache otherwise.
  Caches newCache(const LMCommon::GenerateParameters* parameters) override;
  LMCommon::WeightMap sanitize(LMCommon::WeightMap weights) const override;
  using LLMModel::sanitize;

  std::vector<std::int64_t> kvHeads() const override { return kvHeads_; }
  std::vector<std::shared_ptr<arrays::nn::Module>> loraLayers() const override;
  std::int64_t maximumNativeTargetCacheRewind() const override { return 1; }
  const GraniteMoeHybridConfiguration& configuration() const { return configuration_; }
  std::int64_t vocabularySize() const { return configuration_.vocabularySize; }

 private:
  arrays::Array forward(const arrays::Array& inputs, Caches* cache, std::optional<std::int64_t> checkpointAfter) const;
  GraniteMoeHybridConfiguration configuration_;
  std::vector<std::int64_t> kvHeads_;
  std::optional<std::size_t> firstAttentionIndex_;
};

}  // namespace LMText
