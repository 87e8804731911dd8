// The Qwen3-VL MoE model: the Qwen3-VL tower ("vision_tower") and a decoder
// with routed experts ("language_model"). Preparing a prompt runs the tower
// once, writes its rows over the placeholders and runs the whole prompt in
// one pass, adding the deepstack rows after the first layers; the rope
// deltas live in the model state, and decoding continues from them. A warm
// cache without stored deltas is refused, since its positions cannot be
// known.
#pragma once

#include <LMVision/families/qwenvl/Qwen3VLMoEConfiguration.hpp>
#include <LMVision/families/qwenvl/Qwen3VLMoELanguage.hpp>
#include <LMVision/families/qwenvl/Qwen3VLPictureEmbeddings.hpp>
#include <LMVision/families/qwenvl/Qwen3VLVision.hpp>

#include <LMCommon/adapters/LoRAModel.hpp>
#include <LMCommon/models/LanguageModel.hpp>

#include <arrays/Module.hpp>

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace LMVision {

// The prompt's placeholders and the tower's rows differ in number; the
// message names both counts.
class Qwen3VLMoEError : public std::runtime_error {
 public:
  enum class Kind { featureTokenMismatch };
  static Qwen3VLMoEError featureTokenMismatch(std::int64_t expected, std::int64_t actual);
  Kind kind() const { return kind_; }
  std::int64_t expected() const { return expected_; }
  std::int64_t actual() const { return actual_; }

 private:
  Qwen3VLMoEError(std::int64_t expected, std::int64_t actual, const std::string& text)
      : std::runtime_error(text), kind_(Kind::featureTokenMismatch), expected_(expected), actual_(actual) {}
  Kind kind_;
  std::int64_t expected_, actual_;
};

namespace Qwen3VLMoELanguage {
// [B] int32: the largest position of the prompt + 1 - its length.
inline LMCommon::LMOutput::Key<arrays::Array> ropeDeltasKey() {
  return LMCommon::LMOutput::Key<arrays::Array>("qwen3VLMoE.ropeDeltas");
}
}  // namespace Qwen3VLMoELanguage

class Qwen3VLMoE : public LMCommon::LanguageModel,
                   public LMCommon::KVCacheDimensionProvider,
                   public LMCommon::LoRAModel,
                   public arrays::nn::Module {
 public:
  // Throws ModelFactoryError::invalidConfiguration for a configuration no
  // model can be built from.
  explicit Qwen3VLMoE(const Qwen3VLMoEConfiguration& configuration);
  std::string typeName() const override { return "Qwen3VLMoE"; }

  // The whole prompt in one pass; logits of every position. Throws
  // Qwen3VLMoEError::featureTokenMismatch, and ContinuationStateError for a
  // warm cache without stored deltas (or pictures continuing more than one
  // row), before anything runs.
  LMCommon::PrepareResult prepare(const LMCommon::LMInput& input, Caches& cache,
                                  std::optional<LMCommon::LMOutput::State> state,
                                  const LMCommon::PrefillParameters& prefill) override;
  using LMCommon::LanguageModel::prepare;
  LMCommon::LMOutput callAsFunction(const LMCommon::LMInput::Text& input, Caches* cache,
                                    const std::optional<LMCommon::LMOutput::State>& state) override;
  arrays::Array callAsFunction(const arrays::Array& inputs, Caches* cache) override;

  // "model.visual" -> "vision_tower", "model.language_model" ->
  // "language_model.model", other "model." keys and "lm_head." below
  // "language_model." (a tied head dropped); fused "experts.gate_up_proj"
  // [E, H, 2I] split into the switch layer's gate and up weights [E, I, H],
  // stacked expert projections renamed (down [E, I, H] -> [E, H, I]); then
  // the tower's sanitiser. The metadata is not consulted.
  LMCommon::WeightMap sanitize(LMCommon::WeightMap weights) const override;
  using LMCommon::LanguageModel::sanitize;

  std::vector<std::int64_t> kvHeads() const override { return languageModel().kvHeads(); }
  std::vector<std::shared_ptr<arrays::nn::Module>> loraLayers() const override;
  std::optional<LMCommon::ReasoningConfig> reasoningConfig() const override;

  std::int64_t vocabularySize() const { return configuration_.vocabSize(); }
  const Qwen3VLMoEConfiguration& configuration() const { return configuration_; }
  const Qwen3VLMoELanguage::LanguageModel& languageModel() const;
  const Qwen3VLVision::VisionModel& visionModel() const;

 private:
  Qwen3VLMoEConfiguration configuration_;
};

}  // namespace LMVision
