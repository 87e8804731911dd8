/*
 * Computes rotary periods and forwards the standard layer's settings to the library's rope call,
 * with one start position or one per batch row.
 */
#include <LMCommon/layers/RoPE.hpp>

#include <arrays/Fast.hpp>

#include <cmath>

namespace LMCommon {

std::vector<float> ropePeriods(float base, int rotated, int dims) {
  std::vector<float> out;
  // With base 10000, dims 8 and rotated 4, i takes 0 and 1 and the periods are 1 and 10.
  for (int i = 0; 2 * i < rotated; ++i)
    out.push_back(std::pow(base, static_cast<float>(2 * i) / static_cast<float>(dims)));
  return out;
}

RoPE::RoPE(int dimensions, bool traditional, float base, float scale)
    : dimensions_(dimensions), traditional_(traditional), base_(base), scale_(scale) {}

arrays::Array RoPE::operator()(const arrays::Array& x, std::int64_t offset) const {
  return arrays::fast::rope(x, dimensions_, traditional_, base_, scale_, offset);
}

arrays::Array RoPE::operator()(const arrays::Array& x, const arrays::Array& offsets) const {
  return arrays::fast::rope(x, dimensions_, traditional_, base_, scale_, offsets);
}

}  // namespace LMCommon
