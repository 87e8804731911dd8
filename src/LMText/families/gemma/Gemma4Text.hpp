// The Gemma 4 text model. The scaled token embedding runs through the
// decoder layers (sliding and full, each kind under its own mask); a second
// embedding and a projection of the first give every layer its own small
// per-layer input. The last "num_kv_shared_layers" layers keep no caches:
// each attends with the keys, values and rotary offset of the last earlier
// layer of its kind, as that layer left them in this pass. Logits come from
// the tied embedding (or a head of their own) and are soft-capped.
#pragma once

#include <LMText/families/gemma/Gemma4DecoderLayer.hpp>
#include <LMText/families/gemma/Gemma4TextConfiguration.hpp>
#include <LMText/LLMModel.hpp>

#include <arrays/Module.hpp>

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace LMText {

// A pass of the inner network as the vision-language model runs it: its
// own input embeddings (pictures merged in) in place of the scaled token
// embedding, the ids the per-layer table is read at, the token types that
// open attention both ways inside runs of picture or video tokens, and the
// keys and values handed on for a draft model.
struct Gemma4InnerInput {
  // [B, L] token ids; the source of the embedding and of the per-layer ids
  // when those are not given.
  std::optional<arrays::Array> tokens;
  // [B, L, hidden], used as they are (not scaled).
  std::optional<arrays::Array> embeddings;
  // [B, L] ids of the per-layer table; ids outside it read row 0.
  std::optional<arrays::Array> perLayerTokens;
  // [B, L]: 0 text, 1 picture, 2 video, 3 audio.
  std::optional<arrays::Array> tokenTypes;
  // Tokens of one run of picture or video tokens see each other both ways
  // (a prompt pass of more than one position without audio).
  bool bidirectionalVision = false;
  bool collectSharedStates = false;
};

struct Gemma4InnerOutput {
  // Final-normed hidden states [B, L, hidden].
  arrays::Array hidden;
  // With collection: for "full_attention" and "sliding_attention", the plain
  // keys and values the last layer of that kind attended with and the cache
  // they came from. Both empty unless both kinds were found in plain form.
  std::map<std::string, std::pair<arrays::Array, arrays::Array>> sharedKV;
  std::map<std::string, std::int64_t> sharedKVSourceIndices;
};

// "embed_tokens", "layers", "norm" and, with per-layer inputs,
// "embed_tokens_per_layer", "per_layer_model_projection" and
// "per_layer_projection_norm".
class Gemma4TextModelInner : public arrays::nn::Module {
 public:
  // `configuration` must have passed validate().
  explicit Gemma4TextModelInner(const Gemma4TextConfiguration& configuration);
  std::string typeName() const override { return "Gemma4TextModelInner"; }

  // Token ids [B, L] and the caches (a shorter list stands for absent caches
  // at its end) → the final-normed hidden states [B, L, hidden].
  arrays::Array operator()(const arrays::Array& tokens, LMCommon::LanguageModel::Caches* caches) const;
  // The same pass with the vision-language model's inputs; throws
  // std::invalid_argument without tokens and embeddings.
  Gemma4InnerOutput forward(const Gemma4InnerInput& input, LMCommon::LanguageModel::Caches* caches) const;

  // The layer whose keys and values each layer attends with (itself when it
  // computes its own).
  const std::vector<std::int64_t>& previousKvs() const { return previousKvs_; }
  std::int64_t firstKvSharedLayerIdx() const { return firstKvSharedLayerIdx_; }
  float perLayerProjectionScale() const { return perLayerProjectionScale_; }
  const std::vector<std::shared_ptr<arrays::nn::Module>>& layers() const { return children("layers"); }

 private:
  // [B, L, layers, P] per-layer inputs of the tokens (when given) and the
  // embedding h, or nothing when the model has none.
  std::optional<arrays::Array> perLayerInputs(const std::optional<arrays::Array>& tokens, const arrays::Array& h) const;

  Gemma4TextConfiguration configuration_;
  std::vector<std::string> layerTypes_;
  float embedScale_;
  float perLayerProjectionScale_;
  std::vector<std::int64_t> previousKvs_;
  std::int64_t firstKvSharedLayerIdx_;
};

class Gemma4TextModel : public LLMModel, public LMCommon::KVCacheDimensionProvider, public arrays::nn::Module {
 public:
  // Validates the configuration first (Gemma4TextConfiguration::validate);
  // throws what it throws.
  explicit Gemma4TextModel(const Gemma4TextConfiguration& configuration);
  std::string typeName() const override { return "Gemma4TextModel"; }

  // Token ids [B, L] (or [L]) and the caches → soft-capped logits [B, L, V].
  arrays::Array callAsFunction(const arrays::Array& inputs, Caches* cache) override;
  using LLMModel::callAsFunction;
  // Final hidden states [B, L, hidden] → soft-capped logits [B, L, V].
  arrays::Array logits(const arrays::Array& hidden) const;

  // One cache for every layer that computes its own keys and values (all
  // layers when none is shared): a sliding-window cache for a layer that is
  // not "full_attention", the ordinary one otherwise. Throws what the cache
  // factories throw.
  Caches newCache(const LMCommon::GenerateParameters* parameters) override;

  // Drops a tied head, rotary buffers, clipping ranges and the keys and
  // values of shared layers; splits stacked expert tensors into the switch
  // layers' names.
  LMCommon::WeightMap sanitize(LMCommon::WeightMap weights) const override;
  using LLMModel::sanitize;

  std::optional<LMCommon::ToolCallFormat> toolCallFormat() const override { return LMCommon::ToolCallFormat::gemma4; }
  // num_key_value_heads for every layer, shared ones included.
  std::vector<std::int64_t> kvHeads() const override { return kvHeads_; }
  std::vector<std::shared_ptr<arrays::nn::Module>> loraLayers() const override;

  std::int64_t vocabularySize() const { return configuration_.vocabSize; }
  const Gemma4TextConfiguration& configuration() const { return configuration_; }
  const Gemma4TextModelInner& inner() const;

 private:
  Gemma4TextConfiguration configuration_;
  std::vector<std::int64_t> kvHeads_;
};

}  // namespace LMText
