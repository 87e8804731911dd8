/*
 * Wraps plain and quantized linear layers in a DoRA adapter, which adds a low-rank update to the
 * weight and rescales each row to a stored magnitude. The constructors take over the base
 * parameters, add the adapter's parts, set "m" from the base weight's row norms and then freeze.
 * The two forward passes compute their own base product and share doraOutput() for the rest.
 * fused() folds the adapter into an ordinary layer of the matching kind.
 */
#include <LMCommon/adapters/DoRALinear.hpp>

#include <arrays/Arrays.hpp>

#include <stdexcept>

namespace LMCommon {

using arrays::Array;
using arrays::nn::Linear;
using arrays::nn::Module;
using arrays::nn::QuantizedLinear;

namespace {

// The adapter's own parameter names, which both freeze() overrides hand to frozenKeys() to set
// them apart from the base layer's.
const std::vector<std::string> doraKeys{"lora_a", "lora_b", "m"};

// The weight is outputs by inputs, so summing over axis 1 gives one norm per output: a row {3, 4}
// gives 5.
Array rowNorms(const Array& weight) { return arrays::sqrt(arrays::sum(arrays::square(weight), 1)); }

Array scaled(float scale, const Array& a) { return arrays::multiply(Array(scale), a); }

// weight + (scale · Bᵀ) × Aᵀ with A and B in float32, as the forward pass
// uses it.
Array adaptedWeight(const Array& weight, const Module& layer, float scale) {
  return arrays::add(weight, arrays::matmul(scaled(scale, arrays::transpose(layer.parameter("lora_b"))),
                                            arrays::transpose(layer.parameter("lora_a"))));
}

// The forward pass after the base product `y`: the low-rank update, the row
// rescaling and the bias.
Array doraOutput(const Module& layer, float scale, const Array& x, const Array& y, const Array& weight) {
  // The update is cast to the input's dtype so that float32 adapter parts do not widen a
  // half-precision result.
  Array out = arrays::add(y, scaled(scale, LoRADetail::lowRankUpdate(layer, x)).astype(x.dtype()));
  // Recomputed on each call, since the norms change whenever lora_a or lora_b does.
  Array denominator = rowNorms(adaptedWeight(weight, layer, scale));
  // The last axis of the output runs over the weight's rows, so the factors line up without a
  // reshape. A row with magnitude 5 and adapted norm 10 has its output halved.
  out = arrays::multiply(out, arrays::divide(layer.parameter("m"), denominator).astype(x.dtype()));
  // The bias comes after the rescaling because the magnitudes apply to the weight alone; y must
  // therefore arrive without it.
  if (layer.hasParameter("bias")) out = arrays::add(out, layer.parameter("bias"));
  return out;
}

// The fused weight: the update folded in with A and B in the weight's dtype,
// then every row rescaled to its magnitude.
Array fusedWeight(const Array& weight, const Module& layer, float scale) {
  const arrays::Dtype t = weight.dtype();
  Array a = arrays::transpose(layer.parameter("lora_a")).astype(t);
  Array b = scaled(scale, arrays::transpose(layer.parameter("lora_b"))).astype(t);
  Array adapted = arrays::add(weight, arrays::matmul(b, a));
  // Made a column so that each factor multiplies a whole row; a flat vector would broadcast across
  // the inputs instead.
  Array factor = arrays::reshape(arrays::divide(layer.parameter("m"), rowNorms(adapted)), {-1, 1});
  return arrays::multiply(adapted, factor);
}

}  // namespace

DoRALinear::DoRALinear(const Linear& linear, std::int64_t rank, float scale, float dropout)
    : Linear(linear.parameter("weight").dim(1), linear.parameter("weight").dim(0), linear.hasParameter("bias"),
             linear.parameter("weight").dtype()),
      scale_(scale) {
  const Array& weight = linear.parameter("weight");
  // Replaces the weight that the base constructor set up with the given layer's own.
  setParameter("weight", weight);
  if (linear.hasParameter("bias")) setParameter("bias", linear.parameter("bias"));
  LoRADetail::addAdapterParts(*this, weight.dim(1), weight.dim(0), rank, dropout);
  // Starting from the base norms makes the rescaling factor 1 for as long as the low-rank update
  // is zero.
  setParameter("m", rowNorms(weight));
  // Comes last so that the parameters set above exist. Within a constructor the call reaches this
  // class's freeze(), not that of a further subclass.
  freeze(true, std::nullopt, false);
}

std::shared_ptr<LoRALayer> DoRALinear::from(const Module& linear, std::int64_t rank, float scale, float dropout) {
  std::shared_ptr<Module> layer;
  // Tested before Linear, so that a quantized layer cannot be taken for a plain one.
  if (const auto* q = dynamic_cast<const QuantizedLinear*>(&linear))
    layer = std::make_shared<QDoRALinear>(*q, rank, scale, dropout);
  else if (const auto* plain = dynamic_cast<const Linear*>(&linear))
    layer = std::make_shared<DoRALinear>(*plain, rank, scale, dropout);
  else
    throw std::invalid_argument(linear.typeName() + " is not a linear layer");
  layer->setTraining(linear.isTraining());
  return std::dynamic_pointer_cast<LoRALayer>(layer);
}

void DoRALinear::freeze(bool recursive, const std::optional<std::vector<std::string>>& keys, bool strict) {
  Linear::freeze(recursive, LoRADetail::frozenKeys(*this, keys, doraKeys), strict);
}

Array DoRALinear::operator()(const Array& x) const {
  if (!enabled_) return Linear::operator()(x);
  const Array& weight = parameter("weight");
  // Multiplies directly instead of calling the base layer, which would add the bias before the
  // rescaling.
  Array y = arrays::matmul(x, arrays::transpose(weight));
  return doraOutput(*this, scale_, x, y, weight);
}

// Folds the adapter in whether or not enabled_ is set.
std::shared_ptr<Module> DoRALinear::fused() const {
  Array weight = fusedWeight(parameter("weight"), *this, scale_);
  auto layer = std::make_shared<Linear>(weight.dim(1), weight.dim(0), hasParameter("bias"), weight.dtype());
  layer->setParameter("weight", weight);
  if (hasParameter("bias")) layer->setParameter("bias", parameter("bias"));
  return layer;
}

// The sizes come from linearShape(), which gives outputs first, while the base constructor wants
// inputs first.
QDoRALinear::QDoRALinear(const QuantizedLinear& linear, std::int64_t rank, float scale, float dropout)
    : QuantizedLinear(LoRADetail::linearShape(linear).second, LoRADetail::linearShape(linear).first,
                      linear.hasParameter("bias"), linear.settings()),
      scale_(scale) {
  LoRADetail::copyQuantizedBase(*this, linear);
  auto [outputs, inputs] = LoRADetail::linearShape(linear);
  LoRADetail::addAdapterParts(*this, inputs, outputs, rank, dropout);
  // Norms need real values, so the weight is dequantized first.
  setParameter("m", rowNorms(LoRADetail::dequantizedWeight(linear)));
  freeze(true, std::nullopt, false);
}

void QDoRALinear::freeze(bool recursive, const std::optional<std::vector<std::string>>& keys, bool strict) {
  QuantizedLinear::freeze(recursive, LoRADetail::frozenKeys(*this, keys, doraKeys), strict);
}

Array QDoRALinear::operator()(const Array& x) const {
  if (!enabled_) return QuantizedLinear::operator()(x);
  const auto& s = settings();
  Array y = arrays::quantizedMatmul(x, parameter("weight"), parameter("scales"),
                                    hasParameter("biases") ? parameter("biases") : Array(), true, s.groupSize, s.bits,
                                    s.mode);
  // The base product uses the quantized weight, but the row norms need the dequantized one, which
  // is rebuilt on each enabled pass.
  return doraOutput(*this, scale_, x, y, LoRADetail::dequantizedWeight(*this));
}

std::shared_ptr<Module> QDoRALinear::fused() const {
  Array weight = fusedWeight(LoRADetail::dequantizedWeight(*this), *this, scale_);
  // The fused weight is quantized again with the same settings, so its values are rounded once
  // more.
  return LoRADetail::quantizedLayer(weight, hasParameter("bias") ? parameter("bias") : Array(), settings());
}

}  // namespace LMCommon
