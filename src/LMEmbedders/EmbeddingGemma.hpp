// The Gemma 3 text transformer as a sentence-embedding model. Its forward
// pass pools by itself: the mean of the hidden states over the admitted
// tokens, sent through the checkpoint's dense projections when it has them,
// scaled to unit length in float32.
#pragma once

#include <LMEmbedders/EmbeddingModel.hpp>

#include <LMCommon/json/PlainValue.hpp>
#include <LMCommon/layers/RoPE.hpp>

#include <cstdint>
#include <optional>
#include <string>

namespace LMEmbedders {

struct Gemma3Configuration {
  std::string modelType;
  std::int64_t hiddenSize = 1152;
  std::int64_t hiddenLayers = 26;
  std::int64_t intermediateSize = 6912;
  std::int64_t attentionHeads = 4;
  std::int64_t headDim = 256;
  float rmsNormEps = 1e-6f;
  std::int64_t vocabularySize = 262144;
  std::int64_t kvHeads = 1;
  float ropeTheta = 1.0e6f;
  float ropeLocalBaseFreq = 1.0e4f;
  bool ropeTraditional = false;
  float queryPreAttnScalar = 256.0f;
  std::int64_t slidingWindow = 512;
  std::int64_t slidingWindowPattern = 6;
  std::int64_t maxPositionEmbeddings = 32768;
  std::optional<LMCommon::RoPEScalingConfig> ropeScaling;

  // Reads every key from "text_config" when the document has one, else
  // from the top level; "model_type" is required there. Throws
  // LMCommon::DecodingError.
  static Gemma3Configuration decode(const LMCommon::PlainValue& json);
  // The seventeen keys flat, "rope_scaling" only when present.
  LMCommon::PlainValue encode() const;

  // Whether block `layer` uses the sliding window.
  bool isSliding(std::int64_t layer) const { return (layer + 1) % slidingWindowPattern != 0; }
};

class EmbeddingGemma : public EmbeddingModel {
 public:
  // Throws ModelFactoryError::invalidConfiguration for sizes no model can be
  // built from.
  explicit EmbeddingGemma(const Gemma3Configuration& configuration);
  std::string typeName() const override { return "EmbeddingGemma"; }

  std::int64_t vocabularySize() const override { return config.vocabularySize; }
  // Position and token type ids are ignored. Without a mask, token id 0
  // counts as padding in the mean.
  EmbeddingModelOutput callAsFunction(const arrays::Array& inputs, const std::optional<arrays::Array>& positionIds,
                                      const std::optional<arrays::Array>& tokenTypeIds,
                                      const std::optional<arrays::Array>& attentionMask) override;
  using EmbeddingModel::callAsFunction;

  // Keeps only a "language_model" subtree when there is one, builds the two
  // dense projections when "dense.0.weight" is present (this changes the
  // model: the loader calls it once, before it installs the weights), cuts
  // an oversized embedding table to the vocabulary and drops rotary
  // frequencies and "lm_head" weights.
  LMCommon::WeightMap sanitize(LMCommon::WeightMap weights) const override;
  using BaseLanguageModel::sanitize;

  const Gemma3Configuration config;
};

}  // namespace LMEmbedders
