/*
 * Wraps plain and quantised linear projections in a trainable low-rank update and computes with
 * the result. Construction takes over the base parameters, adds a dropout child and the two
 * matrices, and then freezes the base. A forward call adds the scaled update to the base output,
 * while fused() folds the same product into the weight of a new plain layer. The shared helpers
 * find their parts by name, so addAdapterParts must have run on a layer before lowRankUpdate is
 * used on it.
 */
#include <LMCommon/adapters/LoRALinear.hpp>

#include <arrays/Arrays.hpp>

#include <algorithm>
#include <cmath>
#include <stdexcept>

namespace LMCommon {

using arrays::Array;
using arrays::nn::Linear;
using arrays::nn::Module;
using arrays::nn::QuantizedLinear;

namespace LoRADetail {

// Outputs come first in the pair, then inputs. A quantised row is packed into 32-bit words, so 128
// columns at 4 bits stand for 128 * 32 / 4 = 1024 inputs.
std::pair<std::int64_t, std::int64_t> linearShape(const Module& linear) {
  const Array& weight = linear.parameter("weight");
  if (const auto* q = dynamic_cast<const QuantizedLinear*>(&linear))
    return {weight.dim(0), weight.dim(1) * 32 / q->settings().bits};
  return {weight.dim(0), weight.dim(1)};
}

void addAdapterParts(Module& layer, std::int64_t inputDims, std::int64_t outputDims, std::int64_t rank, float dropout) {
  layer.setChild("dropout", std::make_shared<Dropout>(dropout));
  // For 1024 inputs the bound is 1/32, so the entries of A start between -0.03125 and 0.03125.
  const float bound = 1.0f / std::sqrt(static_cast<float>(inputDims));
  layer.setParameter("lora_a", arrays::random::uniform(-bound, bound, {inputDims, rank}, arrays::Dtype::Float32));
  // With B at zero the update is zero and a new layer computes what its base does. A must stay
  // nonzero, since with both at zero neither matrix would receive a gradient.
  layer.setParameter("lora_b", arrays::zeros({rank, outputDims}, arrays::Dtype::Float32));
}

std::vector<std::string> frozenKeys(const Module& layer, const std::optional<std::vector<std::string>>& keys,
                                    const std::vector<std::string>& adapterKeys) {
  // Absent keys are expanded to the layer's own parameter names, so that the adapter's names can
  // be taken out of the list. Passing the absence on would leave nothing to filter.
  std::vector<std::string> chosen = keys ? *keys : layer.parameterNames();
  std::erase_if(chosen, [&](const std::string& key) {
    return std::find(adapterKeys.begin(), adapterKeys.end(), key) != adapterKeys.end();
  });
  return chosen;
}

// Copies only what is present, as the bias and the quantisation biases are both optional.
void copyQuantizedBase(Module& layer, const QuantizedLinear& linear) {
  for (const char* name : {"weight", "scales", "biases", "bias"})
    if (linear.hasParameter(name)) layer.setParameter(name, linear.parameter(name));
}

// Dropout touches the input of the update alone, not that of the base. Multiplying by A first
// keeps the intermediate at rank width instead of forming a full inputs × outputs matrix.
Array lowRankUpdate(const Module& layer, const Array& x) {
  const auto& dropout = static_cast<const Dropout&>(*layer.child("dropout"));
  return arrays::matmul(arrays::matmul(dropout(x), layer.parameter("lora_a")), layer.parameter("lora_b"));
}

Array dequantizedWeight(const QuantizedLinear& layer) {
  const auto& s = layer.settings();
  return arrays::dequantize(layer.parameter("weight"), layer.parameter("scales"),
                            layer.hasParameter("biases") ? layer.parameter("biases") : Array(), s.groupSize, s.bits,
                            s.mode);
}

// Expects the unpacked outputs × inputs matrix, since the new layer's dimensions are read from it.
// An array that is not valid stands for no bias.
std::shared_ptr<Module> quantizedLayer(const Array& weight, const Array& bias,
                                       const arrays::nn::QuantizationSettings& settings) {
  auto [wq, scales, biases] = arrays::quantize(weight, settings.groupSize, settings.bits, settings.mode);
  auto layer = std::make_shared<QuantizedLinear>(weight.dim(1), weight.dim(0), bias.valid(), settings);
  layer->setParameter("weight", wq);
  layer->setParameter("scales", scales);
  if (settings.mode == arrays::QuantizationMode::affine) layer->setParameter("biases", biases);
  if (bias.valid()) layer->setParameter("bias", bias);
  return layer;
}

}  // namespace LoRADetail

namespace {

const std::vector<std::string> loraKeys{"lora_a", "lora_b"};

Array loraScaled(float scale, const Array& a) { return arrays::multiply(Array(scale), a); }

// weight + (scale · Bᵀ) × Aᵀ, both converted to the weight's dtype.
Array withUpdate(const Array& weight, const Module& layer, float scale) {
  // The weight is outputs × inputs, so the product is turned round to (outputs × rank) × (rank ×
  // inputs). B is scaled before the cast, so the scale is applied ahead of any loss of precision.
  const arrays::Dtype t = weight.dtype();
  Array a = arrays::transpose(layer.parameter("lora_a")).astype(t);
  Array b = loraScaled(scale, arrays::transpose(layer.parameter("lora_b"))).astype(t);
  return arrays::add(weight, arrays::matmul(b, a));
}

}  // namespace

LoRALinear::LoRALinear(std::int64_t inputDims, std::int64_t outputDims, std::int64_t rank, float scale,
                       const Linear& linear)
    : LoRALinear(inputDims, outputDims, rank, scale, 0.0f, linear) {}

LoRALinear::LoRALinear(std::int64_t inputDims, std::int64_t outputDims, std::int64_t rank, float scale, float dropout,
                       const Linear& linear)
    : Linear(inputDims, outputDims, linear.hasParameter("bias"), linear.parameter("weight").dtype()), scale_(scale) {
  setParameter("weight", linear.parameter("weight"));
  if (linear.hasParameter("bias")) setParameter("bias", linear.parameter("bias"));
  LoRADetail::addAdapterParts(*this, inputDims, outputDims, rank, dropout);
  // Runs last so that it covers the weight and bias set above. Within the constructor the call
  // resolves to this class's own freeze, which leaves the two matrices trainable.
  freeze(true, std::nullopt, false);
}

// Given an existing adapter layer, this reads its base weight and bias only; the old matrices are
// not carried over.
std::shared_ptr<LoRALayer> LoRALinear::from(const Module& linear, std::int64_t rank, float scale, float dropout) {
  if (const auto* q = dynamic_cast<const QuantizedLinear*>(&linear)) return QLoRALinear::from(*q, rank, scale, dropout);
  const auto* plain = dynamic_cast<const Linear*>(&linear);
  if (!plain) throw std::invalid_argument(linear.typeName() + " is not a linear layer");
  auto [outputs, inputs] = LoRADetail::linearShape(*plain);
  auto layer = std::make_shared<LoRALinear>(inputs, outputs, rank, scale, dropout, *plain);
  layer->setTraining(linear.isTraining());
  return layer;
}

void LoRALinear::freeze(bool recursive, const std::optional<std::vector<std::string>>& keys, bool strict) {
  Linear::freeze(recursive, LoRADetail::frozenKeys(*this, keys, loraKeys), strict);
}

Array LoRALinear::operator()(const Array& x) const {
  // The base works in the dtype of its weight, while the update takes the uncast input. Casting
  // the update to the dtype of y keeps the result's dtype the same with the switch on or off.
  Array y = Linear::operator()(x.astype(parameter("weight").dtype()));
  if (!enabled_) return y;
  Array z = LoRADetail::lowRankUpdate(*this, x);
  return arrays::add(y, loraScaled(scale_, z).astype(y.dtype()));
}

// Dropout plays no part here, so the folded weight corresponds to the update without dropout.
std::shared_ptr<Module> LoRALinear::fused() const {
  const Array& weight = parameter("weight");
  auto layer = std::make_shared<Linear>(weight.dim(1), weight.dim(0), hasParameter("bias"), weight.dtype());
  layer->setParameter("weight", withUpdate(weight, *this, scale_));
  if (hasParameter("bias")) layer->setParameter("bias", parameter("bias"));
  return layer;
}

QLoRALinear::QLoRALinear(std::int64_t inputDims, std::int64_t outputDims, std::int64_t rank, float scale,
                         const QuantizedLinear& linear)
    : QLoRALinear(inputDims, outputDims, rank, scale, 0.0f, linear) {}

QLoRALinear::QLoRALinear(std::int64_t inputDims, std::int64_t outputDims, std::int64_t rank, float scale, float dropout,
                         const QuantizedLinear& linear)
    : QuantizedLinear(LoRADetail::linearShape(linear).second, LoRADetail::linearShape(linear).first,
                      linear.hasParameter("bias"), linear.settings()),
      scale_(scale) {
  // The base was sized from the packed weight, while the arguments size the adapter matrices; the
  // two must agree for the update to fit the base output.
  LoRADetail::copyQuantizedBase(*this, linear);
  LoRADetail::addAdapterParts(*this, inputDims, outputDims, rank, dropout);
  freeze(true, std::nullopt, false);
}

std::shared_ptr<LoRALayer> QLoRALinear::from(const QuantizedLinear& linear, std::int64_t rank, float scale,
                                             float dropout) {
  auto [outputs, inputs] = LoRADetail::linearShape(linear);
  auto layer = std::make_shared<QLoRALinear>(inputs, outputs, rank, scale, dropout, linear);
  layer->setTraining(linear.isTraining());
  return layer;
}

void QLoRALinear::freeze(bool recursive, const std::optional<std::vector<std::string>>& keys, bool strict) {
  QuantizedLinear::freeze(recursive, LoRADetail::frozenKeys(*this, keys, loraKeys), strict);
}

Array QLoRALinear::operator()(const Array& x) const {
  // The packed weight holds integer words, so the scales supply the floating-point dtype for the
  // input.
  Array y = QuantizedLinear::operator()(x.astype(parameter("scales").dtype()));
  if (!enabled_) return y;
  Array z = LoRADetail::lowRankUpdate(*this, x);
  return arrays::add(y, loraScaled(scale_, z).astype(y.dtype()));
}

std::shared_ptr<Module> QLoRALinear::fused() const {
  // An update cannot be added to packed words, so the weight is unpacked, changed and quantised
  // again with the same settings. That rounding can make the fused output differ slightly from the
  // adapter's.
  Array weight = withUpdate(LoRADetail::dequantizedWeight(*this), *this, scale_);
  return LoRADetail::quantizedLayer(weight, hasParameter("bias") ? parameter("bias") : Array(), settings());
}

}  // namespace LMCommon
