// GCC 12 reports the deliberately undefined start values inside the AVX-512
// intrinsics (`__m512 __Y = __Y;`) once they are inlined into functions
// compiled for those instructions; the values never reach a result.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

#include <arrays/kernels/Microscaling.hpp>
#include <arrays/kernels/Parallel.hpp>
#include <arrays/kernels/Prefetch.hpp>
#include <arrays/kernels/QuantMatmulVnni.hpp>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <functional>
#include <vector>

#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>
#define ORVANE_HAVE_VNNI_KERNELS 1
// Every function that uses the wide instructions carries this attribute; the
// rest of the file (and the binary) keeps the baseline instruction set.
#define VNNI_TARGET __attribute__((target("avx2,fma,f16c,avx512f,avx512bw,avx512vl,avx512dq,avx512vnni")))
#endif

namespace arrays::kernels {

#if ORVANE_HAVE_VNNI_KERNELS

bool vnniAvailable() {
  static const bool available = __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
                                __builtin_cpu_supports("avx512vl") && __builtin_cpu_supports("avx512dq") &&
                                __builtin_cpu_supports("avx512vnni");
  return available;
}

namespace {

// Activations quantised once per product, one scale per (row, group):
// int8 (|x| max -> 127) for 4-bit weights, int16 (-> 32767) for 8-bit ones.
// For 4-bit weights every run of 128 values is stored as its 64 even values
// followed by its 64 odd values: a 64-byte load of packed weights holds the
// even elements in its low nibbles and the odd ones in its high nibbles, so
// each half meets its activations without a shuffle. Rows are padded with
// zeros to a whole run. The float group sums carry the bias term exactly.
// For microscaled codes, whose offset (see combineFp4Scales) is large beside
// the weights, the offset term uses the sums of the rounded activations
// (`roundedSum`, scaled back) instead, so that it cancels the rounding the
// offset part of the integer products carries.
struct Activations {
  std::vector<std::int8_t> q8;
  std::vector<std::int16_t> q16;
  std::vector<float> scale;
  std::vector<float> sum;
  std::vector<float> roundedSum;
  std::size_t stride = 0;  // elements per activation row in q8 / q16
  // 4-bit weights and several rows: the scales as runLanes gives them, 16
  // per run, `runs` runs per row (empty otherwise).
  std::vector<float> lanes;
  std::size_t runs = 0;
};

constexpr std::size_t kRun = 128;  // elements of one 64-byte load of 4-bit weights
constexpr int kTileRows = 4;       // activation rows per register tile of a prompt

// The per-lane values of run t of a row whose groups (of G values) have the
// values `groupValues`: lane l of a run's dot products holds elements
// 8l..8l+7 of the run, which belong to group t · kRun/G + 8l/G; lanes past the
// row's groups are zero. These are the lanes rows4 picks from its combined
// scales, so a product of two of them is that scale bit for bit.
VNNI_TARGET inline __m512 runLanes(const float* groupValues, std::size_t groups, std::size_t t, std::size_t G) {
  const std::size_t g0 = t * kRun / G;
  if (G >= kRun) return _mm512_set1_ps(groupValues[g0]);
  const __mmask16 k = groups - g0 >= 16 ? __mmask16(0xFFFF) : __mmask16((1u << (groups - g0)) - 1);
  const __m512i laneGroup =
      _mm512_srl_epi32(_mm512_setr_epi32(0, 8, 16, 24, 32, 40, 48, 56, 64, 72, 80, 88, 96, 104, 112, 120),
                       _mm_cvtsi32_si128(__builtin_ctzll(G)));
  return _mm512_permutexvar_ps(laneGroup, _mm512_maskz_loadu_ps(k, groupValues + g0));
}

// Scale and sum of each group of one activation row; `inverse` gets the
// factor that maps the group onto [-limit, limit].
VNNI_TARGET void groupStatistics(const float* row, std::size_t K, std::size_t G, float limit, float* scale, float* sum,
                                 float* inverse) {
  const __m512 signMask = _mm512_castsi512_ps(_mm512_set1_epi32(0x7FFFFFFF));
  for (std::size_t g = 0, c = 0; c < K; ++g, c += G) {
    __m512 vmax = _mm512_setzero_ps(), vsum = _mm512_setzero_ps();
    for (std::size_t i = c; i < c + G; i += 16) {
      const __m512 v = _mm512_loadu_ps(row + i);
      vmax = _mm512_max_ps(vmax, _mm512_and_ps(v, signMask));
      vsum = _mm512_add_ps(vsum, v);
    }
    const float amax = _mm512_reduce_max_ps(vmax);
    scale[g] = amax / limit;
    sum[g] = _mm512_reduce_add_ps(vsum);
    inverse[g] = amax > 0.0f ? limit / amax : 0.0f;
  }
}

// Rounds half away from zero (as the portable paths do), by adding ±0.5
// and truncating.
VNNI_TARGET inline __m512i roundToInt(__m512 t) {
  const __m512 half = _mm512_or_ps(_mm512_set1_ps(0.5f), _mm512_and_ps(t, _mm512_set1_ps(-0.0f)));
  return _mm512_cvttps_epi32(_mm512_add_ps(t, half));
}

// Activation rows are quantised on the pool when there are many (a prompt),
// each row on its own, so the split does not change them.
void forRows(std::size_t M, std::size_t K, const std::function<void(std::size_t, std::size_t)>& fn) {
  parallelFor(M, std::max<std::size_t>(1, 65536 / std::max<std::size_t>(K, 1)), fn);
}

VNNI_TARGET void prepareInt8Rows(const float* x, std::size_t m0, std::size_t m1, std::size_t K, std::size_t G,
                                 bool roundedSums, Activations& p);
VNNI_TARGET void prepareInt16Rows(const float* x, std::size_t m0, std::size_t m1, std::size_t K, std::size_t G,
                                  Activations& p);

// Activations for 4-bit weights. |x · inverse| <= 127, so the saturating
// narrowing never clips.
VNNI_TARGET void prepareInt8(const float* x, std::size_t M, std::size_t K, std::size_t G, bool roundedSums,
                             Activations& p) {
  const std::size_t groups = K / G;
  if (roundedSums) p.roundedSum.assign(M * groups, 0.0f);
  p.stride = (K + kRun - 1) / kRun * kRun;
  p.runs = p.stride / kRun;
  p.lanes.resize(M >= std::size_t(kTileRows) ? M * p.runs * 16 : 0);
  // Not cleared here: a prompt's activations are megabytes, and each row
  // clears its own padding on the pool.
  p.q8.resize(M * p.stride);
  p.scale.resize(M * groups);
  p.sum.resize(M * groups);
  forRows(M, K, [&](std::size_t m0, std::size_t m1) { prepareInt8Rows(x, m0, m1, K, G, roundedSums, p); });
}

VNNI_TARGET void prepareInt8Rows(const float* x, std::size_t m0, std::size_t m1, std::size_t K, std::size_t G,
                                 bool roundedSums, Activations& p) {
  const std::size_t groups = K / G;
  std::vector<float> inverse(groups);
  const __m512i evens = _mm512_setr_epi32(0, 2, 4, 6, 8, 10, 12, 14, 16, 18, 20, 22, 24, 26, 28, 30);
  const __m512i odds = _mm512_add_epi32(evens, _mm512_set1_epi32(1));
  for (std::size_t m = m0; m < m1; ++m) {
    const float* row = x + m * K;
    groupStatistics(row, K, G, 127.0f, p.scale.data() + m * groups, p.sum.data() + m * groups, inverse.data());
    std::int8_t* dst = p.q8.data() + m * p.stride;
    // 32 values at a time, each 16 with its group's factor: their 16 even
    // values go to the even half of the run, the 16 odd ones to the odd half.
    for (std::size_t c = 0; c < K; c += 32) {
      const __m512i a = roundToInt(_mm512_mul_ps(_mm512_loadu_ps(row + c), _mm512_set1_ps(inverse[c / G])));
      const __m512i b = roundToInt(_mm512_mul_ps(_mm512_loadu_ps(row + c + 16), _mm512_set1_ps(inverse[(c + 16) / G])));
      if (roundedSums) {
        float* sums = p.roundedSum.data() + m * groups;
        sums[c / G] += float(_mm512_reduce_add_epi32(a)) * p.scale[m * groups + c / G];
        sums[(c + 16) / G] += float(_mm512_reduce_add_epi32(b)) * p.scale[m * groups + (c + 16) / G];
      }
      const std::size_t run = c / kRun * kRun, at = (c - run) / 2;
      _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + run + at),
                       _mm512_cvtsepi32_epi8(_mm512_permutex2var_epi32(a, evens, b)));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + run + kRun / 2 + at),
                       _mm512_cvtsepi32_epi8(_mm512_permutex2var_epi32(a, odds, b)));
    }
    // A row ending inside a run: zeros after its values in both halves.
    if (const std::size_t tail = K % kRun; tail != 0) {
      std::int8_t* run = dst + (K - tail);
      std::memset(run + tail / 2, 0, kRun / 2 - tail / 2);
      std::memset(run + kRun / 2 + tail / 2, 0, kRun / 2 - tail / 2);
    }
    if (!p.lanes.empty())
      for (std::size_t t = 0; t < p.runs; ++t)
        _mm512_storeu_ps(p.lanes.data() + (m * p.runs + t) * 16, runLanes(p.scale.data() + m * groups, groups, t, G));
  }
}

// Activations for 8-bit weights, in element order.
VNNI_TARGET void prepareInt16(const float* x, std::size_t M, std::size_t K, std::size_t G, Activations& p) {
  const std::size_t groups = K / G;
  p.stride = K;
  p.q16.resize(M * K);
  p.scale.resize(M * groups);
  p.sum.resize(M * groups);
  forRows(M, K, [&](std::size_t m0, std::size_t m1) { prepareInt16Rows(x, m0, m1, K, G, p); });
}

VNNI_TARGET void prepareInt16Rows(const float* x, std::size_t m0, std::size_t m1, std::size_t K, std::size_t G,
                                  Activations& p) {
  const std::size_t groups = K / G;
  std::vector<float> inverse(groups);
  for (std::size_t m = m0; m < m1; ++m) {
    const float* row = x + m * K;
    groupStatistics(row, K, G, 32767.0f, p.scale.data() + m * groups, p.sum.data() + m * groups, inverse.data());
    std::int16_t* dst = p.q16.data() + m * K;
    for (std::size_t c = 0; c < K; c += 16) {
      const __m512 f = _mm512_set1_ps(inverse[c / G]);
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst + c),
                          _mm512_cvtsepi32_epi16(roundToInt(_mm512_mul_ps(_mm512_loadu_ps(row + c), f))));
    }
  }
}

// 16 scales or biases from index i as float32; with a mask, the lanes left
// out are zero and their memory is not read.
template <ScalarType ST>
VNNI_TARGET inline __m512 loadScalars(const void* p, std::size_t i, __mmask16 k) {
  if constexpr (ST == ScalarType::Float32) {
    return _mm512_maskz_loadu_ps(k, static_cast<const float*>(p) + i);
  } else {
    const __m256i h = _mm256_maskz_loadu_epi16(k, static_cast<const std::uint16_t*>(p) + i);
    if constexpr (ST == ScalarType::Float16) return _mm512_cvtph_ps(h);
    return _mm512_castsi512_ps(_mm512_slli_epi32(_mm512_cvtepu16_epi32(h), 16));
  }
}

template <ScalarType ST>
VNNI_TARGET inline __m512 loadScalars(const void* p, std::size_t i) {
  if constexpr (ST == ScalarType::Float32) {
    return _mm512_loadu_ps(static_cast<const float*>(p) + i);
  } else {
    const __m256i h = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(static_cast<const std::uint16_t*>(p) + i));
    if constexpr (ST == ScalarType::Float16) return _mm512_cvtph_ps(h);
    return _mm512_castsi512_ps(_mm512_slli_epi32(_mm512_cvtepu16_epi32(h), 16));
  }
}

// For weight rows r..r+R and activation row m: combined[i][g] = weight scale
// × activation scale (followed by 16 zeros, so that a 16-lane window read at
// any group stays defined), and in bias[i] the lanes of Σ_g weight bias ·
// activation sum, which the dot products then start from.
template <int R, ScalarType ST>
VNNI_TARGET void combineScales(const QuantizedMatrix& w, std::size_t r, const float* xScale, const float* xSum,
                               float* combined, std::size_t stride, __m512* bias) {
  const std::size_t groups = w.groupsPerRow();
  const std::size_t whole = groups / 16 * 16;
  const __mmask16 k = __mmask16((1u << (groups - whole)) - 1);
  for (int i = 0; i < R; ++i) {
    const std::size_t at = (r + std::size_t(i)) * groups;
    float* out = combined + std::size_t(i) * stride;
    __m512 b = _mm512_setzero_ps();
    std::size_t g = 0;
    for (; g < whole; g += 16) {
      _mm512_storeu_ps(out + g, _mm512_mul_ps(loadScalars<ST>(w.scales, at + g), _mm512_loadu_ps(xScale + g)));
      if (w.biases) b = _mm512_fmadd_ps(loadScalars<ST>(w.biases, at + g), _mm512_loadu_ps(xSum + g), b);
    }
    if (k != 0) {
      _mm512_mask_storeu_ps(out + g, k,
                            _mm512_mul_ps(loadScalars<ST>(w.scales, at + g, k), _mm512_maskz_loadu_ps(k, xScale + g)));
      if (w.biases) b = _mm512_fmadd_ps(loadScalars<ST>(w.biases, at + g, k), _mm512_maskz_loadu_ps(k, xSum + g), b);
    }
    _mm512_storeu_ps(out + groups, _mm512_setzero_ps());
    bias[i] = b;
  }
}

// 16 group scales of microscaled codes from their bytes (`index`, one per
// int32 lane) as float32. e8m0: 2^(code - 127), the code being the float's
// exponent field; code 0 is the subnormal 2^-127 and code 255 is NaN.
// e4m3: sign, exponent (bias 7), 3 mantissa bits; normal codes move their
// fields into a float's and rebias the exponent by 120; exponent 0 is the
// subnormal mantissa · 2^-9; S.1111.111 is NaN.
VNNI_TARGET inline __m512 fp4ScaleValues(__m512i index, bool e8m0) {
  if (e8m0) {
    __m512i bits = _mm512_slli_epi32(index, 23);
    bits = _mm512_mask_mov_epi32(bits, _mm512_cmpeq_epi32_mask(index, _mm512_setzero_si512()),
                                 _mm512_set1_epi32(0x00400000));
    bits = _mm512_mask_mov_epi32(bits, _mm512_cmpeq_epi32_mask(index, _mm512_set1_epi32(255)),
                                 _mm512_set1_epi32(0x7FC00000));
    return _mm512_castsi512_ps(bits);
  }
  const __m512i magnitude = _mm512_and_si512(index, _mm512_set1_epi32(0x7F));
  __m512 value = _mm512_castsi512_ps(_mm512_add_epi32(_mm512_slli_epi32(magnitude, 20), _mm512_set1_epi32(120 << 23)));
  value = _mm512_mask_mov_ps(value, _mm512_cmplt_epi32_mask(magnitude, _mm512_set1_epi32(8)),
                             _mm512_mul_ps(_mm512_cvtepi32_ps(magnitude), _mm512_set1_ps(1.0f / 512.0f)));
  value = _mm512_mask_mov_ps(value, _mm512_cmpeq_epi32_mask(magnitude, _mm512_set1_epi32(0x7F)),
                             _mm512_set1_ps(__builtin_nanf("")));
  return _mm512_or_ps(value,
                      _mm512_castsi512_ps(_mm512_slli_epi32(_mm512_and_si512(index, _mm512_set1_epi32(0x80)), 24)));
}

// The same for 4-bit microscaled codes (mxfp4, nvfp4). The kernel reads
// each code through a byte table as u = 2 · e2m1 + 12, an integer in
// [0, 24], so a weight is s · (u - 12) with s = its group's scale / 2: an
// affine weight with scale s and bias -12 · s.
template <int R>
VNNI_TARGET void combineFp4Scales(const QuantizedMatrix& w, std::size_t r, const float* xScale, const float* xSum,
                                  float* combined, std::size_t stride, __m512* bias) {
  const std::size_t groups = w.groupsPerRow();
  const std::size_t whole = groups / 16 * 16;
  const __mmask16 k = __mmask16((1u << (groups - whole)) - 1);
  const bool e8m0 = w.layout.format == QuantFormat::mxfp4;
  const __m512 half = _mm512_set1_ps((w.layout.format == QuantFormat::nvfp4 ? w.globalScale : 1.0f) * 0.5f);
  const __m512 minusTwelve = _mm512_set1_ps(-12.0f);
  const auto* codes = static_cast<const std::uint8_t*>(w.scales);
  for (int i = 0; i < R; ++i) {
    const std::uint8_t* rowCodes = codes + (r + std::size_t(i)) * groups;
    float* out = combined + std::size_t(i) * stride;
    __m512 b = _mm512_setzero_ps();
    // 16 group scales at a time, decoded from their bytes in registers.
    for (std::size_t g = 0; g < groups; g += 16) {
      const __mmask16 m = g < whole ? __mmask16(0xFFFF) : k;
      const __m512i index = _mm512_cvtepu8_epi32(_mm_maskz_loadu_epi8(m, rowCodes + g));
      const __m512 s = _mm512_mul_ps(fp4ScaleValues(index, e8m0), half);
      _mm512_mask_storeu_ps(out + g, m, _mm512_mul_ps(s, _mm512_maskz_loadu_ps(m, xScale + g)));
      b = _mm512_fmadd_ps(_mm512_mul_ps(s, minusTwelve), _mm512_maskz_loadu_ps(m, xSum + g), b);
    }
    _mm512_storeu_ps(out + groups, _mm512_setzero_ps());
    bias[i] = b;
  }
}

// Σ over a row of 4-bit weights for R rows at `base` (rowBytes apart). Each
// 64-byte load covers 128 elements; lane l of the int32 products holds
// elements 8l..8l+7 of the run, i.e. group run/G + 8l/G, whose combined scale
// a lane permutation picks from the 16 scales starting at the run's group.
// Bounds: a lane adds 8 products of at most 15 · 127, far inside int32.
template <int R, std::size_t G, bool kFp4>
VNNI_TARGET void rows4(const std::uint8_t* base, std::size_t rowBytes, const std::int8_t* xq, std::size_t K,
                       const float* combined, std::size_t stride, const __m512* start, float* out) {
  const __m512i nibble = _mm512_set1_epi8(0x0F);
  // 2 · e2m1 + 12 for each code (the table repeats in every 128-bit lane).
  const __m512i fp4 = _mm512_broadcast_i32x4(_mm_setr_epi8(12, 13, 14, 15, 16, 18, 20, 24, 12, 11, 10, 9, 8, 6, 4, 0));
  constexpr int g8 = static_cast<int>(G);
  const __m512i laneGroup = _mm512_setr_epi32(0, 8 / g8, 16 / g8, 24 / g8, 32 / g8, 40 / g8, 48 / g8, 56 / g8, 64 / g8,
                                              72 / g8, 80 / g8, 88 / g8, 96 / g8, 104 / g8, 112 / g8, 120 / g8);
  const Prefetch prefetch(R, rowBytes, rowBytes);
  __m512 acc[R];
  for (int i = 0; i < R; ++i) acc[i] = start[i];
  for (std::size_t c = 0; c < K; c += kRun) {
    const __m512i xl = _mm512_loadu_si512(xq + c);
    const __m512i xh = _mm512_loadu_si512(xq + c + kRun / 2);
    // A row ending inside a run reads only its own bytes (masked loads are
    // slow on some CPUs, hence only there).
    const bool full = c + kRun <= K;
    const __mmask64 k = full ? ~__mmask64(0) : (__mmask64(1) << ((K - c) / 2)) - 1;
    const std::size_t g = c / G;
    const std::size_t ahead = prefetch.at(c / 2);
#pragma GCC unroll 4
    for (int i = 0; i < R; ++i) {
      const std::uint8_t* wp = base + std::size_t(i) * rowBytes + c / 2;
      prefetchLine(wp + ahead);
      const __m512i v = full ? _mm512_loadu_si512(wp) : _mm512_maskz_loadu_epi8(k, wp);
      __m512i lo = _mm512_and_si512(v, nibble);
      __m512i hi = _mm512_and_si512(_mm512_srli_epi16(v, 4), nibble);
      if constexpr (kFp4) {
        lo = _mm512_shuffle_epi8(fp4, lo);
        hi = _mm512_shuffle_epi8(fp4, hi);
      }
      __m512i s = _mm512_dpbusd_epi32(_mm512_setzero_si512(), lo, xl);
      s = _mm512_dpbusd_epi32(s, hi, xh);
      const float* cs = combined + std::size_t(i) * stride + g;
      const __m512 scale = G == kRun ? _mm512_set1_ps(*cs) : _mm512_permutexvar_ps(laneGroup, _mm512_loadu_ps(cs));
      acc[i] = _mm512_fmadd_ps(_mm512_cvtepi32_ps(s), scale, acc[i]);
    }
  }
  for (int i = 0; i < R; ++i) out[i] = _mm512_reduce_add_ps(acc[i]);
}

// _mm512_reduce_add_ps of 16 vectors at once: the same additions with the
// same operands (the upper half of the lanes plus the lower, then the upper
// quarter of that plus the lower, then lanes 0 + 2 and 1 + 3, then those
// two), so sum k is bit for bit that function's sum of a[k].
VNNI_TARGET inline __m512 reduceAdd16(const __m512* a) {
  __m512 halves[8], quarters[4], sums[4];
  for (int p = 0; p < 8; ++p)
    halves[p] = _mm512_add_ps(_mm512_shuffle_f32x4(a[2 * p], a[2 * p + 1], 0xEE),
                              _mm512_shuffle_f32x4(a[2 * p], a[2 * p + 1], 0x44));
  for (int q = 0; q < 4; ++q) {
    quarters[q] = _mm512_add_ps(_mm512_shuffle_f32x4(halves[2 * q], halves[2 * q + 1], 0xDD),
                                _mm512_shuffle_f32x4(halves[2 * q], halves[2 * q + 1], 0x88));
    const __m512 pairs = _mm512_add_ps(quarters[q], _mm512_permute_ps(quarters[q], 0x4E));
    sums[q] = _mm512_add_ps(pairs, _mm512_permute_ps(pairs, 0xB1));
  }
  // Sum k sits in lane 4 · (k % 4) of sums[k / 4].
  const __m512i pick = _mm512_setr_epi32(0, 4, 8, 12, 16, 20, 24, 28, 0, 4, 8, 12, 16, 20, 24, 28);
  return _mm512_shuffle_f32x4(_mm512_permutex2var_ps(sums[0], pick, sums[1]),
                              _mm512_permutex2var_ps(sums[2], pick, sums[3]), 0x44);
}

// rows4 for MR activation rows (`xStride` bytes apart) at once: each weight
// load and nibble split serves all of them, and their activations stay in
// registers across the R weight rows. Run t's scale for weight row i and
// activation row m is wLanes[i][t] × xLanes[m][t] (runLanes of each side),
// the very value rows4 reads from its combined scales, so every output
// (bias start in start[m · R + i]) goes through rows4's operations in
// rows4's order and is the same bit for bit. No combined scales are written
// per pair of rows; the activation lanes are read from memory (`xLaneStride`
// floats apart) to leave the registers to the sums.
template <int R, int MR, bool kFp4>
VNNI_TARGET void rows4TileLanes(const std::uint8_t* base, std::size_t rowBytes, const std::int8_t* xq,
                                std::size_t xStride, std::size_t K, const float* wLanes, const float* xLanes,
                                std::size_t xLaneStride, const __m512* start, float* out) {
  const __m512i nibble = _mm512_set1_epi8(0x0F);
  const __m512i fp4 = _mm512_broadcast_i32x4(_mm_setr_epi8(12, 13, 14, 15, 16, 18, 20, 24, 12, 11, 10, 9, 8, 6, 4, 0));
  const std::size_t runs = (K + kRun - 1) / kRun;
  __m512 acc[MR][R];
  for (int m = 0; m < MR; ++m)
    for (int i = 0; i < R; ++i) acc[m][i] = start[m * R + i];
  for (std::size_t t = 0, c = 0; c < K; ++t, c += kRun) {
    __m512i xl[MR], xh[MR];
    for (int m = 0; m < MR; ++m) {
      xl[m] = _mm512_loadu_si512(xq + std::size_t(m) * xStride + c);
      xh[m] = _mm512_loadu_si512(xq + std::size_t(m) * xStride + c + kRun / 2);
    }
    const bool full = c + kRun <= K;
    const __mmask64 k = full ? ~__mmask64(0) : (__mmask64(1) << ((K - c) / 2)) - 1;
    for (int i = 0; i < R; ++i) {
      const std::uint8_t* wp = base + std::size_t(i) * rowBytes + c / 2;
      const __m512i v = full ? _mm512_loadu_si512(wp) : _mm512_maskz_loadu_epi8(k, wp);
      __m512i lo = _mm512_and_si512(v, nibble);
      __m512i hi = _mm512_and_si512(_mm512_srli_epi16(v, 4), nibble);
      if constexpr (kFp4) {
        lo = _mm512_shuffle_epi8(fp4, lo);
        hi = _mm512_shuffle_epi8(fp4, hi);
      }
      const __m512 ws = _mm512_loadu_ps(wLanes + (std::size_t(i) * runs + t) * 16);
      for (int m = 0; m < MR; ++m) {
        __m512i s = _mm512_dpbusd_epi32(_mm512_setzero_si512(), lo, xl[m]);
        s = _mm512_dpbusd_epi32(s, hi, xh[m]);
        const __m512 scale = _mm512_mul_ps(ws, _mm512_loadu_ps(xLanes + std::size_t(m) * xLaneStride + t * 16));
        acc[m][i] = _mm512_fmadd_ps(_mm512_cvtepi32_ps(s), scale, acc[m][i]);
      }
    }
  }
  if constexpr (MR * R == 16) {
    _mm512_storeu_ps(out, reduceAdd16(&acc[0][0]));
  } else {
    for (int m = 0; m < MR; ++m)
      for (int i = 0; i < R; ++i) out[m * R + i] = _mm512_reduce_add_ps(acc[m][i]);
  }
}

// The same for 8-bit weights: bytes widened to int16 meet int16
// activations, 32 elements per instruction, one group per float step.
// Bounds: a lane adds 2 · G/32 products of at most 255 · 32767 (< 2^27).
template <int R, std::size_t G>
VNNI_TARGET void rows8(const std::uint8_t* base, std::size_t rowBytes, const std::int16_t* xq, std::size_t K,
                       const float* combined, std::size_t stride, const __m512* start, float* out) {
  constexpr std::size_t kSteps = G / 32;
  const Prefetch prefetch(R, rowBytes, rowBytes);
  __m512 acc[R];
  for (int i = 0; i < R; ++i) acc[i] = start[i];
  for (std::size_t c = 0, g = 0; c < K; c += G, ++g) {
    __m512i xs[kSteps];
    for (std::size_t t = 0; t < kSteps; ++t) xs[t] = _mm512_loadu_si512(xq + c + 32 * t);
    const std::size_t ahead = prefetch.at(c);
#pragma GCC unroll 4
    for (int i = 0; i < R; ++i) {
      const std::uint8_t* wp = base + std::size_t(i) * rowBytes + c;
      for (std::size_t t = 0; t < G; t += 64) prefetchLine(wp + t + ahead);
      __m512i s = _mm512_setzero_si512();
      for (std::size_t t = 0; t < kSteps; ++t)
        s = _mm512_dpwssd_epi32(
            s, _mm512_cvtepu8_epi16(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(wp + 32 * t))), xs[t]);
      acc[i] = _mm512_fmadd_ps(_mm512_cvtepi32_ps(s), _mm512_set1_ps(combined[std::size_t(i) * stride + g]), acc[i]);
    }
  }
  for (int i = 0; i < R; ++i) out[i] = _mm512_reduce_add_ps(acc[i]);
}

// rows8 for MR activation rows (`xStride` elements apart) at once: each
// group of weights is widened once for all of them. Outputs are laid out as
// in rows4TileLanes and computed with rows8's operations in rows8's order.
template <int R, int MR, std::size_t G>
VNNI_TARGET void rows8Tile(const std::uint8_t* base, std::size_t rowBytes, const std::int16_t* xq, std::size_t xStride,
                           std::size_t K, const float* combined, std::size_t stride, const __m512* start, float* out) {
  constexpr std::size_t kSteps = G / 32;
  __m512 acc[MR][R];
  for (int m = 0; m < MR; ++m)
    for (int i = 0; i < R; ++i) acc[m][i] = start[m * R + i];
  for (std::size_t c = 0, g = 0; c < K; c += G, ++g) {
    for (int i = 0; i < R; ++i) {
      const std::uint8_t* wp = base + std::size_t(i) * rowBytes + c;
      __m512i wv[kSteps];
      for (std::size_t t = 0; t < kSteps; ++t)
        wv[t] = _mm512_cvtepu8_epi16(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(wp + 32 * t)));
      for (int m = 0; m < MR; ++m) {
        const std::int16_t* xp = xq + std::size_t(m) * xStride + c;
        __m512i s = _mm512_setzero_si512();
        for (std::size_t t = 0; t < kSteps; ++t) s = _mm512_dpwssd_epi32(s, wv[t], _mm512_loadu_si512(xp + 32 * t));
        acc[m][i] = _mm512_fmadd_ps(_mm512_cvtepi32_ps(s),
                                    _mm512_set1_ps(combined[std::size_t(m * R + i) * stride + g]), acc[m][i]);
      }
    }
  }
  for (int m = 0; m < MR; ++m)
    for (int i = 0; i < R; ++i) out[m * R + i] = _mm512_reduce_add_ps(acc[m][i]);
}

// combineScales reads a block's scales and biases in one burst before any
// weight, so those of the block after next are asked for here.
template <int R>
inline void prefetchScales(const QuantizedMatrix& w, std::size_t r) {
  const std::size_t size = scalarSize(w.scaleType), bytes = std::size_t(R) * w.groupsPerRow() * size;
  const std::size_t begin = (r + 2 * std::size_t(R)) * w.groupsPerRow() * size;
  const auto* scales = static_cast<const std::uint8_t*>(w.scales);
  const auto* biases = static_cast<const std::uint8_t*>(w.biases);
  for (std::size_t at = begin / 64 * 64; at < begin + bytes; at += 64) {
    prefetchLine(scales + at);
    if (biases) prefetchLine(biases + at);
  }
}

// Scales of microscaled 4-bit codes are bytes; this marks them among the
// scale types the kernels are instantiated for.
enum class Scales { float32, float16, bfloat16, fp4 };

template <Scales S>
constexpr ScalarType scalarTypeOf() {
  if constexpr (S == Scales::float16)
    return ScalarType::Float16;
  else if constexpr (S == Scales::bfloat16)
    return ScalarType::BFloat16;
  else
    return ScalarType::Float32;
}

// The weight side of combineScales and combineFp4Scales for rows r..r+R, as
// float32 (zero past each row's groups, rows `fstride` apart): the scales
// (for microscaled codes, their values / 2) and the bias weights (-12 × that
// for microscaled codes; none for affine weights without biases). A
// prompt's tile pairs one block of rows with many activation rows and
// converts them once.
template <int R, Scales S>
VNNI_TARGET void weightScaleFloats(const QuantizedMatrix& w, std::size_t r, float* scales, float* biases,
                                   std::size_t fstride) {
  const std::size_t groups = w.groupsPerRow();
  const std::size_t whole = groups / 16 * 16;
  const __mmask16 k = __mmask16((1u << (groups - whole)) - 1);
  for (int i = 0; i < R; ++i) {
    const std::size_t at = (r + std::size_t(i)) * groups;
    float* ws = scales + std::size_t(i) * fstride;
    float* wb = biases + std::size_t(i) * fstride;
    for (std::size_t g = 0; g < fstride; g += 16) {
      const __mmask16 m = g < whole ? __mmask16(0xFFFF) : k;
      if constexpr (S == Scales::fp4) {
        const bool e8m0 = w.layout.format == QuantFormat::mxfp4;
        const __m512 half = _mm512_set1_ps((w.layout.format == QuantFormat::nvfp4 ? w.globalScale : 1.0f) * 0.5f);
        const auto* codes = static_cast<const std::uint8_t*>(w.scales) + at;
        const __m512i index = _mm512_cvtepu8_epi32(_mm_maskz_loadu_epi8(m, codes + g));
        const __m512 s = _mm512_maskz_mov_ps(m, _mm512_mul_ps(fp4ScaleValues(index, e8m0), half));
        _mm512_storeu_ps(ws + g, s);
        _mm512_storeu_ps(wb + g, _mm512_mul_ps(s, _mm512_set1_ps(-12.0f)));
      } else {
        _mm512_storeu_ps(ws + g, loadScalars<scalarTypeOf<S>()>(w.scales, at + g, m));
        if (w.biases) _mm512_storeu_ps(wb + g, loadScalars<scalarTypeOf<S>()>(w.biases, at + g, m));
      }
    }
  }
}

// combineScales (or combineFp4Scales) over weight scales that
// weightScaleFloats converted: the same operations on the same values, so
// the same results bit for bit (lanes past a row's groups add zero products
// to the bias start, as the masked loads there do).
template <int R>
VNNI_TARGET void combineFromFloats(const float* scales, const float* biases, std::size_t fstride, std::size_t groups,
                                   const float* xScale, const float* xSum, float* combined, std::size_t stride,
                                   __m512* bias) {
  const std::size_t whole = groups / 16 * 16;
  const __mmask16 k = __mmask16((1u << (groups - whole)) - 1);
  for (int i = 0; i < R; ++i) {
    const float* ws = scales + std::size_t(i) * fstride;
    const float* wb = biases ? biases + std::size_t(i) * fstride : nullptr;
    float* out = combined + std::size_t(i) * stride;
    __m512 b = _mm512_setzero_ps();
    std::size_t g = 0;
    for (; g < whole; g += 16) {
      _mm512_storeu_ps(out + g, _mm512_mul_ps(_mm512_loadu_ps(ws + g), _mm512_loadu_ps(xScale + g)));
      if (wb) b = _mm512_fmadd_ps(_mm512_loadu_ps(wb + g), _mm512_loadu_ps(xSum + g), b);
    }
    if (k != 0) {
      _mm512_mask_storeu_ps(out + g, k, _mm512_mul_ps(_mm512_loadu_ps(ws + g), _mm512_maskz_loadu_ps(k, xScale + g)));
      if (wb) b = _mm512_fmadd_ps(_mm512_loadu_ps(wb + g), _mm512_maskz_loadu_ps(k, xSum + g), b);
    }
    _mm512_storeu_ps(out + groups, _mm512_setzero_ps());
    bias[i] = b;
  }
}

// The bias starts of combineFromFloats alone (rows4TileLanes needs no
// combined scales): the same operations, so the same vectors.
template <int R>
VNNI_TARGET void biasStarts(const float* biases, std::size_t fstride, std::size_t groups, const float* xSum,
                            __m512* bias) {
  const std::size_t whole = groups / 16 * 16;
  const __mmask16 k = __mmask16((1u << (groups - whole)) - 1);
  for (int i = 0; i < R; ++i) {
    __m512 b = _mm512_setzero_ps();
    if (biases) {
      const float* wb = biases + std::size_t(i) * fstride;
      std::size_t g = 0;
      for (; g < whole; g += 16) b = _mm512_fmadd_ps(_mm512_loadu_ps(wb + g), _mm512_loadu_ps(xSum + g), b);
      if (k != 0) b = _mm512_fmadd_ps(_mm512_loadu_ps(wb + g), _mm512_maskz_loadu_ps(k, xSum + g), b);
    }
    bias[i] = b;
  }
}

template <int R, int kBits, std::size_t G, Scales S>
VNNI_TARGET void block(const Activations& p, std::size_t m0, std::size_t m1, const QuantizedMatrix& w, float* y,
                       std::size_t r, std::vector<float>& combined, std::vector<float>& weightFloats) {
  const std::size_t K = w.cols, groups = w.groupsPerRow();
  const std::size_t rowBytes = w.wordsPerRow() * 4;
  const std::size_t stride = groups + 16;
  const auto* base = reinterpret_cast<const std::uint8_t*>(w.packed) + r * rowBytes;
  prefetchScales<R>(w, r);
  std::size_t m = m0;
  // Many activation rows: the block's scales are converted once for all of
  // them, and kTileRows of them share each weight load.
  const std::size_t fstride = (groups + 15) / 16 * 16;
  const bool biased = S == Scales::fp4 || w.biases;
  const float* xSums = S == Scales::fp4 ? p.roundedSum.data() : p.sum.data();
  const bool lanes = kBits == 4 && !p.lanes.empty();
  const std::size_t laneFloats = std::size_t(R) * p.runs * 16;
  if (m + kTileRows <= m1) {
    weightFloats.resize(2 * std::size_t(R) * fstride + (lanes ? laneFloats : 0));
    weightScaleFloats<R, S>(w, r, weightFloats.data(), weightFloats.data() + std::size_t(R) * fstride, fstride);
    if (lanes) {
      float* wLanes = weightFloats.data() + 2 * std::size_t(R) * fstride;
      for (int i = 0; i < R; ++i)
        for (std::size_t t = 0; t < p.runs; ++t)
          _mm512_storeu_ps(wLanes + (std::size_t(i) * p.runs + t) * 16,
                           runLanes(weightFloats.data() + std::size_t(i) * fstride, groups, t, G));
    }
  }
  if constexpr (kBits == 4) {
    for (; lanes && m + kTileRows <= m1; m += kTileRows) {
      __m512 bias[kTileRows * R];
      float dot[kTileRows * R];
      for (int t = 0; t < kTileRows; ++t) {
        const std::size_t row = m + std::size_t(t);
        biasStarts<R>(biased ? weightFloats.data() + std::size_t(R) * fstride : nullptr, fstride, groups,
                      xSums + row * groups, bias + t * R);
      }
      rows4TileLanes<R, kTileRows, S == Scales::fp4>(base, rowBytes, p.q8.data() + m * p.stride, p.stride, K,
                                                     weightFloats.data() + 2 * std::size_t(R) * fstride,
                                                     p.lanes.data() + m * p.runs * 16, p.runs * 16, bias, dot);
      for (int t = 0; t < kTileRows; ++t)
        for (int i = 0; i < R; ++i) y[(m + std::size_t(t)) * w.rows + r + std::size_t(i)] = dot[t * R + i];
    }
  }
  if constexpr (kBits == 8) {
    for (; m + kTileRows <= m1; m += kTileRows) {
      __m512 bias[kTileRows * R];
      float dot[kTileRows * R];
      for (int t = 0; t < kTileRows; ++t) {
        const std::size_t row = m + std::size_t(t);
        combineFromFloats<R>(weightFloats.data(), biased ? weightFloats.data() + std::size_t(R) * fstride : nullptr,
                             fstride, groups, p.scale.data() + row * groups, xSums + row * groups,
                             combined.data() + std::size_t(t * R) * stride, stride, bias + t * R);
      }
      rows8Tile<R, kTileRows, G>(base, rowBytes, p.q16.data() + m * p.stride, p.stride, K, combined.data(), stride,
                                 bias, dot);
      for (int t = 0; t < kTileRows; ++t)
        for (int i = 0; i < R; ++i) y[(m + std::size_t(t)) * w.rows + r + std::size_t(i)] = dot[t * R + i];
    }
  }
  for (; m < m1; ++m) {
    __m512 bias[R];
    float dot[R];
    if constexpr (S == Scales::fp4)
      combineFp4Scales<R>(w, r, p.scale.data() + m * groups, p.roundedSum.data() + m * groups, combined.data(), stride,
                          bias);
    else
      combineScales<R, scalarTypeOf<S>()>(w, r, p.scale.data() + m * groups, p.sum.data() + m * groups, combined.data(),
                                          stride, bias);
    if constexpr (kBits == 4)
      rows4<R, G, S == Scales::fp4>(base, rowBytes, p.q8.data() + m * p.stride, K, combined.data(), stride, bias, dot);
    else
      rows8<R, G>(base, rowBytes, p.q16.data() + m * p.stride, K, combined.data(), stride, bias, dot);
    for (int i = 0; i < R; ++i) y[m * w.rows + r + std::size_t(i)] = dot[i];
  }
}

constexpr int kBlockRows = 4;

template <int kBits, std::size_t G, Scales S>
VNNI_TARGET void decodeRows(const Activations& p, std::size_t m0, std::size_t m1, const QuantizedMatrix& w, float* y,
                            std::size_t r0, std::size_t r1) {
  thread_local std::vector<float> combined, weightFloats;
  combined.resize(kTileRows * kBlockRows * (w.groupsPerRow() + 16));
  std::size_t r = r0;
  for (; r + kBlockRows <= r1; r += kBlockRows)
    block<kBlockRows, kBits, G, S>(p, m0, m1, w, y, r, combined, weightFloats);
  for (; r < r1; ++r) block<1, kBits, G, S>(p, m0, m1, w, y, r, combined, weightFloats);
}

template <int kBits, std::size_t G>
VNNI_TARGET void decodeRowsForScales(const Activations& p, std::size_t m0, std::size_t m1, const QuantizedMatrix& w,
                                     float* y, std::size_t r0, std::size_t r1) {
  switch (w.scaleType) {
    case ScalarType::Float32: decodeRows<kBits, G, Scales::float32>(p, m0, m1, w, y, r0, r1); break;
    case ScalarType::Float16: decodeRows<kBits, G, Scales::float16>(p, m0, m1, w, y, r0, r1); break;
    case ScalarType::BFloat16: decodeRows<kBits, G, Scales::bfloat16>(p, m0, m1, w, y, r0, r1); break;
  }
}

template <int kBits>
VNNI_TARGET void decodeRowsForGroup(const Activations& p, std::size_t m0, std::size_t m1, const QuantizedMatrix& w,
                                    float* y, std::size_t r0, std::size_t r1) {
  switch (w.layout.groupSize) {
    case 32: decodeRowsForScales<kBits, 32>(p, m0, m1, w, y, r0, r1); break;
    case 64: decodeRowsForScales<kBits, 64>(p, m0, m1, w, y, r0, r1); break;
    default: decodeRowsForScales<kBits, 128>(p, m0, m1, w, y, r0, r1); break;
  }
}

VNNI_TARGET void prepare(const float* x, std::size_t M, const QuantizedMatrix& w, Activations& p) {
  const std::size_t G = static_cast<std::size_t>(w.layout.groupSize);
  if (w.layout.bits == 4)
    prepareInt8(x, M, w.cols, G, w.layout.format != QuantFormat::affine, p);
  else
    prepareInt16(x, M, w.cols, G, p);
}

VNNI_TARGET void decodeRange(const Activations& p, std::size_t m0, std::size_t m1, const QuantizedMatrix& w, float* y,
                             std::size_t r0, std::size_t r1) {
  if (w.layout.format != QuantFormat::affine) {
    if (w.layout.groupSize == 16)
      decodeRows<4, 16, Scales::fp4>(p, m0, m1, w, y, r0, r1);
    else
      decodeRows<4, 32, Scales::fp4>(p, m0, m1, w, y, r0, r1);
  } else if (w.layout.bits == 4)
    decodeRowsForGroup<4>(p, m0, m1, w, y, r0, r1);
  else
    decodeRowsForGroup<8>(p, m0, m1, w, y, r0, r1);
}

}  // namespace

bool vnniDecodeTransposed(const float* x, std::size_t M, const QuantizedMatrix& w, float* y) {
  // Affine 4- and 8-bit weights, and the 4-bit microscaled codes in rows
  // of whole 32-value runs (the activations are prepared 32 at a time).
  const bool affine = w.layout.format == QuantFormat::affine && (w.layout.bits == 4 || w.layout.bits == 8);
  const bool fp4 = (w.layout.format == QuantFormat::mxfp4 || w.layout.format == QuantFormat::nvfp4) &&
                   (w.layout.groupSize == 16 || w.layout.groupSize == 32) && w.cols % 32 == 0;
  if (!(affine || fp4) || !vnniAvailable()) return false;
  if (M == 0 || w.rows == 0) return true;
  if (w.cols == 0) {
    std::fill(y, y + M * w.rows, 0.0f);
    return true;
  }
  // Reused across calls (decoding calls this for every layer of every
  // token); the workers read the caller's copy.
  thread_local Activations callerActivations;
  Activations& p = callerActivations;
  prepare(x, M, w, p);
  // A tile's activation rows: their integers and, for 4-bit weights, their
  // scale lanes.
  const std::size_t rowBytes = w.layout.bits == 4 ? p.stride + (p.lanes.empty() ? 0 : p.runs * 64) : p.stride * 2;
  parallelTiles(
      M, w.rows, kBlockRows, rowBytes, w.wordsPerRow() * 4,
      [&](std::size_t m0, std::size_t m1, std::size_t r0, std::size_t r1) { decodeRange(p, m0, m1, w, y, r0, r1); });
  return true;
}

#else

bool vnniAvailable() { return false; }
bool vnniDecodeTransposed(const float*, std::size_t, const QuantizedMatrix&, float*) { return false; }

#endif

}  // namespace arrays::kernels
