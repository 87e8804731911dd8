/*
 * Rotates only the leading part of each half of a head and puts the untouched features back where
 * they were. The constructor turns the settings into a rotated width and a table of periods. Both
 * call operators share apply, which gathers the rotated features, hands them to the rope call it
 * is given and reassembles the full width.
 */
#include <LMCommon/layers/ProportionalRoPE.hpp>

#include <LMCommon/models/ModelFactoryError.hpp>
#include <arrays/Elementwise.hpp>
#include <arrays/Fast.hpp>
#include <arrays/Layout.hpp>

#include <cmath>
#include <limits>

namespace LMCommon {

namespace {
// A missing dictionary, a missing key and a value that is not a number all give the neutral 1.
float setting(const std::optional<RoPEScalingConfig>& config, const std::string& key) {
  if (!config) return 1.0f;
  auto it = config->find(key);
  if (it == config->end()) return 1.0f;
  return it->second.asFloat().value_or(1.0f);
}
}  // namespace

ProportionalRoPE::ProportionalRoPE(int dims, bool traditional, const std::optional<RoPEScalingConfig>& scalingConfig,
                                   float base)
    : dims_(dims), traditional_(traditional) {
  const float factor = setting(scalingConfig, "factor");
  const float partial = setting(scalingConfig, "partial_rotary_factor");
  // Truncating the half before doubling keeps the rotated width even: dims 6 with 0.5 gives 1.5,
  // then 1, so 2 features rotate.
  const float half = std::trunc(partial * static_cast<float>(dims) * 0.5f);
  if (!std::isfinite(half) || std::fabs(half) > static_cast<float>(std::numeric_limits<int>::max() / 2))
    throw ModelFactoryError::invalidConfiguration(
        "ProportionalRoPE: partial_rotary_factor gives no finite rotated width");
  rotatedDims_ = 2 * static_cast<int>(half);
  // More rotated features than the head has cannot be applied; say so at
  // load time rather than on the first forward pass.
  if (rotatedDims_ > dims)
    throw ModelFactoryError::invalidConfiguration("ProportionalRoPE: partial_rotary_factor rotates more than " +
                                                  std::to_string(dims) + " dimensions");
  if (rotatedDims_ >= 1) {
    // The exponents divide by the full dims, not by the rotated width. Multiplying a period by
    // factor slows its angle, so factor 8 turns position 8 as far as position 1 turned before.
    std::vector<float> freqs = ropePeriods(base, rotatedDims_, dims);
    for (float& f : freqs) f *= factor;
    freqs_ = arrays::Array(freqs);
  }
}

template <class Rotate>
arrays::Array ProportionalRoPE::apply(const arrays::Array& x, Rotate rotate) const {
  using namespace arrays;
  if (rotatedDims_ <= 0 || !freqs_.valid()) return x;
  const std::int64_t width = x.dim(-1);
  const std::int64_t halfDims = dims_ / 2;
  const std::int64_t rotatedHalf = rotatedDims_ / 2;
  Array head = width > dims_ ? sliceAxis(x, -1, 0, dims_) : x;
  Array first = sliceAxis(head, -1, 0, halfDims);
  Array second = sliceAxis(head, -1, halfDims, 2 * halfDims);
  // With dims_ 8 and rotatedDims_ 4, features 0, 1, 4 and 5 are joined for one rope call.
  Array rotated =
      rotate(concatenate({sliceAxis(first, -1, 0, rotatedHalf), sliceAxis(second, -1, 0, rotatedHalf)}, -1));
  std::vector<Array> parts = {sliceAxis(rotated, -1, 0, rotatedHalf), sliceAxis(first, -1, rotatedHalf, halfDims),
                              sliceAxis(rotated, -1, rotatedHalf, rotatedDims_),
                              sliceAxis(second, -1, rotatedHalf, halfDims)};
  // Features past dims_ are appended unrotated, so the result keeps x's width.
  if (width > dims_) parts.push_back(sliceAxis(x, -1, dims_, width));
  return concatenate(parts, -1);
}

arrays::Array ProportionalRoPE::operator()(const arrays::Array& x, std::int64_t offset) const {
  return apply(x, [&](const arrays::Array& part) {
    // No base is passed because freqs_ already carries both base and factor.
    return arrays::fast::rope(part, rotatedDims_, traditional_, std::nullopt, 1.0f, offset, freqs_);
  });
}

arrays::Array ProportionalRoPE::operator()(const arrays::Array& x, const arrays::Array& offsets) const {
  return apply(x, [&](const arrays::Array& part) {
    return arrays::fast::rope(part, rotatedDims_, traditional_, std::nullopt, 1.0f, offsets, freqs_);
  });
}

}  // namespace LMCommon
