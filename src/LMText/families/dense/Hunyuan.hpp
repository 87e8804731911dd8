// The Hunyuan dense text model: a pre-norm decoder whose rotation is the NTK
// "alpha" form (the base raised by the "alpha" entry of "rope_scaling"),
// whose query and key heads are RMS-normed after the rotation ("query_
// layernorm", "key_layernorm", on by default), whose head dimension falls
// back from "head_dim" to "attention_head_dim" to hidden_size / heads, and
// where one switch gives biases to all four attention projections.
#pragma once

#include <LMText/decoders/FamilyDecoder.hpp>
#include <LMText/registry/DecoderFields.hpp>

#include <LMCommon/json/PlainValue.hpp>
#include <LMCommon/layers/RoPE.hpp>

#include <cstdint>
#include <optional>

namespace LMText {

// The common keys, "num_key_value_heads" required, the head width from
// "head_dim" or else "attention_head_dim"; neither "rope_traditional" nor
// "mlp_bias" is read, and "max_position_embeddings" is kept but read by no
// layer.
struct HunyuanConfiguration : DecoderFields {
  bool useQkNorm = true;

  HunyuanConfiguration() {
    tieWordEmbeddings = false;
    maxPositionEmbeddings = 32768;
  }

  // Throws LMCommon::DecodingError for missing or mistyped keys.
  static HunyuanConfiguration decode(const LMCommon::PlainValue& json);
  // Refuses sizes no model can be built from (an odd head, and a head of 2
  // for which the alpha rule divides by zero).
  void validate() const;
  // The "alpha" entry of "rope_scaling" when it reads as a number, else 1.
  float ropeAlpha() const;
  FamilyDecoderLayout layout() const;
};

class HunyuanModel : public FamilyDecoderModel {
 public:
  explicit HunyuanModel(const HunyuanConfiguration& configuration);
  std::string typeName() const override { return "HunyuanModel"; }

  // Drops a tied head's "lm_head" weights; nothing else.
  LMCommon::WeightMap sanitize(LMCommon::WeightMap weights) const override;
  using LLMModel::sanitize;

  const HunyuanConfiguration& configuration() const { return configuration_; }

 private:
  HunyuanConfiguration configuration_;
};

}  // namespace LMText
