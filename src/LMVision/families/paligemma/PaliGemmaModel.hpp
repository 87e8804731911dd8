// The PaliGemma vision-language model: a SigLIP tower ("vision_tower"), one
// linear projector ("multi_modal_projector.linear") and a first-generation
// Gemma language model ("language_model") whose embedding table is also its
// output head. One picture becomes N feature rows that take the places of
// the prompt's first N tokens (the image tokens the processor puts at its
// head). On an empty cache the prompt runs in one pass without a mask, so
// picture and text attend to each other both ways; every later token is
// causal.
#pragma once

#include <LMVision/families/gemma3/SigLIPVision.hpp>
#include <LMVision/families/paligemma/PaliGemmaConfiguration.hpp>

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

// "model": the Gemma blocks ("embed_tokens", "layers", "norm").
class PaliGemmaLanguageModel : public arrays::nn::Module {
 public:
  explicit PaliGemmaLanguageModel(const PaliGemmaTextConfiguration& configuration);
  std::string typeName() const override { return "LanguageModel"; }

  // The final-normed hidden states [B, L, H] of token ids [B, L], or of
  // ready (unscaled) embeddings [B, L, H] when given. With `bidirectional`
  // the positions attend to each other without a mask while the first
  // cache is empty (or there are no caches); otherwise, and on a cache
  // already holding positions, the mask is causal (none for one position).
  arrays::Array hidden(const arrays::Array& tokens, LMCommon::LanguageModel::Caches* cache,
                       const std::optional<arrays::Array>& embeddings, bool bidirectional) const;
  // Hidden states through the embedding table as a linear map: [B, L, V].
  arrays::Array logits(const arrays::Array& hidden) const;
  // Unscaled token embeddings.
  arrays::Array embed(const arrays::Array& tokens) const;

  std::vector<std::shared_ptr<arrays::nn::Module>> layers() const;
  std::int64_t layerCount() const { return layers_; }

 private:
  float hiddenScale_;
  std::int64_t layers_;
};

// "linear", vision width to text width with a bias.
class PaliGemmaMultiModalProjector : public arrays::nn::Module {
 public:
  PaliGemmaMultiModalProjector(std::int64_t visionWidth, std::int64_t projectionWidth);
  std::string typeName() const override { return "PaliGemmaMultiModalProjector"; }
  arrays::Array operator()(const arrays::Array& x) const;
};

class PaliGemma : public LMCommon::LanguageModel,
                  public LMCommon::KVCacheDimensionProvider,
                  public LMCommon::LoRAModel,
                  public arrays::nn::Module {
 public:
  // Throws ModelFactoryError::invalidConfiguration for what the
  // configuration check refuses.
  explicit PaliGemma(const PaliGemmaConfiguration& configuration);
  std::string typeName() const override { return "PaliGemma"; }

  // Token ids [1, L] and pixels [1, C, S, S] -> merged embeddings [1, L, H]
  // (see mergeImageFeatures).
  arrays::Array embedInputs(const arrays::Array& tokens, const arrays::Array& pixels) const;
  // Position p < N whose token is the image token receives feature p
  // divided by √hidden_size; other positions keep their token embeddings,
  // padding tokens become zero rows, and an image token at N or later gets
  // a zero row. Features [1, N, H], embeddings [1, L, H], L at least N.
  arrays::Array mergeImageFeatures(const arrays::Array& features, const arrays::Array& embeddings,
                                   const arrays::Array& tokens) const;

  // Refused before anything runs: no picture (VLMError::imageRequired), no
  // mask (VLMError::maskRequired), more than one picture
  // (VLMError::singleImageAllowed), pixels of another size than the tower's
  // square, a prompt shorter than the N image tokens, and fewer caches than
  // layers (VLMError::processing). The whole prompt runs in one pass.
  LMCommon::PrepareResult prepare(const LMCommon::LMInput& input, Caches& cache,
                                  std::optional<LMCommon::LMOutput::State> state,
                                  const LMCommon::PrefillParameters& prefill) override;
  using LMCommon::LanguageModel::prepare;
  // Causal (none for one position); a cache list shorter than the layers is
  // refused with VLMError::processing.
  arrays::Array callAsFunction(const arrays::Array& inputs, Caches* cache) override;
  using LMCommon::LanguageModel::callAsFunction;

  // Drops position ids and rotary tables, and turns a channels-first patch
  // weight [D, C, p, p] channels last.
  LMCommon::WeightMap sanitize(LMCommon::WeightMap weights) const override;
  using LMCommon::LanguageModel::sanitize;

  std::vector<std::int64_t> kvHeads() const override;
  std::vector<std::shared_ptr<arrays::nn::Module>> loraLayers() const override;
  std::int64_t vocabularySize() const { return configuration_.vocabularySize; }
  const PaliGemmaConfiguration& configuration() const { return configuration_; }
  const PaliGemmaLanguageModel& languageModel() const;
  const SigLIPVisionModel& visionTower() const;
  const PaliGemmaMultiModalProjector& projector() const;

 private:
  void requireCaches(const Caches& cache) const;

  PaliGemmaConfiguration configuration_;
};

}  // namespace LMVision
