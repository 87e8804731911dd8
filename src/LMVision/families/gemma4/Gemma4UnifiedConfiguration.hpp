// What a unified Gemma 4 folder's config.json says ("gemma4_unified"): the
// Gemma 4 text settings under "text_config" (or at the top level when there
// is none), the patch embedder's sizes under "vision_config", the audio
// projection's under "audio_config", and the media token ids and soft-token
// counts. Absent and null keys take their defaults; a value of the wrong
// type fails decoding with LMCommon::DecodingError.
#pragma once

#include <LMCommon/json/PlainValue.hpp>
#include <LMCommon/models/BaseConfiguration.hpp>
#include <LMCommon/models/ModelConfigurationValidating.hpp>
#include <LMText/families/gemma/Gemma4TextConfiguration.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace LMVision {

struct Gemma4UnifiedVisionConfiguration {
  std::string modelType = "gemma4_unified_vision";
  std::int64_t patchSize = 16;
  std::int64_t poolingKernelSize = 3;
  std::optional<std::int64_t> _modelPatchSize;
  std::int64_t mmEmbedDim = 3840;
  std::int64_t mmPositionEmbeddingSize = 1120;
  std::int64_t numSoftTokens = 280;
  float rmsNormEps = 1e-6f;
  std::int64_t outputProjectionDimensions = 3840;

  // "model_patch_size", else patch_size × pooling_kernel_size.
  std::int64_t modelPatchSize() const { return _modelPatchSize.value_or(patchSize * poolingKernelSize); }
  // The values of one flattened patch, modelPatchSize² × 3.
  std::int64_t patchDimensions() const { return modelPatchSize() * modelPatchSize() * 3; }

  static Gemma4UnifiedVisionConfiguration decodeAt(const LMCommon::PlainValue& json);
};

struct Gemma4UnifiedAudioConfiguration {
  std::string modelType = "gemma4_unified_audio";
  std::int64_t audioSamplesPerToken = 640;
  std::int64_t audioEmbedDim = 640;
  std::int64_t hiddenSize = 640;
  std::int64_t outputProjectionDimensions = 640;
  float rmsNormEps = 1e-6f;

  static Gemma4UnifiedAudioConfiguration decodeAt(const LMCommon::PlainValue& json);
};

struct Gemma4UnifiedConfiguration : LMCommon::ModelConfigurationValidating {
  LMText::Gemma4TextConfiguration textConfiguration;
  std::optional<Gemma4UnifiedVisionConfiguration> visionConfiguration;
  std::optional<Gemma4UnifiedAudioConfiguration> audioConfiguration;
  std::string modelType = "gemma4_unified";
  std::optional<LMCommon::BaseConfiguration::Quantization> quantization;
  std::int64_t imageTokenId = 258880;
  std::int64_t audioTokenId = 258881;
  std::int64_t videoTokenId = 258884;
  std::int64_t boiTokenId = 255999;
  std::int64_t eoiTokenId = 258882;
  std::int64_t boaTokenId = 256000;
  // "eoa_token_id", else "eoa_token_index".
  std::optional<std::int64_t> eoaTokenId;
  std::int64_t visionSoftTokensPerImage = 280;
  std::int64_t visionSoftTokensPerVideoFrame = 70;
  std::int64_t audioSoftTokensPerImage = 750;
  std::int64_t audioMsPerToken = 40;
  bool tieWordEmbeddings = true;
  std::optional<std::int64_t> _vocabularySize;
  std::optional<std::int64_t> _hiddenSize;
  std::optional<std::int64_t> _padTokenId;

  static Gemma4UnifiedConfiguration decode(const LMCommon::PlainValue& json);
  // The text settings' own check and their layer kinds, and sizes below 1
  // (or beyond 2^24) in the vision and audio records; throws
  // ModelFactoryError::invalidConfiguration.
  void validate() const;
  void validateModelConfiguration() const override { validate(); }

  std::int64_t vocabularySize() const { return _vocabularySize.value_or(textConfiguration.vocabSize); }
  std::int64_t hiddenSize() const { return _hiddenSize.value_or(textConfiguration.hiddenSize); }
  std::optional<std::int64_t> padTokenId() const { return _padTokenId; }
};

}  // namespace LMVision
