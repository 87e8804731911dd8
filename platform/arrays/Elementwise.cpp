/*
 * Computes elementwise math, comparisons, logic and selection on arrays, with broadcasting and
 * dtype promotion. The arithmetic and math functions first test autodiff::recording() and hand the
 * call to a differentiation rule if it is on; otherwise they pick a result dtype, allocate the
 * output and run a lambda over it in chunks. Values are computed as float for floating dtypes and
 * as int64 for integers and bool, whatever the storage type. The lambdas are generic so that one
 * body serves both kinds, with if constexpr separating the branches.
 */
#include <arrays/Elementwise.hpp>

#include <arrays/Detail.hpp>
#include <arrays/autodiff/Rules.hpp>
#include <arrays/kernels/Activation.hpp>

#include <algorithm>
#include <cmath>

namespace arrays {

using detail::dispatch;
using detail::load;
using detail::mapChunked;
using detail::store;

namespace {

// A weak scalar adopts the other operand's dtype unless that would drop its
// kind (a fractional scalar never becomes an integer).
Dtype weakResult(const Array& weak, Dtype other) {
  Dtype w = weak.dtype();
  // The order of tests is the rule: a floating partner wins outright, so a weak float32 scalar
  // with a float16 array stays float16. Only then does a fractional scalar lift an integer or bool
  // array to float32.
  if (isFloating(other)) return other;
  if (isFloating(w)) return Dtype::Float32;
  // A bool array cannot hold an integer scalar, so the pair becomes int32; with any other integer
  // dtype the array's own type is kept.
  if (other == Dtype::Bool) return w == Dtype::Bool ? Dtype::Bool : Dtype::Int32;
  return other;
}

// Elementwise binary operation computing in dtype `t`, writing dtype `outType`.
// f takes two compute values (float or int64) and returns a value of the same
// kind (comparisons return 0 or 1).
template <class F>
Array binaryOp(const Array& a, const Array& b, Dtype t, Dtype outType, F f) {
  // Operands are brought to the compute dtype before the shapes are combined, so the loop sees two
  // inputs of one type. An operand that already has it is used as it is, without a call to astype.
  Array x = a.dtype() == t ? a : astype(a, t);
  Array y = b.dtype() == t ? b : astype(b, t);
  Array out = Array::empty(detail::broadcastShapes(x.shape(), y.shape()), outType);
  // Both instantiations of f are compiled whichever runs, so a lambda passed in must be valid for
  // float and for int64.
  if (isFloating(t))
    mapChunked<float>(
        out, [&](float u, float v) { return f(u, v); }, x, y);
  else
    mapChunked<std::int64_t>(
        out, [&](std::int64_t u, std::int64_t v) { return f(u, v); }, x, y);
  return out;
}

template <class F>
Array arithmetic(const Array& a, const Array& b, F f) {
  // The promoted type serves for both computing and storing, unlike compare, which computes in it
  // but stores bool.
  Dtype t = resultType(a, b);
  return binaryOp(a, b, t, t, f);
}

template <class F>
Array compare(const Array& a, const Array& b, F f) {
  return binaryOp(a, b, resultType(a, b), Dtype::Bool, f);
}

// Unary math in floating point: integer inputs become float32 first.
template <class F>
Array unaryFloat(const Array& a, F f) {
  // Float16 and bfloat16 inputs keep their dtype for the result, though the function itself is
  // evaluated in float and rounded when stored.
  Dtype t = isFloating(a.dtype()) ? a.dtype() : Dtype::Float32;
  Array out = Array::empty(a.shape(), t);
  mapChunked<float>(
      out, [&](float u) { return f(u); }, a);
  return out;
}

// Unary operation that keeps the dtype; f is generic over the compute type.
template <class F>
Array unarySame(const Array& a, F f) {
  // Integers stay integers here and travel through int64, so large values are not squeezed through
  // a float.
  Array out = Array::empty(a.shape(), a.dtype());
  if (isFloating(a.dtype()))
    mapChunked<float>(
        out, [&](float u) { return f(u); }, a);
  else
    mapChunked<std::int64_t>(
        out, [&](std::int64_t u) { return f(u); }, a);
  return out;
}

template <class F>
Array unaryPredicate(const Array& a, F f) {
  Array out = Array::empty(a.shape(), Dtype::Bool);
  if (isFloating(a.dtype()))
    mapChunked<float>(
        out, [&](float u) { return f(u) ? 1.0f : 0.0f; }, a);
  else
    mapChunked<std::int64_t>(
        out, [&](std::int64_t u) { return f(u) ? 1 : 0; }, a);
  return out;
}

template <class V>
bool isNeg(V v) {
  // The constexpr test keeps a comparison that can never be true out of the unsigned
  // instantiations.
  if constexpr (std::is_signed_v<V>)
    return v < V(0);
  else
    return false;
}

// Integer arithmetic wraps like the hardware does instead of overflowing
// into undefined behaviour.
template <class V>
V wrapAdd(V u, V v) {
  if constexpr (std::is_integral_v<V> && !std::is_same_v<V, bool>) {
    using Uns = std::make_unsigned_t<V>;
    // Unsigned arithmetic is defined modulo 2^n, and converting back keeps the bits: for int64,
    // the largest value plus 1 gives the smallest.
    return static_cast<V>(static_cast<Uns>(u) + static_cast<Uns>(v));
  } else {
    return u + v;
  }
}
template <class V>
V wrapSub(V u, V v) {
  if constexpr (std::is_integral_v<V> && !std::is_same_v<V, bool>) {
    using Uns = std::make_unsigned_t<V>;
    return static_cast<V>(static_cast<Uns>(u) - static_cast<Uns>(v));
  } else {
    return u - v;
  }
}
template <class V>
V wrapMul(V u, V v) {
  if constexpr (std::is_integral_v<V> && !std::is_same_v<V, bool>) {
    using Uns = std::make_unsigned_t<V>;
    using Wide = std::conditional_t<(sizeof(V) < sizeof(unsigned)), unsigned, Uns>;
    // Types narrower than unsigned would be promoted to signed int, where 65535 * 65535 =
    // 4294836225 overflows. Multiplying as unsigned avoids that, and the final cast keeps the low
    // bits.
    return static_cast<V>(static_cast<Wide>(static_cast<Uns>(u)) * static_cast<Wide>(static_cast<Uns>(v)));
  } else {
    return u * v;
  }
}

}  // namespace

Dtype resultType(const Array& a, const Array& b) {
  // Weakness matters only when exactly one side is weak; two weak or two ordinary operands follow
  // the normal promotion table.
  if (a.weak() && !b.weak()) return weakResult(a, b.dtype());
  if (b.weak() && !a.weak()) return weakResult(b, a.dtype());
  return promoteTypes(a.dtype(), b.dtype());
}

Array astype(const Array& a, Dtype dtype) {
  // The recording test comes before the dtype shortcut, so even a conversion to the same type goes
  // to the rule while recording.
  if (autodiff::recording()) return autodiff::rules::astype(a, dtype);
  if (!a.valid()) throw ArrayError("use of an empty array");
  // No copy is made when nothing changes; the caller gets the same array back.
  if (a.dtype() == dtype) return a;
  Array out = Array::empty(a.shape(), dtype);
  // The bulk converters walk plain pointers, so they need elements laid out without gaps. Strided
  // or broadcast views fall through to the chunked loops below.
  if (a.isContiguous()) {
    std::size_t n = static_cast<std::size_t>(a.size());
    if (a.dtype() == Dtype::Float16 && dtype == Dtype::Float32) {
      float16ToFloat(reinterpret_cast<const std::uint16_t*>(a.rawData()), out.mutableData<float>(), n);
      return out;
    }
    if (a.dtype() == Dtype::Float32 && dtype == Dtype::Float16) {
      floatToFloat16(a.data<float>(), reinterpret_cast<std::uint16_t*>(out.mutableRawData()), n);
      return out;
    }
  }
  // The source dtype picks the compute type, so int64 to int32 passes through int64 and not
  // through float, which is exact only up to 2^24.
  if (isFloating(a.dtype()))
    mapChunked<float>(
        out, [](float v) { return v; }, a);
  else
    mapChunked<std::int64_t>(
        out, [](std::int64_t v) { return v; }, a);
  return out;
}

Array add(const Array& a, const Array& b) {
  if (autodiff::recording()) return autodiff::rules::add(a, b);
  return arithmetic(a, b, [](auto u, auto v) { return wrapAdd(u, v); });
}
Array subtract(const Array& a, const Array& b) {
  if (autodiff::recording()) return autodiff::rules::subtract(a, b);
  return arithmetic(a, b, [](auto u, auto v) { return wrapSub(u, v); });
}
Array multiply(const Array& a, const Array& b) {
  if (autodiff::recording()) return autodiff::rules::multiply(a, b);
  return arithmetic(a, b, [](auto u, auto v) { return wrapMul(u, v); });
}

Array divide(const Array& a, const Array& b) {
  if (autodiff::recording()) return autodiff::rules::divide(a, b);
  Dtype t = resultType(a, b);
  // True division of integers gives float32, so 7 / 2 is 3.5. floorDivide is the one that keeps
  // the integer type.
  if (!isFloating(t)) t = Dtype::Float32;
  return binaryOp(a, b, t, t, [](auto u, auto v) { return u / v; });
}

Array floorDivide(const Array& a, const Array& b) {
  if (autodiff::recording())
    return autodiff::rules::withoutRule("floorDivide", {&a, &b}, [&] { return floorDivide(a, b); });
  Dtype t = resultType(a, b);
  return binaryOp(a, b, t, t, [](auto u, auto v) {
    using V = decltype(u);
    if constexpr (std::is_floating_point_v<V>) {
      return std::floor(u / v);
    } else if constexpr (std::is_same_v<V, bool>) {
      return u && v;
    } else {
      if (v == 0) return V(0);  // no trap on division by zero
      if constexpr (std::is_signed_v<V>) {
        // The smallest int64 divided by -1 overflows and traps on x86, so this divisor is handled
        // as a wrapping negation.
        if (v == V(-1)) return wrapSub(V(0), u);
        V q = static_cast<V>(u / v);
        // C++ division truncates toward zero, so an inexact quotient with operands of different
        // sign is one too high: -7 / 2 gives -3 with remainder -1, and becomes -4.
        if ((u % v != 0) && ((u < 0) != (v < 0))) --q;
        return q;
      } else {
        return static_cast<V>(u / v);
      }
    }
  });
}

Array remainder(const Array& a, const Array& b) {
  if (autodiff::recording())
    return autodiff::rules::withoutRule("remainder", {&a, &b}, [&] { return remainder(a, b); });
  Dtype t = resultType(a, b);
  return binaryOp(a, b, t, t, [](auto u, auto v) {
    using V = decltype(u);
    if constexpr (std::is_floating_point_v<V>) {
      V r = std::fmod(u, v);
      // fmod takes the sign of the dividend; adding the divisor moves the result to the divisor's
      // sign. For -7 and 2, -1 becomes 1.
      if (r != 0 && ((r < 0) != (v < 0))) r += v;
      return r;
    } else if constexpr (std::is_same_v<V, bool>) {
      return false;
    } else {
      // A zero divisor yields 0, matching floorDivide, since the integer instruction would trap.
      if (v == 0) return V(0);
      if constexpr (std::is_signed_v<V>) {
        // The remainder by -1 is zero for every integer, and computing it for the smallest int64
        // would trap.
        if (v == V(-1)) return V(0);
        V r = static_cast<V>(u % v);
        // Completes the pair with floorDivide: -7 and 2 give quotient -4 and remainder 1, and -4 *
        // 2 + 1 is -7 again.
        if (r != 0 && ((r < 0) != (v < 0))) r = static_cast<V>(r + v);
        return r;
      } else {
        return static_cast<V>(u % v);
      }
    }
  });
}

Array maximum(const Array& a, const Array& b) {
  if (autodiff::recording()) return autodiff::rules::maximum(a, b);
  return arithmetic(a, b, [](auto u, auto v) {
    if constexpr (std::is_floating_point_v<decltype(u)>) {
      // NaN is tested explicitly because every comparison with it is false: u > v alone would
      // return v and lose a NaN in u. minimum needs the same test.
      if (std::isnan(u) || std::isnan(v)) return std::numeric_limits<decltype(u)>::quiet_NaN();
    }
    return u > v ? u : v;
  });
}

Array minimum(const Array& a, const Array& b) {
  if (autodiff::recording()) return autodiff::rules::minimum(a, b);
  return arithmetic(a, b, [](auto u, auto v) {
    if constexpr (std::is_floating_point_v<decltype(u)>) {
      if (std::isnan(u) || std::isnan(v)) return std::numeric_limits<decltype(u)>::quiet_NaN();
    }
    return u < v ? u : v;
  });
}

Array power(const Array& a, const Array& b) {
  if (autodiff::recording()) return autodiff::rules::power(a, b);
  Dtype t = resultType(a, b);
  return binaryOp(a, b, t, t, [](auto u, auto v) {
    using V = decltype(u);
    if constexpr (std::is_floating_point_v<V>) {
      return std::pow(u, v);
    } else if constexpr (std::is_same_v<V, bool>) {
      return u || !v;
    } else {
      if (isNeg(v)) return V(u == 1 ? 1 : 0);
      V r = 1, base = u;
      // Exponentiation by squaring, one step per bit of the exponent. For 3^5 the bits are 101: r
      // becomes 3, base goes to 9 and 81, then r becomes 3 * 81 = 243. An exponent of 0 skips the
      // loop and leaves 1. wrapMul matters for base too, which is squared once more after the last
      // bit used.
      for (auto e = v; e > 0; e = static_cast<V>(e >> 1)) {
        if (e & 1) r = wrapMul(r, base);
        base = wrapMul(base, base);
      }
      return r;
    }
  });
}

Array negative(const Array& a) {
  if (autodiff::recording()) return autodiff::rules::unary(autodiff::rules::Unary::negative, a);
  if (a.dtype() == Dtype::Bool) throw ArrayError("negative of a bool array");
  // Negation by wrapping subtraction leaves the smallest int64 unchanged instead of overflowing.
  return unarySame(a, [](auto u) { return wrapSub(decltype(u)(0), u); });
}

Array abs(const Array& a) {
  if (autodiff::recording()) return autodiff::rules::unary(autodiff::rules::Unary::abs, a);
  return unarySame(a, [](auto u) {
    using V = decltype(u);
    if constexpr (std::is_unsigned_v<V> || std::is_same_v<V, bool>)
      return u;
    else if constexpr (std::is_floating_point_v<V>)
      return std::fabs(u);
    else
      return u < 0 ? wrapSub(V(0), u) : u;
  });
}

Array square(const Array& a) {
  if (autodiff::recording()) return autodiff::rules::unary(autodiff::rules::Unary::square, a);
  return unarySame(a, [](auto u) { return wrapMul(u, u); });
}

Array sign(const Array& a) {
  if (autodiff::recording()) return autodiff::rules::withoutRule("sign", {&a}, [&] { return sign(a); });
  return unarySame(a, [](auto u) {
    using V = decltype(u);
    if constexpr (std::is_same_v<V, bool>)
      return u;
    else if constexpr (std::is_floating_point_v<V>) {
      // NaN passes through; both comparisons below would be false and turn it into 0.
      if (std::isnan(u)) return u;
      // The difference of the two comparisons gives 1, 0 or -1 without a branch: for -3 it is 0 -
      // 1.
      return V((u > 0) - (u < 0));
    } else
      return V((u > V(0)) - isNeg(u));
  });
}

Array clip(const Array& a, const Array& lo, const Array& hi) {
  if (autodiff::recording()) return autodiff::rules::clip(a, lo, hi);
  // An array that is not valid stands for a missing bound and is skipped. The lower bound is
  // applied first, so when the bounds cross the upper one wins: 5 with lo 10 and hi 3 becomes 10,
  // then 3. Each step promotes dtypes, so a bound can widen the result.
  Array r = a;
  if (lo.valid()) r = maximum(r, lo);
  if (hi.valid()) r = minimum(r, hi);
  return r;
}

Array exp(const Array& a) {
  if (autodiff::recording()) return autodiff::rules::unary(autodiff::rules::Unary::exp, a);
  return unaryFloat(a, [](float x) { return std::exp(x); });
}
Array expm1(const Array& a) {
  if (autodiff::recording()) return autodiff::rules::unary(autodiff::rules::Unary::expm1, a);
  // Keeps accuracy near zero, where exp(x) is so close to 1 that subtracting 1 afterwards would
  // cancel most digits.
  return unaryFloat(a, [](float x) { return std::expm1(x); });
}
Array log(const Array& a) {
  if (autodiff::recording()) return autodiff::rules::unary(autodiff::rules::Unary::log, a);
  return unaryFloat(a, [](float x) { return std::log(x); });
}
Array log1p(const Array& a) {
  if (autodiff::recording()) return autodiff::rules::unary(autodiff::rules::Unary::log1p, a);
  // For x = 1e-8 the float sum 1 + x rounds to 1 and its plain logarithm would be 0; log1p returns
  // about 1e-8.
  return unaryFloat(a, [](float x) { return std::log1p(x); });
}
Array log2(const Array& a) {
  if (autodiff::recording()) return autodiff::rules::withoutRule("log2", {&a}, [&] { return log2(a); });
  return unaryFloat(a, [](float x) { return std::log2(x); });
}
Array sqrt(const Array& a) {
  if (autodiff::recording()) return autodiff::rules::unary(autodiff::rules::Unary::sqrt, a);
  return unaryFloat(a, [](float x) { return std::sqrt(x); });
}
Array rsqrt(const Array& a) {
  if (autodiff::recording()) return autodiff::rules::unary(autodiff::rules::Unary::rsqrt, a);
  return unaryFloat(a, [](float x) { return 1.0f / std::sqrt(x); });
}
Array reciprocal(const Array& a) {
  if (autodiff::recording()) return autodiff::rules::unary(autodiff::rules::Unary::reciprocal, a);
  return unaryFloat(a, [](float x) { return 1.0f / x; });
}
Array sin(const Array& a) {
  if (autodiff::recording()) return autodiff::rules::unary(autodiff::rules::Unary::sin, a);
  return unaryFloat(a, [](float x) { return std::sin(x); });
}
Array cos(const Array& a) {
  if (autodiff::recording()) return autodiff::rules::unary(autodiff::rules::Unary::cos, a);
  return unaryFloat(a, [](float x) { return std::cos(x); });
}
Array tanh(const Array& a) {
  if (autodiff::recording()) return autodiff::rules::unary(autodiff::rules::Unary::tanh, a);
  return unaryFloat(a, [](float x) { return std::tanh(x); });
}
Array erf(const Array& a) {
  if (autodiff::recording()) return autodiff::rules::unary(autodiff::rules::Unary::erf, a);
  return unaryFloat(a, [](float x) { return std::erf(x); });
}

Array erfinv(const Array& a) {
  if (autodiff::recording()) return autodiff::rules::withoutRule("erfinv", {&a}, [&] { return erfinv(a); });
  return unaryFloat(a, [](float xf) {
    // Giles' single-precision approximation, then two Newton steps in double.
    double x = xf;
    // The ends of the domain map to infinities and anything beyond them to NaN. A NaN input fails
    // both tests and carries through the arithmetic to the result.
    if (x <= -1) return x == -1 ? -INFINITY : NAN;
    if (x >= 1) return x == 1 ? INFINITY : NAN;
    // Grows from 0 at x = 0 toward the ends of the range. Forming the product in double keeps 1 -
    // x exact for inputs next to 1.
    double w = -std::log((1.0 - x) * (1.0 + x)), p;
    // One polynomial covers the centre, the other the tails. The switch at 5 lies where 1 - x * x
    // = e^-5, at |x| of about 0.9966.
    if (w < 5.0) {
      w -= 2.5;
      p = 2.81022636e-08;
      p = 3.43273939e-07 + p * w;
      p = -3.5233877e-06 + p * w;
      p = -4.39150654e-06 + p * w;
      p = 0.00021858087 + p * w;
      p = -0.00125372503 + p * w;
      p = -0.00417768164 + p * w;
      p = 0.246640727 + p * w;
      p = 1.50140941 + p * w;
    } else {
      // The tail polynomial runs in a shifted square root of w. The float nearest below 1 has w of
      // about 16, so this variable stays at or below roughly 1.
      w = std::sqrt(w) - 3.0;
      p = -0.000200214257;
      p = 0.000100950558 + p * w;
      p = 0.00134934322 + p * w;
      p = -0.00367342844 + p * w;
      p = 0.00573950773 + p * w;
      p = -0.0076224613 + p * w;
      p = 0.00943887047 + p * w;
      p = 1.00167406 + p * w;
      p = 2.83297682 + p * w;
    }
    double y = p * x;
    for (int i = 0; i < 2; ++i) {
      double err = std::erf(y) - x;
      // Newton step: the error divided by the derivative of erf, 2 / sqrt(pi) * exp(-y * y). Since
      // |x| < 1 as a float keeps y small, the derivative does not vanish.
      y -= err / (2.0 / std::sqrt(M_PI) * std::exp(-y * y));
    }
    return static_cast<float>(y);
  });
}

Array sigmoid(const Array& a) {
  if (autodiff::recording()) return autodiff::rules::unary(autodiff::rules::Unary::sigmoid, a);
  // Overflow is harmless at the far negative end: for x = -100, exp(100) is infinite in float and
  // the quotient becomes 0.
  return unaryFloat(a, [](float x) { return 1.0f / (1.0f + std::exp(-x)); });
}
Array silu(const Array& a) {
  if (autodiff::recording()) return autodiff::rules::unary(autodiff::rules::Unary::silu, a);
  // Feed-forward layers of a prompt take millions of these: the chunks go
  // through the vectorised kernel.
  const Dtype t = isFloating(a.dtype()) ? a.dtype() : Dtype::Float32;
  Array out = Array::empty(a.shape(), t);
  const detail::Operand operand = detail::makeOperand(a, out.shape());
  std::byte* po = out.mutableRawData();
  detail::forChunks(out.size(), [&](std::int64_t begin, std::int64_t end) {
    // The buffer lives inside the callback, so each range works on its own copy. Values are loaded
    // as float, transformed in place and stored in the output dtype.
    float chunk[detail::kChunk];
    for (std::int64_t s = begin; s < end; s += detail::kChunk) {
      // The last block of a range may be shorter than kChunk; only m elements are loaded,
      // transformed and stored.
      const std::int64_t m = std::min(detail::kChunk, end - s);
      detail::loadChunk<float>(operand, s, m, chunk);
      kernels::silu(chunk, chunk, static_cast<std::size_t>(m));
      detail::storeChunk<float>(po, t, s, m, chunk);
    }
  });
  return out;
}
Array siluMultiply(const Array& gate, const Array& up) {
  if (autodiff::recording()) return autodiff::rules::siluMultiply(gate, up);
  // g is the dtype silu(gate) would have, and the result dtype is then derived as multiply would
  // do it. A float16 gate with a float32 up gives float32, while a weak up leaves g unchanged.
  const Dtype g = isFloating(gate.dtype()) ? gate.dtype() : Dtype::Float32;
  const Dtype t = up.weak() ? weakResult(up, g) : promoteTypes(g, up.dtype());
  if (!isFloating(t)) return multiply(silu(gate), up);
  Array out = Array::empty(detail::broadcastShapes(gate.shape(), up.shape()), t);
  // Both operands are set up against the output shape, so a broadcast dimension in either is
  // expanded while loading.
  const detail::Operand gates = detail::makeOperand(gate, out.shape());
  const detail::Operand ups = detail::makeOperand(up, out.shape());
  std::byte* po = out.mutableRawData();
  detail::forChunks(out.size(), [&](std::int64_t begin, std::int64_t end) {
    float a[detail::kChunk], b[detail::kChunk];
    for (std::int64_t s = begin; s < end; s += detail::kChunk) {
      const std::int64_t m = std::min(detail::kChunk, end - s);
      detail::loadChunk<float>(gates, s, m, a);
      detail::loadChunk<float>(ups, s, m, b);
      kernels::silu(a, a, static_cast<std::size_t>(m));
      // The product is formed while the activation is still in float. Doing silu and multiply
      // separately would store the activation first, rounding it to 16 bits for a float16 gate,
      // and would allocate a second array.
      for (std::int64_t i = 0; i < m; ++i) a[i] *= b[i];
      detail::storeChunk<float>(po, t, s, m, a);
    }
  });
  return out;
}
Array gelu(const Array& a) {
  if (autodiff::recording()) return autodiff::rules::unary(autodiff::rules::Unary::gelu, a);
  // x times the standard normal distribution function, written with erf of x / sqrt(2).
  return unaryFloat(a, [](float x) { return 0.5f * x * (1.0f + std::erf(x * 0.70710678118654752f)); });
}
Array geluApprox(const Array& a) {
  if (autodiff::recording()) return autodiff::rules::unary(autodiff::rules::Unary::geluApprox, a);
  // Replaces erf in the formula above by a tanh of a cubic in x, which is cheaper and close but
  // not identical.
  return unaryFloat(
      a, [](float x) { return 0.5f * x * (1.0f + std::tanh(0.7978845608028654f * (x + 0.044715f * x * x * x))); });
}
Array geluFastApprox(const Array& a) {
  if (autodiff::recording()) return autodiff::rules::unary(autodiff::rules::Unary::geluFastApprox, a);
  // The coarsest of the three variants: x times a sigmoid of 1.702 * x, at the cost of a single
  // exponential.
  return unaryFloat(a, [](float x) { return x / (1.0f + std::exp(-1.702f * x)); });
}
Array relu(const Array& a) {
  if (autodiff::recording()) return autodiff::rules::unary(autodiff::rules::Unary::relu, a);
  // Goes through unarySame, so integer arrays keep their dtype, unlike the activations above that
  // turn them into float32.
  return unarySame(a, [](auto u) { return u > decltype(u)(0) ? u : decltype(u)(0); });
}
Array softplus(const Array& a) {
  if (autodiff::recording()) return autodiff::rules::unary(autodiff::rules::Unary::softplus, a);
  // Above 20 the term dropped is about exp(-20), or 2e-9, far below float spacing there, so x is
  // already the rounded answer. The cut also keeps exp from overflowing to infinity near 89.
  return unaryFloat(a, [](float x) { return x > 20.0f ? x : std::log1p(std::exp(x)); });
}
Array floor(const Array& a) {
  if (autodiff::recording()) return autodiff::rules::withoutRule("floor", {&a}, [&] { return floor(a); });
  // Integers are whole already, and sending them through float32 would change both the dtype and
  // values such as 16777217. ceil and round return early for the same reason.
  if (!isFloating(a.dtype())) return a;
  return unaryFloat(a, [](float x) { return std::floor(x); });
}
Array ceil(const Array& a) {
  if (autodiff::recording()) return autodiff::rules::withoutRule("ceil", {&a}, [&] { return ceil(a); });
  if (!isFloating(a.dtype())) return a;
  return unaryFloat(a, [](float x) { return std::ceil(x); });
}
Array round(const Array& a) {
  if (autodiff::recording()) return autodiff::rules::withoutRule("round", {&a}, [&] { return round(a); });
  if (!isFloating(a.dtype())) return a;
  // nearbyint follows the current rounding mode, by default ties to even: 2.5 gives 2 and 3.5
  // gives 4.
  return unaryFloat(a, [](float x) { return std::nearbyint(x); });
}

Array equal(const Array& a, const Array& b) {
  // Comparisons run in the promoted type, so int32 -1 against uint32 4294967295 is compared in
  // int64 and is unequal. With floats a NaN equals nothing, itself included.
  return compare(a, b, [](auto u, auto v) { return u == v; });
}
Array notEqual(const Array& a, const Array& b) {
  return compare(a, b, [](auto u, auto v) { return u != v; });
}
Array less(const Array& a, const Array& b) {
  return compare(a, b, [](auto u, auto v) { return u < v; });
}
Array lessEqual(const Array& a, const Array& b) {
  return compare(a, b, [](auto u, auto v) { return u <= v; });
}
Array greater(const Array& a, const Array& b) {
  return compare(a, b, [](auto u, auto v) { return u > v; });
}
Array greaterEqual(const Array& a, const Array& b) {
  return compare(a, b, [](auto u, auto v) { return u >= v; });
}

Array logicalAnd(const Array& a, const Array& b) {
  // Both sides become bool first, so any numeric dtype is accepted and the operands need no common
  // type.
  return binaryOp(astype(a, Dtype::Bool), astype(b, Dtype::Bool), Dtype::Bool, Dtype::Bool,
                  [](bool u, bool v) { return u && v; });
}
Array logicalOr(const Array& a, const Array& b) {
  return binaryOp(astype(a, Dtype::Bool), astype(b, Dtype::Bool), Dtype::Bool, Dtype::Bool,
                  [](bool u, bool v) { return u || v; });
}
Array logicalNot(const Array& a) {
  // Compares with zero in the compute type, so no bool copy of the input is needed.
  return unaryPredicate(a, [](auto u) { return u == decltype(u)(0); });
}
Array isnan(const Array& a) {
  return unaryPredicate(a, [](auto u) {
    // Integers cannot hold NaN, so that instantiation answers false without looking at the value;
    // isinf does likewise.
    if constexpr (std::is_floating_point_v<decltype(u)>)
      return std::isnan(u);
    else
      return false;
  });
}
Array isinf(const Array& a) {
  return unaryPredicate(a, [](auto u) {
    if constexpr (std::is_floating_point_v<decltype(u)>)
      return std::isinf(u);
    else
      return false;
  });
}

namespace {
template <class F>
Array bitwise(const Array& a, const Array& b, const char* name, F f) {
  Dtype t = resultType(a, b);
  // Tested on the promoted type, so one floating operand is enough to refuse the call.
  if (isFloating(t)) throw ArrayError(std::string(name) + " needs integer or bool arrays");
  return binaryOp(a, b, t, t, [&](auto u, auto v) {
    using V = decltype(u);
    // binaryOp compiles the lambda for float as well, where & or << would not compile. This branch
    // only satisfies the compiler: the check above has already thrown for floating types.
    if constexpr (std::is_floating_point_v<V>)
      return u;
    else
      return f(u, v);
  });
}
}  // namespace

Array bitwiseAnd(const Array& a, const Array& b) {
  return bitwise(a, b, "bitwiseAnd", [](auto u, auto v) { return decltype(u)(u & v); });
}
Array bitwiseOr(const Array& a, const Array& b) {
  return bitwise(a, b, "bitwiseOr", [](auto u, auto v) { return decltype(u)(u | v); });
}
Array bitwiseXor(const Array& a, const Array& b) {
  return bitwise(a, b, "bitwiseXor", [](auto u, auto v) { return decltype(u)(u ^ v); });
}
Array leftShift(const Array& a, const Array& b) {
  return bitwise(a, b, "leftShift", [](auto u, auto v) {
    using V = decltype(u);
    if constexpr (std::is_same_v<V, bool>)
      return u;
    else {
      // Shifting by a negative count or by the full width of V is undefined in C++, so such counts
      // give 0, as if every bit had been shifted out.
      if (isNeg(v) || v >= V(sizeof(V) * 8)) return V(0);
      using Uns = std::make_unsigned_t<V>;
      // Shifting the unsigned bit pattern lets bits move into the sign position without signed
      // overflow.
      return static_cast<V>(static_cast<std::uint64_t>(static_cast<Uns>(u)) << v);
    }
  });
}
Array rightShift(const Array& a, const Array& b) {
  return bitwise(a, b, "rightShift", [](auto u, auto v) {
    using V = decltype(u);
    if constexpr (std::is_same_v<V, bool>)
      return u;
    else {
      // Counts out of range give what repeated shifting would end in: -1 for negative values,
      // whose sign bit is copied in, and 0 for the rest.
      if (isNeg(v) || v >= V(sizeof(V) * 8)) return V(isNeg(u) ? -1 : 0);
      return static_cast<V>(u >> v);
    }
  });
}

Array where(const Array& cond, const Array& x, const Array& y) {
  if (autodiff::recording()) return autodiff::rules::where(cond, x, y);
  Array c = cond.dtype() == Dtype::Bool ? cond : astype(cond, Dtype::Bool);
  // The condition takes no part in choosing the dtype; only x and y are promoted against each
  // other.
  Dtype t = resultType(x, y);
  Array xa = x.dtype() == t ? x : astype(x, t);
  Array ya = y.dtype() == t ? y : astype(y, t);
  // All three shapes are broadcast together, so a condition larger than both branches determines
  // the output size.
  Shape shape = detail::broadcastShapes(c.shape(), detail::broadcastShapes(xa.shape(), ya.shape()));
  Array out = Array::empty(shape, t);
  // The loop has one compute type for all inputs, so the condition arrives as float or int64 too
  // and is tested against 0. Both branches are computed before the call; where only picks between
  // them.
  if (isFloating(t))
    mapChunked<float>(
        out, [](float k, float u, float v) { return k != 0 ? u : v; }, c, xa, ya);
  else
    mapChunked<std::int64_t>(
        out, [](std::int64_t k, std::int64_t u, std::int64_t v) { return k != 0 ? u : v; }, c, xa, ya);
  return out;
}

}  // namespace arrays
