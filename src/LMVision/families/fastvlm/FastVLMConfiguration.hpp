// The FastVLM configuration: the Qwen2-style text record and the base
// record, both read from the top level of config.json, and the FastViTHD
// encoder's record under "vision_config". The encoder's lists are kept as
// read; FastViTHD checks them when it is built.
#pragma once

#include <LMVision/families/qwenvl/Qwen2VLConfiguration.hpp>

#include <LMCommon/json/PlainValue.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace LMVision {

struct FastVLMConfiguration {
  struct VisionConfiguration {
    float classHeadRatio = 0;
    std::int64_t downPatchSize = 0;
    std::int64_t downStride = 0;
    std::vector<bool> downSamples;
    std::vector<std::int64_t> embedDimensions;
    std::int64_t hiddenSize = 0;
    std::int64_t imageSize = 0;
    std::int64_t intermediateSize = 0;
    std::vector<std::int64_t> layers;
    float layerScaleInitValue = 0;
    std::vector<std::int64_t> mlpRatios;
    std::int64_t numClasses = 0;
    std::int64_t patchSize = 0;
    // Per stage: no positional encoding, or its kernel shape.
    std::vector<std::optional<std::vector<std::int64_t>>> posEmbedShapes;
    std::int64_t projectionDim = 0;
    std::int64_t repMixerKernelSize = 0;
    std::vector<std::string> tokenMixers;

    // Every key is required.
    static VisionConfiguration decode(const LMCommon::PlainValue& json);
    // Width of the image features: ⌊cls_ratio · last embed_dims entry⌋.
    std::int64_t featureWidth() const;
  };

  struct BaseConfiguration {
    std::string modelType;
    std::optional<std::int64_t> imageTokenIndex;
    std::int64_t eosTokenId = 0;
    std::string multimodalProjectorType;
    std::int64_t multimodalProjectorHiddenSize = 0;
    std::int64_t tokenizerModelMaxLength = 0;
    std::string tokenizerPaddingSide;

    static BaseConfiguration decode(const LMCommon::PlainValue& json);
    // The placeholder id of the picture: image_token_index, else -200.
    std::int64_t imageToken() const { return imageTokenIndex.value_or(-200); }
  };

  Qwen2VLConfiguration::TextConfiguration textConfiguration;
  VisionConfiguration visionConfiguration;
  BaseConfiguration baseConfiguration;

  // "vision_config", then the text record, then the base record; the first
  // failure (LMCommon::DecodingError) ends decoding.
  static FastVLMConfiguration decode(const LMCommon::PlainValue& json);
  // Projector layers: the depth "mlpNx_gelu" names (2 when N cannot be read
  // as an integer), or nothing for a type of another form (one linear layer).
  std::optional<std::int64_t> projectorDepth() const;
};

}  // namespace LMVision
