// What a PaliGemma folder's config.json says: a first-generation Gemma
// language side ("text_config"), a SigLIP tower ("vision_config") and the
// top-level token ids. A missing required key or a value of the wrong type
// fails decoding with LMCommon::DecodingError.
#pragma once

#include <LMVision/families/gemma3/SigLIPVision.hpp>

#include <LMCommon/json/PlainValue.hpp>
#include <LMCommon/models/ModelConfigurationValidating.hpp>
#include <LMText/families/gemma/Gemma.hpp>

#include <cstdint>
#include <optional>
#include <string>

namespace LMVision {

struct PaliGemmaTextConfiguration {
  std::string modelType;
  std::int64_t hiddenSize = 0;
  std::int64_t hiddenLayers = 0;
  std::int64_t intermediateSize = 0;
  std::int64_t attentionHeads = 0;
  std::int64_t kvHeads = 0;
  std::int64_t vocabularySize = 0;
  std::optional<float> _rmsNormEps;
  std::optional<float> _ropeTheta;
  std::optional<bool> _ropeTraditional;

  float rmsNormEps() const { return _rmsNormEps.value_or(1e-6f); }
  float ropeTheta() const { return _ropeTheta.value_or(10000.0f); }
  bool ropeTraditional() const { return _ropeTraditional.value_or(false); }
  // hidden_size / num_attention_heads.
  std::int64_t headDimensions() const { return attentionHeads > 0 ? hiddenSize / attentionHeads : 0; }
  // The shared Gemma blocks' shape: the exact GELU, no soft caps, no window.
  LMText::GemmaLayout layout() const;

  static PaliGemmaTextConfiguration decode(const LMCommon::PlainValue& json);
};

struct PaliGemmaVisionConfiguration {
  std::string modelType;
  std::int64_t hiddenSize = 0;
  std::int64_t hiddenLayers = 0;
  std::int64_t intermediateSize = 0;
  std::int64_t attentionHeads = 0;
  std::int64_t patchSize = 0;
  std::int64_t projectionDimensions = 0;
  std::int64_t imageSize = 0;
  std::optional<std::int64_t> _channels;
  std::optional<float> _layerNormEps;

  std::int64_t channels() const { return _channels.value_or(3); }
  float layerNormEps() const { return _layerNormEps.value_or(1e-6f); }
  // The tower's sizes; its final norm always uses 1e-5.
  SigLIPVisionSettings tower() const;

  static PaliGemmaVisionConfiguration decode(const LMCommon::PlainValue& json);
};

struct PaliGemmaConfiguration : LMCommon::ModelConfigurationValidating {
  PaliGemmaTextConfiguration textConfiguration;
  PaliGemmaVisionConfiguration visionConfiguration;
  std::string modelType;
  std::int64_t vocabularySize = 0;
  std::int64_t ignoreIndex = 0;
  std::int64_t imageTokenIndex = 0;
  std::int64_t hiddenSize = 0;
  std::int64_t padTokenId = 0;

  // (image_size / patch_size)²: the image features, and the image tokens
  // every prompt starts with.
  std::int64_t patchCount() const { return visionConfiguration.tower().patchCount(); }

  static PaliGemmaConfiguration decode(const LMCommon::PlainValue& json);
  // Refuses with ModelFactoryError::invalidConfiguration what no model can
  // be built from: a vision model_type other than "siglip_vision_model",
  // tower sizes the SigLIP tower refuses, text sizes the Gemma blocks refuse
  // (a vocabulary below 1 among them), a projection_dim other than the text
  // width and a top-level hidden_size below 1.
  void validate() const;
  void validateModelConfiguration() const override { validate(); }
};

}  // namespace LMVision
