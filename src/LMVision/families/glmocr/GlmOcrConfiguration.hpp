// What a GLM-OCR model folder's config.json says: the text decoder
// ("text_config" with its nested "rope_parameters"), the vision tower
// ("vision_config") and the token ids and sizes read from the top level.
// Optional keys are kept as read (absent and null alike leave them empty);
// the accessors without the underscore apply the defaults. A missing
// required key or a value of the wrong type fails decoding with
// LMCommon::DecodingError.
#pragma once

#include <LMCommon/json/PlainValue.hpp>
#include <LMCommon/models/ModelConfigurationValidating.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace LMVision {

struct GlmOcrConfiguration : LMCommon::ModelConfigurationValidating {
  struct RopeParameters {
    std::vector<std::int64_t> mropeSection;
    std::optional<float> _partialRotaryFactor;
    std::optional<float> _ropeTheta;

    float partialRotaryFactor() const { return _partialRotaryFactor.value_or(1.0f); }
    float ropeTheta() const { return _ropeTheta.value_or(10000.0f); }
  };

  struct TextConfiguration {
    std::int64_t hiddenSize = 0, hiddenLayers = 0, intermediateSize = 0, attentionHeads = 0, kvHeads = 0;
    std::int64_t headDim = 0, vocabularySize = 0;
    RopeParameters ropeParameters;
    std::optional<float> _rmsNormEps;
    std::optional<bool> _tieWordEmbeddings;

    float rmsNormEps() const { return _rmsNormEps.value_or(1e-5f); }
    bool tieWordEmbeddings() const { return _tieWordEmbeddings.value_or(false); }
    // partial_rotary_factor × head_dim in 32-bit float, truncated toward zero.
    std::int64_t rotaryDimensions() const;
  };

  struct VisionConfiguration {
    std::int64_t depth = 0, hiddenSize = 0, intermediateSize = 0, numHeads = 0, patchSize = 0;
    std::int64_t outHiddenSize = 0, spatialMergeSize = 0, temporalPatchSize = 0;
    std::optional<std::int64_t> _inChannels;
    std::optional<float> _rmsNormEps;

    std::int64_t inChannels() const { return _inChannels.value_or(3); }
    float rmsNormEps() const { return _rmsNormEps.value_or(1e-5f); }
  };

  struct BaseConfiguration {
    std::string modelType;
    std::optional<std::int64_t> _vocabularySize, _imageTokenId, _videoTokenId, _imageStartTokenId, _hiddenSize;

    std::int64_t vocabularySize() const { return _vocabularySize.value_or(59392); }
    std::int64_t imageTokenId() const { return _imageTokenId.value_or(59280); }
    std::int64_t videoTokenId() const { return _videoTokenId.value_or(59281); }
    std::int64_t imageStartTokenId() const { return _imageStartTokenId.value_or(59256); }
    std::int64_t hiddenSize() const { return _hiddenSize.value_or(1536); }
  };

  TextConfiguration textConfiguration;
  VisionConfiguration visionConfiguration;
  BaseConfiguration baseConfiguration;

  // The whole config.json object; the base record is read from its top level.
  static GlmOcrConfiguration decode(const LMCommon::PlainValue& json);
  // "text_config" and "vision_config" with every stored field; the base
  // record is not written.
  LMCommon::PlainValue encode() const;

  // ModelFactoryError::invalidConfiguration naming the value for sizes no
  // model can be built from: non-positive widths, heads or patch geometry,
  // a vision width the heads do not divide into a multiple of 4, a rotated
  // width that is odd or above head_dim, rotary sections that are negative
  // or add up to more than half the rotated width.
  void validate() const;
  void validateModelConfiguration() const override { validate(); }
};

}  // namespace LMVision
