// The Qwen2 text model (also built for "acereason" folders): the shared
// dense decoder with biases on the query, key and value projections only,
// the head dimension hidden_size / num_attention_heads, the plain rotary
// layer with an optional linear position scale, and its own output head
// unless the embedding is tied.
#pragma once

#include <LMText/decoders/DenseDecoder.hpp>
#include <LMText/registry/DecoderFields.hpp>

#include <LMCommon/json/PlainValue.hpp>
#include <LMCommon/layers/RoPE.hpp>

#include <cstdint>
#include <optional>

namespace LMText {

struct Qwen2Configuration : DecoderFields {
  Qwen2Configuration() {
    ropeTheta = 1000000.0f;
    tieWordEmbeddings = false;
  }

  // Throws LMCommon::DecodingError for missing or mistyped keys.
  static Qwen2Configuration decode(const LMCommon::PlainValue& json);

  // The rotary position scale: 1 / factor when "rope_scaling" has "type"
  // equal to "linear" and a "factor", else 1. A factor that is not a number
  // throws ModelFactoryError::invalidConfiguration("ropeScaling.factor must
  // be a float").
  float ropeScale() const;
  DenseDecoderLayout layout() const;
};

class Qwen2Model : public DenseDecoderModel {
 public:
  // Throws ModelFactoryError::invalidConfiguration for sizes no model can be
  // built from and for a linear factor that is not a number.
  explicit Qwen2Model(const Qwen2Configuration& configuration);
  std::string typeName() const override { return "Qwen2Model"; }

  // Drops a tied head's "lm_head" weights, then rotary frequencies.
  LMCommon::WeightMap sanitize(LMCommon::WeightMap weights) const override;
  using LLMModel::sanitize;

  const Qwen2Configuration& configuration() const { return configuration_; }

 private:
  Qwen2Configuration configuration_;
};

}  // namespace LMText
