// The OLMo 2 text model: a dense decoder whose blocks normalise the outputs
// of their sublayers rather than their inputs (post-normalisation), whose
// attention normalises the whole query and key projections before the split
// into heads, and whose output head is tied to the embedding by default.
#pragma once

#include <LMText/decoders/FamilyDecoder.hpp>
#include <LMText/registry/DecoderFields.hpp>

#include <LMCommon/json/PlainValue.hpp>
#include <LMCommon/layers/RoPE.hpp>

#include <cstdint>
#include <optional>
#include <string>

namespace LMText {

// Every common key as most families read it.
struct Olmo2Configuration : DecoderFields {
  // Throws LMCommon::DecodingError for missing or mistyped keys.
  static Olmo2Configuration decode(const LMCommon::PlainValue& json);
  // Throws ModelFactoryError::invalidConfiguration naming the key for sizes
  // no model can be built from.
  void validate() const;
  FamilyDecoderLayout layout() const;
};

// The post-normalised block shared with OLMo 3: "post_attention_layernorm"
// on the attention output, "post_feedforward_layernorm" on the feed-forward
// output, RMS norms "q_norm" and "k_norm" over the whole projections, a
// gated SiLU feed-forward, rotary layers from the common fields.
FamilyDecoderLayout olmoPostNormLayout(const DecoderFields& fields);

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
