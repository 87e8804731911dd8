// The MiMo text model: the shared dense decoder with biased query, key and
// value projections, its own output head unless the embedding is tied, and
// no multi-token-prediction layers (their checkpoint weights are dropped).
#pragma once

#include <LMText/decoders/DenseDecoder.hpp>

#include <LMCommon/json/PlainValue.hpp>
#include <LMCommon/layers/RoPE.hpp>

#include <cstdint>
#include <optional>

namespace LMText {

struct MiMoConfiguration {
  std::int64_t hiddenSize = 0;
  std::int64_t hiddenLayers = 0;
  std::int64_t intermediateSize = 0;
  std::int64_t attentionHeads = 0;
  float rmsNormEps = 0;
  std::int64_t vocabularySize = 0;
  std::int64_t kvHeads = 0;
  std::int64_t maxPositionEmbeddings = 32768;
  float ropeTheta = 10000.0f;
  bool ropeTraditional = false;
  std::optional<LMCommon::RoPEScalingConfig> ropeScaling;
  bool tieWordEmbeddings = false;
  // Kept from the checkpoint; no layer is built from it.
  std::int64_t numNextnPredictLayers = 2;

  // Throws LMCommon::DecodingError for missing or mistyped keys.
  static MiMoConfiguration decode(const LMCommon::PlainValue& json);
  // The same keys, "rope_scaling" only when present.
  LMCommon::PlainValue encode() const;
  std::int64_t headDimensions() const;
  DenseDecoderLayout layout() const;
};

class MiMoModel : public DenseDecoderModel {
 public:
  // Throws ModelFactoryError::invalidConfiguration for sizes no model can be
  // built from and for rotary settings the rotary factory cannot honour.
  explicit MiMoModel(const MiMoConfiguration& configuration);
  std::string typeName() const override { return "MiMoModel"; }

  // Drops a tied head's "lm_head" weights, stored rotary frequencies and the
  // multi-token-prediction layers ("model.mtp_layers.").
  LMCommon::WeightMap sanitize(LMCommon::WeightMap weights) const override;
  using LLMModel::sanitize;

  const MiMoConfiguration& configuration() const { return configuration_; }

 private:
  MiMoConfiguration configuration_;
};

}  // namespace LMText
