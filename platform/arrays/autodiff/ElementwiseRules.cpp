/*
 * Computes elementwise operations and records how to propagate a cotangent ct from the result back
 * to the inputs. Each function hands record a forward closure and a rule closure; the rule
 * captures the arrays, shapes or dtypes it needs, because it runs after the call has returned.
 * Two-input operations share binary, which reduces gradients to the input shapes, and one-input
 * operations share unary, which multiplies ct by the result of derivative. Cases with no rule go
 * to withoutRule.
 */
#include <arrays/Creation.hpp>
#include <arrays/Elementwise.hpp>
#include <arrays/autodiff/Rules.hpp>
#include <arrays/autodiff/Tape.hpp>

#include <cmath>
#include <memory>
#include <numbers>

namespace arrays::autodiff::rules {

namespace {

// Binary operations whose products come from a, b and the result.
template <class G>
Array binary(const char* name, const Array& a, const Array& b, Array (*op)(const Array&, const Array&), G grads) {
  // The grads callback may work in the broadcast shape, as sumToShape adds up the repeated axes
  // afterwards. With a of shape (3) and b of shape (2, 3), ga arrives as (2, 3) and is summed over
  // the first axis to (3). An input that is not needed gets an empty Array.
  return record(
      name, {&a, &b}, [&] { return op(a, b); },
      [a, b, grads](const Array& ct, const std::vector<bool>& needed) -> std::vector<Array> {
        auto [ga, gb] = grads(a, b, ct, needed);
        return {needed[0] && ga.valid() ? sumToShape(ga, a.shape()) : Array(),
                needed[1] && gb.valid() ? sumToShape(gb, b.shape()) : Array()};
      });
}

using Pair = std::pair<Array, Array>;

}  // namespace

Array astype(const Array& a, Dtype dtype) {
  // Only the source dtype is captured, as the rule just casts ct back to it and does not need the
  // data of a.
  const Dtype from = a.dtype();
  return record(
      "astype", {&a}, [&] { return arrays::astype(a, dtype); },
      [from](const Array& ct, const std::vector<bool>&) -> std::vector<Array> { return {arrays::astype(ct, from)}; });
}

Array add(const Array& a, const Array& b) {
  return binary("add", a, b, arrays::add, [](const Array&, const Array&, const Array& ct, auto&) {
    return Pair{ct, ct};
  });
}

Array subtract(const Array& a, const Array& b) {
  return binary("subtract", a, b, arrays::subtract, [](const Array&, const Array&, const Array& ct, auto& n) {
    // ct passes unchanged to the first input; the negation is computed only if the second input
    // needs it.
    return Pair{ct, n[1] ? arrays::negative(ct) : Array()};
  });
}

Array multiply(const Array& a, const Array& b) {
  return binary("multiply", a, b, arrays::multiply, [](const Array& x, const Array& y, const Array& ct, auto& n) {
    return Pair{n[0] ? arrays::multiply(ct, y) : Array(), n[1] ? arrays::multiply(ct, x) : Array()};
  });
}

Array divide(const Array& a, const Array& b) {
  return binary("divide", a, b, arrays::divide, [](const Array& x, const Array& y, const Array& ct, auto& n) {
    // The quotient ct / y serves both gradients, since the one for y is -(ct / y) * (x / y). With
    // x = 6, y = 2 and ct = 1, ga is 0.5 and gb is -(0.5 * 3) = -1.5.
    Array ga = arrays::divide(ct, y);
    return Pair{n[0] ? ga : Array(), n[1] ? arrays::negative(arrays::multiply(ga, arrays::divide(x, y))) : Array()};
  });
}

Array maximum(const Array& a, const Array& b) {
  return binary("maximum", a, b, arrays::maximum, [](const Array& x, const Array& y, const Array& ct, auto&) {
    // The whole cotangent goes to the larger operand. On a tie it goes to the first one and is not
    // split, so equal inputs do not count it twice.
    Array first = arrays::greaterEqual(x, y);
    return Pair{arrays::where(first, ct, Array(0.0f)), arrays::where(first, Array(0.0f), ct)};
  });
}

Array minimum(const Array& a, const Array& b) {
  return binary("minimum", a, b, arrays::minimum, [](const Array& x, const Array& y, const Array& ct, auto&) {
    // Ties go to the first operand here too, matching maximum.
    Array first = arrays::lessEqual(x, y);
    return Pair{arrays::where(first, ct, Array(0.0f)), arrays::where(first, Array(0.0f), ct)};
  });
}

Array power(const Array& a, const Array& b) {
  return binary("power", a, b, arrays::power, [](const Array& x, const Array& y, const Array& ct, auto& n) {
    // The slope is y * x^(y-1) for the base and x^y * log(x) for the exponent. With x = 3 and y =
    // 2 these are 6 and 9 * ln 3, about 9.89. Computing gb only on demand keeps the logarithm of a
    // zero or negative base out of the common case of a constant exponent.
    Array ga =
        n[0] ? arrays::multiply(ct, arrays::multiply(y, arrays::power(x, arrays::subtract(y, Array(1.0f))))) : Array();
    Array gb = n[1] ? arrays::multiply(ct, arrays::multiply(arrays::power(x, y), arrays::log(x))) : Array();
    return Pair{ga, gb};
  });
}

Array where(const Array& cond, const Array& x, const Array& y) {
  return record(
      "where", {&cond, &x, &y}, [&] { return arrays::where(cond, x, y); },
      [cond, xs = x.shape(), ys = y.shape()](const Array& ct, const std::vector<bool>& n) -> std::vector<Array> {
        // Each position of ct goes to the branch that was selected there, and the other branch
        // gets zero. The condition itself has no gradient, hence the empty first entry.
        Array zero = arrays::zerosLike(ct);
        return {Array(), n[1] ? sumToShape(arrays::where(cond, ct, zero), xs) : Array(),
                n[2] ? sumToShape(arrays::where(cond, zero, ct), ys) : Array()};
      });
}

Array clip(const Array& a, const Array& lo, const Array& hi) {
  if (tracked(lo) || tracked(hi))
    return withoutRule("clip (with respect to its bounds)", {&a, &lo, &hi}, [&] { return arrays::clip(a, lo, hi); });
  return record(
      "clip", {&a}, [&] { return arrays::clip(a, lo, hi); },
      [a, lo, hi](const Array& ct, const std::vector<bool>&) -> std::vector<Array> {
        // Starts as an all-true mask in the shape of a, so a bound that is absent leaves it alone.
        // Bounds are inclusive: clipping -1, 0, 0.5 and 2 to [0, 1] lets ct through at 0 and 0.5
        // only.
        Array inside = arrays::onesLike(arrays::astype(a, Dtype::Bool));
        if (lo.valid()) inside = arrays::logicalAnd(inside, arrays::greaterEqual(a, lo));
        if (hi.valid()) inside = arrays::logicalAnd(inside, arrays::lessEqual(a, hi));
        return {sumToShape(arrays::where(inside, ct, arrays::zerosLike(ct)), a.shape())};
      });
}

namespace {
// d silu(g) / dg = s (1 + g (1 - s)) with s = sigmoid(g).
Array siluDerivative(const Array& g) {
  // At g = 0, s is 0.5 and the result is 0.5 * (1 + 0) = 0.5.
  Array s = arrays::sigmoid(g);
  return arrays::multiply(s, arrays::add(Array(1.0f), arrays::multiply(g, arrays::subtract(Array(1.0f), s))));
}
}  // namespace

Array siluMultiply(const Array& gate, const Array& up) {
  return binary("siluMultiply", gate, up, arrays::siluMultiply,
                [](const Array& g, const Array& u, const Array& ct, auto& n) {
                  // Product rule for silu(g) * u: the gate receives ct * u * silu'(g), the other
                  // factor ct * silu(g).
                  return Pair{n[0] ? arrays::multiply(ct, arrays::multiply(u, siluDerivative(g))) : Array(),
                              n[1] ? arrays::multiply(ct, arrays::silu(g)) : Array()};
                });
}

namespace {

// The derivative of each one-input function at a, given its result y.
Array derivative(Unary op, const Array& a, const Array& y) {
  using arrays::add, arrays::multiply, arrays::subtract;
  const Array one(1.0f);
  // Cases written in terms of y reuse the forward result instead of evaluating the function again,
  // so y must be the output for this same a.
  switch (op) {
    case Unary::negative: return arrays::fullLike(a, -1.0);
    case Unary::abs: return arrays::sign(a);
    case Unary::square: return multiply(a, Array(2.0f));
    case Unary::exp: return y;
    // y is exp(a) - 1, so adding one gives back exp(a).
    case Unary::expm1: return add(y, one);
    case Unary::log: return arrays::reciprocal(a);
    case Unary::log1p: return arrays::reciprocal(add(a, one));
    case Unary::sqrt: return arrays::divide(Array(0.5f), y);
    // Equals -0.5 * a^(-3/2). For a = 4, y is 0.5 and the slope is -0.5 * 0.5 / 4 = -0.0625.
    case Unary::rsqrt: return multiply(Array(-0.5f), arrays::divide(y, a));
    case Unary::reciprocal: return arrays::negative(arrays::square(y));
    case Unary::sin: return arrays::cos(a);
    case Unary::cos: return arrays::negative(arrays::sin(a));
    case Unary::tanh: return subtract(one, arrays::square(y));
    case Unary::erf:
      return multiply(Array(static_cast<float>(2.0 / std::sqrt(std::numbers::pi))),
                      arrays::exp(arrays::negative(arrays::square(a))));
    case Unary::sigmoid: return multiply(y, subtract(one, y));
    case Unary::silu: return siluDerivative(a);
    case Unary::gelu: {
      // Φ(x) + x φ(x)
      Array cdf = multiply(Array(0.5f), add(one, arrays::erf(multiply(a, Array(static_cast<float>(M_SQRT1_2))))));
      Array pdf = multiply(Array(static_cast<float>(1.0 / std::sqrt(2.0 * std::numbers::pi))),
                           arrays::exp(multiply(Array(-0.5f), arrays::square(a))));
      return add(cdf, multiply(a, pdf));
    }
    case Unary::geluApprox: {
      // Product rule on 0.5 * a * (1 + tanh(k * (a + 0.044715 * a^3))). Here t is the tanh and
      // inner the derivative of its argument, where the cube contributes 3 * 0.044715 * a^2.
      const float k = static_cast<float>(std::sqrt(2.0 / std::numbers::pi));
      Array a2 = arrays::square(a);
      Array t = arrays::tanh(multiply(Array(k), add(a, multiply(Array(0.044715f), multiply(a2, a)))));
      Array inner = multiply(Array(k), add(one, multiply(Array(3.0f * 0.044715f), a2)));
      return add(multiply(Array(0.5f), add(one, t)),
                 multiply(multiply(Array(0.5f), a), multiply(subtract(one, arrays::square(t)), inner)));
    }
    case Unary::geluFastApprox: {
      // The function is a * sigmoid(1.702 * a), so the second term carries the factor 1.702 from
      // the chain rule.
      Array s = arrays::sigmoid(multiply(Array(1.702f), a));
      return add(s, multiply(multiply(Array(1.702f), a), multiply(s, subtract(one, s))));
    }
    // The comparison is strict, so the slope at exactly 0 is 0. The mask is cast to the result's
    // dtype before it multiplies ct.
    case Unary::relu: return arrays::astype(arrays::greater(a, Array(0.0f)), y.dtype());
    case Unary::softplus: return arrays::sigmoid(a);
  }
  throw ArrayError("unknown unary operation");
}

}  // namespace

Array unary(Unary op, const Array& a) {
  // Both tables are indexed by the numeric value of Unary, so their order must follow the enum. A
  // new enumerator needs an entry in each table and a case in derivative.
  static constexpr const char* names[] = {"negative",       "abs",  "square",  "exp",        "expm1", "log",
                                          "log1p",          "sqrt", "rsqrt",   "reciprocal", "sin",   "cos",
                                          "tanh",           "erf",  "sigmoid", "silu",       "gelu",  "geluApprox",
                                          "geluFastApprox", "relu", "softplus"};
  static Array (*const ops[])(const Array&) = {
      arrays::negative,       arrays::abs,  arrays::square,  arrays::exp,        arrays::expm1, arrays::log,
      arrays::log1p,          arrays::sqrt, arrays::rsqrt,   arrays::reciprocal, arrays::sin,   arrays::cos,
      arrays::tanh,           arrays::erf,  arrays::sigmoid, arrays::silu,       arrays::gelu,  arrays::geluApprox,
      arrays::geluFastApprox, arrays::relu, arrays::softplus};
  const auto index = static_cast<std::size_t>(op);
  // The product needs the result: it is put beside the rule once it exists.
  auto result = std::make_shared<Array>();
  Array out = record(
      names[index], {&a}, [&] { return ops[index](a); },
      [op, a, result](const Array& ct, const std::vector<bool>&) -> std::vector<Array> {
        return {arrays::multiply(ct, derivative(op, a, *result))};
      });
  *result = out;
  result->setTapeNode(0);
  return out;
}

Array withoutRule(const char* name, const std::vector<const Array*>& inputs, const std::function<Array()>& forward) {
  return recordWithoutRule(name, inputs, forward);
}

}  // namespace arrays::autodiff::rules
