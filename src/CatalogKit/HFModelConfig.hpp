// The part of a Hugging Face repository's "config.json" that the memory
// estimate needs: model type, quantisation block, the transformer's
// dimensions (at the top level or nested under "text_config") and the keys
// that say how the layers use the KV cache. Dimensions at the top level are
// read strictly; nested ones and the layout keys leniently.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <FitKit/ConfigKVLayout.hpp>
#include <OrvaneCore/coding/JSONCoding.hpp>

namespace CatalogKit {

struct HFModelConfig {
  struct Quantization {
    std::optional<std::int64_t> bits;
    std::optional<std::int64_t> groupSize;
    bool operator==(const Quantization&) const = default;
  };

  struct LayoutKeys {
    std::optional<std::vector<std::string>> layerTypes;
    std::optional<std::int64_t> fullAttentionInterval;
    std::optional<std::int64_t> numKvSharedLayers;
    std::optional<std::int64_t> globalHeadDim;
    std::optional<std::int64_t> numGlobalKeyValueHeads;
    std::optional<std::int64_t> slidingWindow;
    std::optional<std::int64_t> slidingWindowPattern;
    std::optional<bool> useSlidingWindow;
    std::optional<std::int64_t> linearConvKernelDim;
    std::optional<std::int64_t> linearNumKeyHeads;
    std::optional<std::int64_t> linearNumValueHeads;
    std::optional<std::int64_t> linearKeyHeadDim;
    std::optional<std::int64_t> linearValueHeadDim;

    // Each key from this set when present, else from `other`; lists are
    // taken whole from one side.
    LayoutKeys merged(const std::optional<LayoutKeys>& other) const;
    bool operator==(const LayoutKeys&) const = default;
  };

  struct TextConfig {
    std::optional<std::int64_t> numHiddenLayers;
    std::optional<std::int64_t> numAttentionHeads;
    std::optional<std::int64_t> numKeyValueHeads;
    std::optional<std::int64_t> hiddenSize;
    std::optional<std::int64_t> headDim;
    std::optional<std::int64_t> maxPositionEmbeddings;
    std::optional<LayoutKeys> layout;
    bool operator==(const TextConfig&) const = default;
  };

  // Present whenever "vision_config" holds anything but null.
  struct VisionConfig {
    bool operator==(const VisionConfig&) const = default;
  };

  std::optional<std::string> modelType;
  std::optional<Quantization> quantization;
  std::optional<std::int64_t> numHiddenLayers;
  std::optional<std::int64_t> numAttentionHeads;
  std::optional<std::int64_t> numKeyValueHeads;
  std::optional<std::int64_t> hiddenSize;
  std::optional<std::int64_t> headDim;
  std::optional<std::int64_t> maxPositionEmbeddings;
  std::optional<std::int64_t> slidingWindow;
  std::optional<LayoutKeys> layout;
  std::optional<TextConfig> textConfig;
  std::optional<VisionConfig> visionConfig;

  // Throws OrvaneCore::DecodingError when the text is not a configuration
  // object or a strictly read key has the wrong type.
  static HFModelConfig decode(std::string_view json);
  static HFModelConfig fromJSON(const OrvaneCore::JSON& json);

  std::optional<std::int64_t> effectiveContextLength() const;
  std::optional<std::int64_t> effectiveLayers() const;
  // KV heads, else the attention heads (multi-head attention).
  std::optional<std::int64_t> effectiveKVHeads() const;
  // "head_dim", else hidden size ÷ attention heads.
  std::optional<std::int64_t> effectiveHeadDim() const;
  // Nothing unless layers, KV heads and head size all resolve.
  std::optional<FitKit::ConfigKVLayout> kvLayout() const;
  bool hasVision() const { return visionConfig.has_value(); }

  bool operator==(const HFModelConfig&) const = default;
};

}  // namespace CatalogKit
