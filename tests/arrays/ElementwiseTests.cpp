/*
 * Checks elementwise arithmetic, math functions, comparisons, selection and bit operations on
 * small arrays whose results can be worked out by hand or with the standard library. Many inputs
 * come from a helper that fills an array with its own flat indices, so an expected element follows
 * from its position alone. Besides values, the tests pin down result dtypes, broadcasting, strided
 * reads and the integer cases that plain C++ division leaves undefined.
 */
#include <arrays/Arrays.hpp>

#include <gtest/gtest.h>

#include <cmath>
#include <random>

using namespace arrays;

namespace {

// Fills the shape with 0, 1, 2, ... in row-major order, so each element equals its flat index.
Array iota(Shape shape, Dtype dtype = float32) {
  std::int64_t n = shapeSize(shape);
  return arange(std::int64_t{0}, n, std::int64_t{1}, dtype).reshape(shape);
}

TEST(Elementwise, BroadcastsShapesAgainstEachOther) {
  Array a = iota({2, 1, 3});
  Array b = iota({4, 1}) * 10.0f;
  Array c = a + b;
  ASSERT_EQ(c.shape(), (Shape{2, 4, 3}));
  std::vector<float> v = c.toVector<float>();
  // Element (1, 2, 0) sits at flat index 18 and must be 3 from a plus 20 from b, that is 23.
  for (int i = 0; i < 2; ++i)
    for (int j = 0; j < 4; ++j)
      for (int k = 0; k < 3; ++k) EXPECT_EQ(v[(i * 4 + j) * 3 + k], float(i * 3 + k + 10 * j));
  // The last axes are 3 and 2; they differ and neither is 1, so there is nothing to stretch.
  EXPECT_THROW(iota({2, 3}) + iota({2}), ArrayError);
}

TEST(Elementwise, ReadsStridedViewsLikeTheirCopies) {
  Array a = iota({4, 6});
  // These cover swapped axes, a negative step, steps on both axes (rows 1 and 3, columns 0 and 3)
  // and one row repeated three times by broadcasting.
  Array views[] = {transpose(a), sliceAxis(a, 1, 5, -7, -2), slice(a, {1, 0}, {4, 6}, {2, 3}),
                   broadcastTo(sliceAxis(a, 0, 2, 3), {3, 6})};
  for (const Array& v : views) {
    Array viaView = v * 2.0f + 1.0f;
    Array viaCopy = copy(v) * 2.0f + 1.0f;
    EXPECT_EQ(viaView.toVector<float>(), viaCopy.toVector<float>());
    std::vector<float> src = v.toVector<float>();
    std::vector<float> got = viaView.toVector<float>();
    // View and copy could agree and both be wrong, so the values are also computed outside the
    // library.
    for (std::size_t i = 0; i < src.size(); ++i) EXPECT_EQ(got[i], src[i] * 2 + 1);
  }
  // Strided on both sides of a large (threaded) operation.
  Array big = iota({300, 400});
  Array t = transpose(big);
  // The slice spans the whole second axis, so s is twice t. Element (i, j) of t is element (j, i)
  // of big, which holds j * 400 + i.
  Array s = t + sliceAxis(t, 1, 0, 300);
  std::vector<float> got = s.toVector<float>();
  for (int i = 0; i < 400; i += 37)
    for (int j = 0; j < 300; j += 29) EXPECT_EQ(got[i * 300 + j], 2.0f * float(j * 400 + i));
}

TEST(Elementwise, ScalarsKeepTheArrayDtype) {
  Array x = ones({3}, bfloat16);
  // A C++ scalar does not widen a float array, but a float scalar does turn an integer array into
  // float32. Two arrays follow the promotion rules instead, and / on integers is true division.
  EXPECT_EQ((x * 0.5f).dtype(), bfloat16);
  EXPECT_EQ((x + 1).dtype(), bfloat16);
  Array i = ones({3}, int32);
  EXPECT_EQ((i + 1).dtype(), int32);
  EXPECT_EQ((i * 0.5f).dtype(), float32);
  EXPECT_EQ((i * 0.5f).toVector<float>(), (std::vector<float>{0.5f, 0.5f, 0.5f}));
  EXPECT_EQ((ones({2}, float16) + ones({2}, bfloat16)).dtype(), float32);
  EXPECT_EQ((i / 2).dtype(), float32);
}

TEST(Elementwise, IntegerDivisionFollowsPythonAndNeverTraps) {
  Array a(std::vector<int>{7, -7, 7, -7, 5}, {5});
  Array b(std::vector<int>{2, 2, -2, -2, 0}, {5});
  // Quotients round down, so -7 / 2 = -3.5 gives -4, and the remainder -7 - 2 * -4 = 1 takes the
  // divisor's sign. A zero divisor yields 0 for both.
  EXPECT_EQ(floorDivide(a, b).toVector<int>(), (std::vector<int>{3, -4, -4, 3, 0}));
  EXPECT_EQ(remainder(a, b).toVector<int>(), (std::vector<int>{1, 1, -1, -1, 0}));
  Array f(std::vector<float>{-7.5f}, {1});
  EXPECT_FLOAT_EQ(remainder(f, Array(2.0f)).item<float>(), 0.5f);
  // The true quotient, 2^31, does not fit int32 and the plain C++ division is undefined; the
  // expected result is the minimum again. Reading it as int64 would expose a result that had been
  // widened.
  Array m(std::vector<std::int32_t>{std::numeric_limits<std::int32_t>::min()}, {1});
  EXPECT_EQ(floorDivide(m, Array(-1)).item<std::int64_t>(), std::numeric_limits<std::int32_t>::min());
}

TEST(Elementwise, MathFunctionsMatchTheStandardLibrary) {
  std::vector<float> xs = {-3.0f, -0.5f, 0.0f, 0.25f, 1.0f, 4.0f};
  Array x(xs, {6});
  struct Fn {
    // The pointer type picks the Array overload where names such as exp and tanh also exist for
    // plain floating-point numbers.
    Array (*op)(const Array&);
    double (*ref)(double);
  };
  const Fn fns[] = {
      {exp, [](double v) { return std::exp(v); }},
      {tanh, [](double v) { return std::tanh(v); }},
      {erf, [](double v) { return std::erf(v); }},
      {sigmoid, [](double v) { return 1 / (1 + std::exp(-v)); }},
      {silu, [](double v) { return v / (1 + std::exp(-v)); }},
      {gelu, [](double v) { return 0.5 * v * (1 + std::erf(v / std::sqrt(2.0))); }},
      {geluApprox,
       [](double v) { return 0.5 * v * (1 + std::tanh(std::sqrt(2 / M_PI) * (v + 0.044715 * v * v * v))); }},
      {geluFastApprox, [](double v) { return v / (1 + std::exp(-1.702 * v)); }},
      {abs, [](double v) { return std::fabs(v); }},
      {negative, [](double v) { return -v; }},
      {square, [](double v) { return v * v; }},
  };
  for (const Fn& f : fns) {
    std::vector<float> got = f.op(x).toVector<float>();
    // The bound is absolute near zero and relative for large results: exp(4) is about 54.6, which
    // allows an error of about 5.6e-4.
    for (std::size_t i = 0; i < xs.size(); ++i) EXPECT_NEAR(got[i], f.ref(xs[i]), 1e-5 * (1 + std::fabs(f.ref(xs[i]))));
  }
  // The fused gate: float32 as the two steps give it, bfloat16 rounded once
  // (within one rounding of the two steps), broadcasting like multiply.
  const Array up = arange(0.5, 0.5 + 0.25 * double(xs.size()), 0.25, float32);
  EXPECT_EQ(siluMultiply(x, up).toVector<float>(), multiply(silu(x), up).toVector<float>());
  const std::vector<float> fused =
      siluMultiply(x.astype(bfloat16), up.astype(bfloat16)).astype(float32).toVector<float>();
  const std::vector<float> twoSteps =
      multiply(silu(x.astype(bfloat16)), up.astype(bfloat16)).astype(float32).toVector<float>();
  // One bfloat16 rounding can move a normal value by up to 1 part in 256, so the two paths need
  // not match bit for bit.
  for (std::size_t i = 0; i < xs.size(); ++i) EXPECT_NEAR(fused[i], twoSteps[i], 1e-2 * (1 + std::fabs(twoSteps[i])));
  EXPECT_EQ(siluMultiply(x.astype(bfloat16), up).dtype(), float32);
  const Array rows = siluMultiply(x.reshape({1, -1}), Array(std::vector<float>{2, -1}, {2, 1}));
  EXPECT_EQ(rows.shape(), (Shape{2, std::int64_t(xs.size())}));
  // Index 6 + 3 is column 3 of the second row, whose factor is -1.
  EXPECT_EQ(rows.toVector<float>()[xs.size() + 3], -silu(x).toVector<float>()[3]);
  Array pos(std::vector<float>{0.25f, 1.0f, 4.0f}, {3});
  EXPECT_EQ(sqrt(pos).toVector<float>(), (std::vector<float>{0.5f, 1.0f, 2.0f}));
  EXPECT_EQ(rsqrt(pos).toVector<float>(), (std::vector<float>{2.0f, 1.0f, 0.5f}));
  EXPECT_NEAR(log(pos).toVector<float>()[2], std::log(4.0), 1e-6);
  EXPECT_NEAR(erfinv(erf(Array(0.3f))).item<float>(), 0.3f, 1e-6);
  EXPECT_EQ(power(Array(std::vector<int>{2, 3}, {2}), Array(std::vector<int>{10, 3}, {2})).toVector<int>(),
            (std::vector<int>{1024, 27}));
  EXPECT_EQ(exp(Array(std::vector<int>{0}, {1})).dtype(), float32);
}

TEST(Elementwise, ComparisonsLogicAndWhere) {
  Array a(std::vector<float>{1, 2, 3, NAN}, {4});
  Array b(std::vector<float>{3, 2, 1, 0}, {4});
  // Ordered and equality comparisons with NaN are false, so the last element is 0 here and turns
  // to 1 under logicalNot below.
  EXPECT_EQ((a < b).toVector<int>(), (std::vector<int>{1, 0, 0, 0}));
  EXPECT_EQ((a == b).toVector<int>(), (std::vector<int>{0, 1, 0, 0}));
  EXPECT_EQ((a >= 2.0f).toVector<int>(), (std::vector<int>{0, 1, 1, 0}));
  EXPECT_EQ(logicalNot(a > 1.5f).toVector<int>(), (std::vector<int>{1, 0, 0, 1}));
  // These overloaded operators work per element and, unlike the built-in ones, evaluate both
  // sides.
  EXPECT_EQ(((a > 1.5f) && (b > 1.5f)).toVector<int>(), (std::vector<int>{0, 1, 0, 0}));
  EXPECT_EQ((a > 2.5f || b > 2.5f).toVector<int>(), (std::vector<int>{1, 0, 1, 0}));
  EXPECT_TRUE(std::isnan(maximum(a, b).toVector<float>()[3]));
  EXPECT_EQ(minimum(a, b).toVector<float>()[0], 1.0f);
  EXPECT_EQ(clip(b, Array(1.5f), Array(2.5f)).toVector<float>(), (std::vector<float>{2.5f, 2.0f, 1.5f, 1.5f}));
  // where broadcasts all three operands.
  Array mask = tri(3, 3, 0, bool_);
  // The mask is true on and below the diagonal, so v[1], in row 0 and column 1, takes the
  // -infinity, while v[4] on the diagonal keeps its index.
  Array w = where(mask, iota({3, 3}), Array(-INFINITY));
  std::vector<float> v = w.toVector<float>();
  EXPECT_EQ(v[0], 0.0f);
  EXPECT_EQ(v[1], -INFINITY);
  EXPECT_EQ(v[4], 4.0f);
  EXPECT_EQ(w.dtype(), float32);
  // A scalar wrapped in an Array does not widen the result either.
  EXPECT_EQ(where(Array(true), ones({2}, bfloat16), Array(0.0f)).dtype(), bfloat16);
}

TEST(Elementwise, BitwiseOperationsOnIntegers) {
  Array a(std::vector<std::uint32_t>{0xf0f0u, 1u}, {2});
  EXPECT_EQ(bitwiseAnd(a, Array(0xff)).toVector<std::uint32_t>(), (std::vector<std::uint32_t>{0xf0u, 1u}));
  EXPECT_EQ(rightShift(a, Array(4)).toVector<std::uint32_t>(), (std::vector<std::uint32_t>{0xf0fu, 0u}));
  EXPECT_EQ(leftShift(a, Array(4)).toVector<std::uint32_t>(), (std::vector<std::uint32_t>{0xf0f00u, 16u}));
  EXPECT_THROW(bitwiseOr(ones({1}), ones({1})), ArrayError);
}

}  // namespace
