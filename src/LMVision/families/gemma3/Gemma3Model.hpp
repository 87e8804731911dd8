// The Gemma 3 vision-language model: the SigLIP tower ("vision_tower"), a
// projector that pools each picture's patch features into its soft tokens in
// the language model's width ("multi_modal_projector"), and the Gemma 3
// language model ("language_model"). Preparing a prompt with pictures writes
// the soft tokens over the prompt's image positions (token 262144), zeroes
// padding tokens and prefills in chunks; decoding runs on token ids alone.
#pragma once

#include <LMVision/families/gemma3/Gemma3Configuration.hpp>
#include <LMVision/families/gemma3/Gemma3Language.hpp>
#include <LMVision/families/gemma3/SigLIPVision.hpp>

#include <LMCommon/adapters/LoRAModel.hpp>
#include <LMCommon/models/LanguageModel.hpp>

#include <arrays/Array.hpp>
#include <arrays/Module.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace LMVision {

// "mm_input_projection_weight" [Dv, Dt] and "mm_soft_emb_norm".
class Gemma3MultiModalProjector : public arrays::nn::Module {
 public:
  explicit Gemma3MultiModalProjector(const Gemma3Configuration& configuration);
  std::string typeName() const override { return "Gemma3MultiModalProjector"; }
  // Patch features [B, g², Dv] -> soft tokens [B, (g / k)², Dt]: average
  // pooling of k × k patches, the offset RMS norm, the projection.
  arrays::Array operator()(const arrays::Array& x) const;

  std::int64_t patchesPerImage() const { return patchesPerImage_; }
  std::int64_t tokensPerSide() const { return tokensPerSide_; }
  std::int64_t kernelSize() const { return kernelSize_; }
  // (g / k)².
  std::int64_t tokensPerImage() const;

 private:
  std::int64_t patchesPerImage_, tokensPerSide_, kernelSize_;
};

class Gemma3 : public LMCommon::LanguageModel,
               public LMCommon::KVCacheDimensionProvider,
               public LMCommon::LoRAModel,
               public arrays::nn::Module {
 public:
  static constexpr std::int64_t imageTokenId = 262144;

  // Throws ModelFactoryError::invalidConfiguration for what the configuration
  // check refuses.
  explicit Gemma3(const Gemma3Configuration& configuration);
  std::string typeName() const override { return "Gemma3"; }

  // Unscaled token embeddings [1, L, Dt]; with pixels [N, 3, S, S], the
  // pictures' soft tokens merged in (see mergeImageFeatures).
  arrays::Array embedInputs(const arrays::Array& tokens, const std::optional<arrays::Array>& pixels) const;
  // Soft tokens [N, T, Dt] divided by √Dt written, in order, over the
  // positions holding 262144; padding positions zeroed. No image position
  // leaves the embeddings as they are (but for the padding); a count that
  // differs from N·T fails with VLMError::processing giving both element
  // counts.
  arrays::Array mergeImageFeatures(const arrays::Array& imageTokens, const arrays::Array& embeddings,
                                   const arrays::Array& tokens) const;

  // All but the last prompt position in chunks (512 by default), then the
  // final step, whose logits are the result.
  LMCommon::PrepareResult prepare(const LMCommon::LMInput& input, Caches& cache,
                                  std::optional<LMCommon::LMOutput::State> state,
                                  const LMCommon::PrefillParameters& prefill) override;
  using LMCommon::LanguageModel::prepare;
  arrays::Array callAsFunction(const arrays::Array& inputs, Caches* cache) override;
  using LMCommon::LanguageModel::callAsFunction;
  Caches newCache(const LMCommon::GenerateParameters* parameters) override;

  // Ties a missing head, drops rotary tables, and turns a channels-first
  // patch weight [D, C, p, p] channels last. A patch weight that is not
  // four-dimensional is refused with VLMError::processing.
  LMCommon::WeightMap sanitize(LMCommon::WeightMap weights) const override;
  using LMCommon::LanguageModel::sanitize;

  std::vector<std::int64_t> kvHeads() const override;
  std::vector<std::shared_ptr<arrays::nn::Module>> loraLayers() const override;
  std::int64_t vocabularySize() const { return configuration_.vocabularySize(); }
  const Gemma3Configuration& configuration() const { return configuration_; }
  const Gemma3LanguageModel& languageModel() const;
  const SigLIPVisionModel& visionTower() const;
  const Gemma3MultiModalProjector& projector() const;

 private:
  Gemma3Configuration configuration_;
};

}  // namespace LMVision
