// The GLM-OCR model: the vision tower ("vision_tower") and the text decoder
// ("language_model"). Preparing a prompt runs the tower once, writes its
// features over the image and video placeholders, and computes the prompt's
// three-stream position table once; a short prompt runs in one pass with
// the table stored in the state, a long one or a continuation in chunks
// that slice it. The rotary delta travels in the state for later steps.
#pragma once

#include <LMVision/families/glmocr/GlmOcrConfiguration.hpp>
#include <LMVision/families/glmocr/GlmOcrLanguage.hpp>
#include <LMVision/families/glmocr/GlmOcrVision.hpp>

#include <LMCommon/adapters/LoRAModel.hpp>
#include <LMCommon/input/LMInput.hpp>
#include <LMCommon/models/LanguageModel.hpp>

#include <arrays/Array.hpp>
#include <arrays/Module.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace LMVision {

class GlmOcr : public LMCommon::LanguageModel,
               public LMCommon::KVCacheDimensionProvider,
               public LMCommon::LoRAModel,
               public arrays::nn::Module {
 public:
  explicit GlmOcr(const GlmOcrConfiguration& configuration);
  std::string typeName() const override { return "GlmOcr"; }

  // Throws ContinuationStateError before anything runs for a warm cache
  // with several rows or without "glmocr.ropeDeltas", and VLMError::processing
  // when the pictures do not match the prompt's placeholders.
  LMCommon::PrepareResult prepare(const LMCommon::LMInput& input, Caches& cache,
                                  std::optional<LMCommon::LMOutput::State> state,
                                  const LMCommon::PrefillParameters& prefill) override;
  using LMCommon::LanguageModel::prepare;
  // One step without pictures; a warm cache needs the stored delta
  // (ContinuationStateError::missingState otherwise).
  LMCommon::LMOutput callAsFunction(const LMCommon::LMInput::Text& input, Caches* cache,
                                    const std::optional<LMCommon::LMOutput::State>& state) override;
  arrays::Array callAsFunction(const arrays::Array& inputs, Caches* cache) override;

  // Checkpoint names to this layout: "visual" -> "vision_tower" (without
  // "model."), "model.language_model" -> "language_model.model", "lm_head"
  // -> "language_model.lm_head"; entries of the layer one past the last are
  // dropped, as are position ids; channels-first convolutions are turned
  // channels last.
  LMCommon::WeightMap sanitize(LMCommon::WeightMap weights) const override;
  using LMCommon::LanguageModel::sanitize;

  std::vector<std::int64_t> kvHeads() const override { return languageModel().kvHeads(); }
  std::vector<std::shared_ptr<arrays::nn::Module>> loraLayers() const override;

  // Positions [3, B, L] int32 and the rotary delta. With grids (one row
  // only) the image tokens get (frame, row, column) positions after the
  // text before them; VLMError::processing when the grids do not match the
  // prompt's image tokens.
  std::pair<arrays::Array, std::int64_t> ropeIndex(const arrays::Array& ids, const std::vector<LMCommon::THW>& grids,
                                                   std::int64_t start) const;
  // Token embeddings [1, L, hidden] with the tower's features over the
  // placeholders; VLMError::processing naming both counts when they differ.
  arrays::Array mergedEmbeddings(const arrays::Array& ids, const arrays::Array& pixels,
                                 const std::vector<LMCommon::THW>& grids) const;

  // The image and video placeholder positions; VLMError::processing naming
  // both counts when the grids give another number of features.
  std::vector<std::int32_t> placeholderSlots(const arrays::Array& ids, const std::vector<LMCommon::THW>& grids) const;

  std::int64_t vocabularySize() const { return configuration_.baseConfiguration.vocabularySize(); }
  const GlmOcrConfiguration& configuration() const { return configuration_; }
  const GlmOcrLanguage::LanguageModel& languageModel() const;
  const GlmOcrVision::VisionModel& visionModel() const;

 private:
  GlmOcrConfiguration configuration_;
};

}  // namespace LMVision
