/*
 * Runs a gated feed-forward step for the experts chosen per token. Inputs gain two unit axes, are
 * sorted by expert when there are enough assignments, pass through the gate and up projections,
 * the activated product and the down projection, and are then put back in token order. In
 * SwitchGLU, projectExperts stops before the un-sorting so that callAndWeightedReduce can merge
 * that step with the weighted sum. FusedGateUpSwitchGLU follows the same route with a single
 * double-width projection and without the transform hooks.
 */
#include <LMCommon/layers/SwitchGLU.hpp>

#include <LMCommon/layers/SwitchFunctions.hpp>

#include <arrays/Elementwise.hpp>
#include <arrays/Layout.hpp>

#include <limits>
#include <stdexcept>
#include <typeinfo>

namespace LMCommon {

using arrays::Array;
using arrays::Dtype;

namespace {

// Projections are looked up by name on each call, so a replaced child takes effect at once. A null
// child fails the cast just like one of another type, and both throw.
std::shared_ptr<SwitchLinear> projection(const arrays::nn::Module& m, const char* key) {
  auto p = std::dynamic_pointer_cast<SwitchLinear>(m.child(key));
  if (!p) throw arrays::ArrayError(std::string("the expert projection \"") + key + "\" is not a switch linear layer");
  return p;
}

// A fused product takes precedence, and the plain activation is then not called.
Array activate(const Array& gate, const Array& up, const SwitchActivation& activation,
               const std::optional<SwitchActivationProduct>& product) {
  if (product) return (*product)(gate, up);
  return arrays::multiply(activation(gate), up);
}

}  // namespace

// The delegated constructor stores plain silu, which activation() still returns; the product set
// afterwards is what activate runs.
SwitchGLU::SwitchGLU(std::int64_t inputDims, std::int64_t hiddenDims, std::int64_t numExperts, bool bias)
    : SwitchGLU(
          inputDims, hiddenDims, numExperts, [](const Array& a) { return arrays::silu(a); }, bias) {
  activationProduct_ = SwitchActivationProduct(compiledSiluProduct);
}

SwitchGLU::SwitchGLU(std::int64_t inputDims, std::int64_t hiddenDims, std::int64_t numExperts,
                     SwitchActivation activation, bool bias)
    : inputDims_(inputDims), hiddenDims_(hiddenDims), numExperts_(numExperts), activation_(std::move(activation)) {
  setChild("gate_proj", std::make_shared<SwitchLinear>(inputDims, hiddenDims, numExperts, bias));
  setChild("up_proj", std::make_shared<SwitchLinear>(inputDims, hiddenDims, numExperts, bias));
  setChild("down_proj", std::make_shared<SwitchLinear>(hiddenDims, inputDims, numExperts, bias));
}

std::shared_ptr<SwitchLinear> SwitchGLU::gateProj() const { return projection(*this, "gate_proj"); }
std::shared_ptr<SwitchLinear> SwitchGLU::upProj() const { return projection(*this, "up_proj"); }
std::shared_ptr<SwitchLinear> SwitchGLU::downProj() const { return projection(*this, "down_proj"); }

// Returns outputs still in sorted order when inverse is set, so callers must un-sort them. For
// input [T, D], x becomes [T, 1, 1, D], and after sorting [T·k, 1, D] with ids [T·k].
SwitchGLU::Projected SwitchGLU::projectExperts(const Array& input, const Array& indices) const {
  // The input hook runs before gatherSort repeats rows, so it handles each token once and not once
  // per assignment.
  Array x = transformInput(arrays::expandDims(input, {-2, -3}));
  Array idx = indices;
  std::optional<Array> inverse;
  // The same flag is handed to all three projections, so it must be true only when idx really is
  // ordered. With k = 8, 8 tokens reach the threshold of 64 and 7 tokens (56) do not.
  const bool sorted = indices.size() >= switchSortThreshold;
  if (sorted) {
    auto [rows, sortedIdx, inv] = gatherSort(x, indices);
    x = std::move(rows);
    idx = std::move(sortedIdx);
    inverse = std::move(inv);
  }
  const Array up = (*upProj())(x, idx, sorted);
  const Array gate = (*gateProj())(x, idx, sorted);
  const Array h = transformHidden(activate(gate, up, activation_, activationProduct_));
  return {(*downProj())(h, idx, sorted), std::move(inverse)};
}

// Both routes arrive here with a unit axis before the features, [..., k, 1, D], which the squeeze
// removes.
Array SwitchGLU::unsortAndSqueeze(const Projected& p, const Array& indices) const {
  const Array y = p.inverse ? scatterUnsort(p.y, *p.inverse, indices.shape()) : p.y;
  return arrays::squeeze(y, -2);
}

Array SwitchGLU::operator()(const Array& x, const Array& indices) const {
  return unsortAndSqueeze(projectExperts(x, indices), indices);
}

// Mirrors the argument checks of weightedExpertUnsort, which aborts on a mismatch, so the two must
// change together.
bool SwitchGLU::supportsDirectWeightedReduction(const Array& x, const Array& indices, const Array& weights) const {
  if (inputDims_ % 64 != 0) return false;
  if (x.ndim() != 2 || x.dim(1) != inputDims_ || x.dtype() != Dtype::BFloat16) return false;
  if (indices.ndim() != 2 || indices.dim(0) != x.dim(0) || indices.dim(1) != 8 || indices.dtype() != Dtype::UInt32)
    return false;
  if (weights.shape() != indices.shape() || weights.dtype() != Dtype::BFloat16) return false;
  // Below the threshold projectExperts does not sort, and there would be no inverse to fuse with.
  if (indices.size() < switchSortThreshold) return false;
  for (const char* key : {"gate_proj", "up_proj", "down_proj"}) {
    const auto p = child(key);
    // The typeid comparison demands the exact class; a type derived from QuantizedSwitchLinear
    // takes the general route.
    if (!p || typeid(*p) != typeid(QuantizedSwitchLinear)) return false;
    if (static_cast<const SwitchLinear&>(*p).hasBias()) return false;
  }
  return true;
}

Array SwitchGLU::callAndWeightedReduce(const Array& x, const Array& indices, const Array& weights,
                                       bool fuseSortedReduction) const {
  if (fuseSortedReduction && supportsDirectWeightedReduction(x, indices, weights)) {
    const Projected p = projectExperts(x, indices);
    // The projected result is tested again because its shape and dtype come from the layers, not
    // from the arguments checked earlier. If it does not fit, the same projection is un-sorted and
    // summed without running the experts twice.
    if (p.inverse && p.y.ndim() == 3 && p.y.dim(-2) == 1 && p.y.dim(-1) == inputDims_ && p.y.dtype() == Dtype::BFloat16)
      return weightedExpertUnsort(arrays::squeeze(p.y, -2), *p.inverse, weights);
    return weightedExpertSum(unsortAndSqueeze(p, indices), weights);
  }
  // This goes through the virtual operator(), so an override applies here, whereas the fused
  // branch calls projectExperts directly and bypasses it.
  return weightedExpertSum((*this)(x, indices), weights);
}

FusedGateUpSwitchGLU::FusedGateUpSwitchGLU(std::int64_t inputDims, std::int64_t hiddenDims, std::int64_t numExperts,
                                           bool bias)
    : FusedGateUpSwitchGLU(
          inputDims, hiddenDims, numExperts, [](const Array& a) { return arrays::silu(a); }, bias) {
  activationProduct_ = SwitchActivationProduct(compiledSiluProduct);
}

FusedGateUpSwitchGLU::FusedGateUpSwitchGLU(std::int64_t inputDims, std::int64_t hiddenDims, std::int64_t numExperts,
                                           SwitchActivation activation, bool bias)
    : inputDims_(inputDims), hiddenDims_(hiddenDims), numExperts_(numExperts), activation_(std::move(activation)) {
  // Tested before the doubling below, since signed overflow is undefined behaviour.
  if (hiddenDims > std::numeric_limits<std::int64_t>::max() / 2)
    throw std::overflow_error("FusedGateUpSwitchGLU: twice the hidden width does not fit an integer");
  setChild("gate_up_proj", std::make_shared<SwitchLinear>(inputDims, 2 * hiddenDims, numExperts, bias));
  setChild("down_proj", std::make_shared<SwitchLinear>(hiddenDims, inputDims, numExperts, bias));
}

std::shared_ptr<SwitchLinear> FusedGateUpSwitchGLU::gateUpProj() const { return projection(*this, "gate_up_proj"); }
std::shared_ptr<SwitchLinear> FusedGateUpSwitchGLU::downProj() const { return projection(*this, "down_proj"); }

Array FusedGateUpSwitchGLU::operator()(const Array& input, const Array& indices) const {
  Array x = arrays::expandDims(input, {-2, -3});
  Array idx = indices;
  std::optional<Array> inverse;
  const bool sorted = indices.size() >= switchSortThreshold;
  if (sorted) {
    auto [rows, sortedIdx, inv] = gatherSort(x, indices);
    x = std::move(rows);
    idx = std::move(sortedIdx);
    inverse = std::move(inv);
  }
  // The projection yields 2 × hiddenDims features, cut into equal halves: a hidden width of 256
  // gives 512, of which 0 to 255 are the gate. Swapping the halves would apply the activation to
  // the wrong one.
  const std::vector<Array> parts = arrays::split((*gateUpProj())(x, idx, sorted), 2, -1);
  const Array h = activate(parts[0], parts[1], activation_, activationProduct_);
  Array y = (*downProj())(h, idx, sorted);
  // The inverse exists only if the assignments were sorted; otherwise y already has the token and
  // slot axes of indices.
  if (inverse) y = scatterUnsort(y, *inverse, indices.shape());
  return arrays::squeeze(y, -2);
}

}  // namespace LMCommon
