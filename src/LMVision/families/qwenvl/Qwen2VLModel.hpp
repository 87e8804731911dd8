// The Qwen2-VL and Qwen2.5-VL models: a vision tower ("vision_tower") and
// the Qwen2 text decoder with three-stream rotary positions
// ("language_model"). Preparing a prompt runs the tower once, writes its rows
// over the placeholder tokens, computes the rotary positions and runs the
// prompt in one pass, or in chunks when it is long or continues a cached
// conversation; decoding steps continue the positions from the stored delta.
#pragma once

#include <LMVision/families/qwenvl/Qwen2VLConfiguration.hpp>
#include <LMVision/families/qwenvl/Qwen2VLLanguage.hpp>

#include <LMCommon/input/LMInput.hpp>
#include <LMCommon/models/LanguageModel.hpp>
#include <LMCommon/models/PreparedInputSplitting.hpp>

#include <arrays/Array.hpp>
#include <arrays/Module.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace LMVision {

// What both families share; a family gives its tower and sizes.
class QwenVLFamilyModel : public LMCommon::LanguageModel,
                          public LMCommon::KVCacheDimensionProvider,
                          public arrays::nn::Module {
 public:
  struct Settings {
    Qwen2VLLanguage::TextSettings text;
    Qwen2VLLanguage::StateKeys keys;
    std::int64_t imageTokenId = 0, videoTokenId = 0, spatialMergeSize = 1, vocabularySize = 0;
    // Patch rows per tower output row.
    std::int64_t mergeUnit = 4;
  };
  using TowerRun =
      std::function<arrays::Array(const arrays::nn::Module&, const arrays::Array&, const std::vector<LMCommon::THW>&)>;

  std::string typeName() const override = 0;

  LMCommon::PrepareResult prepare(const LMCommon::LMInput& input, Caches& cache,
                                  std::optional<LMCommon::LMOutput::State> state,
                                  const LMCommon::PrefillParameters& prefill) override;
  using LMCommon::LanguageModel::prepare;
  // One decoding step: the tokens only, positions from the state's delta.
  LMCommon::LMOutput callAsFunction(const LMCommon::LMInput::Text& input, Caches* cache,
                                    const std::optional<LMCommon::LMOutput::State>& state) override;
  // Tokens through the language model without a state (plain rotary at the
  // cache offset).
  arrays::Array callAsFunction(const arrays::Array& inputs, Caches* cache) override;

  // Drops a tied head, moves checkpoint keys under "vision_tower" and
  // "language_model", then cleans the vision weights.
  LMCommon::WeightMap sanitize(LMCommon::WeightMap weights) const override;
  using LMCommon::LanguageModel::sanitize;

  std::vector<std::int64_t> kvHeads() const override;
  std::int64_t vocabularySize() const { return settings_.vocabularySize; }
  const Qwen2VLLanguage::LanguageModel& languageModel() const;

  // Token embeddings [B, L, hidden] with the tower's rows written over the
  // image and video placeholders, in order. Throws VLMError::processing,
  // before the tower runs, when the placeholders and the rows the grids give
  // differ in number.
  arrays::Array inputEmbeddings(const arrays::Array& tokens, const arrays::Array& pixels,
                                const std::vector<LMCommon::THW>& grids) const;

 protected:
  QwenVLFamilyModel(Settings settings, std::shared_ptr<arrays::nn::Module> tower, TowerRun run);

 private:
  struct VisionInputs {
    std::optional<arrays::Array> pixels;
    std::optional<std::vector<LMCommon::THW>> grids, images, videos;
  };
  VisionInputs visionInputs(const LMCommon::LMInput& input) const;
  LMCommon::PrepareResult prepareInChunks(const LMCommon::LMInput& input, const arrays::Array& tokens, Caches& cache,
                                          const std::optional<LMCommon::LMOutput::State>& state,
                                          const LMCommon::PrefillParameters& prefill);

  Settings settings_;
  TowerRun run_;
};

class Qwen2VL : public QwenVLFamilyModel {
 public:
  explicit Qwen2VL(const Qwen2VLConfiguration& configuration);
  std::string typeName() const override { return "Qwen2VL"; }
  const Qwen2VLConfiguration& configuration() const { return configuration_; }

 private:
  Qwen2VLConfiguration configuration_;
};

class Qwen25VL : public QwenVLFamilyModel, public LMCommon::PreparedInputSplitting {
 public:
  explicit Qwen25VL(const Qwen25VLConfiguration& configuration);
  std::string typeName() const override { return "Qwen25VL"; }
  const Qwen25VLConfiguration& configuration() const { return configuration_; }

  // The input after a prefix already held in a cache, or nothing when it
  // cannot be split there.
  std::optional<LMCommon::LMInput> inputAfterPrefix(const LMCommon::LMInput& input,
                                                    std::int64_t prefixLength) const override;

 private:
  Qwen25VLConfiguration configuration_;
};

}  // namespace LMVision
