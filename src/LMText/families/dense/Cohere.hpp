// The Cohere text model: every block normalises its input once with a layer
// norm (scale and bias) and feeds it to attention and feed-forward in
// parallel; the rotation is always interleaved (traditional) without
// scaling; the token embedding is the output head; the logits are multiplied
// by logit_scale.
#pragma once

#include <LMText/decoders/FamilyDecoder.hpp>

#include <LMCommon/json/PlainValue.hpp>
#include <LMCommon/layers/RoPE.hpp>

#include <cstdint>
#include <optional>

namespace LMText {

struct CohereConfiguration {
  std::int64_t hiddenSize = 0;
  std::int64_t hiddenLayers = 0;
  std::int64_t intermediateSize = 0;
  std::int64_t attentionHeads = 0;
  float layerNormEps = 0;
  std::int64_t vocabularySize = 0;
  std::int64_t kvHeads = 0;
  float ropeTheta = 8000000.0f;
  // Never read from config.json: always true.
  bool ropeTraditional = true;
  // Decoded and kept; no layer reads it.
  std::optional<LMCommon::RoPEScalingConfig> ropeScaling;
  float logitScale = 1.0f;

  // Throws LMCommon::DecodingError for missing or mistyped keys.
  static CohereConfiguration decode(const LMCommon::PlainValue& json);
  LMCommon::PlainValue encode() const;
  // Refuses sizes no model can be built from.
  void validate() const;
  std::int64_t headDimensions() const;
  FamilyDecoderLayout layout() const;
};

class CohereModel : public FamilyDecoderModel {
 public:
  explicit CohereModel(const CohereConfiguration& configuration);
  std::string typeName() const override { return "CohereModel"; }
  // The weights pass through sanitize unchanged (the default).

  const CohereConfiguration& configuration() const { return configuration_; }

 private:
  CohereConfiguration configuration_;
};

}  // namespace LMText
