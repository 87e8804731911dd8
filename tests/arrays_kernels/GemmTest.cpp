/*
 * Checks gemm against a float64 reference for the nine pairings of three operand types, with b
 * plain or transposed. Each case builds random operands with padded rows, runs the kernel, then
 * compares the result and the padding after each output row. A separate test covers an inner
 * dimension of zero.
 */
#include <arrays/kernels/Gemm.hpp>

#include "Reference.hpp"

#include <gtest/gtest.h>

#include <ostream>

#include <string>

namespace arrays::kernels {
namespace {

using testing::randomValues;
using testing::referenceProduct;

struct GemmCase {
  ScalarType a, b;
  std::size_t M;
  bool transB;
};

void PrintTo(const GemmCase& c, std::ostream* os) { *os << "M " << c.M << (c.transB ? " transposed" : ""); }

const char* typeName(ScalarType t) {
  return t == ScalarType::Float32 ? "f32" : t == ScalarType::Float16 ? "f16" : "bf16";
}

std::string gemmCaseName(const ::testing::TestParamInfo<GemmCase>& info) {
  const auto& c = info.param;
  return std::string(typeName(c.a)) + "x" + typeName(c.b) + "_M" + std::to_string(c.M) + (c.transB ? "_T" : "_N");
}

std::vector<GemmCase> gemmCases() {
  std::vector<GemmCase> out;
  const ScalarType types[] = {ScalarType::Float32, ScalarType::Float16, ScalarType::BFloat16};
  for (ScalarType a : types)
    for (ScalarType b : types)
      for (std::size_t M : {1, 5, 40})
        for (bool t : {true, false}) out.push_back({a, b, M, t});
  return out;
}

class GemmAgainstDouble : public ::testing::TestWithParam<GemmCase> {};

// Operands are exact values of their types, so the only error left is the
// float32 accumulation.
TEST_P(GemmAgainstDouble, MatchesFloat64Reference) {
  const GemmCase c = GetParam();
  // Seeded from the case itself, so a single failing case can be rerun alone with the same
  // operands.
  std::mt19937 rng(static_cast<unsigned>(c.M * 7 + c.transB));
  // Row strides exceed the row lengths (80 against 77 for a), so a kernel that confuses the stride
  // with the width reads wrong values.
  const std::size_t N = 131, K = 77, lda = K + 3;
  // A transposed b is stored as N rows of K values, a plain one as K rows of N, so both the stride
  // and the row count swap.
  const std::size_t ldb = (c.transB ? K : N) + 5;
  auto a = randomValues(c.a, c.M * lda, rng);
  auto b = randomValues(c.b, (c.transB ? N : K) * ldb, rng);
  const std::size_t ldc = N + 2;
  // Filled with a marker value so that writes into the two padding columns can be seen.
  std::vector<float> out(c.M * ldc, -3.0f);
  gemm(c.M, N, K, {a.data(), c.a, lda}, {b.data(), c.b, ldb}, c.transB, out.data(), ldc);
  std::vector<double> magnitude;
  auto want = referenceProduct(a.value, lda, b.value, ldb, c.transB, c.M, N, K, &magnitude);
  for (std::size_t m = 0; m < c.M; ++m) {
    for (std::size_t n = 0; n < N; ++n) {
      // The tolerance grows with Σ|a·b|, not with the result: when large terms cancel, the sum is
      // small but its rounding error is not. The reference is packed with N values per row, unlike
      // out.
      ASSERT_NEAR(out[m * ldc + n], want[m * N + n], 1e-6 * magnitude[m * N + n] + 1e-7) << m << "," << n;
    }
    for (std::size_t n = N; n < ldc; ++n) ASSERT_EQ(out[m * ldc + n], -3.0f) << "padding written";
  }
}

INSTANTIATE_TEST_SUITE_P(Types, GemmAgainstDouble, ::testing::ValuesIn(gemmCases()), gemmCaseName);

TEST(Gemm, ZeroInnerDimensionGivesZeros) {
  std::vector<float> c(6, 1.0f);
  // With K = 0 there is nothing to read, so null operands must be accepted, but the output must
  // still be overwritten: the buffer starts as ones.
  gemm(2, 3, 0, {nullptr, ScalarType::Float32, 0}, {nullptr, ScalarType::BFloat16, 3}, false, c.data(), 3);
  for (float v : c) EXPECT_EQ(v, 0.0f);
}

}  // namespace
}  // namespace arrays::kernels
