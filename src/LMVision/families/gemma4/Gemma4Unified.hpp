// The unified Gemma 4 model ("gemma4_unified"): the Gemma 4 text model with
// pictures that arrive already cut into patches with their grid positions,
// and audio that arrives as feature frames. It has no vision transformer: a
// small patch embedder ("vision_embedder") and the multimodal embedders
// ("embed_vision", "embed_audio") map media straight into the text width,
// and padding rows (both coordinates -1, or a false audio mask) give no
// soft tokens. Everything else is as in the Gemma 4 model: the text-only
// prefill, one pass with media, and decoding that reports what a draft
// model reads when asked.
#pragma once

#include <LMVision/families/gemma4/Gemma4Model.hpp>
#include <LMVision/families/gemma4/Gemma4UnifiedConfiguration.hpp>

#include <LMCommon/adapters/LoRAModel.hpp>
#include <LMCommon/models/LanguageModel.hpp>
#include <LMText/families/gemma/Gemma4Text.hpp>

#include <arrays/Array.hpp>
#include <arrays/Module.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace LMVision {

// "patch_ln1", "patch_dense", "patch_ln2", "pos_embedding" [size, 2, E] and
// "pos_norm".
class Gemma4UnifiedVisionEmbedder : public arrays::nn::Module {
 public:
  explicit Gemma4UnifiedVisionEmbedder(const Gemma4UnifiedVisionConfiguration& configuration);
  std::string typeName() const override { return "Gemma4UnifiedVisionEmbedder"; }
  // Patches [N, P, patchDim] (or of rank 4 with that last axis) and
  // positions [N, P, 2] of (x, y) -> [N, P, E]. Each coordinate that is not
  // -1 adds its row of the position table; a coordinate beyond the table is
  // refused with VLMError::processing.
  arrays::Array operator()(const arrays::Array& patches, const std::optional<arrays::Array>& positions) const;

 private:
  std::int64_t patchDimensions_;
  std::int64_t positionRows_;
};

// The first c soft tokens of each row [N, P, D], c being the row's count of
// valid entries, joined: [rows, D]. A row whose valid entries are not all
// at its start is refused with VLMError::processing.
arrays::Array gemma4StripPadding(const arrays::Array& softTokens, const arrays::Array& valid);

class Gemma4Unified : public LMCommon::LanguageModel,
                      public LMCommon::KVCacheDimensionProvider,
                      public LMCommon::LoRAModel,
                      public arrays::nn::Module {
 public:
  // Validates the configuration first; throws
  // ModelFactoryError::invalidConfiguration.
  explicit Gemma4Unified(const Gemma4UnifiedConfiguration& configuration);
  std::string typeName() const override { return "Gemma4Unified"; }

  // Soft tokens [rows, text width] of patches and their positions; without
  // positions every row counts. VLMError::processing without vision_config.
  arrays::Array visionFeatures(const arrays::Array& patches, const std::optional<arrays::Array>& positions) const;
  // Soft tokens of feature frames [N, frames, width] (the mask true for real
  // frames). VLMError::processing without audio_config.
  arrays::Array audioFeatures(const arrays::Array& features, const std::optional<arrays::Array>& mask) const;
  // The scaled token embeddings with the image, then video, then audio soft
  // tokens written over their tokens; Gemma4Error when a kind's soft tokens
  // and prompt tokens differ in number.
  Gemma4Embeddings inputEmbeddings(const arrays::Array& ids,
                                   const std::optional<LMCommon::LMInput::ProcessedImage>& image,
                                   const std::optional<LMCommon::LMInput::ProcessedVideo>& video,
                                   const std::optional<LMCommon::LMInput::ProcessedAudio>& audio) const;

  LMCommon::PrepareResult prepare(const LMCommon::LMInput& input, Caches& cache,
                                  std::optional<LMCommon::LMOutput::State> state,
                                  const LMCommon::PrefillParameters& prefill) override;
  using LMCommon::LanguageModel::prepare;
  LMCommon::LMOutput callAsFunction(const LMCommon::LMInput::Text& input, Caches* cache,
                                    const std::optional<LMCommon::LMOutput::State>& state) override;
  arrays::Array callAsFunction(const arrays::Array& inputs, Caches* cache) override;
  Caches newCache(const LMCommon::GenerateParameters* parameters) override;

  // Drops "lm_head.weight", the audio projection's weights without
  // audio_config and the vision weights without vision_config, then the
  // prefix and text rules of the Gemma 4 model.
  LMCommon::WeightMap sanitize(LMCommon::WeightMap weights) const override;
  using LMCommon::LanguageModel::sanitize;

  std::optional<LMCommon::ToolCallFormat> toolCallFormat() const override { return LMCommon::ToolCallFormat::gemma4; }
  std::vector<std::int64_t> kvHeads() const override;
  std::vector<std::shared_ptr<arrays::nn::Module>> loraLayers() const override;

  const Gemma4UnifiedConfiguration& configuration() const { return configuration_; }
  LMText::Gemma4TextModel& languageModel() const;

 private:
  Gemma4UnifiedConfiguration configuration_;
};

}  // namespace LMVision
