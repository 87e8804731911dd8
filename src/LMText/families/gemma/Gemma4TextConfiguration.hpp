// The configuration of the Gemma 4 text model. Layers are "sliding_attention"
// (a window, head size "head_dim", plain rotation) or full (the whole
// context, head size "global_head_dim", a rotation of only part of each
// head, and optionally the keys used as values). The last
// "num_kv_shared_layers" layers compute no keys or values of their own: they
// attend with those of the last earlier layer of their kind.
#pragma once

#include <LMCommon/json/PlainValue.hpp>
#include <LMCommon/json/StringOrNumber.hpp>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace LMText {

struct Gemma4TextConfiguration {
  std::string modelType = "gemma4_text";
  std::int64_t hiddenSize = 1536;
  std::int64_t numHiddenLayers = 35;
  std::int64_t intermediateSize = 6144;
  std::int64_t numAttentionHeads = 8;
  std::int64_t headDim = 256;
  std::int64_t globalHeadDim = 512;
  // Read and kept, but the full layers' rotated share comes from
  // "rope_parameters" only.
  float globalPartialRotaryFactor = 0.25f;
  float rmsNormEps = 1e-6f;
  std::int64_t vocabSize = 262144;
  std::int64_t vocabSizePerLayerInput = 262144;
  std::int64_t numKeyValueHeads = 1;
  std::optional<std::int64_t> numGlobalKeyValueHeads;
  std::int64_t numKvSharedLayers = 20;
  std::int64_t hiddenSizePerLayerInput = 256;
  std::int64_t slidingWindow = 512;
  std::int64_t slidingWindowPattern = 5;
  std::int64_t maxPositionEmbeddings = 131072;
  bool attentionKeqV = false;
  float finalLogitSoftcapping = 30.0f;
  bool useDoubleWideMlp = true;
  bool enableMoEBlock = false;
  std::optional<std::int64_t> numExperts;
  std::optional<std::int64_t> topKExperts;
  std::optional<std::int64_t> moeIntermediateSize;
  // As given; absent means the pattern decides (resolvedLayerTypes).
  std::optional<std::vector<std::string>> layerTypes;
  bool tieWordEmbeddings = true;
  // "use_bidirectional_attention": "vision" opens attention both ways inside
  // runs of picture tokens (read by the vision-language model only).
  std::optional<std::string> useBidirectionalAttention;
  std::optional<std::map<std::string, std::map<std::string, LMCommon::StringOrNumber>>> ropeParameters;
  // From "rope_parameters": the two bases and the full layers' rotated share.
  float slidingRopeTheta = 10000.0f;
  float fullRopeTheta = 1000000.0f;
  float fullPartialRotaryFactor = 1.0f;

  // Reads the keys of `json` (the top level of config.json, or the
  // wrapper's "text_config"); absent and null keys keep their defaults.
  // Throws LMCommon::DecodingError for a value of the wrong type, its path
  // led by `path`.
  static Gemma4TextConfiguration decode(const LMCommon::PlainValue& json);
  static Gemma4TextConfiguration decodeAt(const LMCommon::PlainValue& json, const std::vector<std::string>& path);
  // The same over `defaults` in place of the built-in ones.
  static Gemma4TextConfiguration decodeAt(const LMCommon::PlainValue& json, const std::vector<std::string>& path,
                                          const Gemma4TextConfiguration& defaults);

  // Refuses, with ModelFactoryError::invalidConfiguration, what cannot be
  // built into a model: an "rms_norm_eps" other than 1e-6, "layer_types"
  // shorter than the layers, a pattern below 1 without "layer_types", more
  // shared layers than layers, a shared layer with no earlier layer of its
  // kind, the expert block without its sizes, sizes that are not positive
  // or overflow, and a window below 1 where layers slide.
  void validate() const;

  // "layer_types", or the pattern (p − 1 sliding layers, then a full one)
  // repeated over the layers. Only for a configuration that validates.
  std::vector<std::string> resolvedLayerTypes() const;

  // num_hidden_layers − num_kv_shared_layers: the first shared layer, when
  // positive.
  std::int64_t firstKvSharedLayerIdx() const { return numHiddenLayers - numKvSharedLayers; }
};

// The settings of one layer, from the configuration and its layer types.
struct Gemma4LayerSettings {
  std::string layerType;
  bool isSliding = true;
  bool isKvShared = false;
  std::int64_t headDim = 0;
  std::int64_t kvHeads = 0;
  // A full layer of a configuration with "attention_k_eq_v".
  bool usesKeysAsValues = false;
  std::int64_t mlpWidth = 0;

  static Gemma4LayerSettings of(const Gemma4TextConfiguration& configuration, const std::vector<std::string>& types,
                                std::int64_t layer);
};

}  // namespace LMText
