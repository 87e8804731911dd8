/*
 * Plain and quantised matrix products for the tape. matmul has a product for both operands,
 * quantizedMatmul for x only, and the two fused forms are built from calls of quantizedMatmul, so
 * they need no rule of their own. Batch axes may have been broadcast, so gradients pass through
 * sumToShape on their way back.
 */
#include <arrays/Elementwise.hpp>
#include <arrays/Layout.hpp>
#include <arrays/Linalg.hpp>
#include <arrays/Quantized.hpp>
#include <arrays/autodiff/Rules.hpp>
#include <arrays/autodiff/Tape.hpp>

namespace arrays::autodiff::rules {

Array matmul(const Array& a, const Array& b) {
  // Vectors are recorded as the one-row (one-column) matrices they stand for.
  if (a.ndim() == 1 || b.ndim() == 1) {
    if (a.ndim() == 0 || b.ndim() == 0) return arrays::matmul(a, b);  // its error, unrecorded
    // Recording is still on here, so the expandDims, the product and the squeezes each make their
    // own node, and matmul needs a rule for matrices only.
    const Array a2 = a.ndim() == 1 ? arrays::expandDims(a, 0) : a;
    const Array b2 = b.ndim() == 1 ? arrays::expandDims(b, 1) : b;
    Array out = arrays::matmul(a2, b2);
    if (b.ndim() == 1) out = arrays::squeeze(out, -1);
    // Two vectors leave out as {1} by now, where axis -2 does not exist. A vector of {3} times {3,
    // 4} gives {1, 4}, and dropping axis -2 leaves {4}.
    if (a.ndim() == 1) out = arrays::squeeze(out, out.ndim() == 1 ? 0 : -2);
    return out;
  }
  return record(
      "matmul", {&a, &b}, [&] { return arrays::matmul(a, b); },
      [a, b](const Array& ct, const std::vector<bool>& n) -> std::vector<Array> {
        // An operand that needs no gradient costs no product. With a of {2, 3} and b of {5, 3, 4},
        // ct times b transposed is {5, 2, 3}, summed over the batch to {2, 3}.
        return {n[0] ? sumToShape(arrays::matmul(ct, arrays::swapaxes(b, -1, -2)), a.shape()) : Array(),
                n[1] ? sumToShape(arrays::matmul(arrays::swapaxes(a, -1, -2), ct), b.shape()) : Array()};
      });
}

Array quantizedMatmul(const Array& x, const Array& w, const Array& scales, const Array& biases, bool transpose,
                      int groupSize, int bits, QuantizationMode mode, const Array& globalScale) {
  auto forward = [&] {
    return arrays::quantizedMatmul(x, w, scales, biases, transpose, groupSize, bits, mode, globalScale);
  };
  if (tracked(w) || tracked(scales) || tracked(biases) || tracked(globalScale))
    return withoutRule("quantizedMatmul (with respect to its quantised weights)", {&x, &w, &scales, &biases}, forward);
  // The product with respect to x is the product with the matrix the other
  // way round, dequantised once for the backward pass.
  return record("quantizedMatmul", {&x}, forward,
                [xs = x.shape(), w, scales, biases, transpose, groupSize, bits, mode, globalScale](
                    const Array& ct, const std::vector<bool>&) -> std::vector<Array> {
                  // With transpose set, forward multiplies by the transpose of w, so the way back
                  // uses w as it is.
                  Array dense =
                      arrays::dequantize(w, scales, biases, groupSize, bits, mode, Dtype::Float32, globalScale);
                  Array g = arrays::matmul(arrays::astype(ct, Dtype::Float32),
                                           transpose ? dense : arrays::swapaxes(dense, -1, -2));
                  return {sumToShape(g, xs)};
                });
}

std::vector<Array> quantizedMatmuls(const Array& x, const std::vector<QuantizedWeights>& weights, int groupSize,
                                    int bits, QuantizationMode mode) {
  std::vector<Array> out;
  // Each product is its own node on the same x, and backward adds up their contributions. The
  // order of out follows weights.
  for (const QuantizedWeights& q : weights)
    out.push_back(rules::quantizedMatmul(x, q.w, q.scales, q.biases, true, groupSize, bits, mode, Array()));
  return out;
}

Array quantizedMatmulAdd(const Array& residual, const Array& x, const QuantizedWeights& weights, int groupSize,
                         int bits, QuantizationMode mode) {
  return arrays::add(residual, rules::quantizedMatmul(x, weights.w, weights.scales, weights.biases, true, groupSize,
                                                      bits, mode, Array()));
}

}  // namespace arrays::autodiff::rules
