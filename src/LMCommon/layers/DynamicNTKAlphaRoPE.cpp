/*
 * Turns the base and alpha into one table of periods at construction, which both call forms then
 * hand to the fused rotary kernel.
 */
#include <LMCommon/layers/DynamicNTKAlphaRoPE.hpp>

#include <LMCommon/models/ModelFactoryError.hpp>
#include <arrays/Fast.hpp>

#include <cmath>

namespace LMCommon {

DynamicNTKAlphaRoPE::DynamicNTKAlphaRoPE(int dimensions, float base, float scalingAlpha, bool traditional)
    : dimensions_(dimensions), traditional_(traditional) {
  // The second test is needed because zero and negative even numbers pass the remainder test.
  if (dimensions % 2 != 0 || dimensions <= 0)
    throw ModelFactoryError::invalidConfiguration("DynamicNTKAlphaRoPE dimensions must be even, got " +
                                                  std::to_string(dimensions));
  const float d = static_cast<float>(dimensions);
  // With 4 dimensions, base 10000 and alpha 2 the exponent is 4 / 2 = 2, so the adjusted base is
  // 40000.
  const float adjustedBase = base * std::pow(scalingAlpha, d / (d - 2.0f));
  freqs_ = arrays::Array(ropePeriods(adjustedBase, dimensions, dimensions));
}

arrays::Array DynamicNTKAlphaRoPE::operator()(const arrays::Array& x, std::int64_t offset) const {
  // No base is passed because freqs_ already carries it.
  return arrays::fast::rope(x, dimensions_, traditional_, std::nullopt, 1.0f, offset, freqs_);
}

arrays::Array DynamicNTKAlphaRoPE::operator()(const arrays::Array& x, const arrays::Array& offsets) const {
  return arrays::fast::rope(x, dimensions_, traditional_, std::nullopt, 1.0f, offsets, freqs_);
}

}  // namespace LMCommon
