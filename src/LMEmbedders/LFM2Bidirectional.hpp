// The LFM2 hybrid network (short convolutions between attention layers) run
// as a bidirectional encoder: no causal masking and no caches, convolutions
// centred on each position. Two variants: one embedding vector per text
// (pooled from the first token by default) and ColBERT, which projects every
// token's state.
#pragma once

#include <LMEmbedders/EmbeddingModel.hpp>

#include <LMCommon/json/PlainValue.hpp>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace LMEmbedders {

struct MLXHead {
  enum class Kind { embedding, colbert };
  Kind head = Kind::embedding;
  std::optional<std::string> pooling;
  std::optional<std::map<std::string, std::string>> prompts;
  std::optional<std::int64_t> projDim;
  std::optional<std::string> queryPrefix;
  std::optional<std::string> documentPrefix;
  std::optional<std::int64_t> queryLength;
  std::optional<std::int64_t> documentLength;

  static MLXHead decode(const LMCommon::PlainValue& json, const std::vector<std::string>& path);
  // "head", then each present optional key.
  LMCommon::PlainValue encode() const;
};

struct LFM2BidirectionalConfiguration {
  std::int64_t vocabSize = 0;
  std::int64_t hiddenSize = 0;
  std::int64_t numHiddenLayers = 0;
  std::int64_t numAttentionHeads = 0;
  std::int64_t numKeyValueHeads = 0;
  float normEps = 1e-5f;
  bool convBias = false;
  std::int64_t convLCache = 3;
  std::int64_t blockFFDim = 0;
  std::int64_t blockMultipleOf = 256;
  float blockFFNDimMultiplier = 1.0f;
  bool blockAutoAdjustFFDim = true;
  float ropeTheta = 1.0e6f;
  std::vector<std::string> layerTypes;
  std::optional<std::int64_t> maxPositionEmbeddings;
  MLXHead mlx;

  // Required: "vocab_size", "hidden_size", "num_hidden_layers",
  // "num_attention_heads", "layer_types", "mlx" (with its "head"). Throws
  // LMCommon::DecodingError.
  static LFM2BidirectionalConfiguration decode(const LMCommon::PlainValue& json);

  std::int64_t headDim() const { return numAttentionHeads > 0 ? hiddenSize / numAttentionHeads : 0; }
  // The indices whose layer type is exactly "full_attention".
  std::vector<std::int64_t> fullAttentionIndices() const;
  // The feed-forward width after the optional automatic adjustment.
  std::int64_t feedForwardWidth() const;
};

class LFM2BidirectionalModel : public EmbeddingModel {
 public:
  // Throws ModelFactoryError::invalidConfiguration for sizes no model can be
  // built from.
  explicit LFM2BidirectionalModel(const LFM2BidirectionalConfiguration& configuration);
  std::string typeName() const override { return "LFM2BidirectionalModel"; }

  std::int64_t vocabularySize() const override { return configuration.vocabSize; }
  // `cls` for the embedding head, `none` for ColBERT.
  std::optional<PoolingStrategy> poolingStrategy() const override;
  // Position and token type ids are ignored; one-dimensional ids and mask
  // are a batch of one.
  EmbeddingModelOutput callAsFunction(const arrays::Array& inputs, const std::optional<arrays::Array>& positionIds,
                                      const std::optional<arrays::Array>& tokenTypeIds,
                                      const std::optional<arrays::Array>& attentionMask) override;
  using EmbeddingModel::callAsFunction;
  // Convolution weights stored channels first become [channels, kernel, 1].
  LMCommon::WeightMap sanitize(LMCommon::WeightMap weights) const override;
  using BaseLanguageModel::sanitize;

  const LFM2BidirectionalConfiguration configuration;
  const MLXHead::Kind head;
};

}  // namespace LMEmbedders
