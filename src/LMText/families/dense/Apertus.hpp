// The Apertus text model: a pre-norm decoder whose feed-forward is an
// ungated up/down pair around the trainable XIELU activation, whose query
// and key heads are RMS-normed before the rotation, and whose block norms
// are keyed "attention_layernorm" and "feedforward_layernorm". The head is
// tied by default.
#pragma once

#include <LMText/decoders/FamilyDecoder.hpp>
#include <LMText/registry/DecoderFields.hpp>

#include <LMCommon/json/PlainValue.hpp>
#include <LMCommon/layers/RoPE.hpp>

#include <cstdint>
#include <optional>

namespace LMText {

struct ApertusConfiguration : DecoderFields {
  ApertusConfiguration() { ropeTheta = 1000000.0f; }

  // Throws LMCommon::DecodingError: missing or mistyped keys, and a
  // "rope_scaling" without "factor", without a kind, or with an unknown
  // kind named by a string.
  static ApertusConfiguration decode(const LMCommon::PlainValue& json);
  // Refuses sizes no model can be built from.
  void validate() const;
  FamilyDecoderLayout layout() const;
};

class ApertusModel : public FamilyDecoderModel {
 public:
  explicit ApertusModel(const ApertusConfiguration& configuration);
  std::string typeName() const override { return "ApertusModel"; }

  // Drops precomputed rotary frequencies and, when tied, the "lm_head"
  // weights.
  LMCommon::WeightMap sanitize(LMCommon::WeightMap weights) const override;
  using LLMModel::sanitize;

  // The system-role probe: templates that refuse a system message get the
  // generator that leaves system messages out.
  std::shared_ptr<const LMCommon::MessageGenerator> messageGenerator(
      const LMCommon::Tokenizer& tokenizer) const override;

  const ApertusConfiguration& configuration() const { return configuration_; }

 private:
  ApertusConfiguration configuration_;
};

}  // namespace LMText
