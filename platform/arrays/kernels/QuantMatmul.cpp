// Compiled once per SIMD target (foreach_target); the best one for the CPU
// is picked at run time.
#undef HWY_TARGET_INCLUDE
#define HWY_TARGET_INCLUDE "arrays/kernels/QuantMatmul.cpp"
#include <hwy/foreach_target.h>  // IWYU pragma: keep

#include <hwy/highway.h>
#include <hwy/contrib/math/math-inl.h>

#include <arrays/kernels/Gemm.hpp>
#include <arrays/kernels/Microscaling.hpp>
#include <arrays/kernels/Parallel.hpp>
#include <arrays/kernels/Prefetch.hpp>
#include <arrays/kernels/QuantMatmul.hpp>
#include <arrays/kernels/QuantMatmulVnni.hpp>

#include <algorithm>
#include <atomic>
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

void prepareActivations(const float* x, std::size_t M, std::size_t K, std::size_t G, int bits, PreparedActivations& p) {
  const std::size_t N = hn::Lanes(D16());
  const std::size_t groups = K / G;
  p.q.resize(M * K);
  p.scale.resize(M * groups);
  p.sum.resize(M * groups);
  const hn::ScalableTag<float> df;
  const std::size_t NF = hn::Lanes(df);
  // Rows on the pool (a prompt has many), each quantised on its own.
  parallelFor(M, std::max<std::size_t>(1, 65536 / std::max<std::size_t>(K, 1)), [&](std::size_t m0, std::size_t m1) {
    for (std::size_t m = m0; m < m1; ++m) {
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
        // |v * inverse| <= 32767, so rounding half away from zero by
        // truncation stays in range (and avoids a libm call per element).
        auto quant = [&](float v) {
          const float t = v * inverse;
          return static_cast<int16_t>(static_cast<int>(t + (t >= 0.0f ? 0.5f : -0.5f)));
        };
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
  });
}

template <ScalarType ST>
HWY_INLINE float scaleAt(const void* p, std::size_t i) {
  if constexpr (ST == ScalarType::Float32) {
    return static_cast<const float*>(p)[i];
  } else if constexpr (ST == ScalarType::BFloat16) {
    return bf16ToFloat(static_cast<const std::uint16_t*>(p)[i]);
  } else {
    return f16ToFloat(static_cast<const std::uint16_t*>(p)[i]);
  }
}

// Integer dot product of one group of weights (already at `wp`, or unpacked
// into `scratch` for the straddling widths) with the group's activations,
// accumulated into two independent pairs of int32 vectors.
template <int kBits, std::size_t kG>
HWY_INLINE hn::Vec<hn::Repartition<int32_t, D16>> groupDot(const std::uint8_t* wp, const int16_t* xp, int bits,
                                                           std::uint8_t* scratch) {
  const D16 d16;
  const hn::RebindToUnsigned<D16> du16;
  const hn::Rebind<uint8_t, D16> du8;
  const hn::Repartition<int32_t, D16> d32;
  constexpr std::size_t N = hn::MaxLanes(D16());
  auto s0 = hn::Zero(d32), s1 = hn::Zero(d32), t0 = hn::Zero(d32), t1 = hn::Zero(d32);
  if constexpr (kBits == 4) {
    const auto mask = hn::Set(d16, 0x0F);
    HWY_UNROLL(1)
    for (std::size_t c = 0; c < kG; c += 2 * N) {
      const auto v = hn::BitCast(d16, hn::PromoteTo(du16, hn::LoadU(du8, wp + c / 2)));
      s0 = hn::ReorderWidenMulAccumulate(d32, hn::And(v, mask), hn::LoadU(d16, xp + c), s0, s1);
      t0 = hn::ReorderWidenMulAccumulate(d32, hn::ShiftRight<4>(v), hn::LoadU(d16, xp + c + N), t0, t1);
    }
  } else {
    const std::uint8_t* src = wp;
    if constexpr (kBits != 8) {
      unpackInts(reinterpret_cast<const std::uint32_t*>(wp), bits, kG, scratch);
      src = scratch;
    }
    HWY_UNROLL(1)
    for (std::size_t c = 0; c < kG; c += 2 * N) {
      const auto v0 = hn::BitCast(d16, hn::PromoteTo(du16, hn::LoadU(du8, src + c)));
      const auto v1 = hn::BitCast(d16, hn::PromoteTo(du16, hn::LoadU(du8, src + c + N)));
      s0 = hn::ReorderWidenMulAccumulate(d32, v0, hn::LoadU(d16, xp + c), s0, s1);
      t0 = hn::ReorderWidenMulAccumulate(d32, v1, hn::LoadU(d16, xp + c + N), t0, t1);
    }
  }
  return hn::Add(hn::RearrangeToOddPlusEven(s0, s1), hn::RearrangeToOddPlusEven(t0, t1));
}

// Σ_g bias[at + g] · xSum[g]: the bias part of a row's product.
template <ScalarType ST>
HWY_INLINE float biasDot(const void* biases, std::size_t at, const float* xSum, std::size_t groups) {
  const hn::ScalableTag<float> df;
  const std::size_t NF = hn::Lanes(df);
  auto acc = hn::Zero(df);
  std::size_t g = 0;
  for (; g + NF <= groups; g += NF) {
    hn::Vec<decltype(df)> b;
    if constexpr (ST == ScalarType::Float32) {
      b = hn::LoadU(df, static_cast<const float*>(biases) + at + g);
    } else if constexpr (ST == ScalarType::BFloat16) {
      b = hn::PromoteTo(df, hn::LoadU(hn::Rebind<hwy::bfloat16_t, decltype(df)>(),
                                      static_cast<const hwy::bfloat16_t*>(biases) + at + g));
    } else {
      b = hn::PromoteTo(df, hn::LoadU(hn::Rebind<hwy::float16_t, decltype(df)>(),
                                      static_cast<const hwy::float16_t*>(biases) + at + g));
    }
    acc = hn::MulAdd(b, hn::LoadU(df, xSum + g), acc);
  }
  float sum = hn::GetLane(hn::SumOfLanes(df, acc));
  for (; g < groups; ++g) sum += scaleAt<ST>(biases, at + g) * xSum[g];
  return sum;
}

// y[m, r] for rows [r0, r1): two weight rows at a time so that their
// independent chains overlap.
template <int kBits, std::size_t kG, ScalarType ST>
void decodeRows(const PreparedActivations& p, std::size_t m0, std::size_t m1, const QuantizedMatrix& w, float* y,
                std::size_t r0, std::size_t r1) {
  const hn::Repartition<float, D16> df;
  const std::size_t K = w.cols;
  const std::size_t groups = w.groupsPerRow();
  const std::size_t rowBytes = w.wordsPerRow() * 4;
  constexpr std::size_t groupBytes = kG * (kBits == 0 ? 0 : kBits) / 8;
  const std::size_t gBytes = kBits == 0 ? kG * std::size_t(w.layout.bits) / 8 : groupBytes;
  const auto* base = reinterpret_cast<const std::uint8_t*>(w.packed);
  HWY_ALIGN std::uint8_t scratch[2][kG];
  std::size_t r = r0;
  for (; r < r1; r += 2) {
    const bool pair = r + 1 < r1;
    const std::uint8_t* wa = base + r * rowBytes;
    const std::uint8_t* wb = pair ? wa + rowBytes : wa;
    const std::size_t sa = r * groups, sb = pair ? sa + groups : sa;
    for (std::size_t m = m0; m < m1; ++m) {
      const int16_t* xq = p.q.data() + m * K;
      const float* xScale = p.scale.data() + m * groups;
      const float* xSum = p.sum.data() + m * groups;
      auto accA = hn::Zero(df), accB = hn::Zero(df);
      for (std::size_t g = 0; g < groups; ++g) {
        const auto ia = groupDot<kBits, kG>(wa + g * gBytes, xq + g * kG, w.layout.bits, scratch[0]);
        const auto ib = groupDot<kBits, kG>(wb + g * gBytes, xq + g * kG, w.layout.bits, scratch[1]);
        accA = hn::MulAdd(hn::ConvertTo(df, ia), hn::Set(df, scaleAt<ST>(w.scales, sa + g) * xScale[g]), accA);
        accB = hn::MulAdd(hn::ConvertTo(df, ib), hn::Set(df, scaleAt<ST>(w.scales, sb + g) * xScale[g]), accB);
      }
      float biasA = 0.0f, biasB = 0.0f;
      if (w.biases) {
        biasA = biasDot<ST>(w.biases, sa, xSum, groups);
        biasB = pair ? biasDot<ST>(w.biases, sb, xSum, groups) : 0.0f;
      }
      y[m * w.rows + r] = hn::GetLane(hn::SumOfLanes(df, accA)) + biasA;
      if (pair) y[m * w.rows + r + 1] = hn::GetLane(hn::SumOfLanes(df, accB)) + biasB;
    }
  }
}

// decodeRows for 8-bit weights and MR activation rows m..m+MR at once (a
// prompt): each widening of a weight group serves all of them. Every output
// goes through decodeRows's operations in decodeRows's order (groupDot's
// integer sums, one multiply-add per group with the same scale, the same
// reduction and bias term), so it is the same bit for bit.
template <std::size_t kG, ScalarType ST, int MR>
HWY_INLINE void rows8Tile(const PreparedActivations& p, std::size_t m, const QuantizedMatrix& w, float* y,
                          std::size_t r, bool pair) {
  const D16 d16;
  const hn::RebindToUnsigned<D16> du16;
  const hn::Rebind<uint8_t, D16> du8;
  const hn::Repartition<int32_t, D16> d32;
  const hn::Repartition<float, D16> df;
  constexpr std::size_t N = hn::MaxLanes(D16());
  const std::size_t K = w.cols;
  const std::size_t groups = w.groupsPerRow();
  const std::size_t rowBytes = w.wordsPerRow() * 4;
  const auto* wa = reinterpret_cast<const std::uint8_t*>(w.packed) + r * rowBytes;
  const std::uint8_t* rowsOf[2] = {wa, pair ? wa + rowBytes : wa};
  const std::size_t scaleAt0[2] = {r * groups, pair ? (r + 1) * groups : r * groups};
  decltype(hn::Zero(df)) acc[MR][2];
#pragma GCC unroll 8
  for (int t = 0; t < MR; ++t) acc[t][0] = acc[t][1] = hn::Zero(df);
  for (std::size_t g = 0; g < groups; ++g) {
#pragma GCC unroll 2
    for (int i = 0; i < 2; ++i) {
      const std::uint8_t* wp = rowsOf[i] + g * kG;
      decltype(hn::Zero(d32)) s0[MR], s1[MR], t0[MR], t1[MR];
#pragma GCC unroll 8
      for (int t = 0; t < MR; ++t) s0[t] = s1[t] = t0[t] = t1[t] = hn::Zero(d32);
      HWY_UNROLL(1)
      for (std::size_t c = 0; c < kG; c += 2 * N) {
        const auto v0 = hn::BitCast(d16, hn::PromoteTo(du16, hn::LoadU(du8, wp + c)));
        const auto v1 = hn::BitCast(d16, hn::PromoteTo(du16, hn::LoadU(du8, wp + c + N)));
#pragma GCC unroll 8
        for (int t = 0; t < MR; ++t) {
          const int16_t* xp = p.q.data() + (m + std::size_t(t)) * K + g * kG;
          s0[t] = hn::ReorderWidenMulAccumulate(d32, v0, hn::LoadU(d16, xp + c), s0[t], s1[t]);
          t0[t] = hn::ReorderWidenMulAccumulate(d32, v1, hn::LoadU(d16, xp + c + N), t0[t], t1[t]);
        }
      }
      const float ws = scaleAt<ST>(w.scales, scaleAt0[i] + g);
#pragma GCC unroll 8
      for (int t = 0; t < MR; ++t) {
        const auto dot = hn::Add(hn::RearrangeToOddPlusEven(s0[t], s1[t]), hn::RearrangeToOddPlusEven(t0[t], t1[t]));
        const float xs = p.scale[(m + std::size_t(t)) * groups + g];
        acc[t][i] = hn::MulAdd(hn::ConvertTo(df, dot), hn::Set(df, ws * xs), acc[t][i]);
      }
    }
  }
  for (int t = 0; t < MR; ++t) {
    const float* xSum = p.sum.data() + (m + std::size_t(t)) * groups;
    float biasA = 0.0f, biasB = 0.0f;
    if (w.biases) {
      biasA = biasDot<ST>(w.biases, scaleAt0[0], xSum, groups);
      biasB = pair ? biasDot<ST>(w.biases, scaleAt0[1], xSum, groups) : 0.0f;
    }
    float* out = y + (m + std::size_t(t)) * w.rows + r;
    out[0] = hn::GetLane(hn::SumOfLanes(df, acc[t][0])) + biasA;
    if (pair) out[1] = hn::GetLane(hn::SumOfLanes(df, acc[t][1])) + biasB;
  }
}

// The portable path's rows, with 8-bit weights in tiles of activation rows
// when there are several.
template <int kBits, std::size_t kG, ScalarType ST>
void decodeRowsTiled(const PreparedActivations& p, std::size_t m0, std::size_t m1, const QuantizedMatrix& w, float* y,
                     std::size_t r0, std::size_t r1) {
  constexpr int MR = 2;
  if constexpr (kBits == 8) {
    if (m1 - m0 >= std::size_t(MR)) {
      for (std::size_t r = r0; r < r1; r += 2) {
        std::size_t m = m0;
        for (; m + MR <= m1; m += MR) rows8Tile<kG, ST, MR>(p, m, w, y, r, r + 1 < r1);
        if (m < m1) decodeRows<kBits, kG, ST>(p, m, m1, w, y, r, std::min(r + 2, r1));
      }
      return;
    }
  }
  decodeRows<kBits, kG, ST>(p, m0, m1, w, y, r0, r1);
}

template <int kBits, std::size_t kG>
void decodeRowsForScales(const PreparedActivations& p, std::size_t m0, std::size_t m1, const QuantizedMatrix& w,
                         float* y, std::size_t r0, std::size_t r1) {
  switch (w.scaleType) {
    case ScalarType::Float32: decodeRowsTiled<kBits, kG, ScalarType::Float32>(p, m0, m1, w, y, r0, r1); break;
    case ScalarType::Float16: decodeRowsTiled<kBits, kG, ScalarType::Float16>(p, m0, m1, w, y, r0, r1); break;
    case ScalarType::BFloat16: decodeRowsTiled<kBits, kG, ScalarType::BFloat16>(p, m0, m1, w, y, r0, r1); break;
  }
}

template <int kBits>
void decodeRowsForGroup(const PreparedActivations& p, std::size_t m0, std::size_t m1, const QuantizedMatrix& w,
                        float* y, std::size_t r0, std::size_t r1) {
  switch (w.layout.groupSize) {
    case 32: decodeRowsForScales<kBits, 32>(p, m0, m1, w, y, r0, r1); break;
    case 64: decodeRowsForScales<kBits, 64>(p, m0, m1, w, y, r0, r1); break;
    default: decodeRowsForScales<kBits, 128>(p, m0, m1, w, y, r0, r1); break;
  }
}

#if HWY_ARCH_X86 && (HWY_TARGET == HWY_AVX2 || HWY_TARGET == HWY_AVX3)

// The 4-bit paths in 8-bit integers. Activations are quantised to int8
// once per product with one scale per group (|x| max -> 127); the float
// group sums keep the bias term exact. Weights are read as 32 bytes (64
// nibbles) at a time: the low nibbles are the even elements of that run and
// the high nibbles the odd ones, so the activations of each run of 64 are
// stored as its 32 even values followed by its 32 odd values, and
// `maddubs` (unsigned nibble × signed int8, pairs summed to int16) needs no
// shuffle. A row whose length is an odd multiple of 32 ends in a half run
// whose missing values are zero.
struct Int8Activations {
  std::vector<int8_t> q;     // M rows of `stride` bytes
  std::vector<float> scale;  // per (row, group)
  std::vector<float> sum;    // per (row, group), of the float values
  std::size_t stride = 0;
};

// One whole run of 64 values (elements c..c+64 of a row) as its 32 even
// values followed by its 32 odd ones, each times its group's factor and
// rounded half away from zero: the scalar rounding of the tail, 8 values at
// a time (the same multiply and the same ±0.5 added before truncating).
HWY_INLINE void quantizeRun(const float* src, const float* inverse, std::size_t c, unsigned groupShift, int8_t* dst) {
  const __m256 sign = _mm256_set1_ps(-0.0f), half = _mm256_set1_ps(0.5f);
  auto round = [&](__m256 t) {
    // -0.5 where t ≥ 0 fails (as the scalar test picks it), else +0.5.
    const __m256 negative = _mm256_cmp_ps(t, _mm256_setzero_ps(), _CMP_NGE_UQ);
    return _mm256_cvttps_epi32(_mm256_add_ps(t, _mm256_or_ps(half, _mm256_and_ps(negative, sign))));
  };
  __m256i even[4], odd[4];
  for (int k = 0; k < 4; ++k) {
    // 16 values: the first 8 and the next 8 each lie inside one group
    // (groups hold at least 32).
    const std::size_t e = c + 16 * std::size_t(k);
    const __m256 a = _mm256_mul_ps(_mm256_loadu_ps(src + 16 * k), _mm256_set1_ps(inverse[e >> groupShift]));
    const __m256 b = _mm256_mul_ps(_mm256_loadu_ps(src + 16 * k + 8), _mm256_set1_ps(inverse[(e + 8) >> groupShift]));
    // Per 128-bit lane a0 a2 b0 b2 | a4 a6 b4 b6; the 64-bit swap puts them in order.
    const __m256 evens = _mm256_shuffle_ps(a, b, _MM_SHUFFLE(2, 0, 2, 0));
    const __m256 odds = _mm256_shuffle_ps(a, b, _MM_SHUFFLE(3, 1, 3, 1));
    even[k] = round(_mm256_castpd_ps(_mm256_permute4x64_pd(_mm256_castps_pd(evens), _MM_SHUFFLE(3, 1, 2, 0))));
    odd[k] = round(_mm256_castpd_ps(_mm256_permute4x64_pd(_mm256_castps_pd(odds), _MM_SHUFFLE(3, 1, 2, 0))));
  }
  // Packing works per 128-bit lane: the bytes come out as the first four
  // values of each of the four vectors, then their last four, which one
  // permutation of 32-bit pieces puts back in order. |values| ≤ 127:
  // nothing saturates.
  const __m256i order = _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7);
  auto pack = [&](const __m256i* v) {
    const __m256i bytes = _mm256_packs_epi16(_mm256_packs_epi32(v[0], v[1]), _mm256_packs_epi32(v[2], v[3]));
    return _mm256_permutevar8x32_epi32(bytes, order);
  };
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst), pack(even));
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst + 32), pack(odd));
}

// x holds M rows of K values of type `type`; bfloat16 and float16 rows are
// widened to float32 (exactly) one at a time.
void prepareInt8Activations(const void* x, ScalarType type, std::size_t M, std::size_t K, std::size_t G,
                            Int8Activations& p) {
  const std::size_t groups = K / G;
  p.stride = (K + 63) / 64 * 64;
  p.q.resize(M * p.stride);
  p.scale.resize(M * groups);
  p.sum.resize(M * groups);
  const hn::ScalableTag<float> df;
  const std::size_t NF = hn::Lanes(df);
  // Group sizes are powers of two: a shift finds an element's group.
  const unsigned groupShift = static_cast<unsigned>(__builtin_ctzll(G));
  // Rows on the pool (a prompt has many), each quantised on its own.
  parallelFor(M, std::max<std::size_t>(1, 65536 / std::max<std::size_t>(K, 1)), [&](std::size_t m0, std::size_t m1) {
    std::vector<float> inverse(groups);
    thread_local std::vector<float> widened;
    if (type != ScalarType::Float32) widened.resize(K);
    for (std::size_t m = m0; m < m1; ++m) {
      const float* row = static_cast<const float*>(x) + m * K;
      if (type != ScalarType::Float32) {
        toFloat32(static_cast<const char*>(x) + m * K * scalarSize(type), type, K, widened.data());
        row = widened.data();
      }
      for (std::size_t g = 0; g < groups; ++g) {
        auto vmax = hn::Zero(df), vsum = hn::Zero(df);
        for (std::size_t i = g * G; i < (g + 1) * G; i += NF) {
          const auto v = hn::LoadU(df, row + i);
          vmax = hn::Max(vmax, hn::Abs(v));
          vsum = hn::Add(vsum, v);
        }
        const float amax = hn::GetLane(hn::MaxOfLanes(df, vmax));
        p.scale[m * groups + g] = amax / 127.0f;
        p.sum[m * groups + g] = hn::GetLane(hn::SumOfLanes(df, vsum));
        inverse[g] = amax > 0.0f ? 127.0f / amax : 0.0f;
      }
      int8_t* dst = p.q.data() + m * p.stride;
      // |v · inverse| <= 127: rounding half away from zero by truncation stays
      // in range.
      auto quant = [&](std::size_t e) {
        const float t = row[e] * inverse[e >> groupShift];
        return static_cast<int8_t>(static_cast<int>(t + (t >= 0.0f ? 0.5f : -0.5f)));
      };
      for (std::size_t c = 0; c < K; c += 64) {
        const std::size_t n = std::min<std::size_t>(32, (K - c) / 2);
        if (n == 32) {
          quantizeRun(row + c, inverse.data(), c, groupShift, dst + c);
          continue;
        }
        for (std::size_t j = 0; j < n; ++j) {
          dst[c + j] = quant(c + 2 * j);
          dst[c + 32 + j] = quant(c + 2 * j + 1);
        }
        // A half run at the end of the row: its missing values are zero.
        if (n < 32) {
          std::fill(dst + c + n, dst + c + 32, int8_t{0});
          std::fill(dst + c + 32 + n, dst + c + 64, int8_t{0});
        }
      }
    }
  });
}

HWY_INLINE __m256i nibbleDot(__m256i v, __m256i xl, __m256i xh, __m256i mask) {
  const __m256i lo = _mm256_and_si256(v, mask);
  const __m256i hi = _mm256_and_si256(_mm256_srli_epi16(v, 4), mask);
  return _mm256_add_epi16(_mm256_maddubs_epi16(lo, xl), _mm256_maddubs_epi16(hi, xh));
}

HWY_INLINE float horizontalSum(__m256 v) {
  __m128 s = _mm_add_ps(_mm256_castps256_ps128(v), _mm256_extractf128_ps(v, 1));
  s = _mm_add_ps(s, _mm_movehl_ps(s, s));
  s = _mm_add_ss(s, _mm_movehdup_ps(s));
  return _mm_cvtss_f32(s);
}

// The float sums of a register tile, cleared.
template <int MR, int R>
HWY_INLINE void zeroSums(__m256 (&acc)[MR][R]) {
#pragma GCC unroll 8
  for (int t = 0; t < MR; ++t)
#pragma GCC unroll 8
    for (int i = 0; i < R; ++i) acc[t][i] = _mm256_setzero_ps();
}

// Activation rows per register tile of a prompt's microscaled product.
constexpr int kInt8TileRows = 2;

// Affine 4-bit products in 8-bit integers.
//
// One arithmetic serves every row count. Output row r of activation row m is
// worked out per half run j (32 values, the half of a run of 64 that lies in
// one group g): the exact integer dot product d of the half run's weights
// with its int8 activations, then
//   a ← fma(float(d), s[r, g] · t[m, g], a)        for j = 0, 1, ... in order
//   b ← fma(bias[r, g], Σx[m, g], b)                for g = 0, 1, ... in order
//   y = a + b
// with s the weight scale and t the activation scale. Integers are exact
// whatever the order they are summed in, and the float steps are the same
// lane operations whether eight output rows share a vector or not, so how
// the work is laid out (one activation row against the matrix in place, or
// many against tiles repacked for them) never shows in the result.
//
// Decoding (few activation rows) reads eight weight rows in place: each
// row's products land in its own vector, and a tree of horizontal additions
// leaves one vector holding the half-run sums of the eight rows.
// A prompt first repacks eight weight rows at a time into steps of four
// weights per row (32 bytes: row 0's four, row 1's four, ...), so that one
// `maddubs` with four activations broadcast gives the eight rows' products
// side by side and the tile serves every activation row without being
// unpacked again. Bounds: a `maddubs` lane is at most 2·15·127 = 3810, so the
// int16 sum of a half run's eight steps stays below 2^15.

// Output rows per block: one per int32 lane of a 256-bit vector.
constexpr std::size_t kInt4Block = 8;

// Transposes eight rows of eight 32-bit pieces: out[d] holds piece d of
// every row.
HWY_INLINE void transpose8x8(const __m256i (&in)[8], __m256i (&out)[8]) {
  __m256i t[8], u[8];
  for (int i = 0; i < 4; ++i) {
    t[2 * i] = _mm256_unpacklo_epi32(in[2 * i], in[2 * i + 1]);
    t[2 * i + 1] = _mm256_unpackhi_epi32(in[2 * i], in[2 * i + 1]);
  }
  for (int i = 0; i < 2; ++i) {
    u[4 * i] = _mm256_unpacklo_epi64(t[4 * i], t[4 * i + 2]);
    u[4 * i + 1] = _mm256_unpackhi_epi64(t[4 * i], t[4 * i + 2]);
    u[4 * i + 2] = _mm256_unpacklo_epi64(t[4 * i + 1], t[4 * i + 3]);
    u[4 * i + 3] = _mm256_unpackhi_epi64(t[4 * i + 1], t[4 * i + 3]);
  }
  for (int d = 0; d < 4; ++d) {
    out[d] = _mm256_permute2x128_si256(u[d], u[4 + d], 0x20);
    out[d + 4] = _mm256_permute2x128_si256(u[d], u[4 + d], 0x31);
  }
}

// Eight consecutive scales as floats.
template <ScalarType ST>
HWY_INLINE __m256 loadScales8(const void* p, std::size_t at) {
  if constexpr (ST == ScalarType::Float32) {
    return _mm256_loadu_ps(static_cast<const float*>(p) + at);
  } else {
    const __m128i h = _mm_loadu_si128(reinterpret_cast<const __m128i*>(static_cast<const std::uint16_t*>(p) + at));
    if constexpr (ST == ScalarType::Float16) return _mm256_cvtph_ps(h);
    return _mm256_castsi256_ps(_mm256_slli_epi32(_mm256_cvtepu16_epi32(h), 16));
  }
}

// Groups g..g+8 of one kind of a block's scales, [g][row].
template <ScalarType ST>
HWY_INLINE void transposeEightGroups(const void* src, std::size_t groups, std::size_t r, std::size_t g, float* out) {
  __m256i in[8], t[8];
  for (std::size_t i = 0; i < kInt4Block; ++i) in[i] = _mm256_castps_si256(loadScales8<ST>(src, (r + i) * groups + g));
  transpose8x8(in, t);
  for (int d = 0; d < 8; ++d) _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + (g + d) * kInt4Block), t[d]);
}

// One kind of a block's scales, [g][row]: eight groups of eight rows at a
// time through a transposition (the last eight again when the count is not
// a multiple), one by one for a short block or fewer than eight groups.
template <ScalarType ST>
HWY_INLINE void transposeScales(const void* src, std::size_t groups, std::size_t r, std::size_t rows, float* out) {
  std::size_t g = 0;
  if (rows == kInt4Block && groups >= 8) {
    for (; g + 8 <= groups; g += 8) transposeEightGroups<ST>(src, groups, r, g, out);
    if (g < groups) transposeEightGroups<ST>(src, groups, r, groups - 8, out);
    return;
  }
  for (; g < groups; ++g)
    for (std::size_t i = 0; i < kInt4Block; ++i)
      out[g * kInt4Block + i] = i < rows ? scaleAt<ST>(src, (r + i) * groups + g) : 0.0f;
}

// Weight scales and biases of one block of eight rows as floats, group by
// group: [g][row]. Rows past the matrix's end are zero.
template <ScalarType ST>
HWY_INLINE void transposeBlockScales(const QuantizedMatrix& w, std::size_t groups, std::size_t r, std::size_t rows,
                                     float* scales, float* biases) {
  transposeScales<ST>(w.scales, groups, r, rows, scales);
  if (w.biases) transposeScales<ST>(w.biases, groups, r, rows, biases);
}

// The a-steps of one half run for the eight rows: `sums` holds the half
// run's integer dot products, lane i for row i.
// The block's scales are floats (transposed per product) or the weight's
// own type (arranged at load, see arrangeBlockScales): the same values.
template <ScalarType ST = ScalarType::Float32>
HWY_INLINE __m256 addHalfRun(__m256 acc, __m256i sums, const void* blockScales, std::size_t g, float xScale) {
  const __m256 scale = _mm256_mul_ps(loadScales8<ST>(blockScales, g * kInt4Block), _mm256_set1_ps(xScale));
  return _mm256_fmadd_ps(_mm256_cvtepi32_ps(sums), scale, acc);
}

// Where a product's results go: float32, or bfloat16 rounded once to
// nearest even (a quiet NaN stays one), as float32 results converted
// afterwards would be.
struct Outputs {
  void* data = nullptr;
  bool bf16 = false;
  // Outputs of the same type added to the results once they are rounded to
  // it, the sum rounded again: what adding them afterwards gives.
  const void* residual = nullptr;
};

HWY_INLINE __m256 fromBf16(__m128i bits) {
  return _mm256_castsi256_ps(_mm256_slli_epi32(_mm256_cvtepu16_epi32(bits), 16));
}

// Eight float32 values as bfloat16, rounded as floatToBfloat16 rounds.
HWY_INLINE __m128i toBf16(__m256 v) {
  const __m256i x = _mm256_castps_si256(v);
  const __m256i high = _mm256_srli_epi32(x, 16);
  const __m256i rounded = _mm256_srli_epi32(
      _mm256_add_epi32(x, _mm256_add_epi32(_mm256_set1_epi32(0x7fff), _mm256_and_si256(high, _mm256_set1_epi32(1)))),
      16);
  const __m256i nan =
      _mm256_cmpgt_epi32(_mm256_and_si256(x, _mm256_set1_epi32(0x7fffffff)), _mm256_set1_epi32(0x7f800000));
  const __m256i bits = _mm256_blendv_epi8(rounded, _mm256_or_si256(high, _mm256_set1_epi32(0x40)), nan);
  // Per 128-bit lane the four values twice; lanes 0 and 2 hold all eight.
  return _mm256_castsi256_si128(_mm256_permute4x64_epi64(_mm256_packus_epi32(bits, bits), _MM_SHUFFLE(3, 1, 2, 0)));
}

// The first `rows` of eight results to output `at` of y.
HWY_INLINE void storeOutputs(__m256 out, std::size_t rows, const Outputs& y, std::size_t at) {
  if (y.bf16) {
    auto* dst = static_cast<std::uint16_t*>(y.data) + at;
    __m128i bits = toBf16(out);
    if (y.residual) {
      const auto* residual = static_cast<const std::uint16_t*>(y.residual) + at;
      HWY_ALIGN std::uint16_t lanes[kInt4Block] = {};
      if (rows != kInt4Block) std::copy(residual, residual + rows, lanes);
      const __m128i r = _mm_loadu_si128(reinterpret_cast<const __m128i*>(rows == kInt4Block ? residual : lanes));
      bits = toBf16(_mm256_add_ps(fromBf16(bits), fromBf16(r)));
    }
    if (rows == kInt4Block) {
      _mm_storeu_si128(reinterpret_cast<__m128i*>(dst), bits);
    } else {
      HWY_ALIGN std::uint16_t lanes[kInt4Block];
      _mm_store_si128(reinterpret_cast<__m128i*>(lanes), bits);
      std::copy(lanes, lanes + rows, dst);
    }
    return;
  }
  float* dst = static_cast<float*>(y.data) + at;
  if (y.residual) {
    const float* residual = static_cast<const float*>(y.residual) + at;
    HWY_ALIGN float lanes[kInt4Block] = {};
    if (rows != kInt4Block) std::copy(residual, residual + rows, lanes);
    out = _mm256_add_ps(out, _mm256_loadu_ps(rows == kInt4Block ? residual : lanes));
  }
  if (rows == kInt4Block) {
    _mm256_storeu_ps(dst, out);
  } else {
    HWY_ALIGN float lanes[kInt4Block];
    _mm256_store_ps(lanes, out);
    std::copy(lanes, lanes + rows, dst);
  }
}

// The b-steps and the sums for MR activation rows, stored to row t's
// outputs from y's output at + t · ld (its first `rows`). The rows' chains
// advance side by side, so their latencies overlap.
template <int MR, ScalarType ST = ScalarType::Float32>
HWY_INLINE void finishBlocks(const __m256 (&acc)[MR], const void* blockBiases, const float* xSum, std::size_t groups,
                             bool biased, std::size_t rows, const Outputs& y, std::size_t at, std::size_t ld) {
  __m256 b[MR];
#pragma GCC unroll 8
  for (int t = 0; t < MR; ++t) b[t] = _mm256_setzero_ps();
  if (biased)
    for (std::size_t g = 0; g < groups; ++g) {
      const __m256 bias = loadScales8<ST>(blockBiases, g * kInt4Block);
#pragma GCC unroll 8
      for (int t = 0; t < MR; ++t)
        b[t] = _mm256_fmadd_ps(bias, _mm256_set1_ps(xSum[std::size_t(t) * groups + g]), b[t]);
    }
#pragma GCC unroll 8
  for (int t = 0; t < MR; ++t) storeOutputs(_mm256_add_ps(acc[t], b[t]), rows, y, at + std::size_t(t) * ld);
}

// Decoding: activation row m against rows r..r+rows (at most eight) read in
// place, with the block's scales already transposed (of type ST). Groups
// hold 32 << halfShift values. kWhole: eight rows of whole runs of 64, so
// the loop carries no test for a short block or a half run; kShortRows: the
// block's rows fit in 4 KiB and are fetched as one stream. The arithmetic
// is the same in every form.
template <ScalarType ST, bool kWhole, bool kShortRows>
HWY_INLINE void int4DecodeRows(const Int8Activations& p, std::size_t m, const QuantizedMatrix& w, std::size_t r,
                               std::size_t rows, const void* blockScales, const void* blockBiases, unsigned halfShift,
                               bool readAhead, const Outputs& y) {
  const std::size_t K = w.cols;
  const unsigned groupShift = 5 + halfShift;
  const std::size_t groups = K >> groupShift;
  const std::size_t rowBytes = w.wordsPerRow() * 4;
  const auto* base = reinterpret_cast<const std::uint8_t*>(w.packed) + r * rowBytes;
  const int8_t* xq = p.q.data() + m * p.stride;
  const float* xScale = p.scale.data() + m * groups;
  const __m256i mask = _mm256_set1_epi8(0x0F);
  const __m256i ones = _mm256_set1_epi16(1);
  // Rows 0-3 and 4-7 of the block from two pointers, the row pitch and three
  // pitches: every row's address is one addressing mode, so the loop needs
  // few registers for them and none is kept on the stack.
  const std::ptrdiff_t pitch = std::ptrdiff_t(rowBytes), pitch3 = 3 * pitch;
  const std::uint8_t* low = base;
  const std::uint8_t* high = base + 4 * rowBytes;
  // The block's rows lie one after another, 256 bytes of them per run: the
  // same share of the block two ahead is fetched in order, so the memory
  // sees one stream rather than eight. Two blocks of long rows would not fit
  // in L1 beside the one being read: they go to L2. When the block two ahead
  // is not this chunk's (another thread reads it), the block's own lines
  // are asked for instead: already here, they cost nothing.
  const char* ahead = reinterpret_cast<const char*>(base + (readAhead ? 2 * kInt4Block * rowBytes : 0));
  // Groups of 64 or more: both half runs of a run share their group's scale.
  const bool sharedScale = halfShift >= 1;
  __m256 acc = _mm256_setzero_ps();
  for (std::size_t c = 0; c < K; c += 64, low += 32, high += 32, ahead += 256) {
    const bool full = kWhole || c + 64 <= K;
    const __m256i xl = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(xq + c));
    const __m256i xh = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(xq + c + 32));
    for (int line = 0; line < 4; ++line) _mm_prefetch(ahead + 64 * line, kShortRows ? _MM_HINT_T0 : _MM_HINT_T1);
    // Row i's products; each pair is added as soon as it is made, so that
    // few vectors are live at once.
    auto row = [&](std::size_t i) {
      const std::uint8_t* wp =
          (i < 4 ? low : high) + std::ptrdiff_t(i % 4 == 3 ? pitch3 : std::ptrdiff_t(i % 4) * pitch);
      __m256i v = _mm256_setzero_si256();
      if (kWhole || i < rows)
        v = full ? _mm256_loadu_si256(reinterpret_cast<const __m256i*>(wp))
                 : _mm256_zextsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(wp)));
      return nibbleDot(v, xl, xh, mask);
    };
    // The low 128 bits of a row's int16 sums belong to the first half run,
    // the high ones to the second. Two rounds of pairwise additions leave,
    // per 128-bit half, two sums for each of four rows (each at most
    // 4 · 2 · 15 · 127 < 2^15), and the last pairs meet in 32 bits.
    const __m256i h01 = _mm256_hadd_epi16(row(0), row(1));
    const __m256i h23 = _mm256_hadd_epi16(row(2), row(3));
    const __m256i q0 = _mm256_madd_epi16(_mm256_hadd_epi16(h01, h23), ones);
    const __m256i h45 = _mm256_hadd_epi16(row(4), row(5));
    const __m256i h67 = _mm256_hadd_epi16(row(6), row(7));
    const __m256i q1 = _mm256_madd_epi16(_mm256_hadd_epi16(h45, h67), ones);
    const std::size_t g = c >> groupShift;
    const __m256 scale = _mm256_mul_ps(loadScales8<ST>(blockScales, g * kInt4Block), _mm256_set1_ps(xScale[g]));
    acc = _mm256_fmadd_ps(_mm256_cvtepi32_ps(_mm256_permute2x128_si256(q0, q1, 0x20)), scale, acc);
    if (full) {
      const std::size_t g1 = (c + 32) >> groupShift;
      const __m256 scale1 =
          sharedScale ? scale
                      : _mm256_mul_ps(loadScales8<ST>(blockScales, g1 * kInt4Block), _mm256_set1_ps(xScale[g1]));
      acc = _mm256_fmadd_ps(_mm256_cvtepi32_ps(_mm256_permute2x128_si256(q0, q1, 0x31)), scale1, acc);
    }
  }
  const __m256 sums[1] = {acc};
  finishBlocks<1, ST>(sums, blockBiases, p.sum.data() + m * groups, groups, w.biases != nullptr,
                      kWhole ? kInt4Block : rows, y, m * w.rows + r, w.rows);
}

template <ScalarType ST>
HWY_NOINLINE void int4DecodeBlock(const Int8Activations& p, std::size_t m, const QuantizedMatrix& w, std::size_t r,
                                  std::size_t rows, const void* blockScales, const void* blockBiases,
                                  unsigned halfShift, bool readAhead, const Outputs& y) {
  const bool shortRows = kInt4Block * w.wordsPerRow() * 4 <= 4096;
  if (rows == kInt4Block && w.cols % 64 == 0) {
    if (shortRows)
      int4DecodeRows<ST, true, true>(p, m, w, r, rows, blockScales, blockBiases, halfShift, readAhead, y);
    else
      int4DecodeRows<ST, true, false>(p, m, w, r, rows, blockScales, blockBiases, halfShift, readAhead, y);
  } else if (shortRows) {
    int4DecodeRows<ST, false, true>(p, m, w, r, rows, blockScales, blockBiases, halfShift, readAhead, y);
  } else {
    int4DecodeRows<ST, false, false>(p, m, w, r, rows, blockScales, blockBiases, halfShift, readAhead, y);
  }
}

// int4DecodeRows for MR activation rows at once (m..m+MR): each weight load
// and nibble split serves all of them, and each row's integer sums and
// float steps are those it gets alone. A form of its own, so that the one
// row of decoding keeps its loop as it is.
template <int MR, ScalarType ST, bool kWhole, bool kShortRows>
HWY_INLINE void int4DecodeRowsMany(const Int8Activations& p, std::size_t m, const QuantizedMatrix& w, std::size_t r,
                                   std::size_t rows, const void* blockScales, const void* blockBiases,
                                   unsigned halfShift, bool readAhead, const Outputs& y) {
  const std::size_t K = w.cols;
  const unsigned groupShift = 5 + halfShift;
  const std::size_t groups = K >> groupShift;
  const std::size_t rowBytes = w.wordsPerRow() * 4;
  const auto* base = reinterpret_cast<const std::uint8_t*>(w.packed) + r * rowBytes;
  const int8_t* xq = p.q.data() + m * p.stride;
  const float* xScale = p.scale.data() + m * groups;
  const __m256i mask = _mm256_set1_epi8(0x0F);
  const __m256i ones = _mm256_set1_epi16(1);
  // Rows 0-3 and 4-7 of the block from two pointers, the row pitch and three
  // pitches: every row's address is one addressing mode, so the loop needs
  // few registers for them and none is kept on the stack.
  const std::ptrdiff_t pitch = std::ptrdiff_t(rowBytes), pitch3 = 3 * pitch;
  const std::uint8_t* low = base;
  const std::uint8_t* high = base + 4 * rowBytes;
  // The block's rows lie one after another, 256 bytes of them per run: the
  // same share of the block two ahead is fetched in order, so the memory
  // sees one stream rather than eight. Two blocks of long rows would not fit
  // in L1 beside the one being read: they go to L2. When the block two ahead
  // is not this chunk's (another thread reads it), the block's own lines
  // are asked for instead: already here, they cost nothing.
  const char* ahead = reinterpret_cast<const char*>(base + (readAhead ? 2 * kInt4Block * rowBytes : 0));
  // Groups of 64 or more: both half runs of a run share their group's scale.
  const bool sharedScale = halfShift >= 1;
  __m256 acc[MR];
#pragma GCC unroll 2
  for (int t = 0; t < MR; ++t) acc[t] = _mm256_setzero_ps();
  for (std::size_t c = 0; c < K; c += 64, low += 32, high += 32, ahead += 256) {
    const bool full = kWhole || c + 64 <= K;
    __m256i xl[MR], xh[MR];
#pragma GCC unroll 2
    for (int t = 0; t < MR; ++t) {
      xl[t] = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(xq + std::size_t(t) * p.stride + c));
      xh[t] = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(xq + std::size_t(t) * p.stride + c + 32));
    }
    for (int line = 0; line < 4; ++line) _mm_prefetch(ahead + 64 * line, kShortRows ? _MM_HINT_T0 : _MM_HINT_T1);
    // Row i's products with each activation row; each pair of rows is added
    // as soon as it is made, so that few vectors are live at once.
    auto row = [&](std::size_t i, __m256i(&out)[MR]) {
      const std::uint8_t* wp =
          (i < 4 ? low : high) + std::ptrdiff_t(i % 4 == 3 ? pitch3 : std::ptrdiff_t(i % 4) * pitch);
      __m256i v = _mm256_setzero_si256();
      if (kWhole || i < rows)
        v = full ? _mm256_loadu_si256(reinterpret_cast<const __m256i*>(wp))
                 : _mm256_zextsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(wp)));
      const __m256i lo = _mm256_and_si256(v, mask);
      const __m256i hi = _mm256_and_si256(_mm256_srli_epi16(v, 4), mask);
#pragma GCC unroll 2
      for (int t = 0; t < MR; ++t)
        out[t] = _mm256_add_epi16(_mm256_maddubs_epi16(lo, xl[t]), _mm256_maddubs_epi16(hi, xh[t]));
    };
    // The pairwise sums of rows i and i + 1 for each activation row.
    auto pair = [&](std::size_t i, __m256i(&out)[MR]) {
      __m256i a[MR], b[MR];
      row(i, a);
      row(i + 1, b);
#pragma GCC unroll 2
      for (int t = 0; t < MR; ++t) out[t] = _mm256_hadd_epi16(a[t], b[t]);
    };
    // The low 128 bits of a row's int16 sums belong to the first half run,
    // the high ones to the second. Two rounds of pairwise additions leave,
    // per 128-bit half, two sums for each of four rows (each at most
    // 4 · 2 · 15 · 127 < 2^15), and the last pairs meet in 32 bits.
    __m256i q0[MR], q1[MR];
    {
      __m256i h01[MR], h23[MR];
      pair(0, h01);
      pair(2, h23);
#pragma GCC unroll 2
      for (int t = 0; t < MR; ++t) q0[t] = _mm256_madd_epi16(_mm256_hadd_epi16(h01[t], h23[t]), ones);
    }
    {
      __m256i h45[MR], h67[MR];
      pair(4, h45);
      pair(6, h67);
#pragma GCC unroll 2
      for (int t = 0; t < MR; ++t) q1[t] = _mm256_madd_epi16(_mm256_hadd_epi16(h45[t], h67[t]), ones);
    }
    const std::size_t g = c >> groupShift;
#pragma GCC unroll 2
    for (int t = 0; t < MR; ++t) {
      const float* ts = xScale + std::size_t(t) * groups;
      const __m256 scale = _mm256_mul_ps(loadScales8<ST>(blockScales, g * kInt4Block), _mm256_set1_ps(ts[g]));
      acc[t] = _mm256_fmadd_ps(_mm256_cvtepi32_ps(_mm256_permute2x128_si256(q0[t], q1[t], 0x20)), scale, acc[t]);
      if (full) {
        const std::size_t g1 = (c + 32) >> groupShift;
        const __m256 scale1 =
            sharedScale ? scale : _mm256_mul_ps(loadScales8<ST>(blockScales, g1 * kInt4Block), _mm256_set1_ps(ts[g1]));
        acc[t] = _mm256_fmadd_ps(_mm256_cvtepi32_ps(_mm256_permute2x128_si256(q0[t], q1[t], 0x31)), scale1, acc[t]);
      }
    }
  }
  finishBlocks<MR, ST>(acc, blockBiases, p.sum.data() + m * groups, groups, w.biases != nullptr,
                       kWhole ? kInt4Block : rows, y, m * w.rows + r, w.rows);
}

template <int MR, ScalarType ST>
HWY_NOINLINE void int4DecodeBlockMany(const Int8Activations& p, std::size_t m, const QuantizedMatrix& w, std::size_t r,
                                      std::size_t rows, const void* blockScales, const void* blockBiases,
                                      unsigned halfShift, bool readAhead, const Outputs& y) {
  const bool shortRows = kInt4Block * w.wordsPerRow() * 4 <= 4096;
  if (rows == kInt4Block && w.cols % 64 == 0) {
    if (shortRows)
      int4DecodeRowsMany<MR, ST, true, true>(p, m, w, r, rows, blockScales, blockBiases, halfShift, readAhead, y);
    else
      int4DecodeRowsMany<MR, ST, true, false>(p, m, w, r, rows, blockScales, blockBiases, halfShift, readAhead, y);
  } else if (shortRows) {
    int4DecodeRowsMany<MR, ST, false, true>(p, m, w, r, rows, blockScales, blockBiases, halfShift, readAhead, y);
  } else {
    int4DecodeRowsMany<MR, ST, false, false>(p, m, w, r, rows, blockScales, blockBiases, halfShift, readAhead, y);
  }
}

// Activation rows m0..m1 (fewer than a prompt's tile) against one block:
// two at a time, the last alone.
template <ScalarType ST>
HWY_INLINE void int4DecodeBlocks(const Int8Activations& p, std::size_t m0, std::size_t m1, const QuantizedMatrix& w,
                                 std::size_t r, std::size_t rows, const void* blockScales, const void* blockBiases,
                                 unsigned halfShift, bool readAhead, const Outputs& y) {
  std::size_t m = m0;
  for (; m + 2 <= m1; m += 2)
    int4DecodeBlockMany<2, ST>(p, m, w, r, rows, blockScales, blockBiases, halfShift, readAhead, y);
  if (m < m1) int4DecodeBlock<ST>(p, m, w, r, rows, blockScales, blockBiases, halfShift, readAhead, y);
}

// The eight rows' weights of one block, repacked for prompts: per half run,
// eight steps of 32 bytes (four weights of each row, row after row); steps
// 0-3 take the half run's even elements, 4-7 its odd ones, as the int8
// activations store them.
struct Int4Tile {
  std::vector<std::uint8_t> steps;  // K / 32 half runs × 256 bytes
  std::vector<float> scales, biases;
};

template <ScalarType ST>
void repackInt4Block(const QuantizedMatrix& w, std::size_t r, std::size_t rows, Int4Tile& tile) {
  const std::size_t K = w.cols;
  const std::size_t rowBytes = w.wordsPerRow() * 4;
  const auto* base = reinterpret_cast<const std::uint8_t*>(w.packed) + r * rowBytes;
  const __m256i mask = _mm256_set1_epi8(0x0F);
  const std::size_t groups = w.groupsPerRow();
  tile.steps.resize(K / 32 * 256);
  tile.scales.resize(groups * kInt4Block);
  tile.biases.resize(tile.scales.size());
  transposeBlockScales<ST>(w, groups, r, rows, tile.scales.data(), tile.biases.data());
  auto* out = reinterpret_cast<__m256i*>(tile.steps.data());
  for (std::size_t c = 0; c < K; c += 64) {
    const bool full = c + 64 <= K;
    __m256i lo[8], hi[8], L[8], H[8];
    for (std::size_t i = 0; i < kInt4Block; ++i) {
      const std::uint8_t* wp = base + i * rowBytes + c / 2;
      __m256i v = _mm256_setzero_si256();
      if (i < rows)
        v = full ? _mm256_loadu_si256(reinterpret_cast<const __m256i*>(wp))
                 : _mm256_zextsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(wp)));
      lo[i] = _mm256_and_si256(v, mask);
      hi[i] = _mm256_and_si256(_mm256_srli_epi16(v, 4), mask);
    }
    transpose8x8(lo, L);
    transpose8x8(hi, H);
    for (int h = 0; h < (full ? 2 : 1); ++h) {
      for (int d = 0; d < 4; ++d) _mm256_storeu_si256(out++, L[4 * h + d]);
      for (int d = 0; d < 4; ++d) _mm256_storeu_si256(out++, H[4 * h + d]);
    }
  }
}

template <int MR>
HWY_INLINE void keepInRegisters(__m256i (&s)[MR]) {
#pragma GCC unroll 8
  for (int t = 0; t < MR; ++t) asm("" : "+x"(s[t]));
}

// Four activations as one 32-bit piece in every lane.
HWY_INLINE __m256i broadcast4(const int8_t* p) {
  std::int32_t v;
  std::memcpy(&v, p, sizeof v);
  return _mm256_set1_epi32(v);
}

// MR activation rows m..m+MR against a repacked block of `rows` rows at r.
template <int MR>
HWY_NOINLINE void int4TileRows(const Int8Activations& p, std::size_t m, const QuantizedMatrix& w, const Int4Tile& tile,
                               std::size_t r, std::size_t rows, unsigned halfShift, const Outputs& y) {
  const std::size_t K = w.cols;
  const std::size_t groups = K >> (5 + halfShift);
  const __m256i ones = _mm256_set1_epi16(1);
  const int8_t* xq[MR];
  const float* xScale[MR];
  __m256 acc[MR];
#pragma GCC unroll 8
  for (int t = 0; t < MR; ++t) {
    xq[t] = p.q.data() + (m + std::size_t(t)) * p.stride;
    xScale[t] = p.scale.data() + (m + std::size_t(t)) * groups;
    acc[t] = _mm256_setzero_ps();
  }
  const auto* steps = reinterpret_cast<const __m256i*>(tile.steps.data());
  const float* blockScales = tile.scales.data();
  for (std::size_t j = 0; j < K / 32; ++j, steps += 8) {
    // The half run's evens and odds in the activation row.
    const std::size_t even = j / 2 * 64 + j % 2 * 16, odd = even + 32;
    __m256i s[MR];
#pragma GCC unroll 8
    for (int t = 0; t < MR; ++t) s[t] = _mm256_maddubs_epi16(_mm256_loadu_si256(steps), broadcast4(xq[t] + even));
#pragma GCC unroll 8
    for (int k = 1; k < 8; ++k) {
      const __m256i wv = _mm256_loadu_si256(steps + k);
      const std::size_t at = k < 4 ? even + 4 * std::size_t(k) : odd + 4 * std::size_t(k - 4);
#pragma GCC unroll 8
      for (int t = 0; t < MR; ++t) s[t] = _mm256_add_epi16(s[t], _mm256_maddubs_epi16(wv, broadcast4(xq[t] + at)));
      // Integer sums may be reassociated; left alone the compiler takes all
      // 8 × MR products first and spills them. This keeps each row's sum a
      // running one in its register.
      keepInRegisters(s);
    }
    const std::size_t g = j >> halfShift;
#pragma GCC unroll 8
    for (int t = 0; t < MR; ++t)
      acc[t] = addHalfRun(acc[t], _mm256_madd_epi16(s[t], ones), blockScales, g, xScale[t][g]);
  }
  finishBlocks<MR>(acc, tile.biases.data(), p.sum.data() + m * groups, groups, w.biases != nullptr, rows, y,
                   m * w.rows + r, w.rows);
}

// Activation rows per register tile of a prompt: four rows keep four int16
// and four float sums, the weight step and a broadcast in registers.
constexpr int kInt4TileRows = 4;

template <ScalarType ST>
void int4Rows(const Int8Activations& p, std::size_t m0, std::size_t m1, const QuantizedMatrix& w, const Outputs& y,
              std::size_t r0, std::size_t r1) {
  // Groups of 32, 64 or 128 values: 32 << halfShift.
  const unsigned halfShift = static_cast<unsigned>(__builtin_ctz(unsigned(w.layout.groupSize))) - 5;
  const std::size_t groups = w.cols >> (5 + halfShift);
  constexpr int MR = kInt4TileRows;
  thread_local Int4Tile tile;
  const bool repack = m1 - m0 >= std::size_t(MR);
  if (!repack) {
    // The blocks read ahead of are fetched from the second one on; the first
    // two of a chunk are asked for at once, so the chunk does not start with
    // a wait on memory for every line.
    const std::size_t rowBytes = w.wordsPerRow() * 4, scaleBytes = groups * scalarSize(ST);
    const std::size_t rows = std::min(r1 - r0, 2 * kInt4Block);
    const auto* weights = reinterpret_cast<const char*>(w.packed) + r0 * rowBytes;
    for (std::size_t at = 0; at < rows * rowBytes; at += 64) prefetchLine(weights + at);
    if (w.blockScales) {
      const auto* arranged = static_cast<const char*>(w.blockScales) + r0 * 2 * scaleBytes;
      for (std::size_t at = 0; at < rows * 2 * scaleBytes; at += 64) prefetchLine(arranged + at);
    } else {
      for (std::size_t at = 0; at < rows * scaleBytes; at += 64) {
        prefetchLine(static_cast<const char*>(w.scales) + r0 * scaleBytes + at);
        if (w.biases) prefetchLine(static_cast<const char*>(w.biases) + r0 * scaleBytes + at);
      }
    }
  }
  for (std::size_t r = r0; r < r1; r += kInt4Block) {
    const std::size_t rows = std::min(kInt4Block, r1 - r);
    // Blocks are fetched two ahead only within the chunk: past its end they
    // belong to another thread's chunk (or lie past the matrix), and fetching
    // them here would only read them twice.
    const bool readAhead = r + 2 * kInt4Block < r1;
    if (repack) {
      repackInt4Block<ST>(w, r, rows, tile);
      std::size_t m = m0;
      for (; m + MR <= m1; m += MR) int4TileRows<MR>(p, m, w, tile, r, rows, halfShift, y);
      switch (m1 - m) {
        case 5: int4TileRows<5>(p, m, w, tile, r, rows, halfShift, y); break;
        case 4: int4TileRows<4>(p, m, w, tile, r, rows, halfShift, y); break;
        case 3: int4TileRows<3>(p, m, w, tile, r, rows, halfShift, y); break;
        case 2: int4TileRows<2>(p, m, w, tile, r, rows, halfShift, y); break;
        case 1: int4TileRows<1>(p, m, w, tile, r, rows, halfShift, y); break;
        default: break;
      }
    } else if (w.blockScales) {
      // Arranged at load: one stream, the block two ahead fetched like the
      // weights.
      const std::size_t blockBytes = 2 * groups * kInt4Block * scalarSize(ST);
      const auto* arranged = static_cast<const char*>(w.blockScales) + r / kInt4Block * blockBytes;
      if (readAhead)
        for (std::size_t at = 2 * blockBytes; at < 3 * blockBytes; at += 64) prefetchLine(arranged + at);
      const char* blockBiases = arranged + blockBytes / 2;
      int4DecodeBlocks<ST>(p, m0, m1, w, r, rows, arranged, blockBiases, halfShift, readAhead, y);
    } else {
      // The scales and biases are streams of their own, read a block at a
      // time: fetched two blocks ahead like the weights.
      const std::size_t scaleBytes = scalarSize(ST);
      const std::size_t first = (r + 2 * kInt4Block) * groups * scaleBytes, bytes = kInt4Block * groups * scaleBytes;
      for (std::size_t at = first; readAhead && at < first + bytes; at += 64) {
        prefetchLine(static_cast<const char*>(w.scales) + at);
        if (w.biases) prefetchLine(static_cast<const char*>(w.biases) + at);
      }
      tile.scales.resize(groups * kInt4Block);
      tile.biases.resize(tile.scales.size());
      transposeBlockScales<ST>(w, groups, r, rows, tile.scales.data(), tile.biases.data());
      int4DecodeBlocks<ScalarType::Float32>(p, m0, m1, w, r, rows, tile.scales.data(), tile.biases.data(), halfShift,
                                            readAhead, y);
    }
  }
}

// silu(v) = v / (1 + e^-v) of eight values, lane for lane as the
// element-wise silu's vector loop computes it (the same exponential, the
// same clamp of -v at 100).
HWY_INLINE __m256 siluEight(__m256 v) {
  const hn::CappedTag<float, kInt4Block> d;
  auto x = hn::Zero(d);
  x.raw = v;
  const auto e = hn::Exp(d, hn::Min(hn::Neg(x), hn::Set(d, 100.0f)));
  return hn::Div(x, hn::Add(hn::Set(d, 1.0f), e)).raw;
}

// Eight values (the first `n`, the rest zero) of a float32 or bfloat16 row.
HWY_INLINE __m256 loadEight(const void* row, bool bf16, std::size_t at, std::size_t n) {
  if (bf16) {
    const auto* src = static_cast<const std::uint16_t*>(row) + at;
    HWY_ALIGN std::uint16_t lanes[kInt4Block] = {};
    if (n != kInt4Block) std::copy(src, src + n, lanes);
    return fromBf16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(n == kInt4Block ? src : lanes)));
  }
  const auto* src = static_cast<const float*>(row) + at;
  HWY_ALIGN float lanes[kInt4Block] = {};
  if (n != kInt4Block) std::copy(src, src + n, lanes);
  return _mm256_loadu_ps(n == kInt4Block ? src : lanes);
}

// out = silu(gate) · up over activation rows m0..m1 and outputs r0..r1 of
// rows `ld` long, from the two products' results as stored (in out's type):
// what the element-wise silu and product of those arrays give, rounded once.
void gateRows(const void* gate, const void* up, const Outputs& out, std::size_t ld, std::size_t m0, std::size_t m1,
              std::size_t r0, std::size_t r1) {
  for (std::size_t m = m0; m < m1; ++m)
    for (std::size_t r = r0; r < r1; r += kInt4Block) {
      const std::size_t n = std::min(kInt4Block, r1 - r), at = m * ld + r;
      const __m256 g = loadEight(gate, out.bf16, at, n), u = loadEight(up, out.bf16, at, n);
      storeOutputs(_mm256_mul_ps(siluEight(g), u), n, out, at);
    }
}

// Products of one x with `count` matrices of one layout and width: the
// activations are quantised once and the matrices' blocks of rows, one after
// another, are split over the pool in one pass. x is of type `type`; the ys
// are bfloat16 when `bf16`, else float32, each with its residual when
// `residuals` is given. With `gated` (two matrices of one shape, gate and
// up), silu(gate) · up is written there as well: whichever thread finishes
// the last of a group of blocks' products (for a tile's activation rows)
// gates that group while its results are in cache, so the products are split and
// streamed as any others and no pass of its own follows.
void int8Decode4(const void* x, ScalarType type, std::size_t M, const QuantizedMatrix* ws, void* const* ys, bool bf16,
                 std::size_t count, const void* const* residuals = nullptr, void* gated = nullptr) {
  // Reused across calls; the workers read the caller's copy.
  thread_local Int8Activations callerActivations;
  Int8Activations& p = callerActivations;
  const QuantizedMatrix& first = ws[0];
  const std::size_t G = static_cast<std::size_t>(first.layout.groupSize);
  prepareInt8Activations(x, type, M, first.cols, G, p);
  // Matrix i's rows start at virtual row start[i], a whole block in.
  std::vector<std::size_t> start(count + 1, 0);
  for (std::size_t i = 0; i < count; ++i)
    start[i + 1] = start[i] + (ws[i].rows + kInt4Block - 1) / kInt4Block * kInt4Block;
  // Gated: per (first activation row of a tile, group of eight blocks) how
  // many of its blocks' two products are done; the part that completes a
  // group gates all of it (one atomic step per group a part touches, not per
  // block). Tiles of the pool's split share their activation rows across
  // all weight rows, so a tile's gate and up parts meet at one count.
  constexpr std::size_t kGateGroup = 8 * kInt4Block;
  const std::size_t gateGroups = (first.rows + kGateGroup - 1) / kGateGroup;
  thread_local std::vector<std::uint8_t> callerFinished;
  std::vector<std::uint8_t>& finished = callerFinished;
  if (gated) finished.assign(M * gateGroups, 0);
  parallelTiles(M, start[count], kInt4Block, p.stride, first.wordsPerRow() * 4,
                [&](std::size_t m0, std::size_t m1, std::size_t v0, std::size_t v1) {
                  for (std::size_t i = 0; i < count; ++i) {
                    const std::size_t r0 = std::max(v0, start[i]) - start[i];
                    const std::size_t r1 = std::min(v1, start[i] + ws[i].rows);
                    if (r1 <= start[i] || r0 >= r1 - start[i]) continue;
                    const QuantizedMatrix& w = ws[i];
                    const Outputs y{ys[i], bf16, residuals ? residuals[i] : nullptr};
                    switch (w.scaleType) {
                      case ScalarType::Float32:
                        int4Rows<ScalarType::Float32>(p, m0, m1, w, y, r0, r1 - start[i]);
                        break;
                      case ScalarType::Float16:
                        int4Rows<ScalarType::Float16>(p, m0, m1, w, y, r0, r1 - start[i]);
                        break;
                      case ScalarType::BFloat16:
                        int4Rows<ScalarType::BFloat16>(p, m0, m1, w, y, r0, r1 - start[i]);
                        break;
                    }
                    if (!gated) continue;
                    // Each group this part covers counts its blocks in; a
                    // group whose count reaches both products' blocks is
                    // gated here.
                    const std::size_t end = r1 - start[i];
                    for (std::size_t g0 = r0 / kGateGroup * kGateGroup; g0 < end; g0 += kGateGroup) {
                      const std::size_t g1 = std::min(g0 + kGateGroup, first.rows);
                      const std::size_t covered = (std::min(g1, end) - std::max(g0, r0) + kInt4Block - 1) / kInt4Block;
                      const std::size_t total = 2 * ((g1 - g0 + kInt4Block - 1) / kInt4Block);
                      std::atomic_ref<std::uint8_t> done(finished[m0 * gateGroups + g0 / kGateGroup]);
                      if (done.fetch_add(std::uint8_t(covered), std::memory_order_acq_rel) + covered == total)
                        gateRows(ys[0], ys[1], Outputs{gated, bf16}, first.rows, m0, m1, g0, g1);
                    }
                  }
                });
}

// Microscaled 4-bit codes in 8-bit integers, as the affine 4-bit path does:
// twice an e2m1 value is an integer in [-12, 12]; a byte shuffle turns each
// nibble into that integer plus 12 (unsigned, as `maddubs` wants its left
// operand: pairs at most 2·24·127, the two halves together below 2^15), and
// 12 × the group's sum of integer activations is taken off afterwards. The
// int32 lanes of a 64-value run hold eight consecutive values each, so group
// size 32 spans four lanes and 16 two; each lane gets its group's weight
// scale × activation scale / 2.
struct Fp4Activations {
  std::vector<float> scale;       // per (row, group): activation scale / 2 × global scale
  std::vector<float> correction;  // per (row, group): that × 12 × Σ of the group's int8 values
};

void prepareFp4Activations(const Int8Activations& p, std::size_t M, std::size_t K, std::size_t G, float global,
                           Fp4Activations& f) {
  const std::size_t groups = K / G;
  f.scale.resize(M * groups);
  f.correction.resize(M * groups);
  // Rows on the pool (a prompt has many), each on its own.
  parallelFor(M, std::max<std::size_t>(1, 65536 / std::max<std::size_t>(K, 1)), [&](std::size_t m0, std::size_t m1) {
    for (std::size_t m = m0; m < m1; ++m) {
      const int8_t* q = p.q.data() + m * p.stride;
      for (std::size_t g = 0; g < groups; ++g) {
        int sum = 0;
        for (std::size_t e = g * G; e < (g + 1) * G; ++e) sum += q[e / 64 * 64 + (e % 64) / 2 + (e % 2) * 32];
        const float s = p.scale[m * groups + g] * 0.5f * global;
        f.scale[m * groups + g] = s;
        f.correction[m * groups + g] = s * 12.0f * static_cast<float>(sum);
      }
    }
  });
}

template <std::size_t kG, int R>
HWY_INLINE void fp4Rows(const Int8Activations& p, const Fp4Activations& fa, std::size_t m, const QuantizedMatrix& w,
                        const float* scaleTable, std::size_t r, float* y) {
  const std::size_t K = w.cols;
  const std::size_t groups = w.groupsPerRow();
  const std::size_t rowBytes = w.wordsPerRow() * 4;
  const auto* base = reinterpret_cast<const std::uint8_t*>(w.packed) + r * rowBytes;
  const auto* scaleCodes = static_cast<const std::uint8_t*>(w.scales) + r * groups;
  const int8_t* xq = p.q.data() + m * p.stride;
  const float* xScale = fa.scale.data() + m * groups;
  const float* xCorrection = fa.correction.data() + m * groups;
  const __m256i mask = _mm256_set1_epi8(0x0F);
  const __m256i lut = _mm256_setr_epi8(12, 13, 14, 15, 16, 18, 20, 24, 12, 11, 10, 9, 8, 6, 4, 0, 12, 13, 14, 15, 16,
                                       18, 20, 24, 12, 11, 10, 9, 8, 6, 4, 0);
  const __m256i ones = _mm256_set1_epi16(1);
  __m256 acc[R];
  float correction[R];
  for (int i = 0; i < R; ++i) {
    acc[i] = _mm256_setzero_ps();
    correction[i] = 0.0f;
  }
  for (std::size_t c = 0; c < K; c += 64) {
    const bool full = c + 64 <= K;
    const std::size_t g = c / kG;
    const __m256i xl = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(xq + c));
    const __m256i xh = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(xq + c + 32));
#pragma GCC unroll 4
    for (int i = 0; i < R; ++i) {
      const std::uint8_t* wp = base + i * rowBytes + c / 2;
      if (c % 128 == 0) _mm_prefetch(reinterpret_cast<const char*>(wp + 2 * R * rowBytes), _MM_HINT_T0);
      const __m256i v = full ? _mm256_loadu_si256(reinterpret_cast<const __m256i*>(wp))
                             : _mm256_zextsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(wp)));
      const __m256i wl = _mm256_shuffle_epi8(lut, _mm256_and_si256(v, mask));
      const __m256i wh = _mm256_shuffle_epi8(lut, _mm256_and_si256(_mm256_srli_epi16(v, 4), mask));
      const __m256i s16 = _mm256_add_epi16(_mm256_maddubs_epi16(wl, xl), _mm256_maddubs_epi16(wh, xh));
      const __m256 f = _mm256_cvtepi32_ps(_mm256_madd_epi16(s16, ones));
      const std::uint8_t* codes = scaleCodes + i * groups;
      __m256 scale;
      if constexpr (kG == 32) {
        const float wa = scaleTable[codes[g]];
        const float wb = full ? scaleTable[codes[g + 1]] : 0.0f;
        correction[i] += wa * xCorrection[g] + (full ? wb * xCorrection[g + 1] : 0.0f);
        scale = _mm256_setr_m128(_mm_set1_ps(wa * xScale[g]), _mm_set1_ps(full ? wb * xScale[g + 1] : 0.0f));
      } else {
        const float w0 = scaleTable[codes[g]], w1 = scaleTable[codes[g + 1]];
        const float w2 = full ? scaleTable[codes[g + 2]] : 0.0f, w3 = full ? scaleTable[codes[g + 3]] : 0.0f;
        correction[i] += w0 * xCorrection[g] + w1 * xCorrection[g + 1] +
                         (full ? w2 * xCorrection[g + 2] + w3 * xCorrection[g + 3] : 0.0f);
        const float s0 = w0 * xScale[g], s1 = w1 * xScale[g + 1];
        const float s2 = full ? w2 * xScale[g + 2] : 0.0f, s3 = full ? w3 * xScale[g + 3] : 0.0f;
        scale = _mm256_setr_ps(s0, s0, s1, s1, s2, s2, s3, s3);
      }
      acc[i] = _mm256_fmadd_ps(f, scale, acc[i]);
    }
  }
  for (int i = 0; i < R; ++i) y[m * w.rows + r + i] = horizontalSum(acc[i]) - correction[i];
}

// fp4Rows for groups of 32 and MR activation rows m..m+MR at once (a
// prompt): each load and decoding of weight codes serves all of them. Every
// output goes through fp4Rows's operations in fp4Rows's order (the same
// integer sums and scale vectors, one fused multiply-add per run, the same
// horizontal sum, and the correction summed with the same statements), so it
// is the same bit for bit.
template <std::size_t kG, int R, int MR>
HWY_INLINE void fp4Tile(const Int8Activations& p, const Fp4Activations& fa, std::size_t m, const QuantizedMatrix& w,
                        const float* scaleTable, std::size_t r, float* y) {
  static_assert(kG == 32, "a run of 64 values spans two groups");
  const std::size_t K = w.cols;
  const std::size_t groups = w.groupsPerRow();
  const std::size_t rowBytes = w.wordsPerRow() * 4;
  const auto* base = reinterpret_cast<const std::uint8_t*>(w.packed) + r * rowBytes;
  const auto* scaleCodes = static_cast<const std::uint8_t*>(w.scales) + r * groups;
  const __m256i mask = _mm256_set1_epi8(0x0F);
  const __m256i lut = _mm256_setr_epi8(12, 13, 14, 15, 16, 18, 20, 24, 12, 11, 10, 9, 8, 6, 4, 0, 12, 13, 14, 15, 16,
                                       18, 20, 24, 12, 11, 10, 9, 8, 6, 4, 0);
  const __m256i ones = _mm256_set1_epi16(1);
  __m256 acc[MR][R];
  zeroSums(acc);
  for (std::size_t c = 0; c < K; c += 64) {
    const bool full = c + 64 <= K;
    const std::size_t g = c / kG;
#pragma GCC unroll 8
    for (int i = 0; i < R; ++i) {
      const std::uint8_t* wp = base + std::size_t(i) * rowBytes + c / 2;
      const __m256i v = full ? _mm256_loadu_si256(reinterpret_cast<const __m256i*>(wp))
                             : _mm256_zextsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(wp)));
      const __m256i wl = _mm256_shuffle_epi8(lut, _mm256_and_si256(v, mask));
      const __m256i wh = _mm256_shuffle_epi8(lut, _mm256_and_si256(_mm256_srli_epi16(v, 4), mask));
      const std::uint8_t* codes = scaleCodes + std::size_t(i) * groups;
#pragma GCC unroll 8
      for (int t = 0; t < MR; ++t) {
        const int8_t* xq = p.q.data() + (m + std::size_t(t)) * p.stride;
        const float* xScale = fa.scale.data() + (m + std::size_t(t)) * groups;
        const __m256i xl = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(xq + c));
        const __m256i xh = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(xq + c + 32));
        const __m256i s16 = _mm256_add_epi16(_mm256_maddubs_epi16(wl, xl), _mm256_maddubs_epi16(wh, xh));
        const __m256 f = _mm256_cvtepi32_ps(_mm256_madd_epi16(s16, ones));
        const float wa = scaleTable[codes[g]];
        const float wb = full ? scaleTable[codes[g + 1]] : 0.0f;
        const __m256 scale =
            _mm256_setr_m128(_mm_set1_ps(wa * xScale[g]), _mm_set1_ps(full ? wb * xScale[g + 1] : 0.0f));
        acc[t][i] = _mm256_fmadd_ps(f, scale, acc[t][i]);
      }
    }
  }
  for (int t = 0; t < MR; ++t) {
    const float* xCorrection = fa.correction.data() + (m + std::size_t(t)) * groups;
    for (int i = 0; i < R; ++i) {
      const std::uint8_t* codes = scaleCodes + std::size_t(i) * groups;
      float correction = 0.0f;
      for (std::size_t c = 0; c < K; c += 64) {
        const bool full = c + 64 <= K;
        const std::size_t g = c / kG;
        const float wa = scaleTable[codes[g]];
        const float wb = full ? scaleTable[codes[g + 1]] : 0.0f;
        correction += wa * xCorrection[g] + (full ? wb * xCorrection[g + 1] : 0.0f);
      }
      y[(m + std::size_t(t)) * w.rows + r + std::size_t(i)] = horizontalSum(acc[t][i]) - correction;
    }
  }
}

template <std::size_t kG>
void fp4DecodeRows(const Int8Activations& p, const Fp4Activations& fa, std::size_t m0, std::size_t m1,
                   const QuantizedMatrix& w, const float* scaleTable, float* y, std::size_t r0, std::size_t r1) {
  constexpr int MR = kInt8TileRows;
  std::size_t r = r0;
  for (; r + 4 <= r1; r += 4) {
    std::size_t m = m0;
    // Groups of 16 build each scale vector from four values, which costs
    // more than a tile saves.
    if constexpr (kG == 32)
      for (; m + MR <= m1; m += MR) fp4Tile<kG, 4, MR>(p, fa, m, w, scaleTable, r, y);
    for (; m < m1; ++m) fp4Rows<kG, 4>(p, fa, m, w, scaleTable, r, y);
  }
  for (; r < r1; ++r)
    for (std::size_t m = m0; m < m1; ++m) fp4Rows<kG, 1>(p, fa, m, w, scaleTable, r, y);
}

void fp4Decode(const float* x, std::size_t M, const QuantizedMatrix& w, float* y) {
  // Reused across calls; the workers read the caller's copies.
  thread_local Int8Activations callerActivations;
  thread_local Fp4Activations callerScales;
  Int8Activations& p = callerActivations;
  Fp4Activations& fa = callerScales;
  const std::size_t G = static_cast<std::size_t>(w.layout.groupSize);
  prepareInt8Activations(x, ScalarType::Float32, M, w.cols, G, p);
  prepareFp4Activations(p, M, w.cols, G, w.globalScale, fa);
  const float* scaleTable = microscaleTable(w.layout.format);
  parallelTiles(M, w.rows, 4, p.stride, w.wordsPerRow() * 4,
                [&](std::size_t m0, std::size_t m1, std::size_t r0, std::size_t r1) {
                  if (G == 16)
                    fp4DecodeRows<16>(p, fa, m0, m1, w, scaleTable, y, r0, r1);
                  else
                    fp4DecodeRows<32>(p, fa, m0, m1, w, scaleTable, y, r0, r1);
                });
}
#endif

void microscaledDecodeT(const float* x, std::size_t M, const QuantizedMatrix& w, float* y);
#if HWY_TARGET != HWY_SCALAR
void fp8DecodeT(const float* x, std::size_t M, const QuantizedMatrix& w, float* y);
#endif

void QuantizedDecodeT(const float* x, std::size_t M, const QuantizedMatrix& w, float* y) {
  if (w.layout.format != QuantFormat::affine) {
#if HWY_ARCH_X86 && HWY_TARGET == HWY_AVX3
    // 4-bit codes go through the integer dot-product kernels where the CPU
    // has them.
    if (vnniDecodeTransposed(x, M, w, y)) return;
#endif
#if HWY_ARCH_X86 && (HWY_TARGET == HWY_AVX2 || HWY_TARGET == HWY_AVX3)
    // Rows of whole 32-value runs (a 16-value tail would need its own load).
    if (w.layout.bits == 4 && w.cols % 32 == 0) {
      fp4Decode(x, M, w, y);
      return;
    }
#endif
#if HWY_TARGET != HWY_SCALAR
    // Groups of 32 fill whole pairs of float vectors up to 16 lanes.
    if (w.layout.bits == 8 && w.layout.groupSize % (2 * hn::Lanes(hn::ScalableTag<float>())) == 0) {
      fp8DecodeT(x, M, w, y);
      return;
    }
#endif
    microscaledDecodeT(x, M, w, y);
    return;
  }
#if HWY_ARCH_X86 && HWY_TARGET == HWY_AVX3
  // AVX-512 CPUs with the integer dot-product instructions take the 4- and
  // 8-bit widths there.
  if (vnniDecodeTransposed(x, M, w, y)) return;
#endif
#if HWY_ARCH_X86 && (HWY_TARGET == HWY_AVX2 || HWY_TARGET == HWY_AVX3)
  if (w.layout.bits == 4) {
    void* const out[1] = {y};
    int8Decode4(x, ScalarType::Float32, M, &w, out, false, 1);
    return;
  }
#endif
  // Reused across calls: decoding calls this for every layer of every token.
  // The workers must see the caller's copy, hence the plain reference.
  thread_local PreparedActivations callerActivations;
  PreparedActivations& p = callerActivations;
  prepareActivations(x, M, w.cols, static_cast<std::size_t>(w.layout.groupSize), w.layout.bits, p);
  parallelTiles(M, w.rows, 2, w.cols * 2, w.wordsPerRow() * 4,
                [&](std::size_t m0, std::size_t m1, std::size_t r0, std::size_t r1) {
                  switch (w.layout.bits) {
                    case 4: decodeRowsForGroup<4>(p, m0, m1, w, y, r0, r1); break;
                    case 8: decodeRowsForGroup<8>(p, m0, m1, w, y, r0, r1); break;
                    default: decodeRowsForGroup<0>(p, m0, m1, w, y, r0, r1); break;
                  }
                });
}

#if HWY_ARCH_X86 && (HWY_TARGET == HWY_AVX2 || HWY_TARGET == HWY_AVX3)
// Whether the matrices are affine 4-bit ones of one layout, scale type and
// width, for int8Decode4 (where the CPU has no VNNI).
bool int4Together(const QuantizedMatrix* ws, std::size_t count) {
  bool together = ws[0].layout.format == QuantFormat::affine && ws[0].layout.bits == 4;
#if HWY_TARGET == HWY_AVX3
  together = together && !vnniAvailable();
#endif
  for (std::size_t i = 1; i < count && together; ++i)
    together = ws[i].layout.format == ws[0].layout.format && ws[i].layout.bits == ws[0].layout.bits &&
               ws[i].layout.groupSize == ws[0].layout.groupSize && ws[i].scaleType == ws[0].scaleType &&
               ws[i].cols == ws[0].cols;
  return together;
}
#endif

// Several matrices of one layout and width against the same x: the affine
// 4-bit ones (where the CPU has no VNNI) in one pass, the others one by one.
void QuantizedDecodeTMany(const float* x, std::size_t M, const QuantizedMatrix* ws, float* const* ys,
                          std::size_t count) {
#if HWY_ARCH_X86 && (HWY_TARGET == HWY_AVX2 || HWY_TARGET == HWY_AVX3)
  if (int4Together(ws, count)) {
    std::vector<void*> out(ys, ys + count);
    int8Decode4(x, ScalarType::Float32, M, ws, out.data(), false, count);
    return;
  }
#endif
  for (std::size_t i = 0; i < count; ++i) QuantizedDecodeT(x, M, ws[i], ys[i]);
}

// QuantizedDecodeTMany with x and the ys in `type` (float32 or bfloat16),
// and their residuals when given: the affine 4-bit products read and write
// that type in place, the others run on float32 copies.
void QuantizedDecodeTManyAs(const void* x, ScalarType type, std::size_t M, const QuantizedMatrix* ws, void* const* ys,
                            std::size_t count, const void* const* residuals) {
#if HWY_ARCH_X86 && (HWY_TARGET == HWY_AVX2 || HWY_TARGET == HWY_AVX3)
  if (int4Together(ws, count)) {
    int8Decode4(x, type, M, ws, ys, type == ScalarType::BFloat16, count, residuals);
    return;
  }
#endif
  std::vector<float> xf, yf;
  if (type != ScalarType::Float32) {
    xf.resize(M * ws[0].cols);
    toFloat32(x, type, xf.size(), xf.data());
  }
  for (std::size_t i = 0; i < count; ++i) {
    const std::size_t n = M * ws[i].rows;
    if (type == ScalarType::Float32) {
      auto* y = static_cast<float*>(ys[i]);
      QuantizedDecodeT(static_cast<const float*>(x), M, ws[i], y);
      if (residuals)
        for (std::size_t j = 0; j < n; ++j) y[j] += static_cast<const float*>(residuals[i])[j];
      continue;
    }
    yf.resize(n);
    QuantizedDecodeT(xf.data(), M, ws[i], yf.data());
    fromFloat32(yf.data(), n, ys[i], type);
    if (residuals) {
      auto* y = static_cast<std::uint16_t*>(ys[i]);
      const auto* r = static_cast<const std::uint16_t*>(residuals[i]);
      for (std::size_t j = 0; j < n; ++j) y[j] = floatToBf16(bf16ToFloat(y[j]) + bf16ToFloat(r[j]));
    }
  }
}

// silu(x · gateᵀ) · (x · upᵀ) in one pass where the two products can be made
// together; false, with nothing written, elsewhere.
bool QuantizedGatedDecodeTAs(const void* x, ScalarType type, std::size_t M, const QuantizedMatrix* ws, void* y) {
#if HWY_ARCH_X86 && (HWY_TARGET == HWY_AVX2 || HWY_TARGET == HWY_AVX3)
  if (int4Together(ws, 2) && ws[0].rows == ws[1].rows && ws[0].rows > 0 && ws[0].cols > 0) {
    // The two products' results, reused across calls.
    thread_local std::vector<std::uint8_t> gate, up;
    const std::size_t bytes = M * ws[0].rows * scalarSize(type);
    gate.resize(bytes);
    up.resize(bytes);
    void* const out[2] = {gate.data(), up.data()};
    int8Decode4(x, type, M, ws, out, type == ScalarType::BFloat16, 2, nullptr, y);
    return true;
  }
#endif
  (void)x, (void)type, (void)M, (void)ws, (void)y;
  return false;
}

// The integers of one group (G values, word-aligned) as bytes in element
// order: 8-bit groups are read in place, 4-bit ones split with SIMD, the
// straddling widths go through the scalar unpacker.
HWY_INLINE const std::uint8_t* groupInts(const std::uint32_t* words, int bits, std::size_t G, std::uint8_t* scratch) {
  if (bits == 8) return reinterpret_cast<const std::uint8_t*>(words);
#if HWY_TARGET != HWY_SCALAR
  if (bits == 4) {
    const hn::FixedTag<uint8_t, 16> d8;
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(words);
    const auto mask = hn::Set(d8, 0x0F);
    for (std::size_t c = 0; c < G; c += 32) {
      const auto v = hn::LoadU(d8, bytes + c / 2);
      const auto lo = hn::And(v, mask);
      const auto hi = hn::And(hn::ShiftRight<4>(v), mask);
      hn::StoreU(hn::InterleaveLower(d8, lo, hi), d8, scratch + c);
      hn::StoreU(hn::InterleaveUpper(d8, lo, hi), d8, scratch + c + 16);
    }
    return scratch;
  }
#endif
  unpackInts(words, bits, G, scratch);
  return scratch;
}

// dst[i] = s · q[i] + b for one group.
HWY_INLINE void dequantizeGroup(const std::uint8_t* ints, std::size_t G, float s, float b, float* dst) {
  const hn::ScalableTag<float> df;
  const hn::Rebind<int32_t, decltype(df)> di;
  const hn::Rebind<uint8_t, decltype(df)> du8;
  const std::size_t NF = hn::Lanes(df);
  const auto vs = hn::Set(df, s);
  const auto vb = hn::Set(df, b);
  for (std::size_t i = 0; i < G; i += NF) {
    const auto q = hn::ConvertTo(df, hn::PromoteTo(di, hn::LoadU(du8, ints + i)));
    hn::StoreU(hn::MulAdd(q, vs, vb), df, dst + i);
  }
}

// One group of microscaled codes (in element order, one per byte) as floats
// times the group's scale `s`. The codes become IEEE half floats by moving
// their fields into place: e2m1 (exponent bias 1) and e4m3 (bias 7) read as
// halves (bias 15) are the same values times 2^-14 and 2^-8, subnormals
// included, so the power of two is folded into the scale. The e4m3 NaN
// codes are mapped to a half NaN.
HWY_INLINE void decodeMicroscaledGroup(const std::uint8_t* codes, std::size_t G, bool eightBit, float s, float* dst) {
  const hn::ScalableTag<float> df;
  const hn::Rebind<uint8_t, decltype(df)> du8;
  const hn::Rebind<uint16_t, decltype(df)> du16;
  const hn::Rebind<hwy::float16_t, decltype(df)> dh;
  const std::size_t NF = hn::Lanes(df);
  const auto vs = hn::Set(df, s * (eightBit ? 256.0f : 16384.0f));
  for (std::size_t i = 0; i < G; i += NF) {
    const auto c = hn::PromoteTo(du16, hn::LoadU(du8, codes + i));
    hn::Vec<decltype(du16)> bits;
    if (eightBit) {
      const auto magnitude = hn::And(c, hn::Set(du16, 0x7F));
      bits = hn::Or(hn::ShiftLeft<7>(magnitude), hn::ShiftLeft<8>(hn::And(c, hn::Set(du16, 0x80))));
      bits = hn::IfThenElse(hn::Eq(magnitude, hn::Set(du16, 0x7F)), hn::Set(du16, 0x7E00), bits);
    } else {
      bits = hn::Or(hn::ShiftLeft<9>(hn::And(c, hn::Set(du16, 7))), hn::ShiftLeft<12>(hn::And(c, hn::Set(du16, 8))));
    }
    hn::StoreU(hn::Mul(hn::PromoteTo(df, hn::BitCast(dh, bits)), vs), df, dst + i);
  }
}

// Columns [c0, c1) (group-aligned) of row `r` of a microscaled matrix.
void decodeMicroscaledRowPart(const QuantizedMatrix& w, std::size_t r, std::size_t c0, std::size_t c1, float* dst) {
  const std::size_t G = static_cast<std::size_t>(w.layout.groupSize);
  const std::size_t groups = w.groupsPerRow();
  const int bits = w.layout.bits;
  const std::size_t groupWords = G * static_cast<std::size_t>(bits) / 32;
  const auto* scales = static_cast<const std::uint8_t*>(w.scales);
  HWY_ALIGN std::uint8_t scratch[128];
  for (std::size_t g = c0 / G; g < c1 / G; ++g) {
    const std::uint32_t* words = w.packed + r * w.wordsPerRow() + g * groupWords;
    const std::uint8_t* codes = G % 32 == 0 ? groupInts(words, bits, G, scratch) : nullptr;
    if (!codes) {
      unpackInts(words, bits, G, scratch);
      codes = scratch;
    }
    const float s = microscaleToFloat(w.layout.format, scales[r * groups + g], w.globalScale);
    decodeMicroscaledGroup(codes, G, bits == 8, s, dst + (g * G - c0));
  }
}

// Dequantises columns [c0, c1) (group-aligned) of row `r` into dst.
void dequantizeRowPart(const QuantizedMatrix& w, std::size_t r, std::size_t c0, std::size_t c1, float* dst) {
  if (w.layout.format != QuantFormat::affine) {
    decodeMicroscaledRowPart(w, r, c0, c1, dst);
    return;
  }
  const std::size_t G = static_cast<std::size_t>(w.layout.groupSize);
  const std::size_t groups = w.groupsPerRow();
  const std::size_t groupWords = G * static_cast<std::size_t>(w.layout.bits) / 32;
  HWY_ALIGN std::uint8_t scratch[128];
  for (std::size_t g = c0 / G; g < c1 / G; ++g) {
    const std::uint8_t* ints = groupInts(w.packed + r * w.wordsPerRow() + g * groupWords, w.layout.bits, G, scratch);
    const float s = loadScalar(w.scales, w.scaleType, r * groups + g);
    const float b = w.biases ? loadScalar(w.biases, w.scaleType, r * groups + g) : 0.0f;
    dequantizeGroup(ints, G, s, b, dst + (g * G - c0));
  }
}

void DequantizeRowsF32(const QuantizedMatrix& w, std::size_t r0, std::size_t r1, float* out) {
  for (std::size_t r = r0; r < r1; ++r) dequantizeRowPart(w, r, 0, w.cols, out + (r - r0) * w.cols);
}

// Adds x[k] · (s · q + b) over k into the output columns [c0, c1) of every
// row of y, for w quantised along its columns. Group-aligned column ranges.
void accumulateColumns(const float* x, std::size_t M, const QuantizedMatrix& w, float* y, std::size_t c0,
                       std::size_t c1) {
  const hn::ScalableTag<float> df;
  const std::size_t NF = hn::Lanes(df);
  const std::size_t width = c1 - c0;
  std::vector<float> row(width);
  for (std::size_t k = 0; k < w.rows; ++k) {
    dequantizeRowPart(w, k, c0, c1, row.data());
    for (std::size_t m = 0; m < M; ++m) {
      const auto xs = hn::Set(df, x[m * w.rows + k]);
      float* out = y + m * w.cols + c0;
      for (std::size_t i = 0; i < width; i += NF) {
        hn::StoreU(hn::MulAdd(xs, hn::LoadU(df, row.data() + i), hn::LoadU(df, out + i)), df, out + i);
      }
    }
  }
}

// Few activation rows times an mxfp8 matrix (transposed), decoding in
// registers: e4m3 codes become halves as in decodeMicroscaledGroup (the
// sign moved from bit 14 to bit 15 by adding the bit to itself), each group
// is summed unscaled and then added in with its scale times 2^8. R rows are
// taken per activation load, so long activation rows are read from the
// cache once per R weight rows, and each row keeps its own accumulator.
#if HWY_TARGET != HWY_SCALAR
template <int R>
HWY_INLINE void fp8Rows(const float* xr, const QuantizedMatrix& w, const float* scaleTable, std::size_t r, float* out) {
  const hn::ScalableTag<float> df;
  // Codes are widened to full-width 16-bit vectors (two float vectors' worth)
  // so the bit work is done once for both halves.
  const hn::Repartition<uint16_t, decltype(df)> du16;
  const hn::Rebind<uint8_t, decltype(du16)> du8;
  const hn::Repartition<hwy::float16_t, decltype(df)> dh;
  const hn::Half<decltype(dh)> dhHalf;
  const std::size_t NF = hn::Lanes(df);
  const std::size_t G = static_cast<std::size_t>(w.layout.groupSize), groups = w.groupsPerRow();
  const std::size_t rowBytes = w.wordsPerRow() * 4;
  const auto signBit = hn::Set(du16, 0x4000);
  const auto magnitudeBits = hn::Set(du16, 0x7F << 7);
  const auto halfNaN = hn::Set(du16, 0x7E00);
  const auto* codes = reinterpret_cast<const std::uint8_t*>(w.packed) + r * rowBytes;
  const auto* scaleCodes = static_cast<const std::uint8_t*>(w.scales) + r * groups;
  const Prefetch prefetch(R, rowBytes, rowBytes);
  decltype(hn::Zero(df)) total[R];
  for (int k = 0; k < R; ++k) total[k] = hn::Zero(df);
  for (std::size_t g = 0; g < groups; ++g) {
    decltype(hn::Zero(df)) a0[R], a1[R];
    for (int k = 0; k < R; ++k) a0[k] = a1[k] = hn::Zero(df);
    const std::size_t ahead = prefetch.at(g * G);
    for (std::size_t i = g * G; i < (g + 1) * G; i += 2 * NF) {
      const auto x0 = hn::LoadU(df, xr + i), x1 = hn::LoadU(df, xr + i + NF);
      for (int k = 0; k < R; ++k) {
        const std::uint8_t* c = codes + std::size_t(k) * rowBytes + i;
        if (i % 64 == 0) prefetchLine(c + ahead);
        const auto t = hn::ShiftLeft<7>(hn::PromoteTo(du16, hn::LoadU(du8, c)));
        const auto magnitude = hn::And(t, magnitudeBits);
        const auto bits = hn::IfThenElse(hn::Eq(magnitude, magnitudeBits), halfNaN, hn::Add(t, hn::And(t, signBit)));
        const auto h = hn::BitCast(dh, bits);
        a0[k] = hn::MulAdd(hn::PromoteTo(df, hn::LowerHalf(dhHalf, h)), x0, a0[k]);
        a1[k] = hn::MulAdd(hn::PromoteTo(df, hn::UpperHalf(dhHalf, h)), x1, a1[k]);
      }
    }
    for (int k = 0; k < R; ++k)
      total[k] = hn::MulAdd(hn::Add(a0[k], a1[k]),
                            hn::Set(df, scaleTable[scaleCodes[std::size_t(k) * groups + g]] * 256.0f), total[k]);
  }
  for (int k = 0; k < R; ++k) out[k] = hn::GetLane(hn::SumOfLanes(df, total[k]));
}

// Rows r..r+R of an mxfp8 matrix as the floats fp8Rows multiplies (the
// codes read as halves, before the 2^8 and the group scales), R rows of K.
template <int R>
HWY_INLINE void fp8DecodeBlock(const QuantizedMatrix& w, std::size_t r, float* out) {
  const hn::ScalableTag<float> df;
  const hn::Repartition<uint16_t, decltype(df)> du16;
  const hn::Rebind<uint8_t, decltype(du16)> du8;
  const hn::Repartition<hwy::float16_t, decltype(df)> dh;
  const hn::Half<decltype(dh)> dhHalf;
  const std::size_t NF = hn::Lanes(df), K = w.cols, rowBytes = w.wordsPerRow() * 4;
  const auto signBit = hn::Set(du16, 0x4000);
  const auto magnitudeBits = hn::Set(du16, 0x7F << 7);
  const auto halfNaN = hn::Set(du16, 0x7E00);
  for (int k = 0; k < R; ++k) {
    const auto* codes = reinterpret_cast<const std::uint8_t*>(w.packed) + (r + std::size_t(k)) * rowBytes;
    float* dst = out + std::size_t(k) * K;
    for (std::size_t i = 0; i < K; i += 2 * NF) {
      const auto t = hn::ShiftLeft<7>(hn::PromoteTo(du16, hn::LoadU(du8, codes + i)));
      const auto magnitude = hn::And(t, magnitudeBits);
      const auto bits = hn::IfThenElse(hn::Eq(magnitude, magnitudeBits), halfNaN, hn::Add(t, hn::And(t, signBit)));
      const auto h = hn::BitCast(dh, bits);
      hn::StoreU(hn::PromoteTo(df, hn::LowerHalf(dhHalf, h)), df, dst + i);
      hn::StoreU(hn::PromoteTo(df, hn::UpperHalf(dhHalf, h)), df, dst + i + NF);
    }
  }
}

// fp8Rows over weights fp8DecodeBlock already decoded (for many activation
// rows, which then share the decoding): the same operations in the same
// order, so the same result bit for bit.
template <int R>
HWY_INLINE void fp8RowsDecoded(const float* xr, const float* decoded, const QuantizedMatrix& w, const float* scaleTable,
                               std::size_t r, float* out) {
  const hn::ScalableTag<float> df;
  const std::size_t NF = hn::Lanes(df), K = w.cols;
  const std::size_t G = static_cast<std::size_t>(w.layout.groupSize), groups = w.groupsPerRow();
  const auto* scaleCodes = static_cast<const std::uint8_t*>(w.scales) + r * groups;
  decltype(hn::Zero(df)) total[R];
  for (int k = 0; k < R; ++k) total[k] = hn::Zero(df);
  for (std::size_t g = 0; g < groups; ++g) {
    decltype(hn::Zero(df)) a0[R], a1[R];
    for (int k = 0; k < R; ++k) a0[k] = a1[k] = hn::Zero(df);
    for (std::size_t i = g * G; i < (g + 1) * G; i += 2 * NF) {
      const auto x0 = hn::LoadU(df, xr + i), x1 = hn::LoadU(df, xr + i + NF);
      for (int k = 0; k < R; ++k) {
        const float* d = decoded + std::size_t(k) * K + i;
        a0[k] = hn::MulAdd(hn::LoadU(df, d), x0, a0[k]);
        a1[k] = hn::MulAdd(hn::LoadU(df, d + NF), x1, a1[k]);
      }
    }
    for (int k = 0; k < R; ++k)
      total[k] = hn::MulAdd(hn::Add(a0[k], a1[k]),
                            hn::Set(df, scaleTable[scaleCodes[std::size_t(k) * groups + g]] * 256.0f), total[k]);
  }
  for (int k = 0; k < R; ++k) out[k] = hn::GetLane(hn::SumOfLanes(df, total[k]));
}

void fp8DecodeT(const float* x, std::size_t M, const QuantizedMatrix& w, float* y) {
  constexpr std::size_t kRows = 4;
  const std::size_t K = w.cols;
  const std::size_t rowBytes = w.wordsPerRow() * 4;
  const float* scaleTable = microscaleTable(w.layout.format);
  parallelTiles(M, w.rows, kRows, K * 4, rowBytes, [&](std::size_t m0, std::size_t m1, std::size_t r0, std::size_t r1) {
    std::size_t r = r0;
    float out[kRows];
    // Several activation rows share one decoding of each block of rows.
    const bool shareDecoding = m1 - m0 >= kRows;
    thread_local std::vector<float> decoded;
    if (shareDecoding) decoded.resize(kRows * K);
    for (; r + kRows <= r1; r += kRows) {
      if (shareDecoding) fp8DecodeBlock<kRows>(w, r, decoded.data());
      for (std::size_t m = m0; m < m1; ++m) {
        if (shareDecoding)
          fp8RowsDecoded<kRows>(x + m * K, decoded.data(), w, scaleTable, r, out);
        else
          fp8Rows<kRows>(x + m * K, w, scaleTable, r, out);
        for (std::size_t k = 0; k < kRows; ++k) y[m * w.rows + r + k] = out[k];
      }
    }
    for (; r < r1; ++r)
      for (std::size_t m = m0; m < m1; ++m) fp8Rows<1>(x + m * K, w, scaleTable, r, y + m * w.rows + r);
  });
}

#endif

// Few activation rows times a microscaled matrix (transposed): each weight
// row is decoded to floats once, in L1, and dotted with every activation row.
void microscaledDecodeT(const float* x, std::size_t M, const QuantizedMatrix& w, float* y) {
  const hn::ScalableTag<float> df;
  const std::size_t NF = hn::Lanes(df);
  const std::size_t K = w.cols;
  parallelTiles(M, w.rows, 1, K * 4, w.wordsPerRow() * 4,
                [&](std::size_t m0, std::size_t m1, std::size_t r0, std::size_t r1) {
                  thread_local std::vector<float> row;
                  row.resize(K);
                  for (std::size_t r = r0; r < r1; ++r) {
                    decodeMicroscaledRowPart(w, r, 0, K, row.data());
                    for (std::size_t m = m0; m < m1; ++m) {
                      const float* xr = x + m * K;
                      auto a0 = hn::Zero(df), a1 = hn::Zero(df);
                      std::size_t k = 0;
                      // Group sizes are multiples of 16, so K is a multiple of 2 × NF on
                      // targets up to 8 float lanes and of NF on wider ones.
                      for (; k + 2 * NF <= K; k += 2 * NF) {
                        a0 = hn::MulAdd(hn::LoadU(df, row.data() + k), hn::LoadU(df, xr + k), a0);
                        a1 = hn::MulAdd(hn::LoadU(df, row.data() + k + NF), hn::LoadU(df, xr + k + NF), a1);
                      }
                      for (; k + NF <= K; k += NF)
                        a0 = hn::MulAdd(hn::LoadU(df, row.data() + k), hn::LoadU(df, xr + k), a0);
                      float sum = hn::GetLane(hn::SumOfLanes(df, hn::Add(a0, a1)));
                      for (; k < K; ++k) sum += row[k] * xr[k];
                      y[m * w.rows + r] = sum;
                    }
                  }
                });
}

void QuantizedDecodeN(const float* x, std::size_t M, const QuantizedMatrix& w, float* y) {
  std::fill(y, y + M * w.cols, 0.0f);
  const std::size_t G = static_cast<std::size_t>(w.layout.groupSize);
  const std::size_t groups = w.groupsPerRow();
  parallelFor(groups, std::max<std::size_t>(1, 256 / G),
              [&](std::size_t g0, std::size_t g1) { accumulateColumns(x, M, w, y, g0 * G, g1 * G); });
}

}  // namespace HWY_NAMESPACE
}  // namespace arrays::kernels
HWY_AFTER_NAMESPACE();

#if HWY_ONCE
namespace arrays::kernels {

HWY_EXPORT(QuantizedDecodeT);
HWY_EXPORT(QuantizedDecodeTMany);
HWY_EXPORT(QuantizedDecodeTManyAs);
HWY_EXPORT(QuantizedGatedDecodeTAs);
HWY_EXPORT(QuantizedDecodeN);
HWY_EXPORT(DequantizeRowsF32);

void dequantizeRows(const QuantizedMatrix& m, std::size_t rowBegin, std::size_t rowEnd, float* out) {
  HWY_DYNAMIC_DISPATCH(DequantizeRowsF32)(m, rowBegin, rowEnd, out);
}

// Every row count takes the same kernels: each output row is computed from
// its own activation row alone (quantised per row and group, summed in a
// fixed order), so a row's result does not depend on how many rows were
// multiplied together, and a prompt gives the same logits whether it is
// computed at once, in chunks or partly taken from a cache.
void quantizedMatmulTransposed(const float* x, std::size_t M, const QuantizedMatrix& w, float* y) {
  if (M == 0 || w.rows == 0) return;
  HWY_DYNAMIC_DISPATCH(QuantizedDecodeT)(x, M, w, y);
}

void quantizedMatmulsTransposed(const float* x, std::size_t M, const QuantizedMatrix* ws, float* const* ys,
                                std::size_t count) {
  if (M == 0 || count == 0) return;
  for (std::size_t i = 0; i < count; ++i)
    if (ws[i].rows == 0 || ws[i].cols != ws[0].cols) {
      for (std::size_t j = 0; j < count; ++j) quantizedMatmulTransposed(x, M, ws[j], ys[j]);
      return;
    }
  HWY_DYNAMIC_DISPATCH(QuantizedDecodeTMany)(x, M, ws, ys, count);
}

void quantizedMatmulsTransposedAs(const void* x, ScalarType type, std::size_t M, const QuantizedMatrix* ws,
                                  void* const* ys, std::size_t count, const void* const* residuals) {
  if (M == 0 || count == 0) return;
  for (std::size_t i = 0; i < count; ++i)
    if (ws[i].rows == 0 || ws[i].cols != ws[0].cols) {
      for (std::size_t j = 0; j < count; ++j)
        quantizedMatmulsTransposedAs(x, type, M, ws + j, ys + j, 1, residuals ? residuals + j : nullptr);
      return;
    }
  HWY_DYNAMIC_DISPATCH(QuantizedDecodeTManyAs)(x, type, M, ws, ys, count, residuals);
}

bool quantizedGatedMatmulTransposedAs(const void* x, ScalarType type, std::size_t M, const QuantizedMatrix& gate,
                                      const QuantizedMatrix& up, void* y) {
  if (M == 0) return false;
  const QuantizedMatrix ws[2] = {gate, up};
  return HWY_DYNAMIC_DISPATCH(QuantizedGatedDecodeTAs)(x, type, M, ws, y);
}

void quantizedMatmul(const float* x, std::size_t M, const QuantizedMatrix& w, float* y) {
  if (M == 0 || w.cols == 0) return;
  if (w.rows == 0) {
    std::fill(y, y + M * w.cols, 0.0f);
    return;
  }
  HWY_DYNAMIC_DISPATCH(QuantizedDecodeN)(x, M, w, y);
}

}  // namespace arrays::kernels
#endif  // HWY_ONCE
