// The OLMo 2 text model: a dense decoder whose blocks normalise the outputs
// of their sublayers rather than their inputs (post-normalisation), whose
// attention normalises the whole query and key projections before the split
// into heads, and whose output head is tied to the embedding by default.
#pragma once

#include <LMText/decoders/FamilyDecoder.hpp>

#include <LMCommon/json/PlainValue.hpp>
#include <LMCommon/layers/RoPE.hpp>

#include <cstdint>
#include <optional>
#include <string>

namespace LMText {

struct Olmo2Configuration {
  std::int64_t hiddenSize = 0;
  std::int64_t hiddenLayers = 0;
  std::int64_t intermediateSize = 0;
  std::int64_t attentionHeads = 0;
  std::optional<std::int64_t> headDimensions;
  float rmsNormEps = 0;
  std::int64_t vocabularySize = 0;
  std::int64_t kvHeads = 0;
  std::optional<std::int64_t> maxPositionEmbeddings;
  float ropeTheta = 10000.0f;
  bool ropeTraditional = false;
  std::optional<LMCommon::RoPEScalingConfig> ropeScaling;
  bool tieWordEmbeddings = true;
  bool attentionBias = false;
  bool mlpBias = false;

  // "num_key_value_heads" defaults to the head count; throws
  // LMCommon::DecodingError for missing or mistyped keys.
  static Olmo2Configuration decode(const LMCommon::PlainValue& json);
  // The same 15 keys, the optional ones only when present.
  LMCommon::PlainValue encode() const;
  // "head_dim", or hidden_size / num_attention_heads (0 without heads).
  std::int64_t headDim() const;
  // Throws ModelFactoryError::invalidConfiguration naming the key for sizes
  // no model can be built from.
  void validate() const;
  FamilyDecoderLayout layout() const;
};

// The post-normalised block shared with OLMo 3: "post_attention_layernorm"
// on the attention output, "post_feedforward_layernorm" on the feed-forward
// output, RMS norms "q_norm" and "k_norm" over the whole projections, a
// gated SiLU feed-forward; the rotary layers are left to the caller.
FamilyDecoderLayout olmoPostNormLayout(std::int64_t vocabularySize, std::int64_t hiddenSize, std::int64_t hiddenLayers,
                                       std::int64_t intermediateSize, std::int64_t attentionHeads, std::int64_t kvHeads,
                                       std::int64_t headDim, float rmsNormEps, bool attentionBias, bool mlpBias,
                                       bool tied);

// The sanitising of both OLMo families: drops the rotary
// "self_attn.rotary_emb.inv_freq" buffers, then a tied head's "lm_head"
// weights.
LMCommon::WeightMap sanitizeOlmoWeights(LMCommon::WeightMap weights, bool tieWordEmbeddings);

class Olmo2Model : public FamilyDecoderModel {
 public:
  explicit Olmo2Model(const Olmo2Configuration& configuration);
  std::string typeName() const override { return "Olmo2Model"; }

  // Drops the rotary "self_attn.rotary_emb.inv_freq" buffers, then a tied
  // head's "lm_head" weights.
  LMCommon::WeightMap sanitize(LMCommon::WeightMap weights) const override;
  using LLMModel::sanitize;

  const Olmo2Configuration& configuration() const { return configuration_; }

 private:
  Olmo2Configuration configuration_;
};

}  // namespace LMText
