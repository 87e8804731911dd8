/*
 * Tests matmul on arrays: broadcast batches, vector operands, mixed dtypes, strided views, empty
 * dimensions and rejected input. The parameterised test compares with referenceMatmul in double
 * precision, after turning vectors into matrices because the reference handles only those. View
 * tests instead compare matmul with itself on contiguous copies, which isolates the handling of
 * strides.
 */
#include <arrays/Creation.hpp>
#include <arrays/Layout.hpp>
#include <arrays/Linalg.hpp>

#include "ArrayReference.hpp"

#include <gtest/gtest.h>

#include <ostream>

#include <cmath>

namespace arrays {
namespace {

using testing::randomArray;
using testing::referenceMatmul;

struct Case {
  const char* name;
  Shape a, b;
  Dtype ta, tb;
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class MatmulShapes : public ::testing::TestWithParam<Case> {};

// Rounding the float32 result to a 16-bit output adds its half-ulp.
double outputRounding(Dtype d) {
  // These are relative bounds. Float16 has 11 significant bits, so rounding is off by at most
  // 2^-11 of the value; BFloat16 has 8, giving 2^-8. Float32 output adds nothing beyond the
  // accumulation error.
  return d == Dtype::BFloat16 ? std::ldexp(1.0, -8) : d == Dtype::Float16 ? std::ldexp(1.0, -11) : 0.0;
}

TEST_P(MatmulShapes, MatchesFloat64ReferenceWithBroadcastBatches) {
  const Case c = GetParam();
  Array a = randomArray(c.a, c.ta, 1);
  Array b = randomArray(c.b, c.tb, 2);
  Array out = matmul(a, b);
  // The result takes the promoted type of both operands, which also decides how much rounding the
  // comparison below allows.
  EXPECT_EQ(out.dtype(), promoteTypes(c.ta, c.tb));
  // The reference works on matrices; vectors become 1-row / 1-column ones.
  Array a2 = a.ndim() == 1 ? a.reshape({1, a.dim(0)}) : a;
  // A vector on the right becomes a column and one on the left a row, so {2, 6, 9} times {9} is
  // checked as {2, 6, 9} times {9, 1}.
  Array b2 = b.ndim() == 1 ? b.reshape({b.dim(0), 1}) : b;
  auto want = referenceMatmul(a2, b2);
  // Only sizes are compared, since the reference shape keeps the added 1-axes that matmul drops.
  // Element order is the same either way.
  ASSERT_EQ(out.size(), static_cast<std::int64_t>(want.value.size()));
  auto got = out.toVector<float>();
  const double r = outputRounding(out.dtype());
  for (std::size_t i = 0; i < got.size(); ++i) {
    // Three error sources add up: float32 accumulation in proportion to Σ|a·b|, rounding to the
    // output type in proportion to the result, and a small absolute floor for values near zero.
    ASSERT_NEAR(got[i], want.value[i], 1e-6 * want.magnitude[i] + r * std::abs(want.value[i]) + 1e-7) << i;
  }
}

// Shapes are chosen for distinct batch layouts. In batchBroadcastBothSides, {3, 1} meets {2}, so
// each operand is repeated along a different axis and the result is {3, 2, 4, 6}.
INSTANTIATE_TEST_SUITE_P(
    Cases, MatmulShapes,
    ::testing::Values(Case{"plain", {5, 7}, {7, 3}, Dtype::Float32, Dtype::Float32},
                      Case{"batchFoldsIntoRows", {2, 3, 5, 33}, {33, 19}, Dtype::BFloat16, Dtype::BFloat16},
                      Case{"batchBroadcastBothSides", {3, 1, 4, 9}, {2, 9, 6}, Dtype::Float16, Dtype::Float32},
                      Case{"sameBatch", {2, 17, 8}, {2, 8, 40}, Dtype::Float32, Dtype::BFloat16},
                      Case{"vectorTimesMatrix", {9}, {9, 11}, Dtype::BFloat16, Dtype::BFloat16},
                      Case{"matrixTimesVector", {2, 6, 9}, {9}, Dtype::Float32, Dtype::Float16},
                      Case{"halfTimesBfloat", {4, 8}, {8, 4}, Dtype::Float16, Dtype::BFloat16},
                      Case{"manyRowsUsesBlas", {70, 65}, {65, 33}, Dtype::BFloat16, Dtype::Float16}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Matmul, DropsTheAxesOfVectorOperands) {
  EXPECT_EQ(matmul(randomArray({4}, Dtype::Float32, 1), randomArray({4, 3}, Dtype::Float32, 2)).shape(), (Shape{3}));
  EXPECT_EQ(matmul(randomArray({2, 5, 4}, Dtype::Float32, 1), randomArray({4}, Dtype::Float32, 2)).shape(),
            (Shape{2, 5}));
  // Two vectors lose both matrix axes, leaving a zero-dimensional array with one element.
  EXPECT_EQ(matmul(randomArray({4}, Dtype::Float32, 1), randomArray({4}, Dtype::Float32, 2)).shape(), (Shape{}));
}

// Weights are used as x · wᵀ through a transposed view; non-contiguous
// operands of every kind must give the same numbers as contiguous copies.
TEST(Matmul, StridedAndTransposedViewsEqualContiguousCopies) {
  Array x = randomArray({3, 10}, Dtype::BFloat16, 3);
  Array w = randomArray({12, 10}, Dtype::BFloat16, 4);
  Array viaView = matmul(x, w.T());
  Array viaCopy = matmul(x, contiguous(w.T()));
  // Exact equality is required here: viewing w through a transpose must not change a single result
  // bit compared with copying it first.
  EXPECT_EQ(viaView.toVector<float>(), viaCopy.toVector<float>());

  // Both batched operands are transposed views, so neither has its last axis contiguous. Results
  // may differ in rounding here, hence the tolerance of 1e-5 below.
  Array a = randomArray({2, 6, 5}, Dtype::Float32, 5);  // used as [2, 5, 6]
  Array b = randomArray({2, 7, 6}, Dtype::Float32, 6);  // used as [2, 6, 7]
  Array at = transpose(a, {0, 2, 1}), bt = transpose(b, {0, 2, 1});
  auto got = matmul(at, bt).toVector<float>();
  auto want = matmul(contiguous(at), contiguous(bt)).toVector<float>();
  ASSERT_EQ(got.size(), want.size());
  for (std::size_t i = 0; i < got.size(); ++i) EXPECT_NEAR(got[i], want[i], 1e-5);
}

// A sum over no terms is zero, so the result is a full {3, 2} array of zeros, not an empty one.
TEST(Matmul, EmptyInnerDimensionGivesZeros) {
  Array out = matmul(zeros({3, 0}), zeros({0, 2}));
  EXPECT_EQ(out.shape(), (Shape{3, 2}));
  for (float v : out.toVector<float>()) EXPECT_EQ(v, 0.0f);
}

TEST(Matmul, RejectsBadOperands) {
  // In order: inner dimensions 3 and 4 differ; batch sizes 2 and 3 cannot broadcast; an integer
  // operand is refused although the shapes fit; and a scalar has no axis to multiply over.
  EXPECT_THROW(matmul(zeros({2, 3}), zeros({4, 2})), ArrayError);
  EXPECT_THROW(matmul(zeros({2, 2, 3}), zeros({3, 3, 2})), ArrayError);
  EXPECT_THROW(matmul(zeros({2, 3}, Dtype::Int32), zeros({3, 2})), ArrayError);
  EXPECT_THROW(matmul(Array(1.0f), zeros({3, 2})), ArrayError);
}

}  // namespace
}  // namespace arrays
