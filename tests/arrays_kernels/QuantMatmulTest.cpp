#include <arrays/kernels/Parallel.hpp>
#include <arrays/kernels/QuantMatmul.hpp>

#include "Reference.hpp"

#include <gtest/gtest.h>
#include <hwy/targets.h>

#include <algorithm>
#include <cmath>
#include <ostream>

#include <string>

namespace arrays::kernels {
namespace {

using testing::randomValues;
using testing::referenceProduct;

// A random matrix in quantised form together with its dequantised values.
struct Quantized {
  std::vector<std::uint32_t> packed;
  std::vector<std::uint8_t> scales, biases;
  std::vector<float> dequantized;
  QuantizedMatrix matrix;
};

Quantized makeQuantized(std::size_t rows, std::size_t cols, QuantLayout layout, ScalarType st, bool withBiases,
                        std::mt19937& rng) {
  Quantized q;
  auto w = randomValues(ScalarType::Float32, rows * cols, rng, -1.0f, 1.0f);
  const std::size_t groups = groupsPerRow(cols, layout.groupSize);
  q.packed.resize(rows * packedWords(cols, layout.bits));
  q.scales.resize(rows * groups * scalarSize(st));
  q.biases.resize(q.scales.size());
  quantizeAffine(w.data(), ScalarType::Float32, rows, cols, layout, q.packed.data(), q.scales.data(), q.biases.data(),
                 st);
  q.matrix = {q.packed.data(), q.scales.data(), withBiases ? q.biases.data() : nullptr, st, rows, cols, layout};
  q.dequantized.resize(rows * cols);
  dequantizeAffine(q.matrix, q.dequantized.data(), ScalarType::Float32);
  return q;
}

struct ProductCase {
  int bits;
  int groupSize;
  std::size_t M;  // activation rows: below and above the panel threshold
  ScalarType scaleType;
  bool biases;
};

void PrintTo(const ProductCase& c, std::ostream* os) {
  *os << c.bits << " bits, group " << c.groupSize << ", M " << c.M;
}

std::string productCaseName(const ::testing::TestParamInfo<ProductCase>& info) {
  const auto& c = info.param;
  const char* t = c.scaleType == ScalarType::Float32 ? "f32" : c.scaleType == ScalarType::Float16 ? "f16" : "bf16";
  return "bits" + std::to_string(c.bits) + "_g" + std::to_string(c.groupSize) + "_M" + std::to_string(c.M) + "_" + t +
         (c.biases ? "" : "_nobias");
}

std::vector<ProductCase> cases() {
  std::vector<ProductCase> out;
  const ScalarType types[] = {ScalarType::Float32, ScalarType::Float16, ScalarType::BFloat16};
  int i = 0;
  for (int bits : {2, 3, 4, 5, 6, 8})
    for (int g : {32, 64, 128})
      for (std::size_t M : {1, 3, 20}) {
        out.push_back({bits, g, M, types[i % 3], true});
        ++i;
      }
  out.push_back({4, 64, 2, ScalarType::BFloat16, false});
  out.push_back({8, 32, 17, ScalarType::Float16, false});
  return out;
}

// Extra error allowed per output element, on top of float rounding.
void expectClose(const std::vector<float>& got, const std::vector<double>& want, const std::vector<double>& magnitude,
                 const std::vector<double>& extra = {}) {
  ASSERT_EQ(got.size(), want.size());
  for (std::size_t i = 0; i < got.size(); ++i) {
    // The 16-bit activation path (and float rounding) stays within 1e-4 of
    // the sum of |terms|.
    const double bound = 1e-4 * magnitude[i] + 1e-5 + (extra.empty() ? 0.0 : extra[i]);
    ASSERT_NEAR(got[i], want[i], bound) << "element " << i;
  }
}

// The decoding path for 4-bit weights (few rows, transposed) quantises each
// group of activations to int8: x_i = a_g · k_i + e_i with a_g = max|x| / 127
// over the group and |e_i| <= a_g / 2 (round to nearest). The bias term uses
// the exact float group sums, so only the scaled integers see e:
//   |error| <= Σ_i |s_g · q_i| · a_g / 2 = Σ_i |w_i - b_g| · max_g|x| / 254.
// For random data that is a few tenths of a percent of the sum of |terms|.
std::vector<double> int8ActivationBound(const Quantized& w, const std::vector<float>& x, std::size_t M) {
  const QuantizedMatrix& m = w.matrix;
  const std::size_t K = m.cols, G = static_cast<std::size_t>(m.layout.groupSize), groups = m.groupsPerRow();
  std::vector<double> out(M * m.rows, 0.0);
  for (std::size_t row = 0; row < M; ++row)
    for (std::size_t r = 0; r < m.rows; ++r)
      for (std::size_t g = 0; g < groups; ++g) {
        const double b = m.biases ? loadScalar(m.biases, m.scaleType, r * groups + g) : 0.0;
        double amax = 0.0, weights = 0.0;
        for (std::size_t i = g * G; i < (g + 1) * G; ++i) {
          amax = std::max(amax, std::fabs(double(x[row * K + i])));
          weights += std::fabs(double(w.dequantized[r * K + i]) - b);
        }
        out[row * m.rows + r] += weights * amax / 254.0;
      }
  return out;
}

class QuantizedProduct : public ::testing::TestWithParam<ProductCase> {};

TEST_P(QuantizedProduct, TransposedEqualsProductWithDequantizedWeights) {
  const ProductCase c = GetParam();
  std::mt19937 rng(c.bits * 31 + c.groupSize + c.M);
  const std::size_t N = 37, K = 2 * 128 + c.groupSize;  // odd output count, several groups
  auto w = makeQuantized(N, K, {c.bits, c.groupSize}, c.scaleType, c.biases, rng);
  auto x = randomValues(ScalarType::Float32, c.M * K, rng, -2.0f, 2.0f);
  std::vector<float> y(c.M * N, -7.0f);
  quantizedMatmulTransposed(x.value.data(), c.M, w.matrix, y.data());
  std::vector<double> magnitude;
  auto want = referenceProduct(x.value, K, w.dequantized, K, true, c.M, N, K, &magnitude);
  // 4-bit weights meet int8 activations whatever the row count.
  expectClose(y, want, magnitude, c.bits == 4 ? int8ActivationBound(w, x.value, c.M) : std::vector<double>{});
}

TEST_P(QuantizedProduct, UntransposedEqualsProductWithDequantizedMatrix) {
  const ProductCase c = GetParam();
  std::mt19937 rng(c.bits * 17 + c.groupSize + c.M);
  const std::size_t K = 45, N = 2 * c.groupSize;  // odd inner length
  auto w = makeQuantized(K, N, {c.bits, c.groupSize}, c.scaleType, c.biases, rng);
  auto x = randomValues(ScalarType::Float32, c.M * K, rng, -2.0f, 2.0f);
  std::vector<float> y(c.M * N, -7.0f);
  quantizedMatmul(x.value.data(), c.M, w.matrix, y.data());
  std::vector<double> magnitude;
  auto want = referenceProduct(x.value, K, w.dequantized, N, false, c.M, N, K, &magnitude);
  expectClose(y, want, magnitude);
}

INSTANTIATE_TEST_SUITE_P(Layouts, QuantizedProduct, ::testing::ValuesIn(cases()), productCaseName);

// Splitting the rows over threads must not change any result.
TEST(QuantizedProductThreads, OneThreadAndManyThreadsAgree) {
  std::mt19937 rng(5);
  auto w = makeQuantized(300, 512, {4, 64}, ScalarType::BFloat16, true, rng);
  auto x = randomValues(ScalarType::Float32, 2 * 512, rng);
  std::vector<float> one(2 * 300), many(2 * 300);
  setThreadCount(1);
  quantizedMatmulTransposed(x.value.data(), 2, w.matrix, one.data());
  setThreadCount(8);
  quantizedMatmulTransposed(x.value.data(), 2, w.matrix, many.data());
  setThreadCount(0);
  EXPECT_EQ(one, many);
}

// Every SIMD target this CPU can run (the int8 path on AVX2/AVX-512, the
// VNNI dot products on AVX-512 where the CPU has them, and the portable
// fallback) gives the same products within the same bounds.
TEST(QuantizedProductTargets, EveryTargetMatchesTheReference) {
  std::mt19937 rng(9);
  const std::size_t N = 13, K = 3 * 64 + 32;
  for (int64_t target : hwy::SupportedAndGeneratedTargets()) {
    hwy::SetSupportedTargetsForTest(target);
    for (int bits : {4, 8, 3})
      for (int g : {32, 64}) {
        if (K % std::size_t(g) != 0) continue;
        auto w = makeQuantized(N, K, {bits, g}, ScalarType::Float16, true, rng);
        auto x = randomValues(ScalarType::Float32, 2 * K, rng, -2.0f, 2.0f);
        std::vector<float> y(2 * N, -7.0f);
        quantizedMatmulTransposed(x.value.data(), 2, w.matrix, y.data());
        std::vector<double> magnitude;
        auto want = referenceProduct(x.value, K, w.dequantized, K, true, 2, N, K, &magnitude);
        SCOPED_TRACE(std::string(hwy::TargetName(target)) + " bits " + std::to_string(bits) + " group " +
                     std::to_string(g));
        expectClose(y, want, magnitude, bits == 4 ? int8ActivationBound(w, x.value, 2) : std::vector<double>{});
      }
  }
  hwy::SetSupportedTargetsForTest(0);
}

// Decoding rows long enough for many groups (scales handled sixteen groups
// at a time, then a partial step) with bfloat16 scales.
TEST(QuantizedProductShapes, LongRowsWithManyGroupsMatchTheReference) {
  std::mt19937 rng(11);
  const std::size_t M = 2, N = 9, K = 2560;
  for (int bits : {4, 8})
    for (int g : {32, 128}) {
      auto w = makeQuantized(N, K, {bits, g}, ScalarType::BFloat16, true, rng);
      auto x = randomValues(ScalarType::Float32, M * K, rng, -2.0f, 2.0f);
      std::vector<float> y(M * N, -7.0f);
      quantizedMatmulTransposed(x.value.data(), M, w.matrix, y.data());
      std::vector<double> magnitude;
      auto want = referenceProduct(x.value, K, w.dequantized, K, true, M, N, K, &magnitude);
      SCOPED_TRACE("bits " + std::to_string(bits) + " group " + std::to_string(g));
      expectClose(y, want, magnitude, bits == 4 ? int8ActivationBound(w, x.value, M) : std::vector<double>{});
    }
}

// Enough rows, outputs and depth for a prompt's product to be split over
// threads in many ways (every output written, none started from what y held).
TEST(QuantizedProductTiles, TiledPrefillMatchesTheReference) {
  std::mt19937 rng(13);
  const std::size_t M = 260, N = 400, K = 49 * 64;
  for (int bits : {4, 8}) {
    auto w = makeQuantized(N, K, {bits, 64}, ScalarType::BFloat16, true, rng);
    auto x = randomValues(ScalarType::Float32, M * K, rng, -2.0f, 2.0f);
    std::vector<double> magnitude;
    auto want = referenceProduct(x.value, K, w.dequantized, K, true, M, N, K, &magnitude);
    const auto extra = bits == 4 ? int8ActivationBound(w, x.value, M) : std::vector<double>{};
    for (std::size_t threads : {1, 8}) {
      setThreadCount(threads);
      std::vector<float> y(M * N, 1e6f);
      quantizedMatmulTransposed(x.value.data(), M, w.matrix, y.data());
      SCOPED_TRACE("bits " + std::to_string(bits) + ", threads " + std::to_string(threads));
      expectClose(y, want, magnitude, extra);
    }
  }
  setThreadCount(0);
}

TEST(QuantizedProductShapes, EmptyInnerDimensionGivesZeros) {
  QuantizedMatrix empty{nullptr, nullptr, nullptr, ScalarType::Float32, 0, 64, {4, 64}};
  std::vector<float> x(3 * 0), y(3 * 64, 5.0f);
  quantizedMatmul(x.data(), 3, empty, y.data());
  for (float v : y) EXPECT_EQ(v, 0.0f);
  // Transposed, with rows enough for the prefill path and for decoding.
  QuantizedMatrix noColumns{nullptr, nullptr, nullptr, ScalarType::Float32, 5, 0, {4, 64}};
  for (std::size_t M : {2, 20}) {
    std::vector<float> out(M * 5, 5.0f);
    quantizedMatmulTransposed(x.data(), M, noColumns, out.data());
    for (float v : out) EXPECT_EQ(v, 0.0f);
  }
}

}  // namespace
}  // namespace arrays::kernels
