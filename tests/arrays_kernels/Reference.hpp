// Straightforward double-precision references and random fixtures shared by
// the kernel tests.
#pragma once

#include <arrays/kernels/ScalarType.hpp>

#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

namespace arrays::kernels::testing {

// Values of a 16-bit or 32-bit type, kept both as raw storage and as the
// exact floats they stand for.
struct TypedValues {
  ScalarType type = ScalarType::Float32;
  std::vector<std::uint8_t> raw;
  std::vector<float> value;

  const void* data() const { return raw.data(); }
};

inline TypedValues randomValues(ScalarType type, std::size_t n, std::mt19937& rng, float lo = -1.0f, float hi = 1.0f) {
  std::uniform_real_distribution<float> dist(lo, hi);
  TypedValues v;
  v.type = type;
  v.raw.resize(n * scalarSize(type));
  v.value.resize(n);
  for (std::size_t i = 0; i < n; ++i) {
    storeScalar(v.raw.data(), type, i, dist(rng));
    v.value[i] = loadScalar(v.raw.data(), type, i);
  }
  return v;
}

// C = A[M,K] · B (B is [K,N], or [N,K] when transB), all in double.
inline std::vector<double> referenceProduct(const std::vector<float>& a, std::size_t lda, const std::vector<float>& b,
                                            std::size_t ldb, bool transB, std::size_t M, std::size_t N, std::size_t K,
                                            std::vector<double>* magnitude = nullptr) {
  std::vector<double> c(M * N, 0.0);
  if (magnitude) magnitude->assign(M * N, 0.0);
  for (std::size_t m = 0; m < M; ++m) {
    for (std::size_t n = 0; n < N; ++n) {
      double sum = 0.0, mag = 0.0;
      for (std::size_t k = 0; k < K; ++k) {
        double bv = transB ? b[n * ldb + k] : b[k * ldb + n];
        sum += double(a[m * lda + k]) * bv;
        mag += std::abs(double(a[m * lda + k]) * bv);
      }
      c[m * N + n] = sum;
      if (magnitude) (*magnitude)[m * N + n] = mag;
    }
  }
  return c;
}

}  // namespace arrays::kernels::testing
