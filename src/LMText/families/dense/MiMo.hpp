// The MiMo text model: the shared dense decoder with biased query, key and
// value projections, its own output head unless the embedding is tied, and
// no multi-token-prediction layers (their checkpoint weights are dropped).
#pragma once

#include <LMText/decoders/DenseDecoder.hpp>
#include <LMText/registry/DecoderFields.hpp>

#include <LMCommon/json/PlainValue.hpp>
#include <LMCommon/layers/RoPE.hpp>

#include <cstdint>
#include <optional>

namespace LMText {

struct MiMoConfiguration : DecoderFields {
  // Kept from the checkpoint; no layer is built from it.
  std::int64_t numNextnPredictLayers = 2;

  MiMoConfiguration() {
    maxPositionEmbeddings = 32768;
    tieWordEmbeddings = false;
  }

  // Throws LMCommon::DecodingError for missing or mistyped keys.
  static MiMoConfiguration decode(const LMCommon::PlainValue& json);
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
