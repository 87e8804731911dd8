// The OLMoE text model: the Qwen3MoE shape with every layer sparse, query
// and key RMS norms over the whole projection width, optional attention and
// expert biases, rotary layers from the shared factory, a tied head by
// default, and experts ranked by their softmax probabilities.
#pragma once

#include <LMText/decoders/MoEDecoder.hpp>
#include <LMText/registry/DecoderFields.hpp>

#include <LMCommon/json/PlainValue.hpp>
#include <LMCommon/layers/RoPE.hpp>

#include <cstdint>
#include <optional>
#include <string>

namespace LMText {

// Every common key as most families read it, and the experts.
struct OlmoEConfiguration : DecoderFields {
  std::int64_t numExperts = 0;
  std::int64_t numExpertsPerToken = 0;
  bool normTopkProb = false;

  // Throws LMCommon::DecodingError for missing or mistyped keys.
  static OlmoEConfiguration decode(const LMCommon::PlainValue& json);
};

class OlmoEModel : public MoEDecoderModel {
 public:
  // Throws ModelFactoryError::invalidConfiguration for sizes no model can be
  // built from and for rotary settings the factory cannot honour.
  explicit OlmoEModel(const OlmoEConfiguration& configuration);
  std::string typeName() const override { return "OlmoEModel"; }

  // Drops a tied head's "lm_head" weights and stacks per-expert tensors.
  LMCommon::WeightMap sanitize(LMCommon::WeightMap weights) const override;
  using LLMModel::sanitize;

  const OlmoEConfiguration& configuration() const { return configuration_; }

 private:
  OlmoEConfiguration configuration_;
};

}  // namespace LMText
