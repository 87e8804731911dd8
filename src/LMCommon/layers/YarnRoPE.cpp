/*
 * Builds a fixed table of rotary periods once, in the constructor, and hands it to the array
 * library's rope on each call. The constructor also derives a magnitude factor, which both call
 * operators apply through scaled() before rotating. Nothing changes after construction, so the two
 * operators differ only in taking one offset or an array of them.
 */
#include <LMCommon/layers/YarnRoPE.hpp>

#include <LMCommon/models/ModelFactoryError.hpp>
#include <arrays/Elementwise.hpp>
#include <arrays/Fast.hpp>
#include <arrays/Layout.hpp>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>

namespace LMCommon {

namespace {

// One unit below the float nearest to pi: the band bounds are defined with
// this value, and a pair on a bound's edge moves with it.
const float bandPi = std::bit_cast<float>(std::uint32_t{0x40490FDA});

// The limit lies just under 2^63, about 9.22e18. NaN and infinity fail the first test.
bool fitsInt64(float v) { return std::isfinite(v) && std::fabs(v) < 9.2e18f; }

}  // namespace

arrays::Array scaleLeadingFeatures(const arrays::Array& x, int dims, float scale) {
  using namespace arrays;
  const std::int64_t width = x.dim(-1);
  if (width <= dims) return x * scale;
  return concatenate({sliceAxis(x, -1, 0, dims) * scale, sliceAxis(x, -1, dims, width)}, -1);
}

YarnRoPE::YarnRoPE(int dimensions, bool traditional, std::int64_t /*maxPositionEmbeddings*/, float base,
                   float scalingFactor, std::int64_t originalMaxPositionEmbeddings, float betaFast, float betaSlow,
                   float mscale, float mscaleAllDim)
    : dimensions_(dimensions), traditional_(traditional) {
  if (dimensions % 2 != 0 || dimensions <= 0)
    throw ModelFactoryError::invalidConfiguration("YarnRoPE dimensions must be even, got " +
                                                  std::to_string(dimensions));
  if (scalingFactor > 1.0f) {
    const float lnFactor = std::log(scalingFactor);
    // With a factor of 4, mscale 1 and mscaleAllDim 0 this gives 1 + 0.1 * ln 4, about 1.139.
    // Equal mscale and mscaleAllDim give 1, and scaled() then returns x untouched.
    mscale_ = (0.1f * mscale * lnFactor + 1.0f) / (0.1f * mscaleAllDim * lnFactor + 1.0f);
  }

  const float d = static_cast<float>(dimensions);
  const float original = static_cast<float>(originalMaxPositionEmbeddings);
  const float lnBase = std::log(base);
  // With 64 dimensions, base 10000, original length 4096, betaFast 32 and betaSlow 1, the
  // quotients are about 10.47 and 22.51, so the band runs from pair 10 to pair 23.
  float low = std::floor(d * std::log(original / (2.0f * betaFast * bandPi)) / (2.0f * lnBase));
  float high = std::ceil(d * std::log(original / (2.0f * betaSlow * bandPi)) / (2.0f * lnBase));
  if (!fitsInt64(low) || !fitsInt64(high))
    throw ModelFactoryError::invalidConfiguration("YarnRoPE correction range is not finite");
  low = std::max(low, 0.0f);
  high = std::min(high, d - 1.0f);
  // An empty band would make the ramp below divide by zero.
  if (low == high) high += 0.001f;

  const std::vector<float> extra = ropePeriods(base, dimensions, dimensions);
  std::vector<float> freqs(extra.size());
  for (std::size_t j = 0; j < extra.size(); ++j) {
    const float ramp = std::clamp((static_cast<float>(j) - low) / (high - low), 0.0f, 1.0f);
    const float mask = 1.0f - ramp;
    const float inter = scalingFactor * extra[j];
    // Up to low the mask is 1 and the period stays extra[j]; from high on it is 0 and the period
    // is scalingFactor times longer. Halfway, a factor of 4 gives 4 / 2.5 = 1.6 times.
    freqs[j] = (inter * extra[j]) / (inter * mask + extra[j] * (1.0f - mask));
  }
  freqs_ = arrays::Array(freqs);
}

arrays::Array YarnRoPE::scaled(const arrays::Array& x) const {
  return mscale_ == 1.0f ? x : scaleLeadingFeatures(x, dimensions_, mscale_);
}

arrays::Array YarnRoPE::operator()(const arrays::Array& x, std::int64_t offset) const {
  // No base is passed and the scale is 1, since freqs_ already contains both the base and the
  // scaling factor.
  return arrays::fast::rope(scaled(x), dimensions_, traditional_, std::nullopt, 1.0f, offset, freqs_);
}

arrays::Array YarnRoPE::operator()(const arrays::Array& x, const arrays::Array& offsets) const {
  return arrays::fast::rope(scaled(x), dimensions_, traditional_, std::nullopt, 1.0f, offsets, freqs_);
}

}  // namespace LMCommon
