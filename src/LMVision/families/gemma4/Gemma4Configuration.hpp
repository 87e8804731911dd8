// What a Gemma 4 vision-language folder's config.json says: the language
// side under "text_config" (the Gemma 4 text settings, with the unified
// variant's own defaults when its model type says so), the vision tower
// under "vision_config", and the special token ids and soft-token counts at
// the top level. Absent and null keys take their defaults; a value of the
// wrong type fails decoding with LMCommon::DecodingError.
#pragma once

#include <LMCommon/json/PlainValue.hpp>
#include <LMCommon/models/BaseConfiguration.hpp>
#include <LMText/families/gemma/Gemma4TextConfiguration.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace LMVision {

struct Gemma4VisionConfiguration {
  std::string modelType = "gemma4_vision";
  std::int64_t hiddenLayers = 16;
  std::int64_t hiddenSize = 768;
  std::int64_t intermediateSize = 3072;
  std::int64_t attentionHeads = 12;
  std::int64_t keyValueHeads = 12;
  std::int64_t headDim = 64;
  std::int64_t patchSize = 16;
  float rmsNormEps = 1e-6f;
  std::int64_t defaultOutputLength = 280;
  std::int64_t positionEmbeddingSize = 10240;
  std::int64_t poolingKernelSize = 3;
  bool useClippedLinears = false;
  bool standardize = false;
  float ropeTheta = 100.0f;

  // "num_key_value_heads" defaults to the decoded "num_attention_heads".
  static Gemma4VisionConfiguration decodeAt(const LMCommon::PlainValue& json, const std::vector<std::string>& path);
  // ModelFactoryError::invalidConfiguration for a patch size or pooling
  // kernel below 1, a head size that is not a positive multiple of 4 (two
  // rotary axes, each rotated in halves), and sizes below 1.
  void validate() const;
};

// The text settings of a "text_config" object. The unified model types
// ("gemma4_unified", "gemma4_unified_text") start from their own defaults
// (48 layers of width 3840, every sixth full, no shared layers or per-layer
// inputs, keys as values with one global key/value head, pictures attended
// both ways); "vocab_size_per_layer_input" defaults to the decoded
// "vocab_size". Refuses, while decoding, more shared layers than layers.
LMText::Gemma4TextConfiguration decodeGemma4TextConfiguration(const LMCommon::PlainValue& json,
                                                              const std::vector<std::string>& path);

struct Gemma4Configuration {
  LMText::Gemma4TextConfiguration textConfiguration;
  Gemma4VisionConfiguration visionConfiguration;
  std::string modelType = "gemma4";
  std::optional<LMCommon::BaseConfiguration::Quantization> quantization;
  std::int64_t imageTokenId = 258880;
  std::optional<std::int64_t> audioTokenId;
  std::optional<std::int64_t> videoTokenId;
  std::int64_t boiTokenId = 255999;
  std::optional<std::int64_t> eoiTokenId;
  std::int64_t visionSoftTokensPerImage = 280;
  std::int64_t visionSoftTokensPerVideoFrame = 70;
  bool tieWordEmbeddings = true;
  std::optional<std::int64_t> _vocabularySize;
  std::optional<std::int64_t> _hiddenSize;
  std::optional<std::int64_t> _padTokenId;

  // "text_config" and "vision_config" are required. Soft tokens per picture
  // default to the tower's "default_output_length", "tie_word_embeddings"
  // to the text settings' value.
  static Gemma4Configuration decode(const LMCommon::PlainValue& json);
  // The text settings' own check (LMText), layer kinds other than
  // "full_attention" and "sliding_attention", and the vision check; throws
  // ModelFactoryError::invalidConfiguration.
  void validate() const;

  // The top-level value when given, else the text settings' one.
  std::int64_t vocabularySize() const { return _vocabularySize.value_or(textConfiguration.vocabSize); }
  std::int64_t hiddenSize() const { return _hiddenSize.value_or(textConfiguration.hiddenSize); }
  std::optional<std::int64_t> padTokenId() const { return _padTokenId; }
};

}  // namespace LMVision
