// The BitNet text model: a pre-norm decoder whose seven projections per
// layer are ternary BitLinear layers (scales multiply), with an RMS norm on
// the attention output before its projection ("attn_sub_norm") and one on
// the gated product before the down projection ("ffn_sub_norm"), and a
// squared-ReLU gated feed-forward. Embedding, final norm and head are
// ordinary; the embedding is the head unless the folder unties it.
#pragma once

#include <LMText/decoders/FamilyDecoder.hpp>
#include <LMText/registry/DecoderFields.hpp>

#include <LMCommon/json/PlainValue.hpp>
#include <LMCommon/layers/RoPE.hpp>

#include <cstdint>
#include <optional>
#include <string>

namespace LMText {

struct BitnetConfiguration : DecoderFields {
  std::string modelType = "bitnet";

  // "num_key_value_heads" defaults to "num_attention_heads". Throws
  // LMCommon::DecodingError for missing or mistyped keys.
  static BitnetConfiguration decode(const LMCommon::PlainValue& json);
  // Refuses sizes no model can be built from, projection widths that are
  // not multiples of 4 (the ternary packing's unit) and heads whose joined
  // width differs from hidden_size (the attention sub-norm has hidden_size
  // weights).
  void validate() const;
  FamilyDecoderLayout layout() const;
};

class BitnetModel : public FamilyDecoderModel {
 public:
  explicit BitnetModel(const BitnetConfiguration& configuration);
  std::string typeName() const override { return "BitnetModel"; }

  // Drops precomputed rotary frequencies and, when tied, the "lm_head"
  // weights; the packed ternary weights load as they are.
  LMCommon::WeightMap sanitize(LMCommon::WeightMap weights) const override;
  using LLMModel::sanitize;

  const BitnetConfiguration& configuration() const { return configuration_; }

 private:
  BitnetConfiguration configuration_;
};

}  // namespace LMText
