// The Mixtral text model: rotary grouped-query attention without biases,
// then in every layer a sparse block of SiLU-gated experts whose router
// keeps the k largest logits and weights them by a softmax over those k.
#pragma once

#include <LMText/decoders/MoEDecoder.hpp>
#include <LMText/registry/DecoderFields.hpp>

#include <LMCommon/json/PlainValue.hpp>

#include <cstdint>
#include <string>

namespace LMText {

// "model_type", the common keys with "vocab_size" (32000) and
// "rms_norm_eps" (1e-5) optional ("head_dim", "max_position_embeddings",
// "rope_scaling" and the biases are not read), and the experts.
struct MixtralConfiguration : DecoderFields {
  std::string modelType = "mixtral";
  std::int64_t numLocalExperts = 8;
  std::int64_t numExpertsPerToken = 2;

  MixtralConfiguration() {
    vocabularySize = 32000;
    rmsNormEps = 1e-5f;
    ropeTheta = 1000000.0f;
    tieWordEmbeddings = false;
  }

  // Throws LMCommon::DecodingError for missing or mistyped keys.
  static MixtralConfiguration decode(const LMCommon::PlainValue& json);
};

class MixtralModel : public MoEDecoderModel {
 public:
  // Throws ModelFactoryError::invalidConfiguration for sizes no model can be
  // built from.
  explicit MixtralModel(const MixtralConfiguration& configuration);
  std::string typeName() const override { return "MixtralModel"; }

  // Drops a tied head's "lm_head" weights and stacks the per-expert
  // "w1"/"w2"/"w3" tensors into the switch layers.
  LMCommon::WeightMap sanitize(LMCommon::WeightMap weights) const override;
  using LLMModel::sanitize;

  const MixtralConfiguration& configuration() const { return configuration_; }

 private:
  MixtralConfiguration configuration_;
};

}  // namespace LMText
