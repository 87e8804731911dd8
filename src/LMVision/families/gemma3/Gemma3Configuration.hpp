// What a Gemma 3 vision-language folder's config.json says: the language side
// ("text_config"), the SigLIP tower ("vision_config") and the top-level
// sizes. Several values are fixed by the architecture and never read (the
// vocabulary of 262,208 rows, the norm epsilon, both rotary bases, the layer
// pattern of five sliding layers and one global one). A missing required key
// or a value of the wrong type fails decoding with LMCommon::DecodingError.
#pragma once

#include <LMVision/families/gemma3/SigLIPVision.hpp>

#include <LMCommon/json/PlainValue.hpp>
#include <LMCommon/layers/RoPE.hpp>
#include <LMCommon/models/BaseConfiguration.hpp>
#include <LMCommon/models/ModelConfigurationValidating.hpp>
#include <LMText/families/gemma/Gemma3Text.hpp>

#include <cstdint>
#include <optional>
#include <string>

namespace LMVision {

struct Gemma3TextConfiguration {
  std::string modelType;
  std::int64_t hiddenSize = 0;
  std::int64_t hiddenLayers = 0;
  std::int64_t intermediateSize = 0;
  std::int64_t slidingWindow = 0;
  std::optional<LMCommon::RoPEScalingConfig> ropeScaling;
  // Applied only when present and above 0.
  std::optional<float> finalLogitSoftcapping;
  std::optional<std::int64_t> _attentionHeads;
  std::optional<std::int64_t> _kvHeads;
  std::optional<std::int64_t> _headDim;
  std::optional<float> _queryPreAttnScalar;

  static constexpr std::int64_t vocabularySize = 262208;
  static constexpr float rmsNormEps = 1e-6f;
  static constexpr float ropeTheta = 1000000.0f;
  static constexpr float ropeLocalBaseFreq = 10000.0f;
  static constexpr std::int64_t slidingWindowPattern = 6;
  static constexpr std::int64_t maxPositionEmbeddings = 4096;

  std::int64_t attentionHeads() const { return _attentionHeads.value_or(8); }
  std::int64_t kvHeads() const { return _kvHeads.value_or(4); }
  std::int64_t headDim() const { return _headDim.value_or(256); }
  float queryPreAttnScalar() const { return _queryPreAttnScalar.value_or(256.0f); }
  // The soft cap when it applies.
  std::optional<float> softcap() const;

  // The record the shared Gemma 3 layers are built from.
  LMText::Gemma3TextConfiguration layers() const;

  // The "text_config" object.
  static Gemma3TextConfiguration decode(const LMCommon::PlainValue& json);
  LMCommon::PlainValue encode() const;
};

struct Gemma3VisionConfiguration {
  std::string modelType;
  std::int64_t hiddenLayers = 0;
  std::int64_t hiddenSize = 0;
  std::int64_t intermediateSize = 0;
  std::int64_t attentionHeads = 0;
  std::int64_t patchSize = 0;
  std::int64_t imageSize = 0;

  static constexpr std::int64_t numChannels = 3;
  static constexpr float layerNormEps = 1e-6f;

  // The tower's sizes (final norm epsilon 1e-5).
  SigLIPVisionSettings tower() const;

  // The "vision_config" object; every key required.
  static Gemma3VisionConfiguration decode(const LMCommon::PlainValue& json);
  LMCommon::PlainValue encode() const;
};

struct Gemma3Configuration : LMCommon::ModelConfigurationValidating {
  Gemma3TextConfiguration textConfiguration;
  Gemma3VisionConfiguration visionConfiguration;
  std::string modelType;
  std::int64_t mmTokensPerImage = 0;
  std::optional<LMCommon::BaseConfiguration::Quantization> quantization;
  std::optional<std::int64_t> _vocabularySize;
  std::optional<std::int64_t> _padTokenId;

  // The reported vocabulary: "vocab_size", else 262,208 (the embedding keeps
  // 262,208 rows either way).
  std::int64_t vocabularySize() const { return _vocabularySize.value_or(Gemma3TextConfiguration::vocabularySize); }
  std::int64_t hiddenSize() const { return textConfiguration.hiddenSize; }
  // The token whose embedding is zeroed in picture prompts.
  std::int64_t padTokenId() const { return _padTokenId.value_or(0); }
  // The integer square root of mm_tokens_per_image: soft tokens a side.
  std::int64_t tokensPerSide() const;

  static Gemma3Configuration decode(const LMCommon::PlainValue& json);
  LMCommon::PlainValue encode() const;

  // Refuses with ModelFactoryError::invalidConfiguration what no model can be
  // built from: text sizes the shared layers refuse (key/value heads of 0, a
  // window below 1), vision heads of 0 or not dividing the width, a patch
  // size of 0 or above the picture, and a soft-token count that is 0, not a
  // square, or finer than the patch grid.
  void validate() const;
  void validateModelConfiguration() const override { validate(); }
};

}  // namespace LMVision
