/*
 * Computes an RMS norm with an optional SiLU gate and a gated feed-forward. The constructors
 * register the parameter and the child layers under string names, and the call operators look them
 * up by the same strings, so a rename has to be made in both places.
 */
#include <LMText/families/hybrid/Qwen3NextLayers.hpp>

#include <LMText/decoders/DenseDecoder.hpp>

#include <arrays/InitialValues.hpp>
#include <arrays/Arrays.hpp>

namespace LMText {

using arrays::Array;

Qwen3NextRMSNormGated::Qwen3NextRMSNormGated(std::int64_t dimensions, float eps) : eps_(eps) {
  setParameter("weight", arrays::nn::initialOnes({dimensions}, arrays::Dtype::Float32));
}

Array Qwen3NextRMSNormGated::operator()(const Array& x, const std::optional<Array>& gate) const {
  const Array y = arrays::fast::rmsNorm(x, parameter("weight"), eps_);
  if (!gate) return y;
  // Both factors are widened before the multiplication, so for a float16 x the product is rounded
  // to half precision once, in the cast back.
  const Array product = arrays::multiply(arrays::silu(arrays::astype(*gate, arrays::Dtype::Float32)),
                                         arrays::astype(y, arrays::Dtype::Float32));
  return arrays::astype(product, x.dtype());
}

Qwen3NextMLP::Qwen3NextMLP(std::int64_t hiddenSize, std::int64_t intermediateSize) {
  setChild("gate_proj", std::make_shared<arrays::nn::Linear>(hiddenSize, intermediateSize, false));
  // Maps back to hiddenSize, so the output has the shape of x.
  setChild("down_proj", std::make_shared<arrays::nn::Linear>(intermediateSize, hiddenSize, false));
  setChild("up_proj", std::make_shared<arrays::nn::Linear>(hiddenSize, intermediateSize, false));
}

Array Qwen3NextMLP::operator()(const Array& x) const {
  return applyLinear(
      *this, "down_proj",
      arrays::multiply(arrays::silu(applyLinear(*this, "gate_proj", x)), applyLinear(*this, "up_proj", x)));
}

}  // namespace LMText
