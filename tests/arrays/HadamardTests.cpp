/*
 * Checks hadamardTransform against a matrix product written out entry by entry, and then against
 * properties that follow from it. With the default scale, applying it twice must return the input
 * and row norms must not change. Further tests cover strided views, result dtypes and the last
 * axes that must be refused.
 */
#include <arrays/Arrays.hpp>

#include <gtest/gtest.h>

#include <cmath>
#include <random>

using namespace arrays;

namespace {

std::vector<float> gaussianValues(std::size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::normal_distribution<float> d(0.0f, 1.0f);
  std::vector<float> v(n);
  for (float& x : v) x = d(rng);
  return v;
}

// Entry (i, j) of the Sylvester-ordered Hadamard matrix: (-1)^popcount(i & j).
double sylvester(std::int64_t i, std::int64_t j) { return __builtin_popcountll(i & j) % 2 ? -1.0 : 1.0; }

}  // namespace

TEST(Hadamard, EqualsTheSylvesterMatrixProductWithItsScale) {
  struct Case {
    std::int64_t n;
    std::optional<float> scale;
  };
  // Without a scale the expected factor is 1 / sqrt(n). Length 1 is the smallest power of two,
  // where the transform leaves the input as it is.
  for (const Case& c : {Case{1, std::nullopt}, Case{2, std::nullopt}, Case{8, std::nullopt}, Case{128, std::nullopt},
                        Case{16, 1.0f}, Case{32, 0.25f}}) {
    SCOPED_TRACE(c.n);
    const std::int64_t rows = 3;
    auto values = gaussianValues(static_cast<std::size_t>(rows * c.n), static_cast<unsigned>(c.n));
    auto out = hadamardTransform(Array(values, {rows, c.n}), c.scale).toVector<float>();
    const double factor = c.scale ? *c.scale : 1.0 / std::sqrt(static_cast<double>(c.n));
    for (std::int64_t r = 0; r < rows; ++r)
      for (std::int64_t i = 0; i < c.n; ++i) {
        double expected = 0;
        for (std::int64_t j = 0; j < c.n; ++j) expected += sylvester(i, j) * values[r * c.n + j];
        // Each output sums n terms, so the allowed error grows with sqrt(n).
        ASSERT_NEAR(out[r * c.n + i], expected * factor, 1e-4 * std::sqrt(static_cast<double>(c.n)));
      }
  }
}

TEST(Hadamard, DefaultScaleIsOrthonormalAndSelfInverse) {
  auto values = gaussianValues(2 * 4 * 64, 7);
  Array x(values, {2, 4, 64});
  auto once = hadamardTransform(x);
  auto twice = hadamardTransform(once).toVector<float>();
  // The unscaled matrix times itself is n times the identity, and the two factors of 1 / sqrt(n)
  // cancel that n.
  for (std::size_t i = 0; i < values.size(); ++i) ASSERT_NEAR(twice[i], values[i], 1e-5);
  // Norms are kept row by row.
  auto rowNorms = sqrt(sum(square(x), -1)).toVector<float>();
  auto outNorms = sqrt(sum(square(once), -1)).toVector<float>();
  for (std::size_t i = 0; i < rowNorms.size(); ++i) EXPECT_NEAR(outNorms[i], rowNorms[i], 1e-4);
}

TEST(Hadamard, ReadsStridedViewsAndKeepsFloatDtypes) {
  auto values = gaussianValues(8 * 16, 3);
  Array x(values, {8, 16});
  // A transposed view: rows of the result are the columns of x.
  auto viewResult = hadamardTransform(x.T()).toVector<float>();
  auto copyResult = hadamardTransform(copy(x.T())).toVector<float>();
  // Exact equality is intended: memory layout must not change the arithmetic.
  EXPECT_EQ(viewResult, copyResult);

  for (Dtype dtype : {Dtype::Float16, Dtype::BFloat16, Dtype::Float32})
    EXPECT_EQ(hadamardTransform(x.astype(dtype)).dtype(), dtype);
  EXPECT_EQ(hadamardTransform(Array(std::vector<std::int32_t>{1, 2, 3, 4}, {4})).dtype(), Dtype::Float32);
  auto ints = hadamardTransform(Array(std::vector<std::int32_t>{1, 2, 3, 4}, {4})).toVector<float>();
  // The signed sums are 10, -2, -4 and 0, and the default scale for length 4 halves them.
  EXPECT_EQ(ints, (std::vector<float>{5.0f, -1.0f, -2.0f, 0.0f}));
}

TEST(Hadamard, RefusesLastAxesThatAreNotPowersOfTwo) {
  EXPECT_THROW(hadamardTransform(zeros({2, 12})), ArrayError);
  // 96 is 32 times 3, so being divisible by a large power of two is not enough.
  EXPECT_THROW(hadamardTransform(zeros({2, 96})), ArrayError);
  EXPECT_THROW(hadamardTransform(zeros({3, 0})), ArrayError);
  // A scalar has no last axis to transform.
  EXPECT_THROW(hadamardTransform(Array(1.0f)), ArrayError);
}
