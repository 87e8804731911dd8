// The Qwen3 text model: the shared dense decoder without biases, with RMS
// norms over every query and key head before the rotation, an explicit
// "head_dim", rotary layers from initializeRope (every scaling kind it
// knows), its own output head unless the embedding is tied, and the Qwen3
// thinking conventions.
#pragma once

#include <LMText/decoders/DenseDecoder.hpp>
#include <LMText/registry/DecoderFields.hpp>

#include <LMCommon/json/PlainValue.hpp>
#include <LMCommon/layers/RoPE.hpp>

#include <cstdint>
#include <optional>

namespace LMText {

struct Qwen3Configuration : DecoderFields {
  Qwen3Configuration() {
    ropeTheta = 1000000.0f;
    tieWordEmbeddings = false;
    maxPositionEmbeddings = 32768;
  }

  // Throws LMCommon::DecodingError for missing or mistyped keys ("head_dim"
  // is required).
  static Qwen3Configuration decode(const LMCommon::PlainValue& json);
  // Checks "rope_scaling" (ModelFactoryError::invalidConfiguration led by
  // "Qwen3Configuration.rope_scaling: "); a missing one passes.
  void validate() const;
  DenseDecoderLayout layout() const;
};

// The embedding, the blocks and the final norm on their own: its forward
// pass gives the final-normed hidden states.
class Qwen3ModelInner : public DenseModelInner {
 public:
  // Throws ModelFactoryError::invalidConfiguration for sizes no model can be
  // built from.
  explicit Qwen3ModelInner(const Qwen3Configuration& configuration);
  std::string typeName() const override { return "Qwen3ModelInner"; }
};

class Qwen3Model : public DenseDecoderModel {
 public:
  // Throws ModelFactoryError::invalidConfiguration for sizes no model can be
  // built from and for rotary settings initializeRope cannot honour.
  explicit Qwen3Model(const Qwen3Configuration& configuration);
  std::string typeName() const override { return "Qwen3Model"; }

  // Drops a tied head's "lm_head" weights; nothing else.
  LMCommon::WeightMap sanitize(LMCommon::WeightMap weights) const override;
  using LLMModel::sanitize;

  // The Qwen3 thinking tags with their budget transition.
  std::optional<LMCommon::ReasoningConfig> reasoningConfig() const override;

  const Qwen3Configuration& configuration() const { return configuration_; }

 private:
  Qwen3Configuration configuration_;
};

}  // namespace LMText
