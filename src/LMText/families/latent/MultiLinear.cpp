/*
 * Applies one weight matrix per head, plain or quantised: applyMultiLinear picks the class by
 * dynamic type, and toQuantized builds the quantised counterpart from the plain map's sizes, with
 * placeholders that must be filled before use.
 */
#include <LMText/families/latent/MultiLinear.hpp>

#include <arrays/Arrays.hpp>

#include <stdexcept>

namespace LMText {

using arrays::Array;

MultiLinear::MultiLinear(std::int64_t inputDims, std::int64_t outputDims, std::int64_t heads)
    : inputDims_(inputDims), outputDims_(outputDims), heads_(heads) {
  setParameter("weight", Array::placeholder({heads, outputDims, inputDims}, arrays::Dtype::Float32));
}

Array MultiLinear::operator()(const Array& x) const {
  // Swapping the last two axes gives [heads, in, out], so the heads axis of x lines up with that
  // of the weight and each head meets its own matrix.
  return arrays::matmul(x, arrays::transpose(parameter("weight"), {0, 2, 1}));
}

std::shared_ptr<arrays::nn::Module> MultiLinear::toQuantized(const arrays::nn::QuantizationSettings& s) const {
  // The sign tests come first because a zero groupSize would divide by zero in the modulo. A
  // packed row must also fill whole 32-bit words: 128 inputs at 4 bits are 512 bits, or 16 words.
  if (s.groupSize <= 0 || s.bits <= 0 || inputDims_ % s.groupSize != 0 || (inputDims_ * s.bits) % 32 != 0)
    return nullptr;
  return std::make_shared<QuantizedMultiLinear>(inputDims_, outputDims_, heads_, s);
}

QuantizedMultiLinear::QuantizedMultiLinear(std::int64_t inputDims, std::int64_t outputDims, std::int64_t heads,
                                           const arrays::nn::QuantizationSettings& settings)
    : settings_(settings) {
  // Relies on groupSize being non-zero and dividing inputDims, which toQuantized checks before it
  // constructs this class.
  const std::int64_t groups = inputDims / settings.groupSize;
  const bool affine = settings.mode == arrays::QuantizationMode::affine;
  setParameter("weight",
               Array::placeholder({heads, outputDims, inputDims * settings.bits / 32}, arrays::Dtype::UInt32));
  setParameter("scales",
               Array::placeholder({heads, outputDims, groups}, affine ? arrays::Dtype::Float32 : arrays::Dtype::UInt8));
  if (affine) setParameter("biases", Array::placeholder({heads, outputDims, groups}, arrays::Dtype::Float32));
}

Array QuantizedMultiLinear::operator()(const Array& x) const {
  // The presence of "biases" was settled by the mode in the constructor; without it an empty Array
  // is passed in its place.
  const Array biases = hasParameter("biases") ? parameter("biases") : Array();
  return arrays::quantizedMatmul(x, parameter("weight"), parameter("scales"), biases, true, settings_.groupSize,
                                 settings_.bits, settings_.mode);
}

Array applyMultiLinear(const arrays::nn::Module& map, const Array& x) {
  if (const auto* plain = dynamic_cast<const MultiLinear*>(&map)) return (*plain)(x);
  if (const auto* quantized = dynamic_cast<const QuantizedMultiLinear*>(&map)) return (*quantized)(x);
  throw std::runtime_error("Module must be MultiLinear or QuantizedMultiLinear");
}

}  // namespace LMText
