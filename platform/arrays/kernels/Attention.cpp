// Compiled once per SIMD target (foreach_target); the best one for the CPU
// is picked at run time.
#undef HWY_TARGET_INCLUDE
#define HWY_TARGET_INCLUDE "arrays/kernels/Attention.cpp"
#include <hwy/foreach_target.h>  // IWYU pragma: keep

#include <hwy/cache_control.h>
#include <hwy/highway.h>
#include <hwy/contrib/math/math-inl.h>
#include <arrays/kernels/FloatLoads-inl.h>

#include <arrays/kernels/Attention.hpp>
#include <arrays/kernels/Parallel.hpp>

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

HWY_BEFORE_NAMESPACE();
namespace arrays::kernels {
namespace HWY_NAMESPACE {
namespace hn = hwy::HWY_NAMESPACE;

using DF = hn::ScalableTag<float>;

// Keys per block: a float32 block of 64 keys × 128 features is 32 KiB, so a
// converted block stays in the first cache levels while every query row of
// the tile reads it.
constexpr std::size_t kBlock = 64;
// Query rows (heads of one group × queries) handled together in a tile.
constexpr std::size_t kTileRows = 32;

constexpr float kNegInf = -std::numeric_limits<float>::infinity();

// Converts n rows of `cols` values (row stride `ld`) to float32 rows of
// `paddedCols` (a multiple of the vector length), zero past `cols`.
template <class T>
void convertRows(const T* src, std::size_t ld, std::size_t n, std::size_t cols, std::size_t paddedCols, float* dst) {
  const DF df;
  const std::size_t NF = hn::Lanes(df);
  for (std::size_t r = 0; r < n; ++r) {
    const T* s = src + r * ld;
    float* o = dst + r * paddedCols;
    std::size_t c = 0;
    for (; c + NF <= cols; c += NF) hn::StoreU(loadFloats(df, s + c), df, o + c);
    for (; c < cols; ++c) o[c] = scalarFloat(s + c);
    for (; c < paddedCols; ++c) o[c] = 0.0f;
  }
}

// Rows fetched ahead while a block's scores are worked out: the block's
// values (read next, a column of vectors at a time, which the hardware
// prefetcher does not follow) and the next block's keys. Spread over the
// score loop so that the fetches overlap the arithmetic.
struct Ahead {
  const char* v = nullptr;
  std::size_t vStride = 0, vBytes = 0, vRows = 0;
  const char* k = nullptr;
  std::size_t kStride = 0, kBytes = 0, kRows = 0;
};

HWY_INLINE void fetchRow(const Ahead& a, std::size_t j) {
  if (j < a.vRows)
    for (std::size_t c = 0; c < a.vBytes; c += 64) hwy::Prefetch(a.v + j * a.vStride + c);
  if (j < a.kRows)
    for (std::size_t c = 0; c < a.kBytes; c += 64) hwy::Prefetch(a.k + j * a.kStride + c);
}

// The sum of a score accumulator's lanes. Every score goes through the same
// order of additions, whether its row was worked out in a group of four (the
// batched pairwise additions below) or alone: a row's scores must not depend
// on the rows or keys computed beside it.
HWY_INLINE float scoreSum(DF df, hn::Vec<DF> v) {
#if HWY_TARGET == HWY_AVX2
  (void)df;
  // ((v0 + v1) + (v2 + v3)) + ((v4 + v5) + (v6 + v7)), as the batch does.
  const __m256 h = _mm256_hadd_ps(v.raw, v.raw);
  const __m256 g = _mm256_hadd_ps(h, h);
  return _mm_cvtss_f32(_mm_add_ss(_mm256_castps256_ps128(g), _mm256_extractf128_ps(g, 1)));
#else
  return hn::GetLane(hn::SumOfLanes(df, v));
#endif
}

// s[r][j] = q_r · k_j for R query rows (float32, padded to `width`) and n
// keys of type T (row stride kld, `width` readable values each), two keys at
// a time so that 2R independent sums are in flight.
template <int R, class T>
HWY_INLINE void scoreRows(const float* q, std::size_t qld, const T* k, std::size_t kld, std::size_t n,
                          std::size_t width, float* s, std::size_t sld, const Ahead* ahead) {
  const DF df;
  const std::size_t NF = hn::Lanes(df);
  std::size_t j = 0;
  for (; j + 2 <= n; j += 2) {
    if (ahead) {
      fetchRow(*ahead, j);
      fetchRow(*ahead, j + 1);
    }
    hn::Vec<DF> a0[R], a1[R];
    for (int r = 0; r < R; ++r) a0[r] = a1[r] = hn::Zero(df);
    const T* k0 = k + j * kld;
    const T* k1 = k0 + kld;
    for (std::size_t d = 0; d < width; d += NF) {
      const auto v0 = loadFloats(df, k0 + d);
      const auto v1 = loadFloats(df, k1 + d);
      for (int r = 0; r < R; ++r) {
        const auto qv = hn::LoadU(df, q + r * qld + d);
        a0[r] = hn::MulAdd(qv, v0, a0[r]);
        a1[r] = hn::MulAdd(qv, v1, a1[r]);
      }
    }
#if HWY_TARGET == HWY_AVX2
    if constexpr (R == 4) {
      // Eight sums at once: pairwise additions leave lane i holding the sum
      // of accumulator i, far fewer steps than eight separate reductions
      // (the additions of scoreSum, in the same order).
      const __m256 h0 = _mm256_hadd_ps(a0[0].raw, a1[0].raw), h1 = _mm256_hadd_ps(a0[1].raw, a1[1].raw);
      const __m256 h2 = _mm256_hadd_ps(a0[2].raw, a1[2].raw), h3 = _mm256_hadd_ps(a0[3].raw, a1[3].raw);
      const __m256 g0 = _mm256_hadd_ps(h0, h1), g1 = _mm256_hadd_ps(h2, h3);
      HWY_ALIGN float sums[8];
      _mm256_store_ps(sums, _mm256_add_ps(_mm256_permute2f128_ps(g0, g1, 0x20), _mm256_permute2f128_ps(g0, g1, 0x31)));
      for (int r = 0; r < R; ++r) {
        s[r * sld + j] = sums[2 * r];
        s[r * sld + j + 1] = sums[2 * r + 1];
      }
      continue;
    }
#endif
    for (int r = 0; r < R; ++r) {
      s[r * sld + j] = scoreSum(df, a0[r]);
      s[r * sld + j + 1] = scoreSum(df, a1[r]);
    }
  }
  if (j < n) {
    if (ahead)
      for (std::size_t t = j; t < std::max(ahead->vRows, ahead->kRows); ++t) fetchRow(*ahead, t);
    hn::Vec<DF> a[R];
    for (int r = 0; r < R; ++r) a[r] = hn::Zero(df);
    const T* k0 = k + j * kld;
    for (std::size_t d = 0; d < width; d += NF) {
      const auto v0 = loadFloats(df, k0 + d);
      for (int r = 0; r < R; ++r) a[r] = hn::MulAdd(hn::LoadU(df, q + r * qld + d), v0, a[r]);
    }
    for (int r = 0; r < R; ++r) s[r * sld + j] = scoreSum(df, a[r]);
  }
}

// acc[r] += Σ_j p[r][j] · v_j for R rows over n values of type T (row stride
// vld, `width` readable values each), two vectors of features at a time.
template <int R, class T>
HWY_INLINE void accumulateRows(const float* p, std::size_t pld, const T* v, std::size_t vld, std::size_t n,
                               std::size_t width, float* acc, std::size_t ald) {
  const DF df;
  const std::size_t NF = hn::Lanes(df);
  std::size_t c = 0;
  for (; c + 2 * NF <= width; c += 2 * NF) {
    hn::Vec<DF> a0[R], a1[R];
    for (int r = 0; r < R; ++r) {
      a0[r] = hn::LoadU(df, acc + r * ald + c);
      a1[r] = hn::LoadU(df, acc + r * ald + c + NF);
    }
    for (std::size_t j = 0; j < n; ++j) {
      const auto v0 = loadFloats(df, v + j * vld + c);
      const auto v1 = loadFloats(df, v + j * vld + c + NF);
      for (int r = 0; r < R; ++r) {
        const auto pr = hn::Set(df, p[r * pld + j]);
        a0[r] = hn::MulAdd(pr, v0, a0[r]);
        a1[r] = hn::MulAdd(pr, v1, a1[r]);
      }
    }
    for (int r = 0; r < R; ++r) {
      hn::StoreU(a0[r], df, acc + r * ald + c);
      hn::StoreU(a1[r], df, acc + r * ald + c + NF);
    }
  }
  if (c < width) {
    hn::Vec<DF> a[R];
    for (int r = 0; r < R; ++r) a[r] = hn::LoadU(df, acc + r * ald + c);
    for (std::size_t j = 0; j < n; ++j) {
      const auto v0 = loadFloats(df, v + j * vld + c);
      for (int r = 0; r < R; ++r) a[r] = hn::MulAdd(hn::Set(df, p[r * pld + j]), v0, a[r]);
    }
    for (int r = 0; r < R; ++r) hn::StoreU(a[r], df, acc + r * ald + c);
  }
}

template <class T>
void scoreTile(const float* q, std::size_t qld, std::size_t rows, const T* k, std::size_t kld, std::size_t n,
               std::size_t width, float* s, std::size_t sld, const Ahead* ahead) {
  // The first group of rows fetches ahead for all.
  std::size_t r = 0;
  for (; r + 4 <= rows; r += 4, ahead = nullptr)
    scoreRows<4>(q + r * qld, qld, k, kld, n, width, s + r * sld, sld, ahead);
  switch (rows - r) {
    case 3: scoreRows<3>(q + r * qld, qld, k, kld, n, width, s + r * sld, sld, ahead); break;
    case 2: scoreRows<2>(q + r * qld, qld, k, kld, n, width, s + r * sld, sld, ahead); break;
    case 1: scoreRows<1>(q + r * qld, qld, k, kld, n, width, s + r * sld, sld, ahead); break;
    default: break;
  }
}

template <class T>
void accumulateTile(const float* p, std::size_t pld, std::size_t rows, const T* v, std::size_t vld, std::size_t n,
                    std::size_t width, float* acc, std::size_t ald) {
  std::size_t r = 0;
  for (; r + 4 <= rows; r += 4) accumulateRows<4>(p + r * pld, pld, v, vld, n, width, acc + r * ald, ald);
  switch (rows - r) {
    case 3: accumulateRows<3>(p + r * pld, pld, v, vld, n, width, acc + r * ald, ald); break;
    case 2: accumulateRows<2>(p + r * pld, pld, v, vld, n, width, acc + r * ald, ald); break;
    case 1: accumulateRows<1>(p + r * pld, pld, v, vld, n, width, acc + r * ald, ald); break;
    default: break;
  }
}

// Keys per range: each row's softmax runs over ranges of this many keys,
// aligned to key 0, and the ranges' states are folded in order. A range is
// the smallest piece a decoding step splits over the threads; because the
// ranges and their folding never depend on the call (how many queries, how
// many threads, how long the cache), neither does a row's result.
constexpr std::size_t kSpan = 4 * kBlock;

// A row's online softmax state: running maximum m, sum l and unnormalised
// output acc (Dvp values, laid out right after m and l in partial states).
// Folds the state (m, l, a) of the next key range into (M, Lsum, A); an empty
// range (m = -inf) changes nothing, and the first one is taken as it is.
HWY_INLINE void foldRange(float& M, float& Lsum, float* A, float m, float l, const float* a, std::size_t Dvp) {
  if (m == kNegInf) return;
  if (M == kNegInf) {
    M = m;
    Lsum = l;
    std::copy(a, a + Dvp, A);
    return;
  }
  const DF df;
  const std::size_t NF = hn::Lanes(df);
  const float top = std::max(M, m);
  const float wa = std::exp(M - top), wb = std::exp(m - top);
  Lsum = std::fma(l, wb, Lsum * wa);
  const auto va = hn::Set(df, wa), vb = hn::Set(df, wb);
  for (std::size_t c = 0; c < Dvp; c += NF)
    hn::StoreU(hn::MulAdd(hn::LoadU(df, a + c), vb, hn::Mul(hn::LoadU(df, A + c), va)), df, A + c);
  M = top;
}

// Writes a row's output from its folded state (and query head h's sink).
HWY_INLINE void finishRow(const AttentionProblem& p, std::size_t h, float m, float denom, const float* a, float* o) {
  if (p.sinks) {
    const float top = std::max(m, p.sinks[h]);
    denom = (m == kNegInf ? 0.0f : denom * std::exp(m - top)) + std::exp(p.sinks[h] - top);
    const float f = m == kNegInf ? 0.0f : std::exp(m - top) / denom;
    for (std::size_t c = 0; c < p.Dv; ++c) o[c] = a[c] * f;
    return;
  }
  if (m == kNegInf) {
    std::fill(o, o + p.Dv, 0.0f);
    return;
  }
  const float f = 1.0f / denom;
  for (std::size_t c = 0; c < p.Dv; ++c) o[c] = a[c] * f;
}

// Per-thread working memory, kept between calls: decoding runs attention
// for every layer of every token.
struct Scratch {
  std::vector<float> q, k, v, s, acc, m, l, foldAcc, foldM, foldL;
  std::vector<std::int64_t> end;
};

// What one work unit covers: key/value head `kvh` of batch `b`, queries
// [i0, i0 + lt) of every query head of the group, key ranges [r0, r1).
struct Unit {
  std::size_t b, kvh, i0, lt, r0, r1;
};

// The shape of the work, shared by every unit.
struct Plan {
  std::size_t group, Dp, Dvp, tileQueries, qTiles, ranges, splits;
  bool kInPlace, vInPlace;
};

// Runs one unit. With `partial` null the unit covers every key range and
// writes the final rows; otherwise it writes each of its ranges' states to
// partial (per range, per row: m, l, then Dvp values) for the merge.
template <class KT, class VT>
void runUnit(const AttentionProblem& p, const Plan& plan, const Unit& u, Scratch& w, float* partial) {
  const DF df;
  const std::size_t NF = hn::Lanes(df);
  const std::size_t rows = plan.group * u.lt;
  const std::size_t Dp = plan.Dp, Dvp = plan.Dvp;
  const std::size_t rowsMax = plan.group * plan.tileQueries;
  w.q.resize(rows * Dp);
  w.s.resize(rows * kBlock);
  w.acc.resize(rows * Dvp);
  w.m.resize(rows);
  w.l.resize(rows);
  w.end.resize(rows);
  if (!partial) {
    w.foldAcc.assign(rows * Dvp, 0.0f);
    w.foldM.assign(rows, kNegInf);
    w.foldL.assign(rows, 0.0f);
  }

  // Row r is query head kvh·group + r / lt, query i0 + r % lt; its scaled
  // values are copied once, padded with zeros.
  const std::int64_t shift = static_cast<std::int64_t>(p.S) - static_cast<std::int64_t>(p.L);
  const std::size_t keyFirst = u.r0 * kSpan, keyLast = std::min(p.S, u.r1 * kSpan);
  std::int64_t keyEnd = static_cast<std::int64_t>(keyFirst);
  for (std::size_t r = 0; r < rows; ++r) {
    const std::size_t h = u.kvh * plan.group + r / u.lt, i = u.i0 + r % u.lt;
    const float* src = p.q + ((u.b * p.Hq + h) * p.L + i) * p.D;
    float* dst = w.q.data() + r * Dp;
    for (std::size_t d = 0; d < p.D; ++d) dst[d] = src[d] * p.scale;
    std::fill(dst + p.D, dst + Dp, 0.0f);
    std::int64_t e = static_cast<std::int64_t>(keyLast);
    if (p.causal) e = std::min(e, static_cast<std::int64_t>(i) + shift + 1);
    w.end[r] = e;
    keyEnd = std::max(keyEnd, e);
  }

  const KT* kBase = static_cast<const KT*>(p.k) + static_cast<std::int64_t>(u.b) * p.kStrides[0] +
                    static_cast<std::int64_t>(u.kvh) * p.kStrides[1];
  const VT* vBase = static_cast<const VT*>(p.v) + static_cast<std::int64_t>(u.b) * p.vStrides[0] +
                    static_cast<std::int64_t>(u.kvh) * p.vStrides[1];
  const std::size_t kld = static_cast<std::size_t>(p.kStrides[2]), vld = static_cast<std::size_t>(p.vStrides[2]);
  if (!plan.kInPlace) w.k.resize(kBlock * Dp);
  if (!plan.vInPlace) w.v.resize(kBlock * Dvp);

  for (std::size_t range = u.r0; range < u.r1; ++range) {
    // Past every row's last key an unsplit unit is done; a split one still
    // writes the empty states of its remaining ranges.
    if (!partial && static_cast<std::int64_t>(range * kSpan) >= keyEnd) break;
    const std::size_t rangeEnd = std::min<std::size_t>((range + 1) * kSpan, static_cast<std::size_t>(keyEnd));
    std::fill(w.acc.begin(), w.acc.begin() + static_cast<std::ptrdiff_t>(rows * Dvp), 0.0f);
    std::fill(w.m.begin(), w.m.end(), kNegInf);
    std::fill(w.l.begin(), w.l.end(), 0.0f);
    for (std::size_t j0 = range * kSpan; j0 < rangeEnd; j0 += kBlock) {
      const std::size_t n = std::min<std::size_t>(kBlock, rangeEnd - j0);
      Ahead ahead;
      if (plan.vInPlace) {
        ahead.v = reinterpret_cast<const char*>(vBase + j0 * vld);
        ahead.vStride = vld * sizeof(VT);
        ahead.vBytes = p.Dv * sizeof(VT);
        ahead.vRows = n;
      }
      if (plan.kInPlace && static_cast<std::int64_t>(j0 + kBlock) < keyEnd) {
        ahead.k = reinterpret_cast<const char*>(kBase + (j0 + kBlock) * kld);
        ahead.kStride = kld * sizeof(KT);
        ahead.kBytes = p.D * sizeof(KT);
        ahead.kRows = std::min<std::size_t>(kBlock, static_cast<std::size_t>(keyEnd) - j0 - kBlock);
      }
      const Ahead* fetch = ahead.vRows || ahead.kRows ? &ahead : nullptr;

      // Scores of the block, scaled through the queries.
      if (plan.kInPlace) {
        scoreTile(w.q.data(), Dp, rows, kBase + j0 * kld, kld, n, Dp, w.s.data(), kBlock, fetch);
      } else {
        convertRows(kBase + j0 * kld, kld, n, p.D, Dp, w.k.data());
        scoreTile(w.q.data(), Dp, rows, w.k.data(), Dp, n, Dp, w.s.data(), kBlock, fetch);
      }

      // Masks, then the online softmax: each row's running maximum m, sum l
      // and unnormalised output acc are rescaled when the maximum grows.
      bool any = false;
      for (std::size_t r = 0; r < rows; ++r) {
        float* s = w.s.data() + r * kBlock;
        const std::int64_t visible =
            std::clamp<std::int64_t>(w.end[r] - static_cast<std::int64_t>(j0), 0, static_cast<std::int64_t>(n));
        std::fill(s + visible, s + kBlock, kNegInf);
        if (!p.masks.empty() && visible > 0) {
          const std::size_t h = u.kvh * plan.group + r / u.lt, i = u.i0 + r % u.lt;
          for (const AttentionMaskTerm& t : p.masks) {
            const float* mrow = t.data + static_cast<std::int64_t>(u.b) * t.strides[0] +
                                static_cast<std::int64_t>(h) * t.strides[1] +
                                static_cast<std::int64_t>(i) * t.strides[2];
            for (std::int64_t j = 0; j < visible; ++j) s[j] += mrow[(static_cast<std::int64_t>(j0) + j) * t.strides[3]];
          }
        }
        const std::size_t width = (n + NF - 1) / NF * NF;
        auto vmax = hn::Set(df, w.m[r]);
        for (std::size_t j = 0; j < width; j += NF) vmax = hn::Max(vmax, hn::LoadU(df, s + j));
        const float mb = hn::GetLane(hn::MaxOfLanes(df, vmax));
        if (mb == kNegInf) {
          std::fill(s, s + kBlock, 0.0f);  // nothing visible yet: no weight
          continue;
        }
        any = true;
        const float correction = std::exp(w.m[r] - mb);  // 0 when m was -inf
        const auto vmb = hn::Set(df, mb);
        const auto ninf = hn::Set(df, kNegInf);
        auto vsum = hn::Zero(df);
        for (std::size_t j = 0; j < width; j += NF) {
          const auto x = hn::LoadU(df, s + j);
          const auto e = hn::IfThenZeroElse(hn::Eq(x, ninf), hn::Exp(df, hn::Sub(x, vmb)));
          hn::StoreU(e, df, s + j);
          vsum = hn::Add(vsum, e);
        }
        w.l[r] = w.l[r] * correction + hn::GetLane(hn::SumOfLanes(df, vsum));
        if (correction != 1.0f) {
          float* a = w.acc.data() + r * Dvp;
          const auto vc = hn::Set(df, correction);
          for (std::size_t c = 0; c < Dvp; c += NF) hn::StoreU(hn::Mul(hn::LoadU(df, a + c), vc), df, a + c);
        }
        w.m[r] = mb;
      }
      if (!any) continue;

      if (plan.vInPlace) {
        accumulateTile(w.s.data(), kBlock, rows, vBase + j0 * vld, vld, n, Dvp, w.acc.data(), Dvp);
      } else {
        convertRows(vBase + j0 * vld, vld, n, p.Dv, Dvp, w.v.data());
        accumulateTile(w.s.data(), kBlock, rows, w.v.data(), Dvp, n, Dvp, w.acc.data(), Dvp);
      }
    }

    // The range's states: kept for the merge, or folded into the row's.
    for (std::size_t r = 0; r < rows; ++r) {
      const float* a = w.acc.data() + r * Dvp;
      if (partial) {
        float* dst = partial + ((range - u.r0) * rowsMax + r) * (Dvp + 2);
        dst[0] = w.m[r];
        dst[1] = w.l[r];
        std::copy(a, a + Dvp, dst + 2);
      } else {
        foldRange(w.foldM[r], w.foldL[r], w.foldAcc.data() + r * Dvp, w.m[r], w.l[r], a, Dvp);
      }
    }
  }
  if (partial) return;

  for (std::size_t r = 0; r < rows; ++r) {
    const std::size_t h = u.kvh * plan.group + r / u.lt, i = u.i0 + r % u.lt;
    finishRow(p, h, w.foldM[r], w.foldL[r], w.foldAcc.data() + r * Dvp, p.out + ((u.b * p.Hq + h) * p.L + i) * p.Dv);
  }
}

template <class KT, class VT>
void runAll(const AttentionProblem& p, const Plan& plan) {
  const std::size_t heads = p.B * p.Hkv;
  const std::size_t units = heads * plan.qTiles * plan.splits;
  const std::size_t rowsMax = plan.group * plan.tileQueries;
  const std::size_t stateSize = plan.Dvp + 2;
  // Split: every range's state of every row of a head and query tile (each
  // written before it is read), kept between calls as the scratch is.
  // (The workers see this thread's buffer through the pointer: a
  // thread_local named inside their lambdas would be their own.)
  thread_local std::vector<float> partialBuffer;
  if (plan.splits > 1) {
    const std::size_t needed = heads * plan.qTiles * plan.ranges * rowsMax * stateSize;
    if (partialBuffer.size() < needed) partialBuffer.resize(needed);
  }
  float* const partials = partialBuffer.data();
  auto unitAt = [&](std::size_t idx) {
    const std::size_t split = idx % plan.splits;
    const std::size_t tile = (idx / plan.splits) % plan.qTiles;
    const std::size_t head = idx / (plan.splits * plan.qTiles);
    Unit u;
    u.b = head / p.Hkv;
    u.kvh = head % p.Hkv;
    u.i0 = tile * plan.tileQueries;
    u.lt = std::min(plan.tileQueries, p.L - u.i0);
    u.r0 = split * plan.ranges / plan.splits;
    u.r1 = (split + 1) * plan.ranges / plan.splits;
    return u;
  };
  parallelFor(units, 1, [&](std::size_t b, std::size_t e) {
    thread_local Scratch scratch;
    for (std::size_t idx = b; idx < e; ++idx) {
      const Unit u = unitAt(idx);
      float* partial =
          plan.splits > 1 ? partials + ((idx / plan.splits) * plan.ranges + u.r0) * rowsMax * stateSize : nullptr;
      runUnit<KT, VT>(p, plan, u, scratch, partial);
    }
  });
  if (plan.splits == 1) return;

  // Folds each row's range states in order, as an unsplit unit does. A
  // decoding step's folds are a few thousand additions: they run on this
  // thread, as handing them to the pool would cost more than they do.
  const std::size_t foldFloats = rowsMax * plan.ranges * stateSize;
  parallelFor(heads * plan.qTiles, std::max<std::size_t>(1, 32768 / foldFloats), [&](std::size_t b, std::size_t e) {
    std::vector<float> acc(plan.Dvp);
    for (std::size_t ht = b; ht < e; ++ht) {
      const Unit u = unitAt(ht * plan.splits);
      const float* states = partials + ht * plan.ranges * rowsMax * stateSize;
      for (std::size_t r = 0; r < plan.group * u.lt; ++r) {
        const std::size_t h = u.kvh * plan.group + r / u.lt, i = u.i0 + r % u.lt;
        float m = kNegInf, l = 0.0f;
        std::fill(acc.begin(), acc.end(), 0.0f);
        for (std::size_t range = 0; range < plan.ranges; ++range) {
          const float* s = states + (range * rowsMax + r) * stateSize;
          foldRange(m, l, acc.data(), s[0], s[1], s + 2, plan.Dvp);
        }
        finishRow(p, h, m, l, acc.data(), p.out + ((u.b * p.Hq + h) * p.L + i) * p.Dv);
      }
    }
  });
}

template <class KT>
void dispatchValues(const AttentionProblem& p, const Plan& plan) {
  switch (p.vType) {
    case ScalarType::Float32: runAll<KT, float>(p, plan); break;
    case ScalarType::Float16: runAll<KT, hwy::float16_t>(p, plan); break;
    case ScalarType::BFloat16: runAll<KT, hwy::bfloat16_t>(p, plan); break;
  }
}

void Attention(const AttentionProblem& p) {
  const DF df;
  const std::size_t NF = hn::Lanes(df);
  Plan plan;
  plan.group = p.Hq / p.Hkv;
  plan.Dp = (p.D + NF - 1) / NF * NF;
  plan.Dvp = (p.Dv + NF - 1) / NF * NF;
  plan.tileQueries = std::min(p.L, std::max<std::size_t>(1, kTileRows / plan.group));
  plan.qTiles = (p.L + plan.tileQueries - 1) / plan.tileQueries;
  // Keys and values are read in place, converted in registers, when their
  // rows fill whole vectors and at most two groups of four query rows read
  // them (a decoding step's heads of one group: the block's second read
  // comes from the first cache level, at half the bytes of floats, and the
  // block is not written out again); otherwise each block is converted once
  // into float32 rows.
  const bool fewRows = plan.group * plan.tileQueries <= 8;
  plan.kInPlace = p.D % NF == 0 && (fewRows || p.kType == ScalarType::Float32);
  plan.vInPlace = p.Dv % NF == 0 && (fewRows || p.vType == ScalarType::Float32);
  // Few heads and query tiles (decoding): split the key ranges too, so that
  // every thread has work.
  const std::size_t base = p.B * p.Hkv * plan.qTiles;
  const std::size_t threads = threadCount();
  plan.ranges = (p.S + kSpan - 1) / kSpan;
  plan.splits = 1;
  if (threads > 1 && base < 4 * threads) plan.splits = std::min((4 * threads + base - 1) / base, plan.ranges);
  switch (p.kType) {
    case ScalarType::Float32: dispatchValues<float>(p, plan); break;
    case ScalarType::Float16: dispatchValues<hwy::float16_t>(p, plan); break;
    case ScalarType::BFloat16: dispatchValues<hwy::bfloat16_t>(p, plan); break;
  }
}

}  // namespace HWY_NAMESPACE
}  // namespace arrays::kernels
HWY_AFTER_NAMESPACE();

#if HWY_ONCE
namespace arrays::kernels {

HWY_EXPORT(Attention);

void attention(const AttentionProblem& p) {
  if (p.B == 0 || p.Hq == 0 || p.L == 0 || p.Dv == 0) return;
  if (p.S == 0) {
    std::fill(p.out, p.out + p.B * p.Hq * p.L * p.Dv, 0.0f);
    return;
  }
  HWY_DYNAMIC_DISPATCH(Attention)(p);
}

}  // namespace arrays::kernels
#endif  // HWY_ONCE
