/*
 * Multiplies activations by packed ternary weights in plain loops over the bytes. The layer's call
 * operator folds leading axes into rows, runs the product, restores the shape and adds the bias
 * last.
 */
#include <LMText/decoders/BitLinear.hpp>

#include <arrays/InitialValues.hpp>
#include <arrays/Arrays.hpp>

#include <stdexcept>
#include <vector>

namespace LMText {

using arrays::Array;

Array bitlinearMatmul(const Array& x, const Array& packedWeights, const Array& scale, bool invertWeightScale,
                      std::int64_t outFeatures) {
  if (x.ndim() != 2 || packedWeights.ndim() != 2 || packedWeights.dim(1) != x.dim(1) ||
      packedWeights.dim(0) < outFeatures / 4)
    throw arrays::ArrayError("bitlinear: activations [B, K] need packed weights [out / 4, K]");
  const std::int64_t B = x.dim(0), K = x.dim(1), Q = outFeatures / 4;
  const std::vector<float> activations = x.toVector<float>();
  // The loops index raw bytes in row order, so another dtype or a strided view is copied first.
  // This array must outlive the pointer taken from it.
  const Array bytes = packedWeights.dtype() == arrays::Dtype::UInt8 && packedWeights.isContiguous()
                          ? packedWeights
                          : arrays::contiguous(arrays::astype(packedWeights, arrays::Dtype::UInt8));
  const std::uint8_t* packed = bytes.data<std::uint8_t>();
  // An empty scale array makes at(0) throw std::out_of_range.
  const float s = scale.toVector<float>().at(0);
  const float factor = invertWeightScale ? 1.0f / s : s;

  std::vector<float> out(static_cast<std::size_t>(B * outFeatures));
  for (std::int64_t b = 0; b < B; ++b) {
    const float* row = activations.data() + b * K;
    for (std::int64_t r = 0; r < Q; ++r) {
      const std::uint8_t* weights = packed + r * K;
      float sums[4] = {0, 0, 0, 0};
      for (std::int64_t k = 0; k < K; ++k) {
        const std::uint8_t w = weights[k];
        const float v = row[k];
        // Byte 0x86 holds the codes 2, 1, 0, 2 from the low bits up, which are the weights +1, 0,
        // -1, +1; with v = 3 the sums change by +3, 0, -3 and +3.
        for (int m = 0; m < 4; ++m) sums[m] += v * static_cast<float>(static_cast<int>((w >> (2 * m)) & 3) - 1);
      }
      // The four sums land Q columns apart: with 8 outputs Q is 2, and r = 1 fills columns 1, 3, 5
      // and 7.
      for (int m = 0; m < 4; ++m) out[static_cast<std::size_t>(b * outFeatures + r + m * Q)] = sums[m] * factor;
    }
  }
  return arrays::astype(Array(out, {B, outFeatures}), scale.dtype());
}

BitLinear::BitLinear(std::int64_t inFeatures, std::int64_t outFeatures, bool bias, bool invertWeightScales)
    : inFeatures_(inFeatures), outFeatures_(outFeatures), invertWeightScales_(invertWeightScales) {
  if (inFeatures < 0 || outFeatures <= 0 || outFeatures % 4 != 0)
    throw std::invalid_argument("BitLinear: the output width must be a positive multiple of 4");
  // A zero byte decodes to four weights of -1, so a layer without loaded weights does not produce
  // zeros.
  setParameter("weight", arrays::nn::initialZeros({(outFeatures + 3) / 4, inFeatures}, arrays::Dtype::UInt8));
  if (bias) setParameter("bias", arrays::nn::initialZeros({outFeatures}, arrays::Dtype::Float32));
  setParameter("weight_scale", arrays::nn::initialOnes({1}, arrays::Dtype::Float32));
}

Array BitLinear::operator()(const Array& x) const {
  const arrays::Shape shape = x.shape();
  const bool flattened = x.ndim() >= 3;
  const Array rows = flattened ? arrays::reshape(x, {-1, x.dim(-1)}) : x;
  Array out = bitlinearMatmul(rows, parameter("weight"), parameter("weight_scale"), invertWeightScales_, outFeatures_);
  if (flattened) {
    arrays::Shape leading(shape.begin(), shape.end() - 1);
    leading.push_back(outFeatures_);
    out = arrays::reshape(out, leading);
  }
  if (hasParameter("bias")) out = arrays::add(out, parameter("bias"));
  return out;
}

}  // namespace LMText
