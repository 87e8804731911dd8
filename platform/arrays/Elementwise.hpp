// Elementwise operations: arithmetic, math functions, comparisons, logic,
// `where` and dtype conversion. Operands broadcast against each other
// (numpy rules); mixed dtypes promote (see promoteTypes), with scalars
// written in code taking the array's dtype. Math on integer arrays gives
// float32.
#pragma once

#include <arrays/Array.hpp>

namespace arrays {

Array astype(const Array& a, Dtype dtype);

// Arithmetic.
Array add(const Array& a, const Array& b);
Array subtract(const Array& a, const Array& b);
Array multiply(const Array& a, const Array& b);
Array divide(const Array& a, const Array& b);  // true division: integers give float32
Array floorDivide(const Array& a, const Array& b);
Array remainder(const Array& a, const Array& b);  // sign of the divisor, like Python
Array maximum(const Array& a, const Array& b);    // NaN wins
Array minimum(const Array& a, const Array& b);    // NaN wins
Array power(const Array& a, const Array& b);
Array negative(const Array& a);
Array abs(const Array& a);
Array square(const Array& a);
Array sign(const Array& a);
Array clip(const Array& a, const Array& lo, const Array& hi);  // empty lo/hi: no bound

// Math (floating results).
Array exp(const Array& a);
Array expm1(const Array& a);
Array log(const Array& a);
Array log1p(const Array& a);
Array log2(const Array& a);
Array sqrt(const Array& a);
Array rsqrt(const Array& a);
Array reciprocal(const Array& a);
Array sin(const Array& a);
Array cos(const Array& a);
Array tanh(const Array& a);
Array erf(const Array& a);
Array erfinv(const Array& a);
Array sigmoid(const Array& a);
Array silu(const Array& a);  // x * sigmoid(x)
// silu(gate) * up in one pass, computed in float32 and rounded once to the
// result's dtype (a gated feed-forward layer's activation).
Array siluMultiply(const Array& gate, const Array& up);
Array gelu(const Array& a);            // exact: x * (1 + erf(x / sqrt 2)) / 2
Array geluApprox(const Array& a);      // tanh approximation
Array geluFastApprox(const Array& a);  // x * sigmoid(1.702 x)
Array relu(const Array& a);
Array softplus(const Array& a);
Array floor(const Array& a);
Array ceil(const Array& a);
Array round(const Array& a);  // halves to even

// Comparisons and logic (bool results).
Array equal(const Array& a, const Array& b);
Array notEqual(const Array& a, const Array& b);
Array less(const Array& a, const Array& b);
Array lessEqual(const Array& a, const Array& b);
Array greater(const Array& a, const Array& b);
Array greaterEqual(const Array& a, const Array& b);
Array logicalAnd(const Array& a, const Array& b);
Array logicalOr(const Array& a, const Array& b);
Array logicalNot(const Array& a);
Array isnan(const Array& a);
Array isinf(const Array& a);

// Bitwise operations on integer arrays.
Array bitwiseAnd(const Array& a, const Array& b);
Array bitwiseOr(const Array& a, const Array& b);
Array bitwiseXor(const Array& a, const Array& b);
Array leftShift(const Array& a, const Array& b);
Array rightShift(const Array& a, const Array& b);

// Elements of x where cond is true, else of y; all three broadcast.
Array where(const Array& cond, const Array& x, const Array& y);

// Operators, as model code reads.
inline Array operator+(const Array& a, const Array& b) { return add(a, b); }
inline Array operator-(const Array& a, const Array& b) { return subtract(a, b); }
inline Array operator*(const Array& a, const Array& b) { return multiply(a, b); }
inline Array operator/(const Array& a, const Array& b) { return divide(a, b); }
inline Array operator-(const Array& a) { return negative(a); }
inline Array operator==(const Array& a, const Array& b) { return equal(a, b); }
inline Array operator!=(const Array& a, const Array& b) { return notEqual(a, b); }
inline Array operator<(const Array& a, const Array& b) { return less(a, b); }
inline Array operator<=(const Array& a, const Array& b) { return lessEqual(a, b); }
inline Array operator>(const Array& a, const Array& b) { return greater(a, b); }
inline Array operator>=(const Array& a, const Array& b) { return greaterEqual(a, b); }
inline Array operator&&(const Array& a, const Array& b) { return logicalAnd(a, b); }
inline Array operator||(const Array& a, const Array& b) { return logicalOr(a, b); }
inline Array operator!(const Array& a) { return logicalNot(a); }
inline Array& operator+=(Array& a, const Array& b) { return a = add(a, b); }
inline Array& operator-=(Array& a, const Array& b) { return a = subtract(a, b); }
inline Array& operator*=(Array& a, const Array& b) { return a = multiply(a, b); }
inline Array& operator/=(Array& a, const Array& b) { return a = divide(a, b); }

// The dtype a binary operation on a and b computes in, honouring weak scalars.
Dtype resultType(const Array& a, const Array& b);

}  // namespace arrays
