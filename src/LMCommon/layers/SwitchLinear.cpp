/*
 * Applies one linear map per expert id, with the weights of all experts stacked in one array so
 * that a single gathering multiply serves a mixed batch. The float layer keeps its arrays as named
 * parameters, and toQuantized builds the packed layer from them when the sizes fit. Both forms
 * finish in addBias, which must get the same indices as the multiply so that product and bias come
 * from the same expert.
 */
#include <LMCommon/layers/SwitchLinear.hpp>

#include <arrays/InitialValues.hpp>
#include <arrays/Creation.hpp>
#include <arrays/Elementwise.hpp>
#include <arrays/GatherMatmul.hpp>
#include <arrays/Indexing.hpp>
#include <arrays/Layout.hpp>
#include <arrays/Quantized.hpp>
#include <arrays/Random.hpp>

#include <cmath>

namespace LMCommon {

using arrays::Array;

SwitchLinear::SwitchLinear(std::int64_t inputDims, std::int64_t outputDims, std::int64_t numExperts, bool bias)
    : inputDims_(inputDims), outputDims_(outputDims), numExperts_(numExperts) {
  // For 256 inputs the bound is sqrt(1 / 256) = 0.0625.
  const float scale = std::sqrt(1.0f / static_cast<float>(inputDims));
  // Shapes only when the model is built for a checkpoint.
  const arrays::Shape shape{numExperts, outputDims, inputDims};
  setParameter("weight", arrays::nn::initialValue(shape, arrays::Dtype::Float32,
                                                  [&] { return arrays::random::uniform(-scale, scale, shape); }));
  if (bias) setParameter("bias", arrays::nn::initialZeros({numExperts, outputDims}));
}

SwitchLinear::SwitchLinear(std::int64_t inputDims, std::int64_t outputDims, std::int64_t numExperts, Array weight,
                           Array bias)
    : inputDims_(inputDims), outputDims_(outputDims), numExperts_(numExperts) {
  setParameter("weight", std::move(weight));
  // A placeholder counts as a bias, so a layer built before its checkpoint is read keeps the slot;
  // only an empty handle leaves it out.
  if (bias.valid() || bias.isPlaceholder()) setParameter("bias", std::move(bias));
}

Array SwitchLinear::addBias(Array y, const Array& indices) const {
  if (!hasBias()) return y;
  // The picked rows are [..., outputDims]. The new axis makes them [..., 1, outputDims], so one
  // bias row broadcasts over all M rows of its product.
  return arrays::add(y, arrays::expandDims(arrays::take(bias(), indices, 0), -2));
}

Array SwitchLinear::operator()(const Array& x, const Array& indices, bool sortedIndices) const {
  return addBias(arrays::gatherMM(x, arrays::swapaxes(weight(), -1, -2), indices, sortedIndices), indices);
}

std::shared_ptr<arrays::nn::Module> SwitchLinear::toQuantized(const arrays::nn::QuantizationSettings& s) const {
  // The sign tests come first so that no remainder divides by zero. A row must split into whole
  // groups and fill whole 32-bit words: 8 inputs at 3 bits make 24 bits and are refused.
  if (s.groupSize <= 0 || s.bits <= 0 || inputDims_ % s.groupSize != 0 || (inputDims_ * s.bits) % 32 != 0)
    return nullptr;
  return std::make_shared<QuantizedSwitchLinear>(*this, s);
}

// The base starts with an empty weight handle, which both paths below replace.
QuantizedSwitchLinear::QuantizedSwitchLinear(const SwitchLinear& source, const arrays::nn::QuantizationSettings& s)
    : SwitchLinear(source.inputDims(), source.outputDims(), source.numExperts(), Array(), source.bias()), settings_(s) {
  const Array& w = source.weight();
  if (w.isPlaceholder()) {
    // Built before the checkpoint is read: shapes only, filled by the loader.
    const std::int64_t groups = inputDims_ / s.groupSize;
    // With 512 inputs, 4 bits and groups of 64, each output row takes 512 * 4 / 32 = 64 words and
    // 8 groups.
    setParameter("weight",
                 Array::placeholder({numExperts_, outputDims_, inputDims_ * s.bits / 32}, arrays::Dtype::UInt32));
    setParameter("scales",
                 Array::placeholder({numExperts_, outputDims_, groups},
                                    s.mode == arrays::QuantizationMode::affine ? w.dtype() : arrays::Dtype::UInt8));
    if (s.mode == arrays::QuantizationMode::affine)
      setParameter("biases", Array::placeholder({numExperts_, outputDims_, groups}, w.dtype()));
    return;
  }
  auto [wq, scales, biases] = arrays::quantize(w, s.groupSize, s.bits, s.mode);
  setParameter("weight", std::move(wq));
  setParameter("scales", std::move(scales));
  if (biases.valid()) setParameter("biases", std::move(biases));
}

Array QuantizedSwitchLinear::operator()(const Array& x, const Array& indices, bool sortedIndices) const {
  // The packed words go in as stored, without the float layer's swapaxes, because one word holds
  // several input columns.
  return addBias(arrays::gatherQMM(x, weight(), scales(), biases(), indices, true, settings_.groupSize, settings_.bits,
                                   settings_.mode, sortedIndices),
                 indices);
}

}  // namespace LMCommon
