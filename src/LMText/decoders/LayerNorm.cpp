/*
 * Registers a weight of ones and a bias of zeros, which leave the normalised values unchanged
 * until other parameters are set, and passes both to the fast kernel.
 */
#include <LMText/decoders/LayerNorm.hpp>

#include <arrays/InitialValues.hpp>
#include <arrays/Arrays.hpp>
#include <arrays/Fast.hpp>

namespace LMText {

LayerNorm::LayerNorm(std::int64_t dimensions, float eps) : eps_(eps) {
  setParameter("weight", arrays::nn::initialOnes({dimensions}, arrays::Dtype::Float32));
  setParameter("bias", arrays::nn::initialZeros({dimensions}, arrays::Dtype::Float32));
}

arrays::Array LayerNorm::operator()(const arrays::Array& x) const {
  return arrays::fast::layerNorm(x, parameter("weight"), parameter("bias"), eps_);
}

}  // namespace LMText
