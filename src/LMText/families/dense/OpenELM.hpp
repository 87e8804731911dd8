// The OpenELM text model: a pre-normalised dense decoder whose layers grow
// in width from the first to the last (query and key/value heads and the
// feed-forward width follow linearly growing multipliers), with one fused
// query/key/value projection, optional per-head query and key norms and a
// gated feed-forward behind one fused input projection.
#pragma once

#include <LMText/decoders/FamilyDecoder.hpp>

#include <LMCommon/json/PlainValue.hpp>

#include <cstdint>
#include <string>
#include <vector>

namespace LMText {

struct OpenElmConfiguration {
  std::string modelType;
  std::int64_t headDimensions = 0;
  std::int64_t numTransformerLayers = 0;
  std::int64_t modelDim = 0;
  std::int64_t vocabularySize = 0;
  std::int64_t ffnDimDivisor = 0;
  std::vector<std::int64_t> numQueryHeads;
  std::vector<std::int64_t> kvHeads;
  bool ffnWithGlu = true;
  bool normalizeQkProjections = true;
  bool shareInputOutputLayers = true;
  float rmsNormEps = 1e-6f;
  float ropeTheta = 10000.0f;
  bool ropeTraditional = false;
  std::int64_t numGqaGroups = 4;
  std::vector<float> ffnMultipliers = {0.5f, 4.0f};
  std::vector<float> qkvMultiplier = {0.5f, 1.0f};

  // Derives the per-layer head counts and feed-forward multipliers (a
  // file's own "ffn_multipliers" is not read); throws
  // LMCommon::DecodingError for missing or mistyped keys.
  static OpenElmConfiguration decode(const LMCommon::PlainValue& json);
  // The ten keys, "ffn_multipliers" holding the derived list.
  LMCommon::PlainValue encode() const;
  // The feed-forward width of layer i.
  std::int64_t feedForwardWidth(std::size_t layer) const;
  // Throws ModelFactoryError::invalidConfiguration naming the key for sizes
  // no model can be built from and for derived lists whose length is not
  // the layer count.
  void validate() const;
  FamilyDecoderLayout layout() const;
};

// The values start + k step (k = 0, 1, ...; one fused multiply-add in
// 32-bit floats each) below `end`, then `end` when a value reaches it
// exactly, each rounded to two decimals with halves away from zero. At
// most `limit` values are listed.
std::vector<float> openElmFloatStride(float start, float end, float step, std::size_t limit);
// The integer part of max(minimum, round-down-to-d of v + d / 2), one more
// d when that falls below 0.9 v.
std::int64_t openElmMakeDivisible(float v, std::int64_t divisor, std::int64_t minimum);

class OpenELMModel : public FamilyDecoderModel {
 public:
  explicit OpenELMModel(const OpenElmConfiguration& configuration);
  std::string typeName() const override { return "OpenELMModel"; }

  // Every key is kept.
  LMCommon::WeightMap sanitize(LMCommon::WeightMap weights) const override { return weights; }
  using LLMModel::sanitize;

  const OpenElmConfiguration& configuration() const { return configuration_; }

 private:
  OpenElmConfiguration configuration_;
};

}  // namespace LMText
