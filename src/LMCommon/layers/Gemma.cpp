/*
 * Implements the normalisation, the overflow-guarded residual addition and the two forms of shared
 * key and value state. The state is a variant, so its length is read from whichever form it holds.
 */
#include <LMCommon/layers/Gemma.hpp>

#include <arrays/InitialValues.hpp>
#include <arrays/Creation.hpp>
#include <arrays/Elementwise.hpp>
#include <arrays/Fast.hpp>

#include <utility>

namespace LMCommon::Gemma {

using arrays::Array;
using arrays::Dtype;

RMSNorm::RMSNorm(std::int64_t dimensions, float eps) : eps_(eps) {
  // Until these ones are replaced the layer scales by 2, because the call adds 1 to the weight.
  setParameter("weight", arrays::nn::initialOnes({dimensions}, Dtype::Float32));
}

Array RMSNorm::operator()(const Array& x) const {
  const Array& w = weight();
  // The 1 is a weak scalar, so the offset weight keeps w's dtype.
  return arrays::fast::rmsNorm(x, arrays::add(Array(1.0f), w), eps_);
}

Array clipResidual(const Array& x, const Array& y) {
  // Only x's dtype selects the guarded path. There 60000 + 10000 gives 70000 in float32 and is
  // clipped to 65504 before the cast back, which would otherwise overflow to infinity.
  if (x.dtype() != Dtype::Float16) return arrays::add(x, y);
  const Array bound = Array::scalar(65504.0, Dtype::Float32);
  Array sum = arrays::add(arrays::astype(x, Dtype::Float32), arrays::astype(y, Dtype::Float32));
  return arrays::astype(arrays::clip(sum, arrays::negative(bound), bound), Dtype::Float16);
}

}  // namespace LMCommon::Gemma

namespace LMCommon {

Gemma4SharedKVState Gemma4SharedKVState::regular(arrays::Array keys, arrays::Array values) {
  return Gemma4SharedKVState(Regular{std::move(keys), std::move(values)});
}

Gemma4SharedKVState Gemma4SharedKVState::quantized(QuantizedTriple keys, QuantizedTriple values, int groupSize,
                                                   int bits, arrays::QuantizationMode mode) {
  return Gemma4SharedKVState(Quantized{std::move(keys), std::move(values), groupSize, bits, mode});
}

std::int64_t Gemma4SharedKVState::sequenceLength() const {
  if (const Regular* r = asRegular()) return r->keys.dim(2);
  // Packing shortens the last axis only, so the position axis still gives the true count.
  return std::get<Quantized>(value_).keys.packed.dim(-2);
}

}  // namespace LMCommon
