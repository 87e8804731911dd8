// The MiniMax mixture-of-experts text model: grouped-query attention with
// optional query and key norms over the whole projections and rotation of
// the first "rotary_dim" features of each head, then in every layer a
// sparse block of experts chosen by sigmoid scores plus a selection bias and
// weighted by the unbiased scores normalised to one. Block-scaled 8-bit
// checkpoints are dequantised while sanitising.
#pragma once

#include <LMText/families/moe/RoutedMoELayers.hpp>

#include <LMCommon/json/PlainValue.hpp>

#include <cstdint>
#include <optional>
#include <string>

namespace LMText {

// Every key required but "head_dim".
struct MiniMaxConfiguration {
  std::string modelType;
  std::int64_t hiddenSize = 0;
  std::int64_t intermediateSize = 0;
  std::int64_t attentionHeads = 0;
  std::int64_t kvHeads = 0;
  std::int64_t maxPositionEmbeddings = 0;
  std::int64_t numExpertsPerTok = 0;
  std::int64_t numLocalExperts = 0;
  std::int64_t sharedIntermediateSize = 0;
  std::int64_t hiddenLayers = 0;
  float rmsNormEps = 0;
  float ropeTheta = 0;
  std::int64_t rotaryDim = 0;
  std::int64_t vocabularySize = 0;
  bool tieWordEmbeddings = false;
  std::string scoringFunc;
  std::optional<std::int64_t> headDim;
  bool useQkNorm = false;

  // Throws LMCommon::DecodingError for missing or mistyped keys.
  static MiniMaxConfiguration decode(const LMCommon::PlainValue& json);
  // "head_dim", else hidden_size / num_attention_heads.
  std::int64_t resolvedHeadDim() const;
};

class MiniMaxModel : public RoutedDecoderModel {
 public:
  // Throws ModelFactoryError::invalidConfiguration naming the key for sizes
  // no model can be built from.
  explicit MiniMaxModel(const MiniMaxConfiguration& configuration);
  std::string typeName() const override { return "MiniMaxModel"; }

  // Drops a tied head, dequantises block-scaled weights and stacks the
  // per-expert "w1", "w2", "w3" tensors.
  LMCommon::WeightMap sanitize(LMCommon::WeightMap weights) const override;
  using LLMModel::sanitize;

  const MiniMaxConfiguration& configuration() const { return configuration_; }

 private:
  MiniMaxConfiguration configuration_;
};

}  // namespace LMText
