// The Gemma 3n text model. The hidden state travels as `altup_num_inputs`
// parallel streams: each layer predicts every stream from the active one,
// runs attention (with a low-rank "Laurel" branch beside it) and a feed-
// forward on the active stream only, corrects all streams with the result
// and adds a projection of its own per-layer input (from a second, per-layer
// token embedding) to the streams after the first. Selected layers keep only
// the gate activations above a Gaussian quantile of their row. The last
// `num_kv_shared_layers` layers keep no caches: they read the keys and values
// of the last earlier layer of their kind. Norms are plain RMS norms; the
// logits come from the embedding and are soft-capped.
#pragma once

#include <LMText/families/gemma/GemmaLayers.hpp>
#include <LMText/LLMModel.hpp>

#include <LMCommon/json/IntOrIntArray.hpp>
#include <LMCommon/json/PlainValue.hpp>
#include <LMCommon/layers/RoPE.hpp>

#include <arrays/Module.hpp>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace LMText {

struct Gemma3nTextConfiguration {
  std::string modelType;
  std::int64_t hiddenSize = 0;
  std::int64_t numHiddenLayers = 0;
  LMCommon::IntOrIntArray intermediateSize;
  std::int64_t numAttentionHeads = 0;
  std::int64_t headDim = 0;
  float rmsNormEps = 0;
  std::int64_t vocabSize = 0;
  std::int64_t numKeyValueHeads = 0;
  std::int64_t numKvSharedLayers = 0;
  std::optional<float> queryPreAttnScalar;
  std::int64_t vocabSizePerLayerInput = 0;
  std::int64_t slidingWindow = 0;
  std::int64_t maxPositionEmbeddings = 0;
  float ropeLocalBaseFreq = 0;
  float ropeTheta = 0;
  float finalLogitSoftcapping = 0;
  std::optional<std::vector<std::string>> layerTypes;
  std::optional<std::vector<float>> activationSparsityPattern;
  std::int64_t hiddenSizePerLayerInput = 0;
  std::int64_t altupNumInputs = 0;
  std::optional<float> altupCoefClip;
  bool altupCorrectScale = false;
  std::int64_t altupActiveIdx = 0;
  std::int64_t laurelRank = 0;
  std::optional<std::map<std::string, std::string>> ropeScaling;
  std::optional<std::int64_t> slidingWindowPattern;

  // Reads every key from "text_config" when the document has one, else from
  // the top level. Throws LMCommon::DecodingError for a missing required key
  // ("layer_types" must be present, though it may be null) or a mistyped
  // value.
  static Gemma3nTextConfiguration decode(const LMCommon::PlainValue& json);
  // The 27 keys at the top level, the six optional ones only when present.
  LMCommon::PlainValue encode() const;
  // Refuses configurations the layers cannot be built from (no key/value
  // head, lists shorter than the layers, fewer than one stream, an active
  // stream outside them, overflowing sizes, ...) with
  // ModelFactoryError::invalidConfiguration.
  void validate() const;

  // "layer_types", or "global_attention" for every layer when it is null.
  std::vector<std::string> resolvedLayerTypes() const;
  std::int64_t intermediateSizeOf(std::int64_t layer) const;
  float activationSparsityOf(std::int64_t layer) const;
  std::int64_t firstKvSharedLayerIdx() const { return numHiddenLayers - numKvSharedLayers; }
};

class Gemma3nAttention : public arrays::nn::Module {
 public:
  Gemma3nAttention(const Gemma3nTextConfiguration& configuration, std::int64_t layerIdx);
  std::string typeName() const override { return "Gemma3nAttention"; }
  arrays::Array operator()(const arrays::Array& x, const LMCommon::AttentionMaskMode& mask,
                           LMCommon::KVCache* cache) const;
  bool isSliding() const { return isSliding_; }
  bool isKvSharedLayer() const { return isKvSharedLayer_; }

 private:
  std::int64_t headDim_;
  float eps_;
  bool isSliding_;
  bool isKvSharedLayer_;
  std::shared_ptr<LMCommon::RoPE> rope_;
};

class Gemma3nMLP : public arrays::nn::Module {
 public:
  Gemma3nMLP(const Gemma3nTextConfiguration& configuration, std::int64_t layerIdx);
  std::string typeName() const override { return "Gemma3nMLP"; }
  arrays::Array operator()(const arrays::Array& x) const;
  // √2 · erfinv(2s − 1) for a sparsity s above 0: a constant, not a weight.
  const std::optional<arrays::Array>& stdMultiplier() const { return stdMultiplier_; }

 private:
  float activationSparsity_;
  std::optional<arrays::Array> stdMultiplier_;
};

class Gemma3nAltUp : public arrays::nn::Module {
 public:
  explicit Gemma3nAltUp(const Gemma3nTextConfiguration& configuration);
  std::string typeName() const override { return "Gemma3nAltUp"; }
  // x [B, L, hidden] → tanh of the router's output in float32 [B, L, n].
  arrays::Array routerModalities(const arrays::Array& x) const;
  // Streams [n, B, L, hidden] → predicted streams.
  arrays::Array predict(const arrays::Array& streams) const;
  // Predicted streams and the activated state [B, L, hidden] → corrected
  // streams.
  arrays::Array correct(const arrays::Array& predictions, const arrays::Array& activated) const;

 private:
  // The coefficient matrix in float32, clipped when the configuration says.
  arrays::Array coefficients(const std::string& name) const;

  std::int64_t streams_;
  std::int64_t activeIdx_;
  std::optional<float> coefClip_;
  float routerInputScale_;
};

// x + post_laurel_norm(linear_right(linear_left(x))).
class Gemma3nTextLaurelBlock : public arrays::nn::Module {
 public:
  explicit Gemma3nTextLaurelBlock(const Gemma3nTextConfiguration& configuration);
  std::string typeName() const override { return "Gemma3nTextLaurelBlock"; }
  arrays::Array operator()(const arrays::Array& x) const;
};

class Gemma3nDecoderLayer : public arrays::nn::Module {
 public:
  Gemma3nDecoderLayer(const Gemma3nTextConfiguration& configuration, std::int64_t layerIdx);
  std::string typeName() const override { return "Gemma3nDecoderLayer"; }
  // Streams [n, B, L, hidden] and the layer's per-layer input [B, L,
  // hidden_size_per_layer_input] → the new streams. Throws
  // std::invalid_argument without a per-layer input.
  arrays::Array operator()(const arrays::Array& streams, const LMCommon::AttentionMaskMode& mask,
                           LMCommon::KVCache* cache, const std::optional<arrays::Array>& perLayerInput) const;

 private:
  std::int64_t activeIdx_;
  bool correctScale_;
};

class Gemma3nLanguageModel : public arrays::nn::Module {
 public:
  // Throws ModelFactoryError::invalidConfiguration ("Layer type
  // 'sliding_attention' not found in layer_types", "Layer type
  // 'full_attention' not found in layer_types", "Unknown layer type: ...").
  explicit Gemma3nLanguageModel(const Gemma3nTextConfiguration& configuration);
  std::string typeName() const override { return "Gemma3nLanguageModel"; }

  // Soft-capped logits [B, L, vocab] of token ids [B, L]; with a mask, every
  // layer uses it.
  arrays::Array operator()(const arrays::Array& tokens, LMCommon::LanguageModel::Caches* cache,
                           const std::optional<LMCommon::AttentionMaskMode>& mask = std::nullopt) const;
  // Token ids [B, L] → [B, L, layers, hidden_size_per_layer_input]; ids
  // outside the per-layer vocabulary read row 0.
  arrays::Array perLayerInputs(const arrays::Array& tokens) const;
  arrays::Array projectPerLayerInputs(const arrays::Array& h, const std::optional<arrays::Array>& perLayerInputs) const;

  // The cache each layer uses.
  const std::vector<std::int64_t>& layerIdxToCacheIdx() const { return layerIdxToCacheIdx_; }
  std::int64_t firstSlidingIdx() const { return firstSlidingIdx_; }
  std::int64_t firstFullIdx() const { return firstFullIdx_; }

 private:
  Gemma3nTextConfiguration configuration_;
  std::vector<std::string> layerTypes_;
  std::int64_t firstKvSharedLayerIdx_;
  std::int64_t firstSlidingIdx_ = 0;
  std::int64_t firstFullIdx_ = 0;
  std::vector<std::int64_t> layerIdxToCacheIdx_;
};

class Gemma3nTextModel : public LLMModel, public arrays::nn::Module {
 public:
  explicit Gemma3nTextModel(const Gemma3nTextConfiguration& configuration);
  std::string typeName() const override { return "Gemma3nTextModel"; }

  // Token ids [B, L] (or [L]) and the caches of the layers that are not
  // KV-shared → soft-capped logits [B, L, vocab].
  arrays::Array callAsFunction(const arrays::Array& inputs, Caches* cache) override;
  using LLMModel::callAsFunction;
  // The same with one mask for every layer.
  arrays::Array callAsFunction(const arrays::Array& inputs, Caches* cache, const LMCommon::AttentionMaskMode& mask);

  // One cache per layer that is not KV-shared: a sliding-window cache for a
  // sliding layer, a full one otherwise.
  Caches newCache(const LMCommon::GenerateParameters* parameters) override;

  // Moves "model.language_model." to "language_model.", trims the
  // embedding and head entries to the vocabulary and drops the vision and
  // audio towers and their embedders, which the text model does not hold.
  LMCommon::WeightMap sanitize(LMCommon::WeightMap weights) const override;
  using LLMModel::sanitize;

  // The whole prompt is left to the first step.
  LMCommon::PrepareResult prepare(const LMCommon::LMInput& input, Caches& cache,
                                  std::optional<LMCommon::LMOutput::State> state,
                                  const LMCommon::PrefillParameters& prefill) override;
  using LLMModel::prepare;

  std::vector<std::shared_ptr<arrays::nn::Module>> loraLayers() const override;

  const std::vector<std::int64_t>& kvHeads() const { return kvHeads_; }
  const Gemma3nTextConfiguration& configuration() const { return configuration_; }

 private:
  Gemma3nTextConfiguration configuration_;
  std::vector<std::int64_t> kvHeads_;
};

}  // namespace LMText
