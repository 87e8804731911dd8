// The Qwen3.5 vision-language models: the Qwen3-VL tower ("vision_tower")
// and the hybrid text decoder ("language_model"). Preparing a prompt runs
// the tower once and writes its rows over the placeholders; a prompt that
// fits one window on empty caches runs in one pass that stores its
// positions, a longer one or one continuing a cached prefix runs window by
// window and keeps only the rope deltas. Decoding continues the positions
// from the stored deltas; a warm cache without them is refused. Qwen35MoE
// also splits the fused expert tensors of its checkpoints.
#pragma once

#include <LMVision/families/qwen35/Qwen35Configuration.hpp>
#include <LMVision/families/qwen35/Qwen35Language.hpp>
#include <LMVision/families/qwenvl/Qwen3VLPictureEmbeddings.hpp>
#include <LMVision/families/qwenvl/Qwen3VLVision.hpp>

#include <LMText/families/hybrid/Qwen35.hpp>

#include <LMCommon/adapters/LoRAModel.hpp>
#include <LMCommon/models/LanguageModel.hpp>
#include <LMCommon/speculative/MTPStateKeys.hpp>

#include <arrays/Module.hpp>

#include <cstdint>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace LMVision {

// The prompt's placeholders and the tower's rows differ in number; the
// message names both counts.
class Qwen35VLError : public std::runtime_error {
 public:
  enum class Kind { featureTokenMismatch };
  static Qwen35VLError featureTokenMismatch(std::int64_t expected, std::int64_t actual);
  Kind kind() const { return kind_; }
  std::int64_t expected() const { return expected_; }
  std::int64_t actual() const { return actual_; }

 private:
  Qwen35VLError(std::int64_t expected, std::int64_t actual, const std::string& text)
      : std::runtime_error(text), kind_(Kind::featureTokenMismatch), expected_(expected), actual_(actual) {}
  Kind kind_;
  std::int64_t expected_, actual_;
};

class Qwen35 : public LMCommon::LanguageModel,
               public LMCommon::LoRAModel,
               public LMCommon::SpeculativeCacheRewindModel,
               public arrays::nn::Module {
 public:
  // Throws ModelFactoryError::invalidConfiguration for a configuration no
  // model can be built from.
  explicit Qwen35(const Qwen35Configuration& configuration);
  std::string typeName() const override { return "Qwen35"; }

  // Fuses the delta-net layers' input projections.
  void prepare() override;
  // Throws Qwen35VLError::featureTokenMismatch, and ContinuationStateError
  // for a warm cache with more than one row or without stored deltas, before
  // anything runs.
  LMCommon::PrepareResult prepare(const LMCommon::LMInput& input, Caches& cache,
                                  std::optional<LMCommon::LMOutput::State> state,
                                  const LMCommon::PrefillParameters& prefill) override;
  // One step without pictures; a warm cache without deltas is
  // ContinuationStateError::missingState.
  LMCommon::LMOutput callAsFunction(const LMCommon::LMInput::Text& input, Caches* cache,
                                    const std::optional<LMCommon::LMOutput::State>& state) override;
  arrays::Array callAsFunction(const arrays::Array& inputs, Caches* cache) override;
  // A MambaCache per delta-net layer, the requested attention cache per
  // full-attention layer.
  Caches newCache(const LMCommon::GenerateParameters* parameters) override;

  // "model.language_model" -> "language_model.model", "model.visual" ->
  // "vision_tower", other "model." keys and "lm_head" below
  // "language_model."; "mtp." dropped, a tied head dropped; in a checkpoint
  // whose convolution weights are [C, 1, K] those become [C, K, 1] and the
  // listed norm weights gain 1; then the tower's sanitiser.
  LMCommon::WeightMap sanitize(LMCommon::WeightMap weights) const override;
  // A checkpoint whose "format" is "mlx" (any case) loads unchanged.
  LMCommon::WeightMap sanitize(LMCommon::WeightMap weights,
                               const std::map<std::string, std::string>& metadata) const override;

  std::vector<std::shared_ptr<arrays::nn::Module>> loraLayers() const override;
  std::optional<LMCommon::ToolCallFormat> toolCallFormat() const override;
  std::optional<LMCommon::ReasoningConfig> reasoningConfig() const override;
  std::int64_t maximumNativeTargetCacheRewind() const override { return 1; }

  std::int64_t vocabularySize() const { return configuration_.vocabSize(); }
  const Qwen35Configuration& configuration() const { return configuration_; }
  LMText::Qwen35TextModel& textModel() const;
  const Qwen3VLVision::VisionModel& visionModel() const;

  // The pictures merged over the placeholders (merge placeholders: the
  // effective image and video token indexes). Throws featureTokenMismatch.
  Qwen3VLPictureEmbeddings inputEmbeddings(const LMCommon::LMInput& input, const arrays::Array& tokens) const;

 private:
  Qwen35Configuration configuration_;
  Qwen35Language::LanguageModel language_;
};

class Qwen35MoE : public Qwen35 {
 public:
  using Qwen35::Qwen35;
  std::string typeName() const override { return "Qwen35MoE"; }
  // Each layer's fused "experts.gate_up_proj" [E, 2I, H] split into the
  // switch layer's gate and up weights [E, I, H] and "experts.down_proj"
  // renamed (under either key form), then the Qwen3.5 renaming.
  LMCommon::WeightMap sanitize(LMCommon::WeightMap weights) const override;
  using Qwen35::sanitize;
};

}  // namespace LMVision
