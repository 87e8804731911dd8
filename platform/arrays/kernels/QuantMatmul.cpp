// Compiled once per SIMD target (foreach_target); the best one for the CPU
// is picked at run time.
#undef HWY_TARGET_INCLUDE
#define HWY_TARGET_INCLUDE "arrays/kernels/QuantMatmul.cpp"
#include <hwy/foreach_target.h>  // IWYU pragma: keep

#include <hwy/highway.h>

#include <arrays/kernels/Gemm.hpp>
#include <arrays/kernels/Parallel.hpp>
#include <arrays/kernels/QuantMatmul.hpp>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

HWY_BEFORE_NAMESPACE();
namespace arrays::kernels {
namespace HWY_NAMESPACE {
namespace hn = hwy::HWY_NAMESPACE;

// Integer lanes are capped at 256 bits so that a step over 16 bytes of
// 4-bit weights never crosses a 32-element group.
using D16 = hn::CappedTag<int16_t, 16>;

// Activations quantised to int16 per (row, group) with one float scale; the
// group sums of the float activations carry the bias term exactly. With
// 4-bit weights each run of 2N values (N int16 lanes) is stored as its N even
// elements followed by its N odd elements, matching the low and high nibbles
// of N packed bytes.
struct PreparedActivations {
  std::vector<int16_t> q;
  std::vector<float> scale;
  std::vector<float> sum;
};

void prepareActivations(const float* x, std::size_t M, std::size_t K, std::size_t G, int bits,
                        PreparedActivations& p) {
  const std::size_t N = hn::Lanes(D16());
  const std::size_t groups = K / G;
  p.q.resize(M * K);
  p.scale.resize(M * groups);
  p.sum.resize(M * groups);
  const hn::ScalableTag<float> df;
  const std::size_t NF = hn::Lanes(df);
  for (std::size_t m = 0; m < M; ++m) {
    for (std::size_t g = 0; g < groups; ++g) {
      const float* src = x + m * K + g * G;
      auto vmax = hn::Zero(df);
      auto vsum = hn::Zero(df);
      for (std::size_t i = 0; i < G; i += NF) {
        const auto v = hn::LoadU(df, src + i);
        vmax = hn::Max(vmax, hn::Abs(v));
        vsum = hn::Add(vsum, v);
      }
      const float amax = hn::GetLane(hn::MaxOfLanes(df, vmax));
      const float inverse = amax > 0.0f ? 32767.0f / amax : 0.0f;
      p.scale[m * groups + g] = amax / 32767.0f;
      p.sum[m * groups + g] = hn::GetLane(hn::SumOfLanes(df, vsum));
      int16_t* dst = p.q.data() + m * K + g * G;
      auto quant = [&](float v) { return static_cast<int16_t>(std::lrint(v * inverse)); };
      if (bits == 4) {
        for (std::size_t c = 0; c < G; c += 2 * N) {
          for (std::size_t j = 0; j < N; ++j) {
            dst[c + j] = quant(src[c + 2 * j]);
            dst[c + N + j] = quant(src[c + 2 * j + 1]);
          }
        }
      } else {
        for (std::size_t i = 0; i < G; ++i) dst[i] = quant(src[i]);
      }
    }
  }
}

// Σ_k x[k] · w[row, k] for one weight row and one prepared activation row.
template <int kBits>
float dotRow(const QuantizedMatrix& w, std::size_t row, const int16_t* xq, const float* xScale,
             const float* xSum, std::uint8_t* scratch) {
  const D16 d16;
  const hn::RebindToUnsigned<D16> du16;
  const hn::Rebind<uint8_t, D16> du8;
  const hn::Repartition<int32_t, D16> d32;
  const hn::Repartition<float, D16> df;
  const std::size_t N = hn::Lanes(d16);
  const std::size_t G = static_cast<std::size_t>(w.layout.groupSize);
  const std::size_t groups = w.groupsPerRow();
  const std::size_t groupBytes = G * static_cast<std::size_t>(w.layout.bits) / 8;
  const auto* rowBytes = reinterpret_cast<const std::uint8_t*>(w.packed + row * w.wordsPerRow());
  auto acc = hn::Zero(df);
  float biasTerm = 0.0f;
  for (std::size_t g = 0; g < groups; ++g) {
    const std::uint8_t* wp = rowBytes + g * groupBytes;
    const int16_t* xp = xq + g * G;
    auto s0 = hn::Zero(d32);
    auto s1 = hn::Zero(d32);
    if constexpr (kBits == 4) {
      const auto mask = hn::Set(d16, 0x0F);
      for (std::size_t c = 0; c < G; c += 2 * N) {
        const auto v = hn::BitCast(d16, hn::PromoteTo(du16, hn::LoadU(du8, wp + c / 2)));
        s0 = hn::ReorderWidenMulAccumulate(d32, hn::And(v, mask), hn::LoadU(d16, xp + c), s0, s1);
        s0 = hn::ReorderWidenMulAccumulate(d32, hn::ShiftRight<4>(v), hn::LoadU(d16, xp + c + N),
                                           s0, s1);
      }
    } else {
      const std::uint8_t* src = wp;
      if constexpr (kBits != 8) {
        unpackInts(reinterpret_cast<const std::uint32_t*>(wp), w.layout.bits, G, scratch);
        src = scratch;
      }
      for (std::size_t c = 0; c < G; c += N) {
        const auto v = hn::BitCast(d16, hn::PromoteTo(du16, hn::LoadU(du8, src + c)));
        s0 = hn::ReorderWidenMulAccumulate(d32, v, hn::LoadU(d16, xp + c), s0, s1);
      }
    }
    const std::size_t at = row * groups + g;
    const float s = loadScalar(w.scales, w.scaleType, at) * xScale[g];
    acc = hn::MulAdd(hn::ConvertTo(df, hn::RearrangeToOddPlusEven(s0, s1)), hn::Set(df, s), acc);
    if (w.biases) biasTerm += loadScalar(w.biases, w.scaleType, at) * xSum[g];
  }
  return hn::GetLane(hn::SumOfLanes(df, acc)) + biasTerm;
}

template <int kBits>
void decodeRows(const PreparedActivations& p, std::size_t M, const QuantizedMatrix& w, float* y,
                std::size_t r0, std::size_t r1) {
  const std::size_t K = w.cols;
  const std::size_t groups = w.groupsPerRow();
  std::uint8_t scratch[128];
  for (std::size_t r = r0; r < r1; ++r) {
    for (std::size_t m = 0; m < M; ++m) {
      y[m * w.rows + r] = dotRow<kBits>(w, r, p.q.data() + m * K, p.scale.data() + m * groups,
                                        p.sum.data() + m * groups, scratch);
    }
  }
}

void QuantizedDecodeT(const float* x, std::size_t M, const QuantizedMatrix& w, float* y) {
  PreparedActivations p;
  prepareActivations(x, M, w.cols, static_cast<std::size_t>(w.layout.groupSize), w.layout.bits, p);
  const std::size_t rowBytes = w.wordsPerRow() * 4 * std::max<std::size_t>(M, 1);
  const std::size_t grain = std::max<std::size_t>(1, 32768 / std::max<std::size_t>(rowBytes, 1));
  parallelFor(w.rows, grain, [&](std::size_t r0, std::size_t r1) {
    switch (w.layout.bits) {
      case 4: decodeRows<4>(p, M, w, y, r0, r1); break;
      case 8: decodeRows<8>(p, M, w, y, r0, r1); break;
      default: decodeRows<0>(p, M, w, y, r0, r1); break;
    }
  });
}

// Adds x[k] · (s · q + b) over k into the output columns [c0, c1) of every
// row of y, for w quantised along its columns. Group-aligned column ranges.
void accumulateColumns(const float* x, std::size_t M, const QuantizedMatrix& w, float* y,
                       std::size_t c0, std::size_t c1) {
  const hn::ScalableTag<float> df;
  const hn::Rebind<int32_t, decltype(df)> di;
  const hn::Rebind<uint8_t, decltype(df)> du8;
  const std::size_t NF = hn::Lanes(df);
  const std::size_t G = static_cast<std::size_t>(w.layout.groupSize);
  const std::size_t groups = w.groupsPerRow();
  const std::size_t groupWords = G * static_cast<std::size_t>(w.layout.bits) / 32;
  const std::size_t width = c1 - c0;
  std::vector<float> row(width);
  std::uint8_t ints[128];
  for (std::size_t k = 0; k < w.rows; ++k) {
    for (std::size_t g = c0 / G; g < c1 / G; ++g) {
      unpackInts(w.packed + k * w.wordsPerRow() + g * groupWords, w.layout.bits, G, ints);
      const auto s = hn::Set(df, loadScalar(w.scales, w.scaleType, k * groups + g));
      const auto b = hn::Set(df, w.biases ? loadScalar(w.biases, w.scaleType, k * groups + g) : 0.0f);
      float* dst = row.data() + (g * G - c0);
      for (std::size_t i = 0; i < G; i += NF) {
        const auto q = hn::ConvertTo(df, hn::PromoteTo(di, hn::LoadU(du8, ints + i)));
        hn::StoreU(hn::MulAdd(q, s, b), df, dst + i);
      }
    }
    for (std::size_t m = 0; m < M; ++m) {
      const auto xs = hn::Set(df, x[m * w.rows + k]);
      float* out = y + m * w.cols + c0;
      for (std::size_t i = 0; i < width; i += NF) {
        hn::StoreU(hn::MulAdd(xs, hn::LoadU(df, row.data() + i), hn::LoadU(df, out + i)), df, out + i);
      }
    }
  }
}

void QuantizedDecodeN(const float* x, std::size_t M, const QuantizedMatrix& w, float* y) {
  std::fill(y, y + M * w.cols, 0.0f);
  const std::size_t G = static_cast<std::size_t>(w.layout.groupSize);
  const std::size_t groups = w.groupsPerRow();
  parallelFor(groups, std::max<std::size_t>(1, 256 / G), [&](std::size_t g0, std::size_t g1) {
    accumulateColumns(x, M, w, y, g0 * G, g1 * G);
  });
}

}  // namespace HWY_NAMESPACE
}  // namespace arrays::kernels
HWY_AFTER_NAMESPACE();

#if HWY_ONCE
namespace arrays::kernels {

HWY_EXPORT(QuantizedDecodeT);
HWY_EXPORT(QuantizedDecodeN);

namespace {

// From this many activation rows on, dequantising panels for sgemm beats the
// integer dot products.
constexpr std::size_t kPanelRows = 16;

// Panels of about this many floats keep the dequantised copy cache-friendly
// while giving sgemm enough work per call.
constexpr std::size_t kPanelFloats = std::size_t(4) << 20;

std::size_t panelRows(const QuantizedMatrix& w) {
  return std::min(w.rows, std::max<std::size_t>(64, kPanelFloats / std::max<std::size_t>(w.cols, 1)));
}

void dequantizeParallel(const QuantizedMatrix& w, std::size_t r0, std::size_t r1, float* out) {
  parallelFor(r1 - r0, 8, [&](std::size_t a, std::size_t b) {
    dequantizeRows(w, r0 + a, r0 + b, out + a * w.cols);
  });
}

}  // namespace

void quantizedMatmulTransposed(const float* x, std::size_t M, const QuantizedMatrix& w, float* y) {
  if (M == 0 || w.rows == 0) return;
  if (M < kPanelRows) {
    HWY_DYNAMIC_DISPATCH(QuantizedDecodeT)(x, M, w, y);
    return;
  }
  const std::size_t panel = panelRows(w);
  std::vector<float> buffer(panel * w.cols);
  for (std::size_t r0 = 0; r0 < w.rows; r0 += panel) {
    const std::size_t r1 = std::min(w.rows, r0 + panel);
    dequantizeParallel(w, r0, r1, buffer.data());
    blasSgemm(true, M, r1 - r0, w.cols, x, w.cols, buffer.data(), w.cols, 0.0f, y + r0, w.rows);
  }
}

void quantizedMatmul(const float* x, std::size_t M, const QuantizedMatrix& w, float* y) {
  if (M == 0 || w.cols == 0) return;
  if (w.rows == 0) {
    std::fill(y, y + M * w.cols, 0.0f);
    return;
  }
  if (M < kPanelRows) {
    HWY_DYNAMIC_DISPATCH(QuantizedDecodeN)(x, M, w, y);
    return;
  }
  const std::size_t panel = panelRows(w);
  std::vector<float> buffer(panel * w.cols);
  for (std::size_t k0 = 0; k0 < w.rows; k0 += panel) {
    const std::size_t k1 = std::min(w.rows, k0 + panel);
    dequantizeParallel(w, k0, k1, buffer.data());
    blasSgemm(false, M, w.cols, k1 - k0, x + k0, w.rows, buffer.data(), w.cols,
              k0 == 0 ? 0.0f : 1.0f, y, w.cols);
  }
}

}  // namespace arrays::kernels
#endif  // HWY_ONCE
