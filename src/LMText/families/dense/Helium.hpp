// The Helium text model: the shared dense decoder with the head dimension
// always hidden_size / num_attention_heads, interleaved (traditional)
// rotary pairs without scaling, optional query/key/value and feed-forward
// biases (never on the output projection) and its own output head unless
// the embedding is tied.
#pragma once

#include <LMText/decoders/DenseDecoder.hpp>
#include <LMText/registry/DecoderFields.hpp>

#include <LMCommon/json/PlainValue.hpp>

#include <cstdint>
#include <optional>

namespace LMText {

struct HeliumConfiguration : DecoderFields {
  HeliumConfiguration() {
    ropeTheta = 100000.0f;
    tieWordEmbeddings = false;
    ropeTraditional = true;
  }

  // Throws LMCommon::DecodingError for missing or mistyped keys.
  static HeliumConfiguration decode(const LMCommon::PlainValue& json);
  // Refuses sizes no model can be built from.
  void validate() const;
  DenseDecoderLayout layout() const;
};

class HeliumModel : public DenseDecoderModel {
 public:
  explicit HeliumModel(const HeliumConfiguration& configuration);
  std::string typeName() const override { return "HeliumModel"; }

  // Drops precomputed rotary frequencies only; a tied checkpoint's
  // "lm_head" weights are left for the loader's check.
  LMCommon::WeightMap sanitize(LMCommon::WeightMap weights) const override;
  using LLMModel::sanitize;

  const HeliumConfiguration& configuration() const { return configuration_; }

 private:
  HeliumConfiguration configuration_;
};

}  // namespace LMText
