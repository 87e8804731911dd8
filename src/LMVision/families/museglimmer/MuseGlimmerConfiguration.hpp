// The MuseGlimmer configuration as config.json writes it: the text model
// ("text_config"), the vision tower ("vision_config") and the few top-level
// keys of the assembly. Every key of the two sections is optional; per-layer
// lists are derived from the layer counts when absent.
#pragma once

#include <LMCommon/json/PlainValue.hpp>
#include <LMCommon/json/StringOrNumber.hpp>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace LMVision {

struct MuseGlimmerTextConfiguration {
  std::string modelType = "muse_glimmer_text";
  std::int64_t vocabularySize = 202048;
  std::int64_t hiddenSize = 6656;
  std::int64_t intermediateSize = 19968;
  std::int64_t hiddenLayers = 52;
  std::int64_t attentionHeads = 32;
  std::int64_t kvHeads = 2;
  std::int64_t headDimensions = 128;
  std::int64_t maxPositionEmbeddings = 131072;
  float rmsNormEps = 1e-5f;
  float postNormEps = 1e-8f;
  bool attentionBias = false;
  std::int64_t slidingWindow = 2048;
  float qkScaleFactor = 3.87f;
  float outputMultiplier = 0.19611613f;
  float finalLogitSoftcapping = 20.0f;
  bool tieWordEmbeddings = false;
  std::vector<std::string> layerTypes;
  std::vector<float> layerRopeTheta;
  std::optional<std::map<std::string, LMCommon::StringOrNumber>> ropeParameters;

  // "rope_theta" of "rope_parameters" as a number, else 500000.
  float ropeTheta() const;
  bool isSliding(std::int64_t layer) const {
    return layerTypes[static_cast<std::size_t>(layer)] == "sliding_attention";
  }

  // Fills the derived lists: the last layer and every fourth counted back
  // from it full, the rest sliding; θ 0 on full layers.
  static MuseGlimmerTextConfiguration decode(const LMCommon::PlainValue& json);
  LMCommon::PlainValue encode() const;
  // ModelFactoryError::invalidConfiguration for per-layer lists shorter than
  // the layers and sizes below 1.
  void validate() const;
};

struct MuseGlimmerVisionConfiguration {
  std::string modelType = "muse_glimmer_vision";
  std::int64_t hiddenSize = 1536;
  std::int64_t intermediateSize = 8960;
  std::int64_t attentionHeads = 16;
  std::int64_t hiddenLayers = 50;
  std::int64_t patchSize = 14;
  std::int64_t patchTemporal = 2;
  std::int64_t mergeSize = 2;
  std::int64_t positionEmbeddingHeight = 32;
  std::int64_t positionEmbeddingWidth = 32;
  float layerNormEps = 1e-5f;
  std::vector<std::string> layerTypes;
  std::optional<std::map<std::string, LMCommon::StringOrNumber>> ropeParameters;

  // "rope_theta" of "rope_parameters" as a number, else 10000.
  float ropeTheta() const;
  std::int64_t headWidth() const { return hiddenSize / attentionHeads; }

  // Blocks 3, 7, … and the last one full, the rest windowed, when
  // "layer_types" is absent.
  static MuseGlimmerVisionConfiguration decode(const LMCommon::PlainValue& json);
  LMCommon::PlainValue encode() const;
  // ModelFactoryError::invalidConfiguration for a non-square position table,
  // a merge size below 1, a layer list shorter than the blocks, a width the
  // heads do not divide into an even head width.
  void validate() const;
};

struct MuseGlimmerConfiguration {
  MuseGlimmerTextConfiguration textConfiguration;
  MuseGlimmerVisionConfiguration visionConfiguration;
  std::string modelType = "muse_glimmer";
  std::int64_t imageTokenId = 200092;
  std::int64_t videoTokenId = 200091;
  std::int64_t outHiddenSize = 6144;
  std::int64_t projectorHiddenSize = 4096;

  // "text_config" and "vision_config" are required objects.
  static MuseGlimmerConfiguration decode(const LMCommon::PlainValue& json);
  LMCommon::PlainValue encode() const;
  void validate() const;
};

}  // namespace LMVision
