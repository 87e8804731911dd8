// The Gemma 4 vision-language model: the vision tower ("vision_tower"), the
// embedder into the text width ("embed_vision") and the Gemma 4 text model
// ("language_model"). Preparing a prompt with pictures or video frames
// writes their soft tokens over the prompt's picture and video tokens, reads
// the per-layer table at text ids only (media positions at id 0), and runs
// the prompt in one pass with attention opened both ways inside each run of
// media tokens when the folder asks for it. Decoding runs on token ids and,
// when the speculative loop asks ("mtp.emitDrafterState"), reports the final
// hidden states and the keys and values a draft model reads.
#pragma once

#include <LMVision/families/gemma4/Gemma4Configuration.hpp>
#include <LMVision/families/gemma4/Gemma4Vision.hpp>

#include <LMCommon/adapters/LoRAModel.hpp>
#include <LMCommon/models/LanguageModel.hpp>
#include <LMText/families/gemma/Gemma4Text.hpp>

#include <arrays/Array.hpp>
#include <arrays/Module.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace LMVision {

// The error of the Gemma 4 models and processors, with its fixed texts.
class Gemma4Error : public std::runtime_error {
 public:
  enum class Kind { multimodalTokenCountMismatch, imagePlaceholderMismatch };
  // kind is "image", "video" or "audio".
  static Gemma4Error multimodalTokenCountMismatch(const std::string& kind, std::int64_t featureTokens,
                                                  std::int64_t promptTokens);
  static Gemma4Error imagePlaceholderMismatch(std::int64_t images, std::int64_t placeholders);
  Kind kind() const { return kind_; }

 private:
  Gemma4Error(Kind kind, const std::string& text) : std::runtime_error(text), kind_(kind) {}
  Kind kind_;
};

// `target` with the elements where `mask` (of target's shape) is true
// replaced, in order, by the elements of `source`. No true entry leaves the
// target as it is; a count that differs from source's size throws
// std::invalid_argument ("Masked scatter shape mismatch. …").
arrays::Array gemma4MaskedScatter(const arrays::Array& target, const arrays::Array& mask, const arrays::Array& source);

// int32 of the ids' shape: 1 at picture tokens, 2 at video tokens, 3 at
// audio tokens (later kinds win where ids coincide), 0 elsewhere.
arrays::Array gemma4TokenTypeIds(const arrays::Array& ids, std::int64_t imageTokenId,
                                 std::optional<std::int64_t> videoTokenId, std::optional<std::int64_t> audioTokenId);

// Scaled token embeddings [1, L, D] and, when the text model has per-layer
// inputs, the ids its per-layer table reads (media tokens read id 0).
struct Gemma4Embeddings {
  arrays::Array embeddings;
  std::optional<arrays::Array> perLayerTokens;
};
Gemma4Embeddings gemma4TextEmbeddings(const LMText::Gemma4TextModel& language, const arrays::Array& ids,
                                      std::int64_t hiddenSize, std::int64_t hiddenSizePerLayerInput,
                                      const std::vector<std::int64_t>& mediaTokens);

// The prompt of token ids alone: all but the last position in chunks (512
// by default), then the last; its logits, no state.
LMCommon::PrepareResult gemma4PrepareTextOnly(LMText::Gemma4TextModel& language, const arrays::Array& ids,
                                              LMCommon::LanguageModel::Caches& cache,
                                              const LMCommon::PrefillParameters& prefill);

// Prompt ids as [1, L].
arrays::Array gemma4PromptIds(const arrays::Array& tokens);

// A prompt with media in one pass over its merged embeddings; its logits,
// one progress report, no state.
LMCommon::PrepareResult gemma4PrepareWithMedia(LMText::Gemma4TextModel& language, const Gemma4Embeddings& embeddings,
                                               const arrays::Array& tokenTypes, bool bidirectionalVision,
                                               LMCommon::LanguageModel::Caches& cache,
                                               const LMCommon::PrefillParameters& prefill);

// One decoding step; with "mtp.emitDrafterState" true in the state, the
// output's state holds the final hidden states and the keys and values a
// draft model reads.
LMCommon::LMOutput gemma4CallWithState(LMText::Gemma4TextModel& language, const LMCommon::LMInput::Text& input,
                                       LMCommon::LanguageModel::Caches* cache,
                                       const std::optional<LMCommon::LMOutput::State>& state);

// "model." dropped from every key, the keys under "language_model." given
// to the text model's own rules (its network under "model.", its head under
// "lm_head.") and put back under "language_model."; a head copied from the
// embedding when the model is untied and has none. Keys `dropped` accepts
// (given the key without "model.") are left out first.
LMCommon::WeightMap gemma4SanitizeWeights(LMCommon::WeightMap weights, const LMText::Gemma4TextModel& language,
                                          bool tieWordEmbeddings,
                                          const std::function<bool(const std::string&)>& dropped);

class Gemma4 : public LMCommon::LanguageModel,
               public LMCommon::KVCacheDimensionProvider,
               public LMCommon::LoRAModel,
               public arrays::nn::Module {
 public:
  // Validates the configuration first; throws
  // ModelFactoryError::invalidConfiguration.
  explicit Gemma4(const Gemma4Configuration& configuration);
  std::string typeName() const override { return "Gemma4"; }

  using Embeddings = Gemma4Embeddings;
  // Scaled token embeddings [1, L, D] with the pictures' soft tokens (each
  // picture cropped to its frame's h × w first) and then the video frames'
  // (the first vision_soft_tokens_per_video_frame of each) merged in; the
  // ids the per-layer table reads. Throws Gemma4Error when the soft tokens
  // and the prompt's tokens of a kind differ in number, VLMError::processing
  // for video given to a model without a video token.
  Embeddings inputEmbeddings(const arrays::Array& ids, const std::optional<LMCommon::LMInput::ProcessedImage>& image,
                             const std::optional<LMCommon::LMInput::ProcessedVideo>& video) const;

  // Text alone: all but the last position in chunks (512 by default), then
  // the last. With media: one pass. The logits of the last pass, no state.
  LMCommon::PrepareResult prepare(const LMCommon::LMInput& input, Caches& cache,
                                  std::optional<LMCommon::LMOutput::State> state,
                                  const LMCommon::PrefillParameters& prefill) override;
  using LMCommon::LanguageModel::prepare;
  // With "mtp.emitDrafterState" true (a boolean) in the state, the output's
  // state holds "mtp.lastHiddenStates", "mtp.sharedKVStates" and
  // "mtp.sharedKVSourceIndices"; otherwise there is none.
  LMCommon::LMOutput callAsFunction(const LMCommon::LMInput::Text& input, Caches* cache,
                                    const std::optional<LMCommon::LMOutput::State>& state) override;
  arrays::Array callAsFunction(const arrays::Array& inputs, Caches* cache) override;
  Caches newCache(const LMCommon::GenerateParameters* parameters) override;

  // Prefix rules ("model." dropped, "language_model." under
  // "language_model.model."), rotary tables, audio weights and the shared
  // layers' keys and values dropped, stacked experts split, the head tied or
  // copied from the embedding; clipping bounds kept only when the tower
  // clips.
  LMCommon::WeightMap sanitize(LMCommon::WeightMap weights) const override;
  using LMCommon::LanguageModel::sanitize;

  std::optional<LMCommon::ToolCallFormat> toolCallFormat() const override { return LMCommon::ToolCallFormat::gemma4; }
  // Per layer: the global key/value heads on full layers with keys as
  // values, num_key_value_heads elsewhere.
  std::vector<std::int64_t> kvHeads() const override;
  std::vector<std::shared_ptr<arrays::nn::Module>> loraLayers() const override;

  const Gemma4Configuration& configuration() const { return configuration_; }
  LMText::Gemma4TextModel& languageModel() const;
  const Gemma4VisionModel& visionTower() const;
  const Gemma4MultimodalEmbedder& embedder() const;

 private:
  Gemma4Configuration configuration_;
};

}  // namespace LMVision
