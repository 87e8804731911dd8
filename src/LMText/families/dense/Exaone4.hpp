// The EXAONE 4 text model: each branch output is normalised before it joins
// the residual (nothing normalises the layer input), queries and keys get a
// per-head RMS norm before the rotation, and "sliding_window_pattern" marks
// each layer as local ("L": sliding window, rotated) or global (full
// attention, no rotation). Without a pattern every layer rotates and none is
// local. The model makes its own caches: a sliding-window cache for each
// local layer.
#pragma once

#include <LMText/decoders/FamilyDecoder.hpp>
#include <LMText/registry/DecoderFields.hpp>

#include <LMCommon/json/PlainValue.hpp>
#include <LMCommon/layers/RoPE.hpp>

#include <cstdint>
#include <optional>
#include <string>

namespace LMText {

// The common keys with "num_key_value_heads", "max_position_embeddings",
// "rope_theta", "head_dim" and "tie_word_embeddings" required; neither
// "rope_traditional" nor the biases are read.
struct Exaone4Configuration : DecoderFields {
  std::optional<std::int64_t> slidingWindow;
  std::optional<std::string> slidingWindowPattern;

  Exaone4Configuration() { tieWordEmbeddings = false; }

  // Throws LMCommon::DecodingError for a missing required key or a
  // mistyped value (a pattern that is not a string among them).
  static Exaone4Configuration decode(const LMCommon::PlainValue& json);
  // Refuses sizes no model can be built from and an empty pattern.
  void validate() const;
  // The pattern's character for `layer` (repeating) is "L".
  bool isLocal(std::int64_t layer) const;
  // Local layers, and every layer of a model without a pattern.
  bool usesRope(std::int64_t layer) const;
  FamilyDecoderLayout layout() const;
};

class Exaone4Model : public FamilyDecoderModel {
 public:
  explicit Exaone4Model(const Exaone4Configuration& configuration);
  std::string typeName() const override { return "Exaone4Model"; }

  // Drops "lm_head" weights when the embedding is the head.
  LMCommon::WeightMap sanitize(LMCommon::WeightMap weights) const override;
  using LLMModel::sanitize;

  const Exaone4Configuration& configuration() const { return configuration_; }

 private:
  Exaone4Configuration configuration_;
};

}  // namespace LMText
