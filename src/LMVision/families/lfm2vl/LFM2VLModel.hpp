// The LFM2-VL model: the vision tower ("vision_tower"), an optional pixel
// unshuffle that folds f × f patches into one row, the projector
// ("multi_modal_projector") and the LFM2 text stack
// ("language_model.model"). Preparing a prompt with pictures runs the tower
// on each picture's own rows, writes the projected rows over the image
// tokens, prefills in chunks and returns the remaining positions' logits;
// decoding runs on token ids alone.
#pragma once

#include <LMVision/families/lfm2vl/LFM2VLConfiguration.hpp>
#include <LMVision/families/lfm2vl/LFM2VLVision.hpp>

#include <LMText/families/lfm2/LFM2Layers.hpp>

#include <LMCommon/adapters/LoRAModel.hpp>
#include <LMCommon/models/LanguageModel.hpp>

#include <arrays/Array.hpp>
#include <arrays/Module.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace LMVision {

// [n, rows, cols, c] → [n, ⌈rows/f⌉, ⌈cols/f⌉, c·f·f]: zero rows, then zero
// columns, appended up to multiples of f; output channel (row offset · f +
// column offset) · c + input channel.
arrays::Array pixelUnshuffle(const arrays::Array& x, std::int64_t factor);

// "layer_norm" (optional, eps 1e-5), "linear_1", "linear_2", with the exact
// GELU between.
class Lfm2VlMultiModalProjector : public arrays::nn::Module {
 public:
  explicit Lfm2VlMultiModalProjector(const LFM2VLConfiguration& configuration);
  std::string typeName() const override { return "Lfm2VlMultiModalProjector"; }
  arrays::Array operator()(const arrays::Array& x) const;

 private:
  bool layerNorm_;
};

class LFM2VL : public LMCommon::LanguageModel,
               public LMCommon::KVCacheDimensionProvider,
               public LMCommon::LoRAModel,
               public arrays::nn::Module {
 public:
  // Refuses what LFM2VLConfiguration::validate refuses.
  explicit LFM2VL(const LFM2VLConfiguration& configuration);
  std::string typeName() const override { return "LFM2VL"; }

  // Token embeddings [1, L, D] with each picture's projected rows written,
  // in order, over the image tokens. VLMError::processing ("Image features
  // and image tokens do not match: tokens: T, features F") when the counts
  // differ.
  arrays::Array inputEmbeddings(const arrays::Array& tokens, const std::optional<arrays::Array>& pixels,
                                const std::vector<LFM2VLVision::PatchGrid>& grids) const;
  // The projected rows of every picture, [Σ rows, D].
  arrays::Array imageFeatures(const arrays::Array& pixels, const std::vector<LFM2VLVision::PatchGrid>& grids) const;

  LMCommon::PrepareResult prepare(const LMCommon::LMInput& input, Caches& cache,
                                  std::optional<LMCommon::LMOutput::State> state,
                                  const LMCommon::PrefillParameters& prefill) override;
  using LMCommon::LanguageModel::prepare;
  arrays::Array callAsFunction(const arrays::Array& inputs, Caches* cache) override;
  using LMCommon::LanguageModel::callAsFunction;
  Caches newCache(const LMCommon::GenerateParameters* parameters) override;
  // Rewrites the published keys (tower, projector, text stack) and turns
  // [H, 1, K] convolution kernels into [H, K, 1]; a "conv.weight" with fewer
  // than three axes is refused (ModelFactoryError naming it).
  LMCommon::WeightMap sanitize(LMCommon::WeightMap weights) const override;
  using LMCommon::LanguageModel::sanitize;

  std::vector<std::int64_t> kvHeads() const override { return stack().kvHeads(); }
  std::vector<std::shared_ptr<arrays::nn::Module>> loraLayers() const override;
  std::optional<LMCommon::ToolCallFormat> toolCallFormat() const override { return LMCommon::ToolCallFormat::lfm2; }

  std::int64_t vocabularySize() const { return configuration_.textConfiguration.vocabularySize; }
  const LFM2VLConfiguration& configuration() const { return configuration_; }
  const LMText::LFM2Stack& stack() const;
  const LFM2VLVision::VisionModel& visionModel() const;

 private:
  LFM2VLConfiguration configuration_;
  bool unshuffle_;
};

}  // namespace LMVision
