// The Mistral3 vision-language model: the Pixtral tower ("vision_tower"), a
// projector that normalises the chosen hidden state, merges each
// m × m square of patch features into one token and maps it into the text
// width ("multi_modal_projector"), and the Mistral3 text model with its
// sliding and full layers and position-dependent query scale
// ("language_model"). Preparing a prompt writes the merged picture tokens
// over the prompt's image positions and prefills in chunks.
#pragma once

#include <LMVision/families/pixtral/PixtralVision.hpp>

#include <LMCommon/adapters/LoRAModel.hpp>
#include <LMCommon/json/PlainValue.hpp>
#include <LMCommon/models/LanguageModel.hpp>
#include <LMText/families/dense/Mistral3.hpp>

#include <arrays/Array.hpp>
#include <arrays/Module.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace LMVision {

struct Mistral3VLMConfiguration {
  LMText::Mistral3TextConfiguration textConfig;
  PixtralVisionConfiguration visionConfig;
  std::string modelType;
  std::optional<std::int64_t> ignoreIndex;
  std::optional<std::int64_t> imageTokenIndex;
  std::optional<std::int64_t> imageTokenIdValue;
  std::optional<std::string> visionFeatureSelectStrategy;
  std::optional<std::int64_t> visionFeatureLayerValue;
  std::optional<std::int64_t> vocabSizeValue;
  std::optional<std::int64_t> spatialMergeSizeValue;
  std::optional<bool> multimodalProjectorBiasValue;
  std::optional<std::vector<std::int64_t>> eosTokenId;

  // The text model's query scale takes its period from
  // "max_position_embeddings", else 4096, when
  // "original_max_position_embeddings" is not an integer. An image token id
  // outside 32 bits fails as corrupted data.
  static Mistral3VLMConfiguration decode(const LMCommon::PlainValue& json);
  LMCommon::PlainValue encode() const;
  // ModelFactoryError::invalidConfiguration for a missing
  // rope_parameters['rope_theta'], a feature layer outside the tower's
  // hidden states, a merge size or scaling period below 1, and what the
  // tower refuses.
  void validate() const;

  std::int64_t imageTokenId() const { return imageTokenIndex.value_or(imageTokenIdValue.value_or(10)); }
  std::int64_t visionFeatureLayer() const { return visionFeatureLayerValue.value_or(-1); }
  std::int64_t vocabularySize() const { return vocabSizeValue.value_or(32000); }
  std::int64_t spatialMergeSize() const { return spatialMergeSizeValue.value_or(2); }
  bool multimodalProjectorBias() const { return multimodalProjectorBiasValue.value_or(false); }
};

// "merging_layer": each picture's grid of features cut into m × m windows
// (rows and columns past the last whole window dropped), each window's
// features laid out channel by channel, then the linear layer.
class Mistral3PatchMerger : public arrays::nn::Module {
 public:
  Mistral3PatchMerger(std::int64_t visionWidth, std::int64_t mergeSize, std::int64_t patchSize);
  std::string typeName() const override { return "Mistral3PatchMerger"; }
  // Features [1, N, Dv] and each picture's padded (height, width) ->
  // [1, ΣNi, Dv]. Sizes whose grids do not add up to N, or a grid with
  // fewer than m patches on a side, fail with VLMError::processing.
  arrays::Array operator()(const arrays::Array& features,
                           const std::vector<std::pair<std::int64_t, std::int64_t>>& imageSizes) const;

 private:
  std::int64_t mergeSize_, patchSize_;
};

class Mistral3VLM : public LMCommon::LanguageModel,
                    public LMCommon::KVCacheDimensionProvider,
                    public LMCommon::LoRAModel,
                    public arrays::nn::Module {
 public:
  explicit Mistral3VLM(const Mistral3VLMConfiguration& configuration);
  std::string typeName() const override { return "Mistral3VLM"; }

  // Token embeddings [1, L, Dt]; with pixels [1, C, H, W] and their sizes,
  // the merged picture tokens written over the image positions.
  arrays::Array inputEmbeddings(const arrays::Array& tokens, const std::optional<arrays::Array>& pixels,
                                const std::vector<std::pair<std::int64_t, std::int64_t>>& imageSizes) const;

  LMCommon::PrepareResult prepare(const LMCommon::LMInput& input, Caches& cache,
                                  std::optional<LMCommon::LMOutput::State> state,
                                  const LMCommon::PrefillParameters& prefill) override;
  using LMCommon::LanguageModel::prepare;
  arrays::Array callAsFunction(const arrays::Array& inputs, Caches* cache) override;
  using LMCommon::LanguageModel::callAsFunction;
  Caches newCache(const LMCommon::GenerateParameters* parameters) override;

  // Drops a tied head, rewrites the checkpoint's keys, drops rotary tables
  // and activation scales, and replaces a weight that comes with a
  // "weight_scale_inv" by their product, in either visiting order. A scale
  // that does not broadcast against its weight fails with
  // VLMError::processing.
  LMCommon::WeightMap sanitize(LMCommon::WeightMap weights) const override;
  using LMCommon::LanguageModel::sanitize;

  std::optional<LMCommon::ToolCallFormat> toolCallFormat() const override { return LMCommon::ToolCallFormat::mistral; }
  std::vector<std::int64_t> kvHeads() const override;
  std::vector<std::shared_ptr<arrays::nn::Module>> loraLayers() const override;
  std::int64_t vocabularySize() const { return configuration_.vocabularySize(); }
  const Mistral3VLMConfiguration& configuration() const { return configuration_; }
  const PixtralVision::VisionModel& visionTower() const;
  LMText::Mistral3TextModel& languageModel() const;

 private:
  Mistral3VLMConfiguration configuration_;
};

}  // namespace LMVision
