// The Pixtral vision-language model: the Pixtral tower ("vision_tower"), a
// two-layer projector into the text width ("multi_modal_projector") and a
// Llama-shaped text model with optional query/key norms ("language_model").
// The prompt holds one image token per patch of its one picture; preparing
// it writes the projected patch features over those positions and prefills
// in chunks; decoding runs on token ids alone.
#pragma once

#include <LMVision/families/pixtral/PixtralVision.hpp>

#include <LMCommon/adapters/LoRAModel.hpp>
#include <LMCommon/json/PlainValue.hpp>
#include <LMCommon/layers/RoPE.hpp>
#include <LMCommon/models/LanguageModel.hpp>

#include <arrays/Array.hpp>
#include <arrays/Module.hpp>

#include <cstdint>
#include <optional>
#include <string>

namespace LMVision {

// "text_config". Optional values stay as read; the accessors apply the
// defaults.
struct PixtralTextConfiguration {
  std::string modelType;
  std::int64_t hiddenSize = 0;
  std::int64_t numHiddenLayers = 0;
  std::int64_t intermediateSize = 0;
  std::int64_t numAttentionHeads = 0;
  float rmsNormEps = 0;
  std::int64_t vocabSize = 0;
  std::optional<std::int64_t> headDimValue;
  std::optional<std::int64_t> maxPositionEmbeddings;
  std::optional<std::int64_t> numKeyValueHeadsValue;
  std::optional<float> ropeThetaValue;
  std::optional<bool> ropeTraditionalValue;
  std::optional<LMCommon::RoPEScalingConfig> ropeScaling;
  std::optional<bool> tieWordEmbeddingsValue;
  std::optional<bool> useQkNormValue;

  static PixtralTextConfiguration decode(const LMCommon::PlainValue& json);
  LMCommon::PlainValue encode() const;

  std::int64_t headDim() const;
  std::int64_t kvHeads() const { return numKeyValueHeadsValue.value_or(numAttentionHeads); }
  float ropeTheta() const { return ropeThetaValue.value_or(1e9f); }
  bool ropeTraditional() const { return ropeTraditionalValue.value_or(false); }
  bool tieWordEmbeddings() const { return tieWordEmbeddingsValue.value_or(false); }
  bool useQkNorm() const { return useQkNormValue.value_or(false); }
  // 1 / factor for a "linear" scaling with a numeric factor, else 1.
  float ropeScale() const;
};

struct PixtralConfiguration {
  PixtralTextConfiguration textConfig;
  PixtralVisionConfiguration visionConfig;
  std::string modelType;
  std::optional<std::int64_t> ignoreIndex;
  std::optional<std::int64_t> imageTokenIndex;
  std::optional<std::int64_t> imageTokenIdValue;
  std::optional<std::string> visionFeatureSelectStrategy;
  std::optional<std::int64_t> visionFeatureLayerValue;
  std::optional<std::int64_t> vocabSizeValue;

  // An image token id outside 32 bits fails as corrupted data.
  static PixtralConfiguration decode(const LMCommon::PlainValue& json);
  LMCommon::PlainValue encode() const;
  // The tower's checks, the text sizes, and a feature layer outside the
  // tower's hidden states: ModelFactoryError::invalidConfiguration.
  void validate() const;

  std::int64_t imageTokenId() const { return imageTokenIndex.value_or(imageTokenIdValue.value_or(10)); }
  std::int64_t visionFeatureLayer() const { return visionFeatureLayerValue.value_or(-1); }
  std::int64_t vocabularySize() const { return vocabSizeValue.value_or(32000); }
};

class PixtralVLM : public LMCommon::LanguageModel,
                   public LMCommon::KVCacheDimensionProvider,
                   public LMCommon::LoRAModel,
                   public arrays::nn::Module {
 public:
  explicit PixtralVLM(const PixtralConfiguration& configuration);
  std::string typeName() const override { return "PixtralVLM"; }

  // Token embeddings [1, L, D]; with pixels [1, C, H, W], the projected
  // features of the chosen hidden state merged in.
  arrays::Array inputEmbeddings(const arrays::Array& tokens, const std::optional<arrays::Array>& pixels) const;

  LMCommon::PrepareResult prepare(const LMCommon::LMInput& input, Caches& cache,
                                  std::optional<LMCommon::LMOutput::State> state,
                                  const LMCommon::PrefillParameters& prefill) override;
  using LMCommon::LanguageModel::prepare;
  arrays::Array callAsFunction(const arrays::Array& inputs, Caches* cache) override;
  using LMCommon::LanguageModel::callAsFunction;
  Caches newCache(const LMCommon::GenerateParameters* parameters) override;

  // Drops a tied head, rewrites the checkpoint's keys, drops rotary tables;
  // the first of two entries that land on one key is kept.
  LMCommon::WeightMap sanitize(LMCommon::WeightMap weights) const override;
  using LMCommon::LanguageModel::sanitize;

  std::vector<std::int64_t> kvHeads() const override;
  std::vector<std::shared_ptr<arrays::nn::Module>> loraLayers() const override;
  std::int64_t vocabularySize() const { return configuration_.vocabularySize(); }
  const PixtralConfiguration& configuration() const { return configuration_; }
  const PixtralVision::VisionModel& visionTower() const;

 private:
  arrays::Array language(const std::optional<arrays::Array>& tokens, const std::optional<arrays::Array>& embeddings,
                         Caches* cache) const;
  PixtralConfiguration configuration_;
};

}  // namespace LMVision
