/*
 * Bounds logits smoothly with one shared formula, run compiled for a float32 cap and directly
 * otherwise.
 */
#include <LMCommon/layers/LogitSoftcap.hpp>

#include <arrays/Arrays.hpp>

namespace LMCommon {

using arrays::Array;
using arrays::Dtype;

namespace {
Array softcap(const Array& logits, const Array& cap) { return arrays::tanh(logits / cap) * cap; }
}  // namespace

Array gemma4LogitSoftcap(const Array& logits, const Array& cap) {
  if (cap.dtype() != Dtype::Float32) return softcap(logits, cap);
  static const auto compiled = arrays::compile(&softcap);
  // Half types are widened here, so the division, tanh and product run in float32.
  bool half = logits.dtype() == Dtype::Float16 || logits.dtype() == Dtype::BFloat16;
  return compiled(half ? logits.astype(Dtype::Float32) : logits, cap);
}

}  // namespace LMCommon
