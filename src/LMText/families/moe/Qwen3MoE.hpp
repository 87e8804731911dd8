// The Qwen3 mixture-of-experts text model: the Qwen3 attention (per-head
// query and key RMS norms, an explicit "head_dim") followed, layer by layer,
// by a sparse block of SiLU-gated experts under a softmax router or by a
// dense gated feed-forward, as "decoder_sparse_step" and "mlp_only_layers"
// choose; the Qwen3 thinking conventions.
#pragma once

#include <LMText/decoders/MoEDecoder.hpp>
#include <LMText/registry/DecoderFields.hpp>

#include <LMCommon/json/PlainValue.hpp>
#include <LMCommon/layers/RoPE.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace LMText {

// "model_type", the common keys with "num_key_value_heads" and "head_dim"
// required ("rope_traditional" and the biases are not read), and the
// experts.
struct Qwen3MoEConfiguration : DecoderFields {
  std::string modelType = "qwen3_moe";
  std::int64_t numExperts = 0;
  std::int64_t numExpertsPerToken = 0;
  std::int64_t decoderSparseStep = 0;
  std::vector<std::int64_t> mlpOnlyLayers;
  std::int64_t moeIntermediateSize = 0;
  bool normTopkProb = false;

  Qwen3MoEConfiguration() {
    ropeTheta = 1000000.0f;
    tieWordEmbeddings = false;
    maxPositionEmbeddings = 32768;
  }

  // Throws LMCommon::DecodingError for missing or mistyped keys.
  static Qwen3MoEConfiguration decode(const LMCommon::PlainValue& json);
  // Checks "rope_scaling" (ModelFactoryError::invalidConfiguration led by
  // "Qwen3MoEConfiguration.rope_scaling").
  void validate() const;
  // Whether layer i holds the sparse block.
  bool isSparseLayer(std::int64_t layer) const;
  // 1 / factor for a "linear" "type" with a "factor", else 1; throws
  // ModelFactoryError::invalidConfiguration for a factor that is no number.
  float ropeScale() const;
};

class Qwen3MoEModel : public MoEDecoderModel {
 public:
  // Throws ModelFactoryError::invalidConfiguration for sizes no model can be
  // built from (k outside 1...num_experts, a sparse step of 0, ...).
  explicit Qwen3MoEModel(const Qwen3MoEConfiguration& configuration);
  std::string typeName() const override { return "Qwen3MoEModel"; }

  // Drops a tied head's "lm_head" weights and stacks per-expert tensors.
  LMCommon::WeightMap sanitize(LMCommon::WeightMap weights) const override;
  using LLMModel::sanitize;

  std::optional<LMCommon::ReasoningConfig> reasoningConfig() const override;

  const Qwen3MoEConfiguration& configuration() const { return configuration_; }

 private:
  Qwen3MoEConfiguration configuration_;
};

}  // namespace LMText
