/*
 * Reductions and the softmax family with their backward products. Each function resolves its axes
 * once and gives reduction() the plain operation and a gradient formula; reduction() records them
 * and keeps the result for formulas written in terms of it. Formulas for operations that drop axes
 * call kept() first, so that results and cotangents line up with the input.
 */
#include <arrays/Creation.hpp>
#include <arrays/Elementwise.hpp>
#include <arrays/Layout.hpp>
#include <arrays/Reductions.hpp>
#include <arrays/autodiff/Rules.hpp>
#include <arrays/autodiff/Tape.hpp>

#include <algorithm>
#include <memory>

namespace arrays::autodiff::rules {

namespace {

// Gives sorted, non-negative axes without repeats: {-1, 0, 2} on three axes becomes {0, 2}. An
// empty list stays empty, and kept() then returns its array unchanged.
std::vector<int> normalized(const std::vector<int>& axes, int nd) {
  std::vector<int> out;
  for (int ax : axes) out.push_back(normalizeAxis(ax, nd));
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

// A reduced array (or its cotangent) with the reduced axes back as length 1,
// so that it broadcasts against the input.
Array kept(const Array& reduced, const std::vector<int>& axes, bool keepdims) {
  // Summing {2, 4, 3} over axes 0 and 2 gives {4}; this makes it {1, 4, 1}.
  return keepdims || axes.empty() ? reduced : arrays::expandDims(reduced, axes);
}

// Records a reduction whose product needs its result too.
template <class G>
Array reduction(const char* name, const Array& a, const std::function<Array()>& forward, G grad) {
  // The closure is built before the result exists, so the two share this slot, which is filled as
  // soon as record returns and before a backward pass can read it.
  auto result = std::make_shared<Array>();
  Array out =
      record(name, {&a}, forward, [a, result, grad](const Array& ct, const std::vector<bool>&) -> std::vector<Array> {
        return {grad(a, *result, ct)};
      });
  *result = out;
  // Only the saved handle loses its tape id; out keeps the one that record gave it.
  result->setTapeNode(0);
  return out;
}

}  // namespace

Array sum(const Array& a, const std::vector<int>& axes, bool keepdims) {
  const std::vector<int> ax = normalized(axes, a.ndim());
  return reduction(
      "sum", a, [&] { return arrays::sum(a, axes, keepdims); },
      [ax, keepdims](const Array& x, const Array&, const Array& ct) {
        return arrays::broadcastTo(kept(ct, ax, keepdims), x.shape());
      });
}

Array mean(const Array& a, const std::vector<int>& axes, bool keepdims) {
  const std::vector<int> ax = normalized(axes, a.ndim());
  return reduction(
      "mean", a, [&] { return arrays::mean(a, axes, keepdims); },
      [ax, keepdims](const Array& x, const Array& y, const Array& ct) {
        // The number of elements behind each mean, taken from the sizes: {2, 3} over axis 1 has 6
        // / 2 = 3, so each element gets a third of its row's cotangent. An empty result uses 1 to
        // avoid dividing by zero.
        const double count = y.size() == 0 ? 1.0 : static_cast<double>(x.size()) / static_cast<double>(y.size());
        return arrays::broadcastTo(arrays::divide(kept(ct, ax, keepdims), Array(count)), x.shape());
      });
}

namespace {
// Maxima and minima: the cotangent shared among the elements that equal the
// extreme.
Array extremeGrad(const std::vector<int>& ax, bool keepdims, const Array& x, const Array& y, const Array& ct) {
  // For x = {3, 5, 5} the maximum gives hit = {0, 1, 1} and count = 2, so each 5 gets half of the
  // cotangent and the 3 gets none.
  Array hit = arrays::astype(arrays::equal(x, kept(y, ax, keepdims)), ct.dtype());
  Array count = arrays::sum(hit, ax, true);
  return arrays::multiply(arrays::divide(hit, count), kept(ct, ax, keepdims));
}
}  // namespace

Array max(const Array& a, const std::vector<int>& axes, bool keepdims) {
  const std::vector<int> ax = normalized(axes, a.ndim());
  return reduction(
      "max", a, [&] { return arrays::max(a, axes, keepdims); },
      [ax, keepdims](const Array& x, const Array& y, const Array& ct) { return extremeGrad(ax, keepdims, x, y, ct); });
}

Array min(const Array& a, const std::vector<int>& axes, bool keepdims) {
  const std::vector<int> ax = normalized(axes, a.ndim());
  return reduction(
      "min", a, [&] { return arrays::min(a, axes, keepdims); },
      [ax, keepdims](const Array& x, const Array& y, const Array& ct) { return extremeGrad(ax, keepdims, x, y, ct); });
}

Array logsumexp(const Array& a, const std::vector<int>& axes, bool keepdims) {
  const std::vector<int> ax = normalized(axes, a.ndim());
  return reduction(
      "logsumexp", a, [&] { return arrays::logsumexp(a, axes, keepdims); },
      [ax, keepdims](const Array& x, const Array& y, const Array& ct) {
        // The derivative is exp(x - y), the softmax of x. Subtracting first keeps the exponent
        // near or below zero, where exp(x) alone could overflow. For x = {0, 0}, y is log 2 and
        // each element gets half.
        return arrays::multiply(kept(ct, ax, keepdims), arrays::exp(arrays::subtract(x, kept(y, ax, keepdims))));
      });
}

Array softmax(const Array& a, int axis, bool precise) {
  // A scalar counts as having one axis, so axis 0 or -1 is accepted for it.
  const int ax = normalizeAxis(axis, std::max(a.ndim(), 1));
  return reduction(
      "softmax", a, [&] { return arrays::softmax(a, axis, precise); },
      [ax](const Array&, const Array& y, const Array& ct) {
        // Multiplies by the Jacobian diag(y) - y yT without building it. With y = {0.5, 0.5} and
        // ct = {1, 0}, inner is 0.5 and the gradient {0.25, -0.25}.
        Array inner = arrays::sum(arrays::multiply(ct, y), ax, true);
        return arrays::multiply(y, arrays::subtract(ct, inner));
      });
}

Array logSoftmax(const Array& a, int axis) {
  const int ax = normalizeAxis(axis, std::max(a.ndim(), 1));
  return reduction(
      "logSoftmax", a, [&] { return arrays::logSoftmax(a, axis); },
      [ax](const Array&, const Array& y, const Array& ct) {
        // exp(y) recovers the softmax from the saved result. With probabilities {0.5, 0.5} and ct
        // = {1, 0} the gradient is {0.5, -0.5}.
        return arrays::subtract(ct, arrays::multiply(arrays::exp(y), arrays::sum(ct, ax, true)));
      });
}

}  // namespace arrays::autodiff::rules
