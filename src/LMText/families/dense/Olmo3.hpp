// The OLMo 3 text model: the OLMo 2 block (post-normalised sublayers, RMS
// norms over the whole query and key projections) with a per-layer choice
// between full attention (rotary scaling as configured) and sliding-window
// attention (a plain rotary layer, a windowed mask and a rotating cache).
#pragma once

#include <LMText/decoders/FamilyDecoder.hpp>
#include <LMText/registry/DecoderFields.hpp>

#include <LMCommon/json/PlainValue.hpp>
#include <LMCommon/layers/RoPE.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace LMText {

// The common keys, "max_position_embeddings" required; neither
// "rope_traditional" nor "mlp_bias" is read.
struct Olmo3Configuration : DecoderFields {
  std::int64_t slidingWindow = 0;
  // "full_attention" or "sliding_attention" per layer; any other entry is
  // treated as sliding.
  std::vector<std::string> layerTypes;

  Olmo3Configuration() { tieWordEmbeddings = false; }

  // Without "layer_types" every fourth layer (3, 7, ...) is full and the
  // others sliding; throws LMCommon::DecodingError for missing or mistyped
  // keys.
  static Olmo3Configuration decode(const LMCommon::PlainValue& json);
  bool isSliding(std::size_t layer) const;
  // The layer whose cache the sliding mask follows: the first layer treated
  // as sliding (0 when there is none).
  std::int64_t slidingIndex() const;
  // The layer whose cache the full-attention mask follows: the first
  // "full_attention" layer (0 when there is none).
  std::int64_t fullIndex() const;
  // Throws ModelFactoryError::invalidConfiguration naming the key for sizes
  // no model can be built from and for a "layer_types" list shorter than
  // num_hidden_layers.
  void validate() const;
  FamilyDecoderLayout layout() const;
};

class Olmo3Model : public FamilyDecoderModel {
 public:
  explicit Olmo3Model(const Olmo3Configuration& configuration);
  std::string typeName() const override { return "Olmo3Model"; }

  // Drops the rotary "self_attn.rotary_emb.inv_freq" buffers, then a tied
  // head's "lm_head" weights.
  LMCommon::WeightMap sanitize(LMCommon::WeightMap weights) const override;
  using LLMModel::sanitize;

  const Olmo3Configuration& configuration() const { return configuration_; }

 private:
  Olmo3Configuration configuration_;
};

}  // namespace LMText
