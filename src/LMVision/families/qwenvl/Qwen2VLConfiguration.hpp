// What a Qwen2-VL or Qwen2.5-VL model folder's config.json says: the
// language model (its keys at the top level), the vision tower (the object
// "vision_config") and the token ids and top-level sizes. Defaults are
// applied when a key is absent; a missing required key or a value of the
// wrong type fails decoding with LMCommon::DecodingError.
#pragma once

#include <LMCommon/json/PlainValue.hpp>
#include <LMCommon/layers/RoPE.hpp>
#include <LMCommon/models/ModelConfigurationValidating.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace LMVision {

struct Qwen2VLConfiguration : LMCommon::ModelConfigurationValidating {
  // Also decoded on its own by other families.
  struct TextConfiguration {
    std::string modelType;
    std::int64_t hiddenSize = 0;
    std::int64_t hiddenLayers = 0;
    std::int64_t intermediateSize = 0;
    std::int64_t attentionHeads = 0;
    float rmsNormEps = 1e-6f;
    std::int64_t vocabularySize = 0;
    std::int64_t kvHeads = 0;
    std::int64_t maxPositionEmbeddings = 32768;
    float ropeTheta = 1000000.0f;
    bool ropeTraditional = false;
    std::optional<LMCommon::RoPEScalingConfig> ropeScaling;
    bool tieWordEmbeddings = true;

    static TextConfiguration decode(const LMCommon::PlainValue& json);
  };

  struct VisionConfiguration {
    std::int64_t depth = 0;
    std::int64_t embedDimensions = 0;
    // The merger's output width (the language model's width).
    std::int64_t hiddenSize = 0;
    std::int64_t numHeads = 0;
    std::int64_t patchSize = 0;
    float mlpRatio = 0;
    std::int64_t inChannels = 3;
    float layerNormEps = 1e-6f;
    std::int64_t spatialPatchSize = 0;
    std::int64_t spatialMergeSize = 0;
    std::int64_t temporalPatchSize = 0;

    static VisionConfiguration decode(const LMCommon::PlainValue& json);
    // Throws ModelFactoryError::invalidConfiguration naming the sizes when no
    // tower can be built from them.
    void validate() const;
  };

  struct BaseConfiguration {
    std::string modelType;
    std::int64_t vocabularySize = 0;
    std::int64_t imageTokenId = 0;
    std::int64_t videoTokenId = 0;
    std::int64_t hiddenSize = 0;

    static BaseConfiguration decode(const LMCommon::PlainValue& json);
  };

  TextConfiguration textConfiguration;
  VisionConfiguration visionConfiguration;
  BaseConfiguration baseConfiguration;

  // The whole config.json object.
  static Qwen2VLConfiguration decode(const LMCommon::PlainValue& json);
  // The rotary sections of the text part, then the vision sizes.
  void validate() const;
  void validateModelConfiguration() const override { validate(); }
};

struct Qwen25VLConfiguration : LMCommon::ModelConfigurationValidating {
  struct TextConfiguration {
    std::string modelType;
    std::int64_t hiddenSize = 0;
    std::int64_t hiddenLayers = 0;
    std::int64_t intermediateSize = 0;
    std::int64_t attentionHeads = 0;
    float rmsNormEps = 1e-6f;
    std::int64_t vocabularySize = 0;
    std::int64_t kvHeads = 0;
    std::int64_t maxPositionEmbeddings = 128000;
    float ropeTheta = 1000000.0f;
    bool ropeTraditional = false;
    std::optional<LMCommon::RoPEScalingConfig> ropeScaling;
    bool tieWordEmbeddings = true;
    std::int64_t slidingWindow = 32768;
    bool useSlidingWindow = false;

    static TextConfiguration decode(const LMCommon::PlainValue& json);
  };

  struct VisionConfiguration {
    std::int64_t depth = 0;
    // The tower's width.
    std::int64_t hiddenSize = 0;
    std::int64_t intermediateSize = 0;
    std::int64_t outHiddenSize = 0;
    std::int64_t numHeads = 0;
    std::int64_t patchSize = 0;
    std::int64_t inChans = 3;
    float layerNormEps = 1e-6f;
    std::int64_t spatialPatchSize = 0;
    std::int64_t spatialMergeSize = 0;
    std::int64_t temporalPatchSize = 0;
    // Window side in pixels.
    std::int64_t windowSize = 0;
    std::vector<std::int64_t> fullattBlockIndexes;
    std::int64_t tokensPerSecond = 0;
    bool skipVision = false;
    // Kept as read: the tower's MLP uses SiLU whatever it says.
    std::string hiddenAct = "silu";

    static VisionConfiguration decode(const LMCommon::PlainValue& json);
    // Throws ModelFactoryError::invalidConfiguration naming the sizes when no
    // tower can be built from them (a window of no merged patch included).
    void validate() const;
  };

  struct BaseConfiguration {
    std::string modelType;
    std::int64_t vocabularySize = 0;
    std::int64_t imageTokenId = 0;
    std::int64_t videoTokenId = 0;
    std::int64_t visionStartTokenId = 0;
    std::int64_t visionEndTokenId = 0;
    std::int64_t visionTokenId = 0;
    std::int64_t hiddenSize = 0;
    std::int64_t numAttentionHeads = 0;
    std::int64_t numHiddenLayers = 0;
    std::int64_t intermediateSize = 0;
    std::int64_t numKeyValueHeads = 0;
    std::int64_t slidingWindow = 0;
    bool useSlidingWindow = false;
    std::int64_t maxWindowLayers = 0;

    static BaseConfiguration decode(const LMCommon::PlainValue& json);
  };

  TextConfiguration textConfiguration;
  VisionConfiguration visionConfiguration;
  BaseConfiguration baseConfiguration;

  static Qwen25VLConfiguration decode(const LMCommon::PlainValue& json);
  void validate() const;
  void validateModelConfiguration() const override { validate(); }
};

}  // namespace LMVision
