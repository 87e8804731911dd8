// The InternLM2 text model: a pre-norm decoder whose checkpoints pack the
// query, key and value projections into one matrix "wqkv" grouped by
// key/value head, use their own module names ("tok_embeddings",
// "attention", "feed_forward", "w1"/"w2"/"w3", "output"), and scale the
// rotary base with a dynamic NTK rule once a sequence outgrows
// max_position_embeddings.
#pragma once

#include <LMText/decoders/FamilyDecoder.hpp>
#include <LMText/registry/DecoderFields.hpp>

#include <LMCommon/json/PlainValue.hpp>
#include <LMCommon/layers/RoPE.hpp>

#include <cstdint>
#include <optional>

namespace LMText {

// The common keys with "max_position_embeddings" required (neither
// "head_dim" nor the two bias keys is read), and "bias" for every
// attention projection.
struct InternLM2Configuration : DecoderFields {
  bool bias = true;

  InternLM2Configuration() { tieWordEmbeddings = false; }

  // Throws LMCommon::DecodingError: missing or mistyped keys, a
  // "rope_scaling" without both "factor" and "type", or whose "type" is not
  // the text "linear" or "dynamic".
  static InternLM2Configuration decode(const LMCommon::PlainValue& json);
  // Refuses sizes no model can be built from (a head of 2 included: the
  // dynamic rule divides by head - 2) and a linear scaling whose factor is
  // not a number ("ropeScaling.factor must be a float").
  void validate() const;
  // 1 / factor for "linear" scaling, else 1.
  float ropeScale() const;
  FamilyDecoderLayout layout() const;
};

// Rotation whose base grows once the rotated sequence outgrows the trained
// length: for n = positions + offset above maxPositionEmbeddings, base =
// originalBase * ((scale * n / maxPositionEmbeddings) - (scale - 1))^(dims /
// (dims - 2)); positions are multiplied by scale. A per-row offset array
// uses its largest entry for n.
class Internlm2DynamicNTKScalingRoPE : public LMCommon::RoPELayer {
 public:
  Internlm2DynamicNTKScalingRoPE(int dims, std::int64_t maxPositionEmbeddings, bool traditional, float originalBase,
                                 float scale);
  std::string typeName() const override { return "Internlm2DynamicNTKScalingRoPE"; }

  arrays::Array operator()(const arrays::Array& x, std::int64_t offset) const override;
  arrays::Array operator()(const arrays::Array& x, const arrays::Array& offsets) const override;

  // The base used when the rotated sequence ends at position n.
  float base(std::int64_t n) const;

  int dims() const { return dims_; }
  float scale() const { return scale_; }

 private:
  int dims_;
  std::int64_t maxPositionEmbeddings_;
  bool traditional_;
  float originalBase_;
  float scale_;
};

class InternLM2Model : public FamilyDecoderModel {
 public:
  explicit InternLM2Model(const InternLM2Configuration& configuration);
  std::string typeName() const override { return "InternLM2Model"; }

  // Drops rotary frequencies ("attention.rope.inv_freq"); nothing else.
  LMCommon::WeightMap sanitize(LMCommon::WeightMap weights) const override;
  using LLMModel::sanitize;
};

}  // namespace LMText
