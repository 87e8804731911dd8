/*
 * Draws a fresh keep mask on every training call and rescales the survivors at once: with p 0.2
 * they are multiplied by 1.25.
 */
#include <LMCommon/layers/Dropout.hpp>

#include <arrays/Arrays.hpp>

namespace LMCommon {

arrays::Array Dropout::operator()(const arrays::Array& x) const {
  if (!isTraining() || probability_ <= 0.0f) return x;
  const float keep = 1.0f - probability_;
  arrays::Array mask = arrays::random::bernoulli(arrays::Array(keep), x.shape()).astype(x.dtype());
  return arrays::multiply(arrays::multiply(x, mask), arrays::Array(1.0f / keep).astype(x.dtype()));
}

}  // namespace LMCommon
