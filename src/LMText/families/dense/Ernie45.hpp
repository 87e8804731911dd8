// The ERNIE 4.5 text model: the shared dense decoder where one switch,
// "use_bias", gives a bias to all seven projections of a layer, the head
// dimension is a configuration key, the rotation is interleaved
// (traditional) without scaling, and the head is its own unless tied.
#pragma once

#include <LMText/decoders/DenseDecoder.hpp>

#include <LMCommon/json/PlainValue.hpp>

#include <cstdint>
#include <optional>

namespace LMText {

struct Ernie45Configuration {
  std::int64_t hiddenSize = 0;
  std::int64_t intermediateSize = 0;
  std::int64_t maxPositionEmbeddings = 0;
  std::int64_t numAttentionHeads = 0;
  std::int64_t numKeyValueHeads = 0;
  // Always present after decoding; a record built in code without one uses
  // hidden_size / num_attention_heads.
  std::optional<std::int64_t> headDim;
  std::int64_t numHiddenLayers = 0;
  float rmsNormEps = 0;
  std::int64_t vocabularySize = 0;
  float ropeTheta = 0;
  bool useBias = false;
  bool tieWordEmbeddings = false;

  // Every one of the twelve keys is required; throws LMCommon::DecodingError
  // on the first missing or mistyped one.
  static Ernie45Configuration decode(const LMCommon::PlainValue& json);
  LMCommon::PlainValue encode() const;
  // Refuses sizes no model can be built from.
  void validate() const;
  std::int64_t resolvedHeadDim() const;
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
