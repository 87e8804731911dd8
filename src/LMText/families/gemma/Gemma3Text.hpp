// The Gemma 3 text model. Layers come in a repeating pattern of local ones
// (sliding-window attention, rotary base "rope_local_base_freq") and one
// global one (full attention, base "rope_theta" with its scaling); offset RMS
// norms sit before and after both sublayers and on every query and key head;
// the feed-forward is gated by the tanh GELU; the embedding is scaled by
// √hidden_size rounded to bfloat16; residual sums of float16 activations are
// clipped to the finite range. The model makes its own caches (a window for
// each local layer) and prefills in chunks no longer than the window.
// Vision-language checkpoints ("gemma3") load as their text part.
//
// TranslateGemma3MessageGenerator writes the message form of the translation
// chat templates, with the request's source and target language codes.
#pragma once

#include <LMText/families/gemma/GemmaLayers.hpp>
#include <LMText/LLMModel.hpp>

#include <LMCommon/input/MessageGenerator.hpp>
#include <LMCommon/json/PlainValue.hpp>
#include <LMCommon/layers/RoPE.hpp>

#include <arrays/Module.hpp>

#include <cstdint>
#include <optional>
#include <string>

namespace LMText {

struct Gemma3TextConfiguration {
  std::string modelType;
  std::int64_t hiddenSize = 1152;
  std::int64_t hiddenLayers = 26;
  std::int64_t intermediateSize = 6912;
  std::int64_t attentionHeads = 4;
  std::int64_t headDim = 256;
  float rmsNormEps = 1e-6f;
  std::int64_t vocabularySize = 262144;
  std::int64_t kvHeads = 1;
  float ropeTheta = 1000000.0f;
  float ropeLocalBaseFreq = 10000.0f;
  bool ropeTraditional = false;
  float queryPreAttnScalar = 256.0f;
  std::int64_t slidingWindow = 512;
  std::int64_t slidingWindowPattern = 6;
  std::int64_t maxPositionEmbeddings = 32768;
  std::optional<LMCommon::RoPEScalingConfig> ropeScaling;

  // Reads every key from "text_config" when the document has one, else from
  // the top level; only "model_type" is required (absent or null keys take
  // their defaults). Throws LMCommon::DecodingError.
  static Gemma3TextConfiguration decode(const LMCommon::PlainValue& json);
  // The 17 keys at the top level, "rope_scaling" only when present.
  LMCommon::PlainValue encode() const;
  // Refuses sizes the layers cannot be built from (a pattern or key/value
  // head count of 0, a vocabulary below 1, overflowing products) with
  // ModelFactoryError::invalidConfiguration.
  void validate() const;
  // Layer i is global when i mod pattern is pattern − 1.
  bool isGlobalLayer(std::int64_t layer) const;
};

class Gemma3Attention : public arrays::nn::Module {
 public:
  Gemma3Attention(const Gemma3TextConfiguration& configuration, std::int64_t layerIdx);
  std::string typeName() const override { return "Gemma3Attention"; }
  arrays::Array operator()(const arrays::Array& x, const LMCommon::AttentionMaskMode& mask,
                           LMCommon::KVCache* cache) const;
  bool isSliding() const { return isSliding_; }
  float scale() const { return scale_; }
  const LMCommon::RoPELayer& rope() const { return *rope_; }

 private:
  std::int64_t heads_;
  std::int64_t kvHeads_;
  float scale_;
  bool isSliding_;
  std::shared_ptr<LMCommon::RoPELayer> rope_;
};

using Gemma3MLP = GemmaGatedMLP;

class Gemma3TransformerBlock : public arrays::nn::Module {
 public:
  Gemma3TransformerBlock(const Gemma3TextConfiguration& configuration, std::int64_t layerIdx);
  std::string typeName() const override { return "Gemma3TransformerBlock"; }
  arrays::Array operator()(const arrays::Array& x, const LMCommon::AttentionMaskMode& mask,
                           LMCommon::KVCache* cache) const;
};

// "embed_tokens", "layers", "norm": the final-normed hidden states.
class Gemma3Model : public arrays::nn::Module {
 public:
  explicit Gemma3Model(const Gemma3TextConfiguration& configuration);
  std::string typeName() const override { return "Gemma3Model"; }
  arrays::Array operator()(const arrays::Array& inputs, LMCommon::LanguageModel::Caches* cache) const;
  // The same from embeddings [B, L, hidden] as "embed_tokens" gives them
  // (not yet scaled), for callers that write other rows into the prompt.
  arrays::Array fromEmbeddings(const arrays::Array& embeddings, LMCommon::LanguageModel::Caches* cache) const;

 private:
  Gemma3TextConfiguration configuration_;
};

class Gemma3TextModel : public LLMModel, public arrays::nn::Module {
 public:
  // Throws ModelFactoryError::invalidConfiguration for a configuration the
  // layers cannot be built from and for rotary settings initializeRope
  // cannot honour.
  explicit Gemma3TextModel(const Gemma3TextConfiguration& configuration);
  std::string typeName() const override { return "Gemma3TextModel"; }

  // Token ids [B, L] (or [L]) and one cache per layer → logits [B, L, V].
  arrays::Array callAsFunction(const arrays::Array& inputs, Caches* cache) override;
  using LLMModel::callAsFunction;

  // Keeps the text part of a vision-language checkpoint, trims the
  // embedding and head to the vocabulary and fills a missing head from the
  // embedding (its scales and biases too).
  LMCommon::WeightMap sanitize(LMCommon::WeightMap weights) const override;
  using LLMModel::sanitize;

  // A growing cache (step 1024) or the requested rotating one for each
  // global layer, a sliding-window cache for each local one; throws what the
  // factories throw.
  Caches newCache(const LMCommon::GenerateParameters* parameters) override;

  // Runs the prompt but its last token through the layers in chunks of the
  // step (128 by default), never longer than the window.
  LMCommon::PrepareResult prepare(const LMCommon::LMInput& input, Caches& cache,
                                  std::optional<LMCommon::LMOutput::State> state,
                                  const LMCommon::PrefillParameters& prefill) override;
  using LLMModel::prepare;

  std::vector<std::shared_ptr<arrays::nn::Module>> loraLayers() const override;

  const Gemma3TextConfiguration& configuration() const { return configuration_; }

 private:
  Gemma3TextConfiguration configuration_;
};

// With "source_lang_code" and "target_lang_code" texts in the request's
// additional context: system and tool messages are left out, assistant
// messages keep their text, and each user message's content becomes one
// text part carrying both codes. Without them, the default maps.
class TranslateGemma3MessageGenerator : public LMCommon::DefaultMessageGenerator {
 public:
  using LMCommon::DefaultMessageGenerator::generate;
  std::vector<LMCommon::PlainValue> generate(const LMCommon::UserInput& input) const override;
};

}  // namespace LMText
