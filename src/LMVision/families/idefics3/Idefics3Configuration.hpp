// What an Idefics3 (or SmolVLM) folder's config.json says: the text decoder
// ("text_config"), the vision tower ("vision_config") and the top-level
// connector and token settings. The five top-level integers fall back to
// their defaults when they are missing or unreadable; the nested records'
// required keys must be there with the right type.
#pragma once

#include <LMVision/families/gemma3/SigLIPVision.hpp>

#include <LMCommon/json/PlainValue.hpp>
#include <LMCommon/models/ModelConfigurationValidating.hpp>

#include <cstdint>
#include <optional>
#include <string>

namespace LMVision {

struct Idefics3Configuration : LMCommon::ModelConfigurationValidating {
  struct TextConfiguration {
    std::string modelType;
    std::int64_t hiddenSize = 0;
    std::int64_t intermediateSize = 0;
    std::int64_t numAttentionHeads = 0;
    float rmsNormEps = 0;
    std::int64_t vocabSize = 0;
    std::int64_t numKeyValueHeads = 0;
    float ropeTheta = 0;
    std::optional<std::int64_t> _numHiddenLayers;
    std::optional<bool> _ropeTraditional;
    std::optional<bool> _tieWordEmbeddings;

    std::int64_t numHiddenLayers() const { return _numHiddenLayers.value_or(32); }
    bool ropeTraditional() const { return _ropeTraditional.value_or(false); }
    bool tieWordEmbeddings() const { return _tieWordEmbeddings.value_or(false); }
    std::int64_t headDim() const { return hiddenSize / numAttentionHeads; }

    static TextConfiguration decode(const LMCommon::PlainValue& json);
    LMCommon::PlainValue encode() const;
  };

  struct VisionConfiguration {
    std::string modelType;
    std::int64_t hiddenSize = 0;
    std::int64_t numAttentionHeads = 0;
    std::int64_t patchSize = 0;
    std::int64_t imageSize = 0;
    std::optional<std::int64_t> _numHiddenLayers;
    std::optional<std::int64_t> _intermediateSize;
    std::optional<std::int64_t> _numChannels;
    std::optional<float> _layerNormEps;

    std::int64_t numHiddenLayers() const { return _numHiddenLayers.value_or(12); }
    std::int64_t intermediateSize() const { return _intermediateSize.value_or(3072); }
    std::int64_t numChannels() const { return _numChannels.value_or(3); }
    float layerNormEps() const { return _layerNormEps.value_or(1e-6f); }
    // The tower's sizes; the final norm uses the layers' epsilon.
    SigLIPVisionSettings tower() const;

    static VisionConfiguration decode(const LMCommon::PlainValue& json);
    LMCommon::PlainValue encode() const;
  };

  TextConfiguration textConfig;
  VisionConfiguration visionConfig;
  std::string modelType;
  std::int64_t ignoreIndex = -100;
  std::int64_t vocabSize = 128259;
  std::int64_t scaleFactor = 2;
  std::int64_t imageTokenId = 49153;
  std::int64_t imageTokenIndex = 49153;

  // Patches a side of the square picture, and the features each picture
  // gives after the pixel shuffle: (S / p)² / s².
  std::int64_t patchesPerSide() const { return visionConfig.imageSize / visionConfig.patchSize; }
  std::int64_t featuresPerImage() const;

  static Idefics3Configuration decode(const LMCommon::PlainValue& json);
  LMCommon::PlainValue encode() const;

  // Refuses with ModelFactoryError::invalidConfiguration what no model can be
  // built from: a head count, patch size or scale factor of 0 (the derived
  // sizes divide by them), text sizes the decoder refuses, the tower's own
  // refusals, and a patch grid whose side the scale factor does not divide.
  void validate() const;
  void validateModelConfiguration() const override { validate(); }
};

}  // namespace LMVision
