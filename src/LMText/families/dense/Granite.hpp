// The Granite text model: a Llama-shaped decoder with four scalar
// multipliers from config.json: the token embeddings are multiplied by
// embedding_multiplier, both residual branches of every block by
// residual_multiplier, attention uses attention_multiplier as its softmax
// scale, and the logits are divided by logits_scaling.
#pragma once

#include <LMText/decoders/FamilyDecoder.hpp>
#include <LMText/registry/DecoderFields.hpp>

#include <LMCommon/json/PlainValue.hpp>
#include <LMCommon/layers/RoPE.hpp>

#include <cstdint>
#include <optional>

namespace LMText {

// The common keys, "max_position_embeddings", "num_key_value_heads", the
// biases and "tie_word_embeddings" required; neither "head_dim" nor
// "rope_traditional" is read (the rotation is always the split-halves
// layout). "rope_scaling" goes to the rotary factory unchecked; a kind it
// does not know fails the load.
struct GraniteConfiguration : DecoderFields {
  float logitsScaling = 1.0f;
  float attentionMultiplier = 1.0f;
  float embeddingMultiplier = 1.0f;
  float residualMultiplier = 1.0f;

  GraniteConfiguration() {
    ropeTheta = 10000000.0f;
    tieWordEmbeddings = false;
  }

  // Every key but "rope_theta" and "rope_scaling" is required; throws
  // LMCommon::DecodingError.
  static GraniteConfiguration decode(const LMCommon::PlainValue& json);
  // Refuses sizes no model can be built from, and a logits_scaling of 0
  // (every logit would be infinite or undefined).
  void validate() const;
  FamilyDecoderLayout layout() const;
};

class GraniteModel : public FamilyDecoderModel {
 public:
  explicit GraniteModel(const GraniteConfiguration& configuration);
  std::string typeName() const override { return "GraniteModel"; }

  // Drops a tied head's "lm_head" weights; nothing else.
  LMCommon::WeightMap sanitize(LMCommon::WeightMap weights) const override;
  using LLMModel::sanitize;

  const GraniteConfiguration& configuration() const { return configuration_; }

 private:
  GraniteConfiguration configuration_;
};

}  // namespace LMText
