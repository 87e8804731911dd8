// The FastVLM model: the FastViTHD encoder ("vision_tower"), the projector
// ("mm_projector") and a Qwen2-style decoder ("language_model"). The
// picture's feature grid is projected and placed once, at the first
// placeholder id (or in front of the text when there is none); every
// placeholder is removed. Decoding runs on token ids alone.
#pragma once

#include <LMVision/families/fastvlm/FastVLMConfiguration.hpp>
#include <LMVision/families/fastvlm/FastViTHD.hpp>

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

// "layers": linear mm_hidden_size → hidden, then (depth − 1) × (exact GELU,
// linear hidden → hidden); one linear layer for a type of another form.
class FastVLMMultiModalProjector : public arrays::nn::Module {
 public:
  explicit FastVLMMultiModalProjector(const FastVLMConfiguration& configuration);
  std::string typeName() const override { return "FastVLMMultiModalProjector"; }
  arrays::Array operator()(const arrays::Array& x) const;
};

// "model" ("embed_tokens", "layers", "norm") and, when the head is not tied,
// "lm_head".
class FastVLMLanguageModel : public arrays::nn::Module {
 public:
  using Caches = LMCommon::LanguageModel::Caches;
  explicit FastVLMLanguageModel(const Qwen2VLConfiguration::TextConfiguration& configuration);
  std::string typeName() const override { return "LanguageModel"; }
  // Logits of token ids [B, L], or of embeddings [B, L, hidden] in their place.
  arrays::Array operator()(const std::optional<arrays::Array>& tokens, Caches* cache,
                           const std::optional<arrays::Array>& embeddings = std::nullopt) const;
  arrays::Array embed(const arrays::Array& tokens) const;
  const std::vector<std::shared_ptr<arrays::nn::Module>>& layers() const;
  const std::vector<std::int64_t>& kvHeads() const { return kvHeads_; }

 private:
  bool tied_;
  std::vector<std::int64_t> kvHeads_;
};

class FastVLM : public LMCommon::LanguageModel,
                public LMCommon::KVCacheDimensionProvider,
                public LMCommon::LoRAModel,
                public arrays::nn::Module {
 public:
  // Refuses (ModelFactoryError::invalidConfiguration) a projector depth of 0,
  // a vocabulary below 1, zero heads and what the encoder refuses.
  explicit FastVLM(const FastVLMConfiguration& configuration);
  std::string typeName() const override { return "FastVLM"; }

  // Embeddings [1, T', hidden]: without pixels the tokens' own; with pixels
  // [B, 3, H, W] the first picture's projected features at the first
  // placeholder. A mask [1, T] selects the unpadded ids first.
  arrays::Array inputEmbeddings(const arrays::Array& tokens, const std::optional<arrays::Array>& pixels,
                                const std::optional<arrays::Array>& mask = std::nullopt) const;

  LMCommon::PrepareResult prepare(const LMCommon::LMInput& input, Caches& cache,
                                  std::optional<LMCommon::LMOutput::State> state,
                                  const LMCommon::PrefillParameters& prefill) override;
  using LMCommon::LanguageModel::prepare;
  arrays::Array callAsFunction(const arrays::Array& inputs, Caches* cache) override;
  using LMCommon::LanguageModel::callAsFunction;

  // Drops a tied "lm_head", moves the projector's entries under "layers",
  // renames "layer_scale_N" to "layerScaleN" and moves a stage's block index
  // under the stage's "layers".
  LMCommon::WeightMap sanitize(LMCommon::WeightMap weights) const override;
  using LMCommon::LanguageModel::sanitize;

  std::vector<std::int64_t> kvHeads() const override { return languageModel().kvHeads(); }
  std::vector<std::shared_ptr<arrays::nn::Module>> loraLayers() const override { return languageModel().layers(); }

  std::int64_t vocabularySize() const { return configuration_.textConfiguration.vocabularySize; }
  const FastVLMConfiguration& configuration() const { return configuration_; }
  const FastVLMLanguageModel& languageModel() const;
  const FastViTHD::FastViTHDModel& visionModel() const;

 private:
  FastVLMConfiguration configuration_;
};

}  // namespace LMVision
