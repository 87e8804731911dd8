// Reductions along any set of axes (sum, mean, max, min, prod, all, any,
// argmax/argmin, logsumexp, var/std), the softmax family, and cumulative
// sums and products. Without axes they reduce over the whole array. Sums
// accumulate in double (floats) or 64-bit integers.
#pragma once

#include <arrays/Array.hpp>

#include <vector>

namespace arrays {

// Small integer and bool sums give int32, like the array library they stand
// in for; floats keep their dtype.
Array sum(const Array& a, const std::vector<int>& axes, bool keepdims = false);
Array sum(const Array& a, int axis, bool keepdims = false);
Array sum(const Array& a, bool keepdims = false);
// Integer inputs give float32.
Array mean(const Array& a, const std::vector<int>& axes, bool keepdims = false);
Array mean(const Array& a, int axis, bool keepdims = false);
Array mean(const Array& a, bool keepdims = false);
Array prod(const Array& a, const std::vector<int>& axes, bool keepdims = false);
Array prod(const Array& a, int axis, bool keepdims = false);
Array prod(const Array& a, bool keepdims = false);
// NaN propagates; reducing an empty axis is an error.
Array max(const Array& a, const std::vector<int>& axes, bool keepdims = false);
Array max(const Array& a, int axis, bool keepdims = false);
Array max(const Array& a, bool keepdims = false);
Array min(const Array& a, const std::vector<int>& axes, bool keepdims = false);
Array min(const Array& a, int axis, bool keepdims = false);
Array min(const Array& a, bool keepdims = false);
Array all(const Array& a, const std::vector<int>& axes, bool keepdims = false);
Array all(const Array& a, int axis, bool keepdims = false);
Array all(const Array& a, bool keepdims = false);
Array any(const Array& a, const std::vector<int>& axes, bool keepdims = false);
Array any(const Array& a, int axis, bool keepdims = false);
Array any(const Array& a, bool keepdims = false);
// log(sum(exp(a))) computed stably; floating result.
Array logsumexp(const Array& a, const std::vector<int>& axes, bool keepdims = false);
Array logsumexp(const Array& a, int axis, bool keepdims = false);
Array logsumexp(const Array& a, bool keepdims = false);
// Variance with `ddof` degrees of freedom removed from the count.
Array var(const Array& a, const std::vector<int>& axes, bool keepdims = false, int ddof = 0);
Array var(const Array& a, int axis, bool keepdims = false, int ddof = 0);
Array std(const Array& a, const std::vector<int>& axes, bool keepdims = false, int ddof = 0);
Array std(const Array& a, int axis, bool keepdims = false, int ddof = 0);

// Index (uint32) of the first largest/smallest element along the axis; of
// the flattened array without an axis.
Array argmax(const Array& a, int axis, bool keepdims = false);
Array argmax(const Array& a, bool keepdims = false);
Array argmin(const Array& a, int axis, bool keepdims = false);
Array argmin(const Array& a, bool keepdims = false);

// Computed in float32 and returned in the input's dtype; `precise` is kept
// for callers that ask for it (the computation is always float32).
Array softmax(const Array& a, int axis = -1, bool precise = false);
Array softmax(const Array& a, const std::vector<int>& axes, bool precise = false);
Array logSoftmax(const Array& a, int axis = -1);

Array cumsum(const Array& a, int axis, bool reverse = false, bool inclusive = true);
Array cumprod(const Array& a, int axis, bool reverse = false, bool inclusive = true);
Array cummax(const Array& a, int axis, bool reverse = false, bool inclusive = true);
Array cummin(const Array& a, int axis, bool reverse = false, bool inclusive = true);

}  // namespace arrays
