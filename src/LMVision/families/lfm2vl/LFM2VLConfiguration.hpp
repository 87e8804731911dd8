// The LFM2-VL configuration: the text section (an LFM2 stack), the vision
// section (the tower with its resized position table) and the projector's
// settings. Keys marked unused by the family (do_image_splitting and the
// tile and token limits) are read, checked for type and kept.
#pragma once

#include <LMText/families/lfm2/LFM2.hpp>

#include <LMCommon/json/PlainValue.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace LMVision {

struct LFM2VLConfiguration {
  struct TextConfiguration {
    std::string modelType;
    std::int64_t hiddenSize = 0;
    std::int64_t hiddenLayers = 0;
    std::int64_t attentionHeads = 0;
    std::int64_t kvHeads = 0;
    std::int64_t vocabularySize = 0;
    float normEps = 1e-5f;
    bool convBias = false;
    std::int64_t convLCache = 3;
    std::optional<std::int64_t> blockDim;
    std::optional<std::int64_t> blockFFDim;
    std::int64_t blockMultipleOf = 256;
    float blockFFNDimMultiplier = 1.0f;
    bool blockAutoAdjustFFDim = true;
    std::optional<std::vector<std::int64_t>> fullAttnIdxs;
    std::optional<std::vector<std::string>> layerTypes;
    float ropeTheta = 1e6f;

    // The same layers as the LFM2 text model.
    LMText::LFM2Configuration lfm2() const;
  };
  struct VisionConfiguration {
    std::string modelType;
    std::int64_t hiddenSize = 0;
    std::int64_t intermediateSize = 0;
    std::int64_t numHiddenLayers = 0;
    std::int64_t numAttentionHeads = 0;
    std::int64_t numChannels = 3;
    std::int64_t imageSize = 224;
    std::int64_t patchSize = 16;
    std::int64_t numPatches = 256;
    float layerNormEps = 1e-6f;
  };

  TextConfiguration textConfiguration;
  VisionConfiguration visionConfiguration;
  std::string modelType;
  std::int64_t downsampleFactor = 2;
  bool downsampleFactorGiven = false;
  std::int64_t imageTokenId = 396;
  bool projectorBias = true;
  std::int64_t projectorHiddenSize = 2560;
  bool projectorUseLayernorm = true;
  std::int64_t visionFeatureLayer = -1;
  bool doImageSplitting = true;
  std::int64_t maxImageTokens = 256;
  std::int64_t maxNumPatches = 1024;
  std::int64_t minImageTokens = 64;
  std::int64_t minTiles = 2;
  bool useThumbnail = false;

  // Throws LMCommon::DecodingError for a missing required key or a value of
  // the wrong type.
  static LFM2VLConfiguration decode(const LMCommon::PlainValue& json);
  // The encoder layers built: all, or those up to vision_feature_layer
  // (counted from the end when negative) when it names one.
  std::int64_t encoderLayers() const;
  // Side of the stored position table: ⌊√num_patches⌋.
  std::int64_t positionTableSide() const;
  // ModelFactoryError::invalidConfiguration naming the value: the text
  // stack's refusals, vision heads that do not divide the width, a
  // position table that is not square, non-positive sizes.
  void validate() const;
};

}  // namespace LMVision
