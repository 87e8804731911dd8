// The MuseGlimmer vision-language model: the text model ("language_model"),
// the vision tower and adapter ("vision_tower", "vision_adapter"), a
// projection into the text width ("vision_projection") and a weightless
// norm of the projected features. Preparing a prompt writes the picture
// features over the image and video token positions of the normalised
// token embeddings and prefills in chunks; decoding runs on token ids.
#pragma once

#include <LMVision/families/museglimmer/MuseGlimmerConfiguration.hpp>
#include <LMVision/families/museglimmer/MuseGlimmerLanguage.hpp>
#include <LMVision/families/museglimmer/MuseGlimmerVision.hpp>

#include <LMCommon/adapters/LoRAModel.hpp>
#include <LMCommon/models/LanguageModel.hpp>

#include <arrays/Array.hpp>
#include <arrays/Module.hpp>

#include <optional>
#include <string>
#include <vector>

namespace LMVision {

// Reasoning between "to=self<|message|>" and "<|eom|>", both special tokens.
LMCommon::ReasoningConfig museGlimmerReasoningConfig();

class MuseGlimmer : public LMCommon::LanguageModel,
                    public LMCommon::KVCacheDimensionProvider,
                    public LMCommon::LoRAModel,
                    public arrays::nn::Module {
 public:
  // Refuses what MuseGlimmerConfiguration::validate refuses.
  explicit MuseGlimmer(const MuseGlimmerConfiguration& configuration);
  std::string typeName() const override { return "MuseGlimmer"; }

  // Features [M, text width] of the pictures' patch rows.
  arrays::Array imageFeatures(const arrays::Array& pixels, const std::vector<LMCommon::THW>& grids) const;
  // Normalised token embeddings [1, L, D], with the picture features written
  // over the image and video positions when pixels are given.
  // VLMError::processing ("Image features and image tokens do not match:
  // tokens=T, features=F") when the counts differ.
  arrays::Array inputEmbedding(const arrays::Array& tokens, const std::optional<arrays::Array>& pixels,
                               const std::vector<LMCommon::THW>& grids) const;

  LMCommon::PrepareResult prepare(const LMCommon::LMInput& input, Caches& cache,
                                  std::optional<LMCommon::LMOutput::State> state,
                                  const LMCommon::PrefillParameters& prefill) override;
  using LMCommon::LanguageModel::prepare;
  arrays::Array callAsFunction(const arrays::Array& inputs, Caches* cache) override;
  using LMCommon::LanguageModel::callAsFunction;
  Caches newCache(const LMCommon::GenerateParameters* parameters) override;
  // "model.language_model." → "language_model.model.", other "model." keys
  // lose the prefix, "lm_head." goes under "language_model.", rotary tables
  // are dropped.
  LMCommon::WeightMap sanitize(LMCommon::WeightMap weights) const override;
  using LMCommon::LanguageModel::sanitize;

  std::optional<LMCommon::ToolCallFormat> toolCallFormat() const override { return LMCommon::ToolCallFormat::atem; }
  std::optional<LMCommon::ReasoningConfig> reasoningConfig() const override { return museGlimmerReasoningConfig(); }
  std::vector<std::int64_t> kvHeads() const override { return languageModel().kvHeads(); }
  std::vector<std::shared_ptr<arrays::nn::Module>> loraLayers() const override { return languageModel().layers(); }
  std::int64_t vocabularySize() const { return configuration_.textConfiguration.vocabularySize; }
  const MuseGlimmerConfiguration& configuration() const { return configuration_; }
  const MuseGlimmerLanguageModel& languageModel() const;

 private:
  MuseGlimmerConfiguration configuration_;
};

}  // namespace LMVision
