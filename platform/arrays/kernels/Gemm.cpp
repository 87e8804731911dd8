// Compiled once per SIMD target (foreach_target); the best one for the CPU
// is picked at run time.
#undef HWY_TARGET_INCLUDE
#define HWY_TARGET_INCLUDE "arrays/kernels/Gemm.cpp"
#include <hwy/foreach_target.h>  // IWYU pragma: keep

#include <hwy/highway.h>
#include <arrays/kernels/FloatLoads-inl.h>

#include <arrays/kernels/Gemm.hpp>
#include <arrays/kernels/Parallel.hpp>
#include <arrays/kernels/Prefetch.hpp>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <vector>

HWY_BEFORE_NAMESPACE();
namespace arrays::kernels {
namespace HWY_NAMESPACE {
namespace hn = hwy::HWY_NAMESPACE;

using DF = hn::ScalableTag<float>;

template <class T>
void convertRun(const T* src, std::size_t n, float* dst) {
  const DF df;
  const std::size_t NF = hn::Lanes(df);
  std::size_t i = 0;
  for (; i + NF <= n; i += NF) hn::StoreU(loadFloats(df, src + i), df, dst + i);
  for (; i < n; ++i) dst[i] = scalarFloat(src + i);
}

// float32 to bfloat16, rounded to nearest even as floatToBf16 does (a NaN
// stays a quiet NaN).
void ToBFloat16(const float* src, std::size_t n, std::uint16_t* dst) {
  const DF df;
  const hn::RebindToSigned<DF> di;
  const hn::Rebind<std::uint16_t, DF> du16;
  const std::size_t NF = hn::Lanes(df);
  const auto magnitude = hn::Set(di, 0x7fffffff), infinity = hn::Set(di, 0x7f800000);
  const auto half = hn::Set(di, 0x7fff), one = hn::Set(di, 1), quiet = hn::Set(di, 0x40);
  std::size_t i = 0;
  for (; i + NF <= n; i += NF) {
    const auto x = hn::BitCast(di, hn::LoadU(df, src + i));
    // Logical shifts of the bits, as unsigned arithmetic would do them.
    const auto high = hn::And(hn::ShiftRight<16>(x), hn::Set(di, 0xffff));
    const auto rounded =
        hn::And(hn::ShiftRight<16>(hn::Add(x, hn::Add(half, hn::And(high, one)))), hn::Set(di, 0xffff));
    const auto nan = hn::Gt(hn::And(x, magnitude), infinity);
    hn::StoreU(hn::DemoteTo(du16, hn::IfThenElse(nan, hn::Or(high, quiet), rounded)), du16, dst + i);
  }
  for (; i < n; ++i) dst[i] = floatToBf16(src[i]);
}

void ToFloat32(const void* src, ScalarType t, std::size_t n, float* dst) {
  switch (t) {
    case ScalarType::Float32: std::copy_n(static_cast<const float*>(src), n, dst); break;
    case ScalarType::Float16: convertRun(static_cast<const hwy::float16_t*>(src), n, dst); break;
    case ScalarType::BFloat16: convertRun(static_cast<const hwy::bfloat16_t*>(src), n, dst); break;
  }
}

// Σ_k x[k] · row_i[k] over k in [0, K) for R rows `ldb` apart, into
// out[i]. One activation load serves all R rows.
template <int R, class T>
HWY_INLINE void dotBlock(std::size_t K, const float* x, const T* b, std::size_t ldb, float* out) {
  const DF df;
  const std::size_t NF = hn::Lanes(df);
  const Prefetch prefetch(R, K * sizeof(T), ldb * sizeof(T));
  const std::size_t stepBytes = 2 * NF * sizeof(T);
  decltype(hn::Zero(df)) acc[R][2];
  for (int i = 0; i < R; ++i) acc[i][0] = acc[i][1] = hn::Zero(df);
  std::size_t k = 0;
  for (; k + 2 * NF <= K; k += 2 * NF) {
    const auto x0 = hn::LoadU(df, x + k), x1 = hn::LoadU(df, x + k + NF);
    const std::size_t ahead = prefetch.at(k * sizeof(T));
    for (int i = 0; i < R; ++i) {
      const T* row = b + std::size_t(i) * ldb + k;
      const char* line = reinterpret_cast<const char*>(row) + ahead;
      for (std::size_t t = 0; t < stepBytes; t += 64) prefetchLine(line + t);
      acc[i][0] = hn::MulAdd(x0, loadFloats(df, row), acc[i][0]);
      acc[i][1] = hn::MulAdd(x1, loadFloats(df, row + NF), acc[i][1]);
    }
  }
  for (; k + NF <= K; k += NF) {
    const auto x0 = hn::LoadU(df, x + k);
    for (int i = 0; i < R; ++i) acc[i][0] = hn::MulAdd(x0, loadFloats(df, b + std::size_t(i) * ldb + k), acc[i][0]);
  }
  for (int i = 0; i < R; ++i) {
    float sum = hn::GetLane(hn::SumOfLanes(df, hn::Add(acc[i][0], acc[i][1])));
    for (std::size_t t = k; t < K; ++t) sum += x[t] * scalarFloat(b + std::size_t(i) * ldb + t);
    out[i] = sum;
  }
}

// C[m, n] = Σ_k A[m, k] · B[n, k] for rows [n0, n1) of B; A already float32.
constexpr int kDotRows = 8;

template <class T>
void dotRows(std::size_t M, std::size_t K, const float* a, std::size_t lda, const T* b, std::size_t ldb, float* c,
             std::size_t ldc, std::size_t n0, std::size_t n1) {
  std::size_t n = n0;
  for (; n + kDotRows <= n1; n += kDotRows)
    for (std::size_t m = 0; m < M; ++m) dotBlock<kDotRows>(K, a + m * lda, b + n * ldb, ldb, c + m * ldc + n);
  for (; n < n1; ++n)
    for (std::size_t m = 0; m < M; ++m) dotBlock<1>(K, a + m * lda, b + n * ldb, ldb, c + m * ldc + n);
}

// The product of MR activation rows with R rows of B (`ldb` apart) into
// c[m * ldc + i], one register tile: each weight load serves MR rows and each
// activation load R rows. Every output goes through exactly the operations
// dotBlock gives it (two accumulators over alternate steps, the same
// reduction and scalar tail), so a row's result does not depend on how many
// rows were multiplied together.
template <int MR, int R, class T>
HWY_INLINE void dotTile(std::size_t K, const float* a, std::size_t lda, const T* b, std::size_t ldb, float* c,
                        std::size_t ldc) {
  const DF df;
  const std::size_t NF = hn::Lanes(df);
  decltype(hn::Zero(df)) acc[MR][R][2];
  for (int m = 0; m < MR; ++m)
    for (int i = 0; i < R; ++i) acc[m][i][0] = acc[m][i][1] = hn::Zero(df);
  std::size_t k = 0;
  for (; k + 2 * NF <= K; k += 2 * NF) {
    decltype(hn::Zero(df)) w0[R], w1[R];
    for (int i = 0; i < R; ++i) {
      w0[i] = loadFloats(df, b + std::size_t(i) * ldb + k);
      w1[i] = loadFloats(df, b + std::size_t(i) * ldb + k + NF);
    }
    for (int m = 0; m < MR; ++m) {
      const auto x0 = hn::LoadU(df, a + std::size_t(m) * lda + k);
      for (int i = 0; i < R; ++i) acc[m][i][0] = hn::MulAdd(x0, w0[i], acc[m][i][0]);
      const auto x1 = hn::LoadU(df, a + std::size_t(m) * lda + k + NF);
      for (int i = 0; i < R; ++i) acc[m][i][1] = hn::MulAdd(x1, w1[i], acc[m][i][1]);
    }
  }
  for (; k + NF <= K; k += NF) {
    for (int i = 0; i < R; ++i) {
      const auto w = loadFloats(df, b + std::size_t(i) * ldb + k);
      for (int m = 0; m < MR; ++m)
        acc[m][i][0] = hn::MulAdd(hn::LoadU(df, a + std::size_t(m) * lda + k), w, acc[m][i][0]);
    }
  }
  for (int m = 0; m < MR; ++m)
    for (int i = 0; i < R; ++i) {
      const float* x = a + std::size_t(m) * lda;
      float sum = hn::GetLane(hn::SumOfLanes(df, hn::Add(acc[m][i][0], acc[m][i][1])));
      for (std::size_t t = k; t < K; ++t) sum += x[t] * scalarFloat(b + std::size_t(i) * ldb + t);
      c[std::size_t(m) * ldc + std::size_t(i)] = sum;
    }
}

// Activation rows per register tile: AVX-512 has registers for 4 × 2 rows'
// pairs of accumulators, AVX2 for 2 × 2.
#if HWY_TARGET == HWY_AVX2 || HWY_TARGET == HWY_SCALAR || HWY_TARGET == HWY_EMU128
constexpr int kTileA = 2;
#else
constexpr int kTileA = 4;
#endif
constexpr int kTileB = 2;
// Cache blocks: 32 activation rows (512 KiB of float32 at K = 4096, within
// L2) against 64 rows of B, taken kTileB at a time from L1.
constexpr std::size_t kBlockA = 32;
constexpr std::size_t kBlockB = 64;

// C rows [m0, m1) × columns [n0, n1) of A · Bᵀ in register tiles.
template <class T>
void tiledDotBlock(std::size_t K, const float* a, std::size_t lda, const T* b, std::size_t ldb, float* c,
                   std::size_t ldc, std::size_t m0, std::size_t m1, std::size_t n0, std::size_t n1) {
  std::size_t n = n0;
  for (; n + kTileB <= n1; n += kTileB) {
    std::size_t m = m0;
    for (; m + kTileA <= m1; m += kTileA)
      dotTile<kTileA, kTileB>(K, a + m * lda, lda, b + n * ldb, ldb, c + m * ldc + n, ldc);
    for (; m < m1; ++m) dotTile<1, kTileB>(K, a + m * lda, lda, b + n * ldb, ldb, c + m * ldc + n, ldc);
  }
  for (; n < n1; ++n) {
    std::size_t m = m0;
    for (; m + kTileA <= m1; m += kTileA)
      dotTile<kTileA, 1>(K, a + m * lda, lda, b + n * ldb, ldb, c + m * ldc + n, ldc);
    for (; m < m1; ++m) dotTile<1, 1>(K, a + m * lda, lda, b + n * ldb, ldb, c + m * ldc + n, ldc);
  }
}

// Many activation rows times a transposed B: cache blocks of the output
// spread over the pool.
template <class T>
void tiledDotRows(std::size_t M, std::size_t N, std::size_t K, const float* a, std::size_t lda, const T* b,
                  std::size_t ldb, float* c, std::size_t ldc) {
  const std::size_t mBlocks = (M + kBlockA - 1) / kBlockA, nBlocks = (N + kBlockB - 1) / kBlockB;
  parallelFor(mBlocks * nBlocks, 1, [&](std::size_t t0, std::size_t t1) {
    for (std::size_t t = t0; t < t1; ++t) {
      const std::size_t mb = t % mBlocks, nb = t / mBlocks;
      tiledDotBlock(K, a, lda, b, ldb, c, ldc, mb * kBlockA, std::min(M, (mb + 1) * kBlockA), nb * kBlockB,
                    std::min(N, (nb + 1) * kBlockB));
    }
  });
}

// C[m, j] = Σ_k A[m, k] · B[k, j] for columns [j0, j1) of B; A float32.
template <class T>
void axpyColumns(std::size_t M, std::size_t K, const float* a, std::size_t lda, const T* b, std::size_t ldb, float* c,
                 std::size_t ldc, std::size_t j0, std::size_t j1) {
  const DF df;
  const std::size_t NF = hn::Lanes(df);
  for (std::size_t m = 0; m < M; ++m) std::fill(c + m * ldc + j0, c + m * ldc + j1, 0.0f);
  for (std::size_t k = 0; k < K; ++k) {
    const T* row = b + k * ldb;
    for (std::size_t m = 0; m < M; ++m) {
      const float xv = a[m * lda + k];
      const auto xs = hn::Set(df, xv);
      float* out = c + m * ldc;
      std::size_t j = j0;
      for (; j + NF <= j1; j += NF) {
        hn::StoreU(hn::MulAdd(xs, loadFloats(df, row + j), hn::LoadU(df, out + j)), df, out + j);
      }
      for (; j < j1; ++j) out[j] += xv * scalarFloat(row + j);
    }
  }
}

template <class T>
void smallGemmTyped(std::size_t M, std::size_t N, std::size_t K, const float* a, std::size_t lda, const T* b,
                    std::size_t ldb, bool transB, float* c, std::size_t ldc) {
  if (transB && M >= kTileA) {
    tiledDotRows(M, N, K, a, lda, b, ldb, c, ldc);
  } else if (transB) {
    // About 16 KiB of weights per chunk, in whole blocks of rows.
    std::size_t grain = std::max<std::size_t>(1, 16384 / std::max<std::size_t>(K * sizeof(T), 1));
    grain = (grain + kDotRows - 1) / kDotRows * kDotRows;
    parallelFor(N, grain, [&](std::size_t n0, std::size_t n1) { dotRows(M, K, a, lda, b, ldb, c, ldc, n0, n1); });
  } else {
    // Column blocks of 64 keep every thread's output in its cache.
    const std::size_t blocks = (N + 63) / 64;
    parallelFor(blocks, 1, [&](std::size_t b0, std::size_t b1) {
      axpyColumns(M, K, a, lda, b, ldb, c, ldc, b0 * 64, std::min(N, b1 * 64));
    });
  }
}

void SmallGemm(std::size_t M, std::size_t N, std::size_t K, const float* a, std::size_t lda, const void* b,
               ScalarType bType, std::size_t ldb, bool transB, float* c, std::size_t ldc) {
  switch (bType) {
    case ScalarType::Float32: smallGemmTyped(M, N, K, a, lda, static_cast<const float*>(b), ldb, transB, c, ldc); break;
    case ScalarType::Float16:
      smallGemmTyped(M, N, K, a, lda, static_cast<const hwy::float16_t*>(b), ldb, transB, c, ldc);
      break;
    case ScalarType::BFloat16:
      smallGemmTyped(M, N, K, a, lda, static_cast<const hwy::bfloat16_t*>(b), ldb, transB, c, ldc);
      break;
  }
}

}  // namespace HWY_NAMESPACE
}  // namespace arrays::kernels
HWY_AFTER_NAMESPACE();

#if HWY_ONCE
#include <cblas.h>

namespace arrays::kernels {

HWY_EXPORT(ToFloat32);
HWY_EXPORT(ToBFloat16);
HWY_EXPORT(SmallGemm);

namespace {

// Products with fewer rows than this run in our own kernels.
constexpr std::size_t kSmallRows = 16;
constexpr std::size_t kPanelFloats = std::size_t(4) << 20;

const void* offsetRows(const void* p, ScalarType t, std::size_t elements) {
  return static_cast<const std::uint8_t*>(p) + elements * scalarSize(t);
}

// Converts rows [r0, r1) of a matrix (cols values each) into a dense float32 buffer.
void convertRows(MatrixRef m, std::size_t r0, std::size_t r1, std::size_t cols, float* out) {
  parallelFor(r1 - r0, 16, [&](std::size_t a, std::size_t b) {
    for (std::size_t r = a; r < b; ++r) {
      toFloat32(offsetRows(m.data, m.type, (r0 + r) * m.ld), m.type, cols, out + r * cols);
    }
  });
}

}  // namespace

void toFloat32(const void* src, ScalarType t, std::size_t n, float* dst) {
  HWY_DYNAMIC_DISPATCH(ToFloat32)(src, t, n, dst);
}

void fromFloat32(const float* src, std::size_t n, void* dst, ScalarType t) {
  if (t == ScalarType::Float32) {
    std::copy_n(src, n, static_cast<float*>(dst));
    return;
  }
  auto* out = static_cast<std::uint16_t*>(dst);
  if (t == ScalarType::Float16) {
    for (std::size_t i = 0; i < n; ++i) out[i] = floatToF16(src[i]);
  } else {
    HWY_DYNAMIC_DISPATCH(ToBFloat16)(src, n, out);
  }
}

namespace {

// OpenBLAS keeps its own thread pool, whose threads spin after every call;
// next to our pool on a shared machine that costs more than it gains. The
// products split the work over our pool and run sgemm serially inside each
// task; only blasSgemm (the plain sgemm) lets OpenBLAS use its threads.
std::atomic<int> blasThreads{0};

void setBlasThreads(int n) {
  if (blasThreads.exchange(n) != n) openblas_set_num_threads(n);
}

void sgemmCall(bool transB, std::size_t M, std::size_t N, std::size_t K, const float* a, std::size_t lda,
               const float* b, std::size_t ldb, float beta, float* c, std::size_t ldc) {
  cblas_sgemm(CblasRowMajor, CblasNoTrans, transB ? CblasTrans : CblasNoTrans, static_cast<int>(M), static_cast<int>(N),
              static_cast<int>(K), 1.0f, a, static_cast<int>(lda), b, static_cast<int>(ldb), beta, c,
              static_cast<int>(ldc));
}

}  // namespace

void blasSgemm(bool transB, std::size_t M, std::size_t N, std::size_t K, const float* a, std::size_t lda,
               const float* b, std::size_t ldb, float beta, float* c, std::size_t ldc) {
  setBlasThreads(static_cast<int>(threadCount()));
  sgemmCall(transB, M, N, K, a, lda, b, ldb, beta, c, ldc);
}

void panelGemm(std::size_t M, std::size_t N, std::size_t K, const float* a, std::size_t lda, bool transB,
               std::size_t align, const PanelSource& panel, float* c, std::size_t ldc) {
  if (M == 0 || N == 0) return;
  setBlasThreads(1);
  const std::size_t threads = threadCount();
  align = std::max<std::size_t>(align, 1);
  // Enough panels for every thread to take several, each small enough that
  // its float32 copy stays near the caches and big enough for sgemm to run
  // at full speed.
  std::size_t width = std::max<std::size_t>(N / (threads * 3), 32);
  width = std::min(width, std::max<std::size_t>(32, kPanelFloats / 4 / std::max<std::size_t>(K, 1)));
  width = std::min((width + align - 1) / align * align, (N + align - 1) / align * align);
  const std::size_t panels = (N + width - 1) / width;
  parallelFor(panels, 1, [&](std::size_t p0, std::size_t p1) {
    thread_local std::vector<float> scratch;
    for (std::size_t p = p0; p < p1; ++p) {
      const std::size_t j0 = p * width, j1 = std::min(N, j0 + width);
      const PanelRef ref = panel(j0, j1, scratch);
      sgemmCall(transB, M, j1 - j0, K, a, lda, ref.data, ref.ld, 0.0f, c + j0, ldc);
    }
  });
}

void gemm(std::size_t M, std::size_t N, std::size_t K, MatrixRef a, MatrixRef b, bool transB, float* c,
          std::size_t ldc) {
  if (M == 0 || N == 0) return;
  if (K == 0) {
    for (std::size_t m = 0; m < M; ++m) std::fill(c + m * ldc, c + m * ldc + N, 0.0f);
    return;
  }
  // Activations as dense float32 (they are small next to the weights).
  std::vector<float> aBuffer;
  const float* af = static_cast<const float*>(a.data);
  std::size_t lda = a.ld;
  if (a.type != ScalarType::Float32) {
    aBuffer.resize(M * K);
    convertRows(a, 0, M, K, aBuffer.data());
    af = aBuffer.data();
    lda = K;
  }
  // A transposed B (the weights of a linear layer) always goes through our
  // own kernels, whose result for a row does not depend on the other rows;
  // sgemm orders its sums by the shape of the whole product.
  if (M < kSmallRows || transB) {
    HWY_DYNAMIC_DISPATCH(SmallGemm)(M, N, K, af, lda, b.data, b.type, b.ld, transB, c, ldc);
    return;
  }
  // Panels of N: rows of B when transposed, column blocks of B otherwise.
  const std::size_t size = scalarSize(b.type);
  const auto* bytes = static_cast<const std::uint8_t*>(b.data);
  panelGemm(
      M, N, K, af, lda, transB, 1,
      [&](std::size_t j0, std::size_t j1, std::vector<float>& scratch) -> PanelRef {
        if (transB) {
          if (b.type == ScalarType::Float32) return {static_cast<const float*>(b.data) + j0 * b.ld, b.ld};
          scratch.resize((j1 - j0) * K);
          for (std::size_t r = j0; r < j1; ++r)
            toFloat32(bytes + r * b.ld * size, b.type, K, scratch.data() + (r - j0) * K);
          return {scratch.data(), K};
        }
        if (b.type == ScalarType::Float32) return {static_cast<const float*>(b.data) + j0, b.ld};
        const std::size_t width = j1 - j0;
        scratch.resize(K * width);
        for (std::size_t k = 0; k < K; ++k)
          toFloat32(bytes + (k * b.ld + j0) * size, b.type, width, scratch.data() + k * width);
        return {scratch.data(), width};
      },
      c, ldc);
}

}  // namespace arrays::kernels
#endif  // HWY_ONCE
