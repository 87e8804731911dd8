// The Qwen3-VL model: the vision tower ("vision_tower") and the text decoder
// with interleaved three-axis rotary positions ("language_model"). Preparing
// a prompt runs the tower once, writes its rows over the placeholder tokens,
// and runs the prompt in one pass, or window by window when it is long or
// continues a cached prefix, adding the deepstack rows only in the windows
// that hold placeholders. Decoding steps continue the positions from the
// stored delta.
#pragma once

#include <LMVision/families/qwenvl/Qwen3VLConfiguration.hpp>
#include <LMVision/families/qwenvl/Qwen3VLLanguage.hpp>
#include <LMVision/families/qwenvl/Qwen3VLPictureEmbeddings.hpp>
#include <LMVision/families/qwenvl/Qwen3VLVision.hpp>

#include <LMCommon/adapters/LoRAModel.hpp>
#include <LMCommon/input/LMInput.hpp>
#include <LMCommon/models/LanguageModel.hpp>

#include <arrays/Array.hpp>
#include <arrays/Module.hpp>

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace LMVision {

// The prompt's placeholders and the tower's rows differ in number. The case
// carries the two counts; the message names both.
class Qwen3VLError : public std::runtime_error {
 public:
  enum class Kind { featureTokenMismatch };
  static Qwen3VLError featureTokenMismatch(std::int64_t expected, std::int64_t actual);
  Kind kind() const { return kind_; }
  std::int64_t expected() const { return expected_; }
  std::int64_t actual() const { return actual_; }

 private:
  Qwen3VLError(Kind kind, std::int64_t expected, std::int64_t actual, const std::string& text)
      : std::runtime_error(text), kind_(kind), expected_(expected), actual_(actual) {}
  Kind kind_;
  std::int64_t expected_, actual_;
};

class Qwen3VL : public LMCommon::LanguageModel,
                public LMCommon::KVCacheDimensionProvider,
                public LMCommon::LoRAModel,
                public arrays::nn::Module {
 public:
  explicit Qwen3VL(const Qwen3VLConfiguration& configuration);
  std::string typeName() const override { return "Qwen3VL"; }

  LMCommon::PrepareResult prepare(const LMCommon::LMInput& input, Caches& cache,
                                  std::optional<LMCommon::LMOutput::State> state,
                                  const LMCommon::PrefillParameters& prefill) override;
  using LMCommon::LanguageModel::prepare;
  // One step without pictures; throws ContinuationStateError when the caches
  // hold a prefix but the state has no deltas.
  LMCommon::LMOutput callAsFunction(const LMCommon::LMInput::Text& input, Caches* cache,
                                    const std::optional<LMCommon::LMOutput::State>& state) override;
  arrays::Array callAsFunction(const arrays::Array& inputs, Caches* cache) override;

  // "model.visual" -> "vision_tower", "model.language_model" ->
  // "language_model.model", "lm_head" -> "language_model.lm_head" (dropped
  // unless the embeddings are untied), then the tower's sanitiser.
  LMCommon::WeightMap sanitize(LMCommon::WeightMap weights) const override;
  using LMCommon::LanguageModel::sanitize;

  std::vector<std::int64_t> kvHeads() const override { return languageModel().kvHeads(); }
  std::vector<std::shared_ptr<arrays::nn::Module>> loraLayers() const override;
  std::optional<LMCommon::ReasoningConfig> reasoningConfig() const override;

  std::int64_t vocabularySize() const { return configuration_.vocabSize(); }
  const Qwen3VLConfiguration& configuration() const { return configuration_; }
  const Qwen3VLLanguage::LanguageModel& languageModel() const;
  const Qwen3VLVision::VisionModel& visionModel() const;

  using Embeddings = Qwen3VLPictureEmbeddings;
  // Runs the tower over the input's pictures and clips and writes its rows
  // over the placeholders. Throws Qwen3VLError::featureTokenMismatch before
  // the tower runs when the counts differ.
  Embeddings inputEmbeddings(const LMCommon::LMInput& input, const arrays::Array& tokens) const;

 private:
  Qwen3VLConfiguration configuration_;
};

}  // namespace LMVision
