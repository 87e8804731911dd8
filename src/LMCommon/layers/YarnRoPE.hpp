// The YaRN rotary layer: frequencies blended between interpolated (slowed by
// the scaling factor) and extrapolated (unchanged) over a band of pairs set
// by betaFast and betaSlow, with an attention magnitude correction.
#pragma once

#include <LMCommon/layers/RoPE.hpp>

namespace LMCommon {

class YarnRoPE : public RoPELayer {
 public:
  // `maxPositionEmbeddings` is accepted for the families that pass it and
  // not used. Odd dimensions, or a band whose bounds are not finite integers
  // (a base of 1, for example), throw ModelFactoryError::invalidConfiguration.
  YarnRoPE(int dimensions, bool traditional, std::int64_t maxPositionEmbeddings, float base, float scalingFactor,
           std::int64_t originalMaxPositionEmbeddings, float betaFast, float betaSlow, float mscale,
           float mscaleAllDim);
  std::string typeName() const override { return "YarnRoPE"; }

  // The first `dimensions` features are multiplied by mscale() first
  // (unless it is exactly 1); the caller's array is left as it was.
  arrays::Array operator()(const arrays::Array& x, std::int64_t offset) const override;
  arrays::Array operator()(const arrays::Array& x, const arrays::Array& offsets) const override;

  int dimensions() const { return dimensions_; }
  bool traditional() const { return traditional_; }
  float mscale() const { return mscale_; }
  const arrays::Array& freqs() const { return freqs_; }

 private:
  arrays::Array scaled(const arrays::Array& x) const;

  int dimensions_;
  bool traditional_;
  float mscale_ = 1.0f;
  arrays::Array freqs_;
};

// Multiplies the first `dims` features of the last axis by `scale`, leaving
// the rest as they are.
arrays::Array scaleLeadingFeatures(const arrays::Array& x, int dims, float scale);

}  // namespace LMCommon
