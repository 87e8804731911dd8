// The Idefics3 vision-language model (also serving SmolVLM folders): the
// SigLIP-style tower ("vision_model"), a connector that folds each s × s
// block of patch features into one vector and projects it to the text width
// ("connector.modality_projection.proj"), and a dense pre-norm text decoder
// ("language_model"). Preparing a prompt with pictures writes the features of
// picture i over the i-th run of A placeholder ids (A = patches / s²) and
// prefills in chunks; decoding runs on token ids alone.
#pragma once

#include <LMVision/families/gemma3/SigLIPVision.hpp>
#include <LMVision/families/idefics3/Idefics3Configuration.hpp>

#include <LMCommon/adapters/LoRAModel.hpp>
#include <LMCommon/models/LanguageModel.hpp>
#include <LMText/decoders/DenseDecoder.hpp>

#include <arrays/Array.hpp>
#include <arrays/Module.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace LMVision {

// x [B, L, E] -> [B, L / s², E · s²]: output token R · (m / s) + C holds the
// input grid cells (R · s + q, C · s + u), q outer and u inner, for the
// m × m grid of L tokens. Throws VLMError::processing when L is not a square
// or its side is not divisible by s.
arrays::Array pixelShuffle(const arrays::Array& x, std::int64_t scaleFactor);

// "embed_tokens", "layers", "norm" and, unless tied, "lm_head".
class Idefics3LanguageModel : public arrays::nn::Module {
 public:
  using Caches = LMCommon::LanguageModel::Caches;

  explicit Idefics3LanguageModel(const Idefics3Configuration::TextConfiguration& configuration);
  std::string typeName() const override { return "LanguageModel"; }

  // Logits [B, L, V] of token ids [B, L], or of embeddings [B, L, T] when
  // given (they take the place of the ids).
  arrays::Array operator()(const std::optional<arrays::Array>& tokens, Caches* cache,
                           const std::optional<arrays::Array>& embeddings = std::nullopt) const;
  arrays::Array embed(const arrays::Array& tokens) const;
  const std::vector<std::shared_ptr<arrays::nn::Module>>& layers() const { return children("layers"); }

 private:
  bool tied_;
};

class Idefics3 : public LMCommon::LanguageModel,
                 public LMCommon::KVCacheDimensionProvider,
                 public LMCommon::LoRAModel,
                 public arrays::nn::Module {
 public:
  // Throws ModelFactoryError::invalidConfiguration for what the
  // configuration check refuses.
  explicit Idefics3(const Idefics3Configuration& configuration);
  std::string typeName() const override { return "Idefics3"; }

  // Token embeddings [1, L, T]; with pixels [N, S, S, C] (channels last),
  // the pictures' features written over the placeholder runs. Throws
  // VLMError::processing for more than one row, pixels of another side or
  // channel count, and runs that do not match the pictures.
  arrays::Array inputEmbeddings(const arrays::Array& tokens, const std::optional<arrays::Array>& pixels) const;
  // Features [N, A, T] over the placeholder positions of row 0, run i taking
  // picture i; placeholders after the last complete run keep their text
  // embeddings. A number of complete runs other than N is refused with
  // VLMError::processing naming both counts.
  arrays::Array prepareInputsForMultimodal(const arrays::Array& imageFeatures, const arrays::Array& inputsEmbeds,
                                           const arrays::Array& inputIds) const;

  LMCommon::PrepareResult prepare(const LMCommon::LMInput& input, Caches& cache,
                                  std::optional<LMCommon::LMOutput::State> state,
                                  const LMCommon::PrefillParameters& prefill) override;
  using LMCommon::LanguageModel::prepare;
  arrays::Array callAsFunction(const arrays::Array& inputs, Caches* cache) override;
  using LMCommon::LanguageModel::callAsFunction;

  // Drops "lm_head" weights when tied, strips "model.", moves "lm_head." and
  // "text_model." under "language_model.", drops rotary tables.
  LMCommon::WeightMap sanitize(LMCommon::WeightMap weights) const override;
  using LMCommon::LanguageModel::sanitize;

  std::vector<std::int64_t> kvHeads() const override;
  std::vector<std::shared_ptr<arrays::nn::Module>> loraLayers() const override;
  std::int64_t vocabularySize() const { return configuration_.vocabSize; }
  const Idefics3Configuration& configuration() const { return configuration_; }
  const Idefics3LanguageModel& languageModel() const;
  const SigLIPTransformer& visionModel() const;
  // The connector: pixel shuffle, then the projection. [N, P, D] -> [N, A, T].
  arrays::Array connect(const arrays::Array& features) const;

 private:
  Idefics3Configuration configuration_;
};

}  // namespace LMVision
