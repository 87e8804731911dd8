/*
 * Checks the fused attention, rotary position and normalization routines against plain
 * double-precision formulas, or against the same routine run on a dense or widened copy. Attention
 * tests feed one set of random inputs to the library and to a naive reference, whose mask callback
 * must describe the same mask as the library's mask object. The runs vary masks, head grouping,
 * dtypes, strides, thread counts and SIMD targets. Thread count and SIMD target are process-wide
 * settings, so the tests that change them reset them at the end.
 */
#include <arrays/Arrays.hpp>

#include <arrays/kernels/Parallel.hpp>

#include <gtest/gtest.h>
#include <hwy/targets.h>

#include <cmath>
#include <optional>
#include <random>
#include <thread>

using namespace arrays;

namespace {

// A fixed seed repeats the same data on every run, and callers use different seeds so that
// queries, keys and values are not copies of one another.
std::vector<float> normals(std::size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::normal_distribution<float> d(0.0f, 1.0f);
  std::vector<float> v(n);
  for (float& x : v) x = d(rng);
  return v;
}

// Naive attention in double. maskFn(b, h, i, j) returns the additive term
// (-inf hides); sinks may be empty.
std::vector<double> referenceAttention(const std::vector<float>& q, const std::vector<float>& k,
                                       const std::vector<float>& v, int B, int Hq, int Hkv, int L, int S, int D,
                                       double scale, const std::function<double(int, int, int, int)>& maskFn,
                                       const std::vector<float>& sinks) {
  std::vector<double> out(static_cast<std::size_t>(B) * Hq * L * D, 0.0);
  // Consecutive query heads share a key/value head: with Hq 8 and Hkv 2 the group is 4, so heads 0
  // to 3 read key head 0 and heads 4 to 7 read head 1. Hq must be a multiple of Hkv, or h / group
  // could run past the last key head.
  int group = Hq / Hkv;
  for (int b = 0; b < B; ++b)
    for (int h = 0; h < Hq; ++h)
      for (int i = 0; i < L; ++i) {
        std::vector<double> s(S);
        // The sink's logit takes part in the softmax, so it takes part in the maximum too.
        // Subtracting the maximum makes the largest exponent 0, which keeps exp from overflowing.
        double mx = sinks.empty() ? -INFINITY : sinks[h];
        for (int j = 0; j < S; ++j) {
          double acc = 0;
          for (int d = 0; d < D; ++d)
            acc += double(q[((b * Hq + h) * L + i) * D + d]) * k[((b * Hkv + h / group) * S + j) * D + d];
          s[j] = acc * scale + maskFn(b, h, i, j);
          mx = std::max(mx, s[j]);
        }
        // Going on would compute -infinity minus -infinity, which is NaN; skipping leaves the
        // zeros that out was filled with.
        if (mx == -INFINITY) continue;  // a row that sees no key is zero
        // The sink adds to the denominator but has no value vector, so with one the key weights
        // sum to less than 1.
        double denom = sinks.empty() ? 0.0 : std::exp(sinks[h] - mx);
        for (int j = 0; j < S; ++j) denom += std::exp(s[j] - mx);
        for (int j = 0; j < S; ++j) {
          double p = std::exp(s[j] - mx) / denom;
          for (int d = 0; d < D; ++d)
            out[((b * Hq + h) * L + i) * D + d] += p * v[((b * Hkv + h / group) * S + j) * D + d];
        }
      }
  return out;
}

TEST(Attention, MatchesFloat64ReferenceForEveryMaskModeAndHeadGrouping) {
  const int B = 2, D = 16;
  struct Shape4 {
    int Hq, Hkv, L, S;
  };
  // The heads per key head are 1, 2, 6 and 4, and the middle two shapes have more keys than
  // queries, as when earlier keys are cached.
  const Shape4 shapes[] = {{4, 4, 5, 5}, {4, 2, 3, 7}, {6, 1, 1, 9}, {8, 2, 4, 4}};
  enum Mode { None, Causal, BoolArray, AdditiveArray, TwoArrays, CausalWithSinks };
  for (const Shape4& sh : shapes) {
    std::vector<float> q = normals(B * sh.Hq * sh.L * D, 1), k = normals(B * sh.Hkv * sh.S * D, 2),
                       v = normals(B * sh.Hkv * sh.S * D, 3);
    Array qa(q, {B, sh.Hq, sh.L, D}), ka(k, {B, sh.Hkv, sh.S, D}), va(v, {B, sh.Hkv, sh.S, D});
    // A boolean [L, S] window mask and an additive per-batch bias [B, 1, 1, S].
    std::vector<int> window(sh.L * sh.S);
    // Hides keys 2, 5, 8 and so on in each row; key 0 stays visible, so no row ends up empty.
    for (int i = 0; i < sh.L; ++i)
      for (int j = 0; j < sh.S; ++j) window[i * sh.S + j] = (j + 1) % 3 != 0 || j == 0;
    Array boolMask = Array(window, {sh.L, sh.S}).astype(bool_);
    std::vector<float> bias = normals(B * sh.S, 4);
    // The axes of size 1 broadcast over heads and queries, which is why addFn ignores h and i.
    Array addMask(bias, {B, 1, 1, sh.S});
    std::vector<float> sinks = normals(sh.Hq, 5);
    // The queries stand for the last L of S positions. With L 3 and S 7 the offset is 4, so query
    // 0 sees keys 0 to 4 and query 2 sees all seven.
    const int offset = sh.S - sh.L;
    for (Mode mode : {None, Causal, BoolArray, AdditiveArray, TwoArrays, CausalWithSinks}) {
      fast::AttentionMask m;
      // The callbacks capture by reference, which works because what they refer to lives until the
      // end of this loop pass, after the reference has run.
      std::function<double(int, int, int, int)> fn = [](int, int, int, int) { return 0.0; };
      auto boolFn = [&](int, int, int i, int j) { return window[i * sh.S + j] ? 0.0 : -INFINITY; };
      auto addFn = [&](int b, int, int, int j) { return double(bias[b * sh.S + j]); };
      auto causalFn = [&](int, int, int i, int j) { return j <= i + offset ? 0.0 : -INFINITY; };
      switch (mode) {
        case None: break;
        case Causal:
          m = fast::AttentionMask::causal();
          fn = causalFn;
          break;
        case BoolArray:
          m = fast::AttentionMask::array(boolMask);
          fn = boolFn;
          break;
        case AdditiveArray:
          m = fast::AttentionMask::array(addMask);
          fn = addFn;
          break;
        case TwoArrays:
          // Several masks combine by adding their terms. A key hidden by the boolean one stays
          // hidden, since -infinity plus a finite bias is still -infinity.
          m = fast::AttentionMask::arraysOf({boolMask, addMask});
          fn = [&](int b, int h, int i, int j) { return boolFn(b, h, i, j) + addFn(b, h, i, j); };
          break;
        case CausalWithSinks:
          m = fast::AttentionMask::causal();
          fn = causalFn;
          break;
      }
      // Sinks are not part of the mask: they go in as a separate array with one logit per query
      // head, and an empty Array stands for none.
      std::vector<float> sk = mode == CausalWithSinks ? sinks : std::vector<float>{};
      double scale = 1.0 / std::sqrt(double(D));
      Array got =
          fast::scaledDotProductAttention(qa, ka, va, float(scale), m, sk.empty() ? Array() : Array(sk, {sh.Hq}));
      // The loop below indexes g by the size of ref, so a wrong shape has to stop the test first.
      ASSERT_EQ(got.shape(), (Shape{B, sh.Hq, sh.L, D}));
      std::vector<double> ref = referenceAttention(q, k, v, B, sh.Hq, sh.Hkv, sh.L, sh.S, D, scale, fn, sk);
      std::vector<float> g = got.toVector<float>();
      for (std::size_t t = 0; t < ref.size(); ++t)
        ASSERT_NEAR(g[t], ref[t], 1e-5) << "mode " << mode << " Hq " << sh.Hq << " Hkv " << sh.Hkv << " L " << sh.L
                                        << " S " << sh.S << " at " << t;
    }
  }
}

TEST(Attention, CausalQueryBlockShorterThanKeysSeesThePrefix) {
  // One query after 3 cached keys sees all 4 keys; the first of two queries
  // sees 3 of them.
  Array q = ones({1, 1, 2, 2});
  // Zero keys make every score 0, so the visible keys share the weight equally and the output is
  // the mean of their values. With two features per row, out[2] starts the second query.
  Array k = zeros({1, 1, 4, 2});
  Array v(std::vector<float>{1, 1, 2, 2, 3, 3, 4, 4}, {1, 1, 4, 2});
  std::vector<float> out =
      fast::scaledDotProductAttention(q, k, v, 1.0f, fast::AttentionMask::causal()).toVector<float>();
  EXPECT_NEAR(out[0], 2.0f, 1e-6);  // mean of 1, 2, 3
  EXPECT_NEAR(out[2], 2.5f, 1e-6);  // mean of 1..4
  // Three query heads cannot be divided evenly over two key heads.
  EXPECT_THROW(fast::scaledDotProductAttention(ones({1, 3, 1, 2}), zeros({1, 2, 4, 2}), zeros({1, 2, 4, 2}), 1.0f),
               ArrayError);
  // The result takes the dtype of the queries, although keys and values are float32 here.
  EXPECT_EQ(fast::scaledDotProductAttention(q.astype(bfloat16), k, v, 1.0f).dtype(), bfloat16);
}

// The shapes decoding and prefill use: key/value caches in float16 or
// bfloat16 (the reference reads the same rounded values), long key runs that
// cross many blocks with odd lengths, head sizes that do not fill whole
// vectors, one and several threads (the keys of a decode step are split
// over threads and merged).
struct LongCase {
  // Ends up in the generated test's name, so it must be unique in the list and hold only letters
  // and digits.
  const char* name;
  int Hq, Hkv, L, S, D;
  Dtype kv;
  enum { None, Causal, CausalWithSinks, BoolWindow } mask;
};

class AttentionLong : public ::testing::TestWithParam<LongCase> {};

TEST_P(AttentionLong, MatchesFloat64Reference) {
  const LongCase c = GetParam();
  const int B = 1;
  std::vector<float> q = normals(std::size_t(B) * c.Hq * c.L * c.D, 11);
  Array ka = Array(normals(std::size_t(B) * c.Hkv * c.S * c.D, 12), {B, c.Hkv, c.S, c.D}).astype(c.kv);
  Array va = Array(normals(std::size_t(B) * c.Hkv * c.S * c.D, 13), {B, c.Hkv, c.S, c.D}).astype(c.kv);
  std::vector<float> k = ka.astype(float32).toVector<float>(), v = va.astype(float32).toVector<float>();
  std::vector<float> sinks = normals(c.Hq, 14);
  std::vector<int> window(std::size_t(c.L) * c.S);
  // The index runs over the flattened window. In the case that uses it S is 777, a multiple of 7,
  // so each row hides the same keys: 3, 10, 17 and so on.
  for (std::size_t t = 0; t < window.size(); ++t) window[t] = t % 7 != 3;
  // Negative when there are more queries than keys. With L 9 and S 5 it is -4, so queries 0 to 3
  // see no key and must come out as zero, and query 4 sees only key 0.
  const int offset = c.S - c.L;
  fast::AttentionMask m;
  std::function<double(int, int, int, int)> fn = [](int, int, int, int) { return 0.0; };
  if (c.mask == LongCase::Causal || c.mask == LongCase::CausalWithSinks) {
    m = fast::AttentionMask::causal();
    fn = [&](int, int, int i, int j) { return j <= i + offset ? 0.0 : -INFINITY; };
  } else if (c.mask == LongCase::BoolWindow) {
    m = fast::AttentionMask::array(Array(window, {c.L, c.S}).astype(bool_));
    fn = [&](int, int, int i, int j) { return window[std::size_t(i) * c.S + j] ? 0.0 : -INFINITY; };
  }
  std::vector<float> sk = c.mask == LongCase::CausalWithSinks ? sinks : std::vector<float>{};
  const double scale = 1.0 / std::sqrt(double(c.D));
  std::vector<double> ref = referenceAttention(q, k, v, B, c.Hq, c.Hkv, c.L, c.S, c.D, scale, fn, sk);
  // The reference is computed once and both thread counts must meet it, so an error in splitting
  // or merging the work shows up in the run with 8.
  for (std::size_t threads : {1, 8}) {
    kernels::setThreadCount(threads);
    Array got = fast::scaledDotProductAttention(Array(q, {B, c.Hq, c.L, c.D}), ka, va, float(scale), m,
                                                sk.empty() ? Array() : Array(sk, {c.Hq}));
    std::vector<float> g = got.toVector<float>();
    ASSERT_EQ(g.size(), ref.size());
    for (std::size_t t = 0; t < ref.size(); ++t) ASSERT_NEAR(g[t], ref[t], 2e-5) << threads << " threads, at " << t;
  }
  // The forced count would otherwise carry over into later tests in the same process.
  kernels::setThreadCount(0);
}

// Head sizes 72 and 40 leave half a vector over where a vector holds 16 floats, and the odd key
// counts leave a remainder for any even block size.
INSTANTIATE_TEST_SUITE_P(
    Shapes, AttentionLong,
    ::testing::Values(LongCase{"DecodeBf16Over4096Keys", 8, 2, 1, 4096, 128, bfloat16, LongCase::None},
                      LongCase{"DecodeF16CausalSinksOddKeys", 8, 2, 1, 4095, 64, float16, LongCase::CausalWithSinks},
                      LongCase{"DecodeF32GroupOf8", 16, 2, 1, 1000, 128, float32, LongCase::Causal},
                      LongCase{"FewQueriesBf16Window", 4, 1, 3, 777, 72, bfloat16, LongCase::BoolWindow},
                      LongCase{"PrefillF16Causal", 4, 2, 67, 67, 40, float16, LongCase::Causal},
                      LongCase{"ChunkedPrefillBf16Sinks", 6, 3, 45, 301, 128, bfloat16, LongCase::CausalWithSinks},
                      LongCase{"MoreQueriesThanKeysCausal", 2, 1, 9, 5, 16, float32, LongCase::Causal}),
    [](const ::testing::TestParamInfo<LongCase>& info) { return std::string(info.param.name); });

// A cache keeps its keys in a larger buffer and hands out the filled part as
// a view; reading the view in place gives the same result as a copy, on
// every SIMD target the CPU offers (and the portable fallback).
TEST(Attention, CacheViewsAndEverySimdTargetAgree) {
  const int Hq = 4, Hkv = 2, S = 203, capacity = 256, D = 64;
  Array q(normals(Hq * D, 21), {1, Hq, 1, D});
  Array kBuf = Array(normals(Hkv * capacity * D, 22), {1, Hkv, capacity, D}).astype(bfloat16);
  Array vBuf = Array(normals(Hkv * capacity * D, 23), {1, Hkv, capacity, D}).astype(float16);
  // Each head fills 203 of its 256 rows, so the next head starts 256 * 64 elements on, not 203 *
  // 64. Code that took the view for dense would read the unfilled rows.
  Array kView = slice(kBuf, {0, 0, 0, 0}, {1, Hkv, S, D}), vView = slice(vBuf, {0, 0, 0, 0}, {1, Hkv, S, D});
  // Without this gap the test would exercise nothing beyond dense input.
  ASSERT_FALSE(kView.isContiguous());
  std::vector<float> k = kView.astype(float32).toVector<float>(), v = vView.astype(float32).toVector<float>();
  const double scale = 0.125;
  std::vector<double> ref = referenceAttention(q.toVector<float>(), k, v, 1, Hq, Hkv, 1, S, D, scale,
                                               [](int, int, int, int) { return 0.0; }, {});
  // Each pass restricts dispatch to one target, so code paths that the CPU would not normally
  // choose are run too.
  for (std::int64_t target : hwy::SupportedAndGeneratedTargets()) {
    hwy::SetSupportedTargetsForTest(target);
    std::vector<float> g = fast::scaledDotProductAttention(q, kView, vView, float(scale)).toVector<float>();
    for (std::size_t t = 0; t < ref.size(); ++t) ASSERT_NEAR(g[t], ref[t], 2e-5) << hwy::TargetName(target);
  }
  // Zero lifts the restriction and returns to normal detection.
  hwy::SetSupportedTargetsForTest(0);
}

TEST(Rope, RotatesPairsByClosedFormAnglesAtEveryOffset) {
  const int L = 3, D = 8, dims = 6;
  std::vector<float> xs = normals(2 * L * D, 9);
  Array x(xs, {2, L, D});
  for (bool traditional : {false, true})
    for (std::int64_t offset : {0, 5, 1000}) {
      std::vector<float> got = fast::rope(x, dims, traditional, 10000.0f, 0.5f, offset).toVector<float>();
      for (int b = 0; b < 2; ++b)
        for (int l = 0; l < L; ++l)
          for (int i = 0; i < dims / 2; ++i) {
            // The angle is scale times position times base^(-2i / dims). With offset 5 and l 1,
            // pair 0 turns by 0.5 * 6 = 3 radians, and later pairs turn more slowly.
            double theta = 0.5 * double(offset + l) * std::pow(10000.0, -2.0 * i / dims);
            // The traditional layout pairs neighbours, (0,1), (2,3), (4,5); the other pairs the
            // two halves of the rotated features, (0,3), (1,4), (2,5).
            int i1 = traditional ? 2 * i : i, i2 = traditional ? 2 * i + 1 : i + dims / 2;
            const float* in = &xs[(b * L + l) * D];
            const float* o = &got[(b * L + l) * D];
            // The tolerance grows with the offset because float32 gets coarser for large angles:
            // near 500 radians its neighbours are about 3e-5 apart. At offset 1000 the bound is
            // 2.2e-3.
            EXPECT_NEAR(o[i1], in[i1] * std::cos(theta) - in[i2] * std::sin(theta), 2e-4 * (1 + offset / 100.0));
            EXPECT_NEAR(o[i2], in[i1] * std::sin(theta) + in[i2] * std::cos(theta), 2e-4 * (1 + offset / 100.0));
            EXPECT_EQ(o[6], in[6]);  // features past dims pass through
            EXPECT_EQ(o[7], in[7]);
          }
    }
  // Explicit periods replace base; per-batch offsets shift each row.
  Array freqs(std::vector<float>{1.0f, 2.0f, 4.0f}, {3});
  // base is left empty because freqs supplies one period per pair, and the angle is position
  // divided by period. In this layout feature 2 is paired with feature 2 + 3 = 5.
  std::vector<float> f = fast::rope(x, dims, false, std::nullopt, 1.0f, 2, freqs).toVector<float>();
  double theta = 2.0 / 4.0;  // position 2, pair 2
  EXPECT_NEAR(f[2], xs[2] * std::cos(theta) - xs[5] * std::sin(theta), 1e-5);
  Array perRow = fast::rope(x, dims, false, 10000.0f, 1.0f, Array(std::vector<int>{0, 7}, {2}));
  Array row1 = fast::rope(sliceAxis(x, 0, 1, 2), dims, false, 10000.0f, 1.0f, 7);
  // Batch row 1 with its own start of 7 must equal that row rotated alone from a shared offset of
  // 7, bit patterns of zero aside.
  EXPECT_EQ(sliceAxis(perRow, 0, 1, 2).toVector<float>(), row1.toVector<float>());
  // An odd number of features cannot be split into pairs.
  EXPECT_THROW(fast::rope(x, 5, false, 10000.0f, 1.0f, 0), ArrayError);
  // bfloat16 heads split out of projected rows ([B, L, H, D] seen as
  // [B, H, L, D]) turn as their float32 copy does, rounded once; per-batch
  // offsets too.
  Array projected = Array(normals(2 * 300 * 4 * D, 10), {2, 300, 4, D}).astype(bfloat16);
  Array heads = transpose(projected, {0, 2, 1, 3});
  Array copy = contiguous(heads).astype(float32);
  for (bool traditional : {false, true}) {
    Array got = fast::rope(heads, dims, traditional, 10000.0f, 1.0f, 17);
    EXPECT_EQ(got.dtype(), bfloat16);
    // Widening bfloat16 to float32 is exact, so equality here compares the rounded results
    // themselves, with no tolerance.
    EXPECT_EQ(
        got.astype(float32).toVector<float>(),
        fast::rope(copy, dims, traditional, 10000.0f, 1.0f, 17).astype(bfloat16).astype(float32).toVector<float>());
  }
  const Array offsets(std::vector<int>{3, 40}, {2});
  EXPECT_EQ(fast::rope(heads, dims, false, 10000.0f, 1.0f, offsets).astype(float32).toVector<float>(),
            fast::rope(copy, dims, false, 10000.0f, 1.0f, offsets).astype(bfloat16).astype(float32).toVector<float>());
}

// A thread keeps the angles of its last rotation for the next one with the
// same positions: each call of a sequence that changes one thing at a time
// must turn as the same call does on a fresh thread (nothing kept).
TEST(Rope, EachCallTurnsByItsOwnAnglesWhateverTheCallBeforeIt) {
  const int D = 8;
  Array x3(normals(2 * 3 * D, 31), {2, 3, D});
  Array x2 = sliceAxis(x3, 1, 0, 2);
  struct Call {
    const char* what;
    int dims;
    // Empty in the calls that give periods, and set in the others.
    std::optional<float> base;
    std::vector<float> periods;
    float scale;
    std::vector<int> offsets;  // one: shared by every batch row
    bool shortRows;
  };
  // The order is part of the test, since each call meets what the one before it left behind.
  // "other starts" differs from its predecessor only in the second row, 7 against 8, so a check of
  // the first start alone would reuse stale angles. "same again" repeats a call so that kept
  // angles can be used.
  const Call calls[] = {
      {"first", 6, 10000.0f, {}, 1.0f, {5}, false},
      {"next position", 6, 10000.0f, {}, 1.0f, {6}, false},
      {"same again", 6, 10000.0f, {}, 1.0f, {6}, false},
      {"other base", 6, 500000.0f, {}, 1.0f, {6}, false},
      {"other scale", 6, 500000.0f, {}, 0.5f, {6}, false},
      {"fewer features", 4, 500000.0f, {}, 0.5f, {6}, false},
      {"periods", 6, std::nullopt, {1.0f, 2.0f, 4.0f}, 1.0f, {6}, false},
      {"other periods", 6, std::nullopt, {1.0f, 2.0f, 8.0f}, 1.0f, {6}, false},
      {"a start per row", 6, 10000.0f, {}, 1.0f, {0, 7}, false},
      {"other starts", 6, 10000.0f, {}, 1.0f, {0, 8}, false},
      {"fewer positions", 6, 10000.0f, {}, 1.0f, {0, 8}, true},
      {"back to the first", 6, 10000.0f, {}, 1.0f, {5}, false},
  };
  auto turn = [&](const Call& c) {
    const Array& x = c.shortRows ? x2 : x3;
    const Array freqs = c.periods.empty() ? Array() : Array(c.periods, {int(c.periods.size())});
    // A single start goes through the integer overload and a start per row through the array one,
    // so both are covered in one sequence.
    const Array out = c.offsets.size() == 1
                          ? fast::rope(x, c.dims, false, c.base, c.scale, c.offsets[0], freqs)
                          : fast::rope(x, c.dims, false, c.base, c.scale, Array(c.offsets, {2}), freqs);
    return out.toVector<float>();
  };
  for (const Call& c : calls) {
    const std::vector<float> got = turn(c);
    std::vector<float> fresh;
    // got comes from the test's own thread, which carries its state from call to call, while each
    // fresh result has a new thread. Joining at once makes it safe to capture by reference and to
    // read fresh below.
    std::thread([&] { fresh = turn(c); }).join();
    EXPECT_EQ(got, fresh) << c.what;
  }
}

TEST(Norms, RmsAndLayerNormInBfloat16MatchFloat64) {
  const int rows = 4, d = 64;
  Array x = Array(normals(rows * d, 11), {rows, d}).astype(bfloat16);
  Array w = (Array(normals(d, 12), {d}) * 0.1f + 1.0f).astype(bfloat16);
  Array bias = Array(normals(d, 13), {d}).astype(bfloat16);
  // Reading the inputs back after the cast gives the formulas the rounded values that the library
  // sees, so input rounding does not count as error.
  std::vector<float> xv = x.toVector<float>(), wv = w.toVector<float>(), bv = bias.toVector<float>();
  Array rms = fast::rmsNorm(x, w, 1e-5f);
  Array ln = fast::layerNorm(x, w, bias, 1e-5f);
  EXPECT_EQ(rms.dtype(), bfloat16);
  std::vector<float> r = rms.toVector<float>(), l = ln.toVector<float>();
  for (int i = 0; i < rows; ++i) {
    double ss = 0, mu = 0, var = 0;
    for (int j = 0; j < d; ++j) ss += double(xv[i * d + j]) * xv[i * d + j];
    for (int j = 0; j < d; ++j) mu += xv[i * d + j] / double(d);
    // The variance divides by d, not d - 1.
    for (int j = 0; j < d; ++j) var += (xv[i * d + j] - mu) * (xv[i * d + j] - mu) / d;
    for (int j = 0; j < d; ++j) {
      // Epsilon is added under the root, to the mean square here and to the variance below. The
      // weight scales the normalized value, and the bias of the layer norm is added last,
      // unscaled.
      double er = xv[i * d + j] / std::sqrt(ss / d + 1e-5) * wv[j];
      double el = (xv[i * d + j] - mu) / std::sqrt(var + 1e-5) * wv[j] + bv[j];
      EXPECT_NEAR(r[i * d + j], er, std::fabs(er) / 128 + 1e-6);  // one bf16 rounding
      EXPECT_NEAR(l[i * d + j], el, std::fabs(el) / 128 + 1e-6);
    }
  }
  // Dividing by the weight recovers the unweighted value. Both sides have been rounded to
  // bfloat16, so the bound is twice as wide as above.
  EXPECT_NEAR(fast::rmsNorm(x, Array(), 1e-5f).astype(float32).toVector<float>()[0], r[0] / wv[0],
              std::fabs(r[0] / wv[0]) / 64);
  // The weight needs one entry per feature, 64 here, and 3 does not fit.
  EXPECT_THROW(fast::rmsNorm(x, ones({3}), 1e-5f), ArrayError);
  // Half-width input is normed as its float32 widening is, rounded once, and
  // a strided view (a head split out of a wider row) as its copy is; the rows
  // go over the pool when there are many.
  const auto same = [](const Array& a, const Array& b) {
    // Widening alone would hide a wrong dtype, so that is compared too.
    return a.dtype() == b.dtype() && a.astype(float32).toVector<float>() == b.astype(float32).toVector<float>();
  };
  EXPECT_TRUE(same(rms, fast::rmsNorm(x.astype(float32), w, 1e-5f).astype(bfloat16)));
  // A weight given in float32, or as a strided view, is the same weight.
  EXPECT_TRUE(same(rms, fast::rmsNorm(x, w.astype(float32), 1e-5f)));
  // Stacking on axis 1 and flattening gives w0, w0, w1, w1 and so on; taking every second element
  // yields w again, as a view with a stride of 2.
  EXPECT_TRUE(
      same(rms, fast::rmsNorm(x, sliceAxis(stack({w, w}, 1).reshape({2 * d}).astype(float32), 0, 0, 2 * d, 2), 1e-5f)));
  Array wide = Array(normals(512 * 2 * d, 14), {512, 2 * d}).astype(float16);
  // The heads become [2, 512, 64], where consecutive rows of one head lie 128 elements apart with
  // the other head's row in between.
  Array heads = transpose(wide.reshape({512, 2, d}), {1, 0, 2});
  EXPECT_TRUE(
      same(fast::rmsNorm(heads, w, 1e-5f), fast::rmsNorm(contiguous(heads).astype(float32), w, 1e-5f).astype(float16)));
}

}  // namespace
