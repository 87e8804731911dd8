// The configuration records of the Qwen3.5 text models: the text settings
// (hybrid stack of gated delta-net and gated attention layers, optional
// mixture of experts, the multi-token-prediction head's keys), read from
// top level or from "text_config" of a vision-language folder. Every text
// key is optional with its own default; "rope_parameters", when present,
// wins over the top-level rotary keys.
#pragma once

#include <LMCommon/json/PlainValue.hpp>
#include <LMCommon/layers/RoPE.hpp>

#include <cstdint>
#include <optional>
#include <string>

namespace LMText {

struct Qwen35TextConfiguration {
  std::string modelType;
  std::int64_t hiddenSize = 4096;
  std::int64_t hiddenLayers = 32;
  std::int64_t intermediateSize = 14336;
  std::int64_t attentionHeads = 32;
  std::int64_t kvHeads = 8;
  std::int64_t linearNumValueHeads = 64;
  std::int64_t linearNumKeyHeads = 16;
  std::int64_t linearKeyHeadDim = 192;
  std::int64_t linearValueHeadDim = 128;
  std::int64_t linearConvKernelDim = 4;
  float rmsNormEps = 1e-6f;
  std::int64_t vocabularySize = 151936;
  float ropeTheta = 100000.0f;
  float partialRotaryFactor = 0.25f;
  std::int64_t maxPositionEmbeddings = 131072;
  bool tieWordEmbeddings = false;
  bool attentionBias = false;
  // Derived from hidden_size / num_attention_heads when the key is absent
  // (stays absent only when there are no heads to divide by).
  std::optional<std::int64_t> headDim;
  std::optional<LMCommon::RoPEScalingConfig> ropeScaling = defaultRopeScaling();
  std::int64_t fullAttentionInterval = 4;
  std::int64_t mtpNumHiddenLayers = 0;
  bool mtpUseDedicatedEmbeddings = false;
  std::int64_t numExperts = 0;
  std::int64_t numExpertsPerTok = 0;
  // Read and kept; with experts every layer is sparse.
  std::int64_t decoderSparseStep = 1;
  std::int64_t sharedExpertIntermediateSize = 0;
  std::int64_t moeIntermediateSize = 0;
  bool normTopkProb = true;

  // "type" "default", "mrope_section" [11, 11, 10], "rope_theta" 100000,
  // "partial_rotary_factor" 0.25.
  static LMCommon::RoPEScalingConfig defaultRopeScaling();

  // Throws LMCommon::DecodingError for a key of the wrong type.
  static Qwen35TextConfiguration decode(const LMCommon::PlainValue& json);
  // Keys in table order; "head_dim" and "rope_scaling" only when present;
  // never "rope_parameters".
  LMCommon::PlainValue encode() const;

  // Refuses what no model can be built from, naming the keys
  // (ModelFactoryError::invalidConfiguration led by
  // "Qwen35TextConfiguration"): zero or negative sizes, value heads that are
  // not a multiple of key heads, a full_attention_interval of 0, no heads
  // without head_dim, a vocabulary below 1, experts without a usable k,
  // sizes whose products overflow, and a rotary map it cannot build.
  void validate() const;

  // Layer i is a full-attention layer when i + 1 is a multiple of the
  // interval.
  bool isFullAttentionLayer(std::int64_t layer) const;
  // The integer part of partial_rotary_factor × head_dim, at least 1.
  std::int64_t rotaryDimensions() const;
  std::int64_t resolvedHeadDim() const { return headDim.value_or(0); }
};

// Refuses, with ModelFactoryError::invalidConfiguration led by `family` and
// ": ", the attention and delta-net sizes hybrid layers cannot be built from:
// non-positive widths and head counts, more than 65536 layers, heads that
// do not group evenly, an expert count or k out of range, a rotary share
// outside (0, 1], matrices whose float32 bytes leave 64 bits, and a rotary
// map it cannot build. Each family checks its interval, its head_dim
// fallback and the feed-forward widths its layers need itself.
void validateHybridLayerSizes(const std::string& family, const Qwen35TextConfiguration& layers);

// The top-level record of "qwen3_5" and "qwen3_5_moe" folders: the text
// settings under "text_config", or the whole object when that key is absent.
struct Qwen35Configuration {
  std::string modelType;
  Qwen35TextConfiguration textConfig;

  // "model_type" is required.
  static Qwen35Configuration decode(const LMCommon::PlainValue& json);
  // Exactly "model_type" and "text_config".
  LMCommon::PlainValue encode() const;
  void validate() const { textConfig.validate(); }
};

}  // namespace LMText
