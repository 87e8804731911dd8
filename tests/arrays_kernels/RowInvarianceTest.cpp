// A row's product with a weight matrix must not depend on how many rows
// were multiplied together: decoding computes one row, a prompt hundreds,
// and a prompt partly taken from a cache or computed in chunks must give the
// very same numbers. Checked bit for bit, for every weight format and on
// every SIMD target this CPU runs.
#include <arrays/kernels/Gemm.hpp>
#include <arrays/kernels/Microscaling.hpp>
#include <arrays/kernels/QuantMatmul.hpp>

#include "Reference.hpp"

#include <gtest/gtest.h>
#include <hwy/targets.h>

#include <cstring>
#include <ostream>
#include <random>
#include <string>
#include <vector>

namespace arrays::kernels {
namespace {

enum class InvarianceWeights { affine, microscaled, dense };

struct InvarianceCase {
  const char* name;
  InvarianceWeights kind;
  QuantLayout layout;
  ScalarType type;  // scales of affine weights, elements of dense ones
  std::size_t K;
};

void PrintTo(const InvarianceCase& c, std::ostream* os) { *os << c.name << ", K " << c.K; }

// The weights of one case, kept alive beside the matrix that views them.
struct InvarianceMatrix {
  std::vector<std::uint32_t> packed;
  std::vector<std::uint8_t> scales, biases, dense;
  QuantizedMatrix matrix;
};

InvarianceMatrix invarianceWeights(const InvarianceCase& c, std::size_t N, std::mt19937& rng) {
  InvarianceMatrix w;
  const std::size_t K = c.K;
  const auto values = testing::randomValues(ScalarType::Float32, N * K, rng, -1.0f, 1.0f).value;
  if (c.kind == InvarianceWeights::dense) {
    w.dense.resize(N * K * scalarSize(c.type));
    for (std::size_t i = 0; i < N * K; ++i) storeScalar(w.dense.data(), c.type, i, values[i]);
    return w;
  }
  const std::size_t groups = groupsPerRow(K, c.layout.groupSize);
  w.packed.assign(N * packedWords(K, c.layout.bits), 0);
  QuantizedMatrix& m = w.matrix;
  if (c.kind == InvarianceWeights::affine) {
    w.scales.resize(N * groups * scalarSize(c.type));
    w.biases.resize(w.scales.size());
    quantizeAffine(values.data(), ScalarType::Float32, N, K, c.layout, w.packed.data(), w.scales.data(),
                   w.biases.data(), c.type);
    m.biases = w.biases.data();
    m.scaleType = c.type;
  } else {
    w.scales.resize(N * groups);
    m.globalScale = c.layout.format == QuantFormat::nvfp4 ? 0.37f : 1.0f;
    quantizeMicroscaled(values.data(), ScalarType::Float32, N, K, c.layout, w.packed.data(), w.scales.data(),
                        m.globalScale);
  }
  m.packed = w.packed.data();
  m.scales = w.scales.data();
  m.rows = N;
  m.cols = K;
  m.layout = c.layout;
  return w;
}

void invarianceProduct(const InvarianceCase& c, const InvarianceMatrix& w, const float* x, std::size_t M, std::size_t N,
                       float* y) {
  if (c.kind == InvarianceWeights::dense)
    gemm(M, N, c.K, {x, ScalarType::Float32, c.K}, {w.dense.data(), c.type, c.K}, true, y, N);
  else
    quantizedMatmulTransposed(x, M, w.matrix, y);
}

std::vector<InvarianceCase> invarianceCases() {
  using F = QuantFormat;
  using W = InvarianceWeights;
  return {
      {"affine4_g32_bf16", W::affine, {4, 32, F::affine}, ScalarType::BFloat16, 672},  // ends in half a run
      {"affine4_g64_f16", W::affine, {4, 64, F::affine}, ScalarType::Float16, 640},
      {"affine4_g128_f32", W::affine, {4, 128, F::affine}, ScalarType::Float32, 640},
      // Blocks of eight rows longer than 4 KiB: fetched ahead into L2.
      {"affine4_g64_bf16_long", W::affine, {4, 64, F::affine}, ScalarType::BFloat16, 1152},
      {"affine8_g32_bf16", W::affine, {8, 32, F::affine}, ScalarType::BFloat16, 640},
      {"affine8_g64_f32", W::affine, {8, 64, F::affine}, ScalarType::Float32, 576},
      {"affine3_g64_f16", W::affine, {3, 64, F::affine}, ScalarType::Float16, 640},
      {"affine6_g32_bf16", W::affine, {6, 32, F::affine}, ScalarType::BFloat16, 640},
      {"mxfp4_g32", W::microscaled, {4, 32, F::mxfp4}, ScalarType::Float32, 672},
      {"nvfp4_g16", W::microscaled, {4, 16, F::nvfp4}, ScalarType::Float32, 640},
      {"mxfp8_g32", W::microscaled, {8, 32, F::mxfp8}, ScalarType::Float32, 640},
      {"dense_bf16", W::dense, {}, ScalarType::BFloat16, 643},  // a scalar tail after the vectors
      {"dense_f16", W::dense, {}, ScalarType::Float16, 640},
      {"dense_f32", W::dense, {}, ScalarType::Float32, 600},
  };
}

class RowInvariance : public ::testing::TestWithParam<InvarianceCase> {};

TEST_P(RowInvariance, ARowAloneAndInsideBatchesOfUpTo512RowsIsBitIdentical) {
  const InvarianceCase c = GetParam();
  constexpr std::size_t kRows = 512, N = 37;  // odd output count: row blocks and a remainder
  std::mt19937 rng(101);
  const InvarianceMatrix w = invarianceWeights(c, N, rng);
  // Rows of very different magnitudes, as activations are.
  std::vector<float> x = testing::randomValues(ScalarType::Float32, kRows * c.K, rng, -1.0f, 1.0f).value;
  for (std::size_t r = 0; r < kRows; ++r)
    for (std::size_t k = 0; k < c.K; ++k) x[r * c.K + k] *= float(1 + r % 7) * (r % 5 == 0 ? 40.0f : 1.0f);
  for (int64_t target : hwy::SupportedAndGeneratedTargets()) {
    hwy::SetSupportedTargetsForTest(target);
    SCOPED_TRACE(hwy::TargetName(target));
    std::vector<float> all(kRows * N);
    invarianceProduct(c, w, x.data(), kRows, N, all.data());
    for (std::size_t size : {std::size_t(1), std::size_t(2), std::size_t(3), std::size_t(5), std::size_t(16),
                             std::size_t(17), std::size_t(100), std::size_t(511)}) {
      for (std::size_t start : {std::size_t(0), (size * 37 + 11) % (kRows - size + 1), kRows - size}) {
        std::vector<float> part(size * N, -7.0f);
        invarianceProduct(c, w, x.data() + start * c.K, size, N, part.data());
        for (std::size_t r = 0; r < size; ++r)
          ASSERT_EQ(0, std::memcmp(part.data() + r * N, all.data() + (start + r) * N, N * sizeof(float)))
              << "row " << start + r << " in a batch of " << size << " from row " << start;
      }
    }
  }
  hwy::SetSupportedTargetsForTest(0);
}

INSTANTIATE_TEST_SUITE_P(Formats, RowInvariance, ::testing::ValuesIn(invarianceCases()),
                         [](const ::testing::TestParamInfo<InvarianceCase>& info) {
                           return std::string(info.param.name);
                         });

}  // namespace
}  // namespace arrays::kernels
