// The configuration keys nearly every decoder family reads, read in one place
// with their checks (sizes are integers, epsilons and rotary bases finite
// floats, flags booleans, "rope_scaling" a map of strings and numbers) and
// the defaults most families share. A family's record derives from
// DecoderFields, sets the defaults it has of its own, reads the common keys
// with the rules in which it departs from most families, and then reads the
// keys of its own.
#pragma once

#include <LMCommon/json/ConfigurationDecoding.hpp>
#include <LMCommon/json/PlainValue.hpp>
#include <LMCommon/layers/RoPE.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace LMText {

// A set of the common keys, one bit each.
using DecoderKeys = std::uint32_t;

namespace DecoderKey {
constexpr DecoderKeys hiddenSize = 1u << 0;             // "hidden_size"
constexpr DecoderKeys hiddenLayers = 1u << 1;           // "num_hidden_layers"
constexpr DecoderKeys intermediateSize = 1u << 2;       // "intermediate_size"
constexpr DecoderKeys attentionHeads = 1u << 3;         // "num_attention_heads"
constexpr DecoderKeys kvHeads = 1u << 4;                // "num_key_value_heads"
constexpr DecoderKeys headDimensions = 1u << 5;         // "head_dim"
constexpr DecoderKeys rmsNormEps = 1u << 6;             // "rms_norm_eps"
constexpr DecoderKeys vocabularySize = 1u << 7;         // "vocab_size"
constexpr DecoderKeys maxPositionEmbeddings = 1u << 8;  // "max_position_embeddings"
constexpr DecoderKeys ropeTheta = 1u << 9;              // "rope_theta"
constexpr DecoderKeys ropeTraditional = 1u << 10;       // "rope_traditional"
constexpr DecoderKeys ropeScaling = 1u << 11;           // "rope_scaling"
constexpr DecoderKeys tieWordEmbeddings = 1u << 12;     // "tie_word_embeddings"
constexpr DecoderKeys attentionBias = 1u << 13;         // "attention_bias"
constexpr DecoderKeys mlpBias = 1u << 14;               // "mlp_bias"
// The biases and every rotary key.
constexpr DecoderKeys biases = attentionBias | mlpBias;
constexpr DecoderKeys rotary = ropeTheta | ropeTraditional | ropeScaling;
}  // namespace DecoderKey

// How a family reads the common keys where it departs from most families,
// which require the six sizes (hidden_size, num_hidden_layers,
// intermediate_size, num_attention_heads, rms_norm_eps, vocab_size) and
// default the rest.
struct DecoderKeyRules {
  // Keys that must be present although most families default them.
  DecoderKeys required = 0;
  // Keys that may be absent although most families require them.
  DecoderKeys optional = 0;
  // Keys the family does not read: their members keep what was set before.
  DecoderKeys unread = 0;
};

struct DecoderFields {
  std::int64_t hiddenSize = 0;
  std::int64_t hiddenLayers = 0;
  std::int64_t intermediateSize = 0;
  std::int64_t attentionHeads = 0;
  // When absent: the count set before reading, or else the attention head
  // count.
  std::int64_t kvHeads = 0;
  std::optional<std::int64_t> headDimensions;
  float rmsNormEps = 0;
  std::int64_t vocabularySize = 0;
  std::optional<std::int64_t> maxPositionEmbeddings;
  float ropeTheta = 10000.0f;
  bool ropeTraditional = false;
  std::optional<LMCommon::RoPEScalingConfig> ropeScaling;
  bool tieWordEmbeddings = true;
  bool attentionBias = false;
  bool mlpBias = false;

  // Reads the common keys of the object `json`, found at `path` in the
  // document, by `rules`; an absent (or null) key that may be absent leaves
  // its member as it was. Throws LMCommon::DecodingError naming the key for
  // a missing required key or a value of the wrong type.
  void readDecoderFields(const LMCommon::PlainValue& json, const DecoderKeyRules& rules = {},
                         const LMCommon::ConfigurationDecoding::Path& path = {});

  // "head_dim" when given, else hidden_size / num_attention_heads (0
  // without heads).
  std::int64_t resolvedHeadDimensions() const;
  // Makes the rotary layer of one attention layer with initializeRope: the
  // resolved head dimension, the base, the traditional flag, the scaling
  // settings and the position count.
  std::function<std::shared_ptr<LMCommon::RoPELayer>()> ropeMaker() const;
};

}  // namespace LMText
