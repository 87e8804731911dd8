// The recorded forms of the differentiable operations: each computes the
// plain operation and records its vector-Jacobian product. The operations
// call them first thing when recording() is true.
#pragma once

#include <arrays/Array.hpp>
#include <arrays/Fast.hpp>
#include <arrays/Quantized.hpp>
#include <arrays/autodiff/Recording.hpp>

#include <functional>

#include <optional>
#include <vector>

namespace arrays::autodiff::rules {

// Elementwise.
Array astype(const Array& a, Dtype dtype);
Array add(const Array& a, const Array& b);
Array subtract(const Array& a, const Array& b);
Array multiply(const Array& a, const Array& b);
Array divide(const Array& a, const Array& b);
Array maximum(const Array& a, const Array& b);
Array minimum(const Array& a, const Array& b);
Array power(const Array& a, const Array& b);
Array where(const Array& cond, const Array& x, const Array& y);
Array clip(const Array& a, const Array& lo, const Array& hi);
Array siluMultiply(const Array& gate, const Array& up);
// One-input functions, by the name the operation has.
enum class Unary {
  negative,
  abs,
  square,
  exp,
  expm1,
  log,
  log1p,
  sqrt,
  rsqrt,
  reciprocal,
  sin,
  cos,
  tanh,
  erf,
  sigmoid,
  silu,
  gelu,
  geluApprox,
  geluFastApprox,
  relu,
  softplus
};
Array unary(Unary op, const Array& a);
// Operations with no rule (the name is the operation's).
Array withoutRule(const char* name, const std::vector<const Array*>& inputs, const std::function<Array()>& forward);

// Linear algebra and quantised products (with respect to x only).
Array matmul(const Array& a, const Array& b);
Array quantizedMatmul(const Array& x, const Array& w, const Array& scales, const Array& biases, bool transpose,
                      int groupSize, int bits, QuantizationMode mode, const Array& globalScale);
std::vector<Array> quantizedMatmuls(const Array& x, const std::vector<QuantizedWeights>& weights, int groupSize,
                                    int bits, QuantizationMode mode);
Array quantizedMatmulAdd(const Array& residual, const Array& x, const QuantizedWeights& weights, int groupSize,
                         int bits, QuantizationMode mode);

// Reductions and the softmax family.
Array sum(const Array& a, const std::vector<int>& axes, bool keepdims);
Array mean(const Array& a, const std::vector<int>& axes, bool keepdims);
Array max(const Array& a, const std::vector<int>& axes, bool keepdims);
Array min(const Array& a, const std::vector<int>& axes, bool keepdims);
Array logsumexp(const Array& a, const std::vector<int>& axes, bool keepdims);
Array softmax(const Array& a, int axis, bool precise);
Array logSoftmax(const Array& a, int axis);

// Shapes.
Array reshape(const Array& a, const Shape& shape);
Array transpose(const Array& a, const std::vector<int>& axes);
Array squeeze(const Array& a, const std::vector<int>& axes);
Array squeezeAll(const Array& a);
Array expandDims(const Array& a, const std::vector<int>& axes);
Array broadcastTo(const Array& a, const Shape& shape);
Array copy(const Array& a, bool onlyWhenNeeded);
Array slice(const Array& a, const Shape& start, const Shape& stop, const Shape& steps);
Array concatenate(const std::vector<Array>& arrays, int axis);
Array pad(const Array& a, const std::vector<int>& axes,
          const std::vector<std::pair<std::int64_t, std::int64_t>>& widths, const Array& value);

// Gathers.
Array take(const Array& a, const Array& indices, int axis);
Array takeAlongAxis(const Array& a, const Array& indices, int axis);

// Fused transformer operations: recorded as the operations they stand for
// (attention recomputes nothing it does not keep: its scores are on the tape).
Array rmsNorm(const Array& x, const Array& weight, float eps);
Array layerNorm(const Array& x, const Array& weight, const Array& bias, float eps);
Array rope(const Array& x, int dims, bool traditional, std::optional<float> base, float scale, std::int64_t offset,
           const Array& freqs);
Array ropeOffsets(const Array& x, int dims, bool traditional, std::optional<float> base, float scale,
                  const Array& offsets, const Array& freqs);
Array scaledDotProductAttention(const Array& queries, const Array& keys, const Array& values, float scale,
                                const fast::AttentionMask& mask, const Array& sinks);

}  // namespace arrays::autodiff::rules
