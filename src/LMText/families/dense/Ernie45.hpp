// The ERNIE 4.5 text model: the shared dense decoder where one switch,
// "use_bias", gives a bias to all seven projections of a layer, the head
// dimension is a configuration key, the rotation is interleaved
// (traditional) without scaling, and the head is its own unless tied.
#pragma once

#include <LMText/decoders/DenseDecoder.hpp>
#include <LMText/registry/DecoderFields.hpp>

#include <LMCommon/json/PlainValue.hpp>

#include <cstdint>
#include <optional>

namespace LMText {

// The common keys with "max_position_embeddings", "num_key_value_heads",
// "head_dim", "rope_theta" and "tie_word_embeddings" required (neither
// "rope_traditional", "rope_scaling" nor the two bias keys is read), and
// "use_bias" for every projection.
struct Ernie45Configuration : DecoderFields {
  bool useBias = false;

  Ernie45Configuration() { tieWordEmbeddings = false; }

  // Every one of the twelve keys is required; throws LMCommon::DecodingError
  // on the first missing or mistyped one.
  static Ernie45Configuration decode(const LMCommon::PlainValue& json);
  // Refuses sizes no model can be built from.
  void validate() const;
  DenseDecoderLayout layout() const;
};

class Ernie45Model : public DenseDecoderModel {
 public:
  explicit Ernie45Model(const Ernie45Configuration& configuration);
  std::string typeName() const override { return "Ernie45Model"; }

  // Drops a tied head's "lm_head" weights; nothing else.
  LMCommon::WeightMap sanitize(LMCommon::WeightMap weights) const override;
  using LLMModel::sanitize;

  const Ernie45Configuration& configuration() const { return configuration_; }

 private:
  Ernie45Configuration configuration_;
};

}  // namespace LMText
