// The Helium text model: the shared dense decoder with the head dimension
// always hidden_size / num_attention_heads, interleaved (traditional)
// rotary pairs without scaling, optional query/key/value and feed-forward
// biases (never on the output projection) and its own output head unless
// the embedding is tied.
#pragma once

#include <LMText/decoders/DenseDecoder.hpp>

#include <LMCommon/json/PlainValue.hpp>

#include <cstdint>
#include <optional>

namespace LMText {

struct HeliumConfiguration {
  std::int64_t hiddenSize = 0;
  std::int64_t hiddenLayers = 0;
  std::int64_t intermediateSize = 0;
  std::int64_t attentionHeads = 0;
  // Decoded and kept; the model uses hidden_size / num_attention_heads.
  std::optional<std::int64_t> headDimensions;
  float rmsNormEps = 0;
  std::int64_t vocabularySize = 0;
  std::int64_t kvHeads = 0;
  std::optional<std::int64_t> maxPositionEmbeddings;
  float ropeTheta = 100000.0f;
  bool tieWordEmbeddings = false;
  bool attentionBias = false;
  bool mlpBias = false;
  // No key: the rotation is always the interleaved layout.
  bool ropeTraditional = true;

  // Throws LMCommon::DecodingError for missing or mistyped keys.
  static HeliumConfiguration decode(const LMCommon::PlainValue& json);
  // The same thirteen keys; "head_dim" and "max_position_embeddings" only
  // when present.
  LMCommon::PlainValue encode() const;
  // Refuses sizes no model can be built from.
  void validate() const;
  DenseDecoderLayout layout() const;
};

using HeliumAttention = DenseAttention;
using HeliumMLP = DenseMLP;
using HeliumDecoderLayer = DenseTransformerBlock;
using HeliumModelInner = DenseModelInner;

class HeliumModel : public DenseDecoderModel {
 public:
  explicit HeliumModel(const HeliumConfiguration& configuration);
  std::string typeName() const override { return "HeliumModel"; }

  // Drops precomputed rotary frequencies only; a tied checkpoint's
  // "lm_head" weights are left for the loader's check.
  LMCommon::WeightMap sanitize(LMCommon::WeightMap weights) const override;
  using LLMModel::sanitize;

  const HeliumConfiguration& configuration() const { return configuration_; }

 private:
  HeliumConfiguration configuration_;
};

}  // namespace LMText
