// The Lille-130m text model: its own configuration keys ("n_embd", "n_head",
// ...), one joined query/key/value projection, an RMS norm inside the
// attention and inside the feed-forward instead of in the block, an
// interleaved rotation, a feed-forward width derived from the embedding
// width, the inner model under "transformer" and the embedding as the head.
#pragma once

#include <LMText/decoders/FamilyDecoder.hpp>

#include <LMCommon/json/PlainValue.hpp>

#include <cstdint>
#include <string>

namespace LMText {

struct Lille130mConfiguration {
  std::string modelType;
  std::int64_t blockSize = 0;
  float layerNormEps = 0;
  std::int64_t hiddenSize = 0;
  std::int64_t attentionHeads = 0;
  std::int64_t kvHeads = 0;
  std::int64_t hiddenLayers = 0;
  float ropeTheta = 0;
  std::int64_t vocabularySize = 0;
  // Always true: the embedding is the head.
  bool tieWordEmbeddings = true;

  // All nine keys are required; throws LMCommon::DecodingError.
  static Lille130mConfiguration decode(const LMCommon::PlainValue& json);
  LMCommon::PlainValue encode() const;
  // Refuses sizes no model can be built from.
  void validate() const;
  std::int64_t headDim() const;
  // 256 times the multiple of 256 nearest to 8 n_embd / 3 (at least 1).
  std::int64_t mlpWidth() const;
  FamilyDecoderLayout layout() const;
};

class Lille130mModel : public FamilyDecoderModel {
 public:
  explicit Lille130mModel(const Lille130mConfiguration& configuration);
  std::string typeName() const override { return "Lille130mModel"; }

  // Drops every weight whose name contains "rotary_emb" and every "lm_head"
  // weight.
  LMCommon::WeightMap sanitize(LMCommon::WeightMap weights) const override;
  using LLMModel::sanitize;

  const Lille130mConfiguration& configuration() const { return configuration_; }

 private:
  Lille130mConfiguration configuration_;
};

}  // namespace LMText
