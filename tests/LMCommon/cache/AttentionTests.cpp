/*
 * Compares the attention kernels with plain-loop references, first on single calls and then
 * through caches that grow step by step. Inputs are random arrays built from fixed seeds, so a
 * failure repeats with the same numbers. Where keys and values are quantised, the reference
 * attends over their dequantised form, so rounding from quantisation is present on both sides and
 * the tolerance covers just the arithmetic. Each mask handed to a kernel is paired with a
 * predicate that states the same visibility rule one key at a time. The later tests check which
 * route a cache takes and the masks for bidirectional attention.
 */
#include "AttentionReference.hpp"
#include "Dequantized.hpp"

#include <LMCommon/cache/AttentionScores.hpp>
#include <LMCommon/layers/AttentionWithCacheUpdate.hpp>
#include <LMCommon/cache/KVCacheSimple.hpp>
#include <LMCommon/cache/QuantizedAttention.hpp>
#include <LMCommon/cache/QuantizedKVCache.hpp>

#include <arrays/Creation.hpp>
#include <arrays/Elementwise.hpp>
#include <arrays/Linalg.hpp>
#include <arrays/Layout.hpp>
#include <arrays/Quantized.hpp>
#include <arrays/Reductions.hpp>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

using namespace LMCommon;
namespace ref = attention_reference;
using ref::maxAbsDiff;
using ref::randomArray;

namespace {

// Feeds the kernels directly and also rebuilds a quantised cache's expected contents, so both
// sides of a comparison must go through the same group size and bit width.
QuantizedArray quantized(const arrays::Array& x, std::int64_t groupSize, std::int64_t bits) {
  auto [data, scales, biases] = arrays::quantize(x, static_cast<int>(groupSize), static_cast<int>(bits));
  return {data, scales, biases};
}

// Keys or values with each key/value head repeated r times.
arrays::Array repeated(const arrays::Array& x, std::int64_t r) { return arrays::repeat(x, r, 1); }

// A boolean [B, 1, L, S] mask hiding a different key in each row.
arrays::Array rowMask(std::int64_t b, std::int64_t l, std::int64_t s) {
  // Values are pushed row, query, key, which is the row-major order of the shape below. With s =
  // 4, row 1 and query 2 hide key (1 + 2) % 4 = 3. Callers need s of at least 2: with a single key
  // every query would have nothing left to attend to, and the reference would divide by a zero
  // total.
  std::vector<bool> data;
  for (std::int64_t i = 0; i < b; ++i)
    for (std::int64_t q = 0; q < l; ++q)
      for (std::int64_t k = 0; k < s; ++k) data.push_back(k != (i + q) % s);
  return arrays::Array(data, {b, 1, l, s});
}

ref::Visibility fromRowMask(std::int64_t l, std::int64_t s) {
  // Must stay the same formula as rowMask, since tests use the two as one mask. The head argument
  // is ignored because the array has a head axis of size 1 and so applies to all heads alike.
  return [=](std::int64_t b, std::int64_t, std::int64_t q, std::int64_t k) { return k != (b + q) % s; };
  (void)l;
}

}  // namespace

TEST(AttentionScores, GroupedProductsEqualProductsWithRepeatedHeads) {
  // Four query heads over 4, 2 and 1 key/value heads give repeat factors of 1, 2 and 4, from no
  // sharing to one head shared by all.
  for (std::int64_t kvHeads : {4, 2, 1}) {
    SCOPED_TRACE(kvHeads);
    auto q = randomArray({2, 4, 3, 8}, 1), k = randomArray({2, kvHeads, 5, 8}, 2);
    auto v = randomArray({2, kvHeads, 5, 6}, 3);
    const std::int64_t r = 4 / kvHeads;
    auto scores = groupedAttentionScores(q, k, 0.5f);
    EXPECT_EQ(scores.shape(), (arrays::Shape{2, 4, 3, 5}));
    // The scale is folded into the queries before the product, so the expected scores already
    // carry the 0.5 that the grouped call takes as an argument.
    auto expectedScores =
        arrays::matmul(arrays::multiply(q, arrays::Array(0.5f)), arrays::swapaxes(repeated(k, r), -1, -2));
    EXPECT_LT(maxAbsDiff(scores, expectedScores), 1e-5f);

    auto weights = arrays::softmax(scores, -1);
    auto out = groupedAttentionOutput(weights, v, 4);
    EXPECT_EQ(out.shape(), (arrays::Shape{2, 4, 3, 6}));
    EXPECT_LT(maxAbsDiff(out, arrays::matmul(weights, repeated(v, r))), 1e-5f);
  }
}

TEST(AttentionScores, MasksByArrayAndByMode) {
  auto scores = randomArray({1, 2, 3, 4}, 4);
  // Hidden scores are set to the lowest finite float, not to minus infinity, and the checks below
  // compare exactly.
  const float fill = std::numeric_limits<float>::lowest();

  EXPECT_EQ(maxAbsDiff(applyAttentionMaskMode(scores, AttentionMaskMode::none()), scores), 0.0f);
  EXPECT_EQ(maxAbsDiff(applyAttentionMaskMode(scores, AttentionMaskMode::arrays({})), scores), 0.0f);
  EXPECT_EQ(maxAbsDiff(applyAttentionMaskMode(scores, AttentionMaskMode::array(arrays::zeros({3, 4}))), scores), 0.0f);

  // The element type decides what a mask means. Floating-point zeros are added and change nothing,
  // as above, while the same zeros as booleans hide every key.
  auto hidden = applyAttentionMaskMode(scores, AttentionMaskMode::array(arrays::zeros({3, 4}, arrays::Dtype::Bool)));
  for (float x : hidden.toVector<float>()) EXPECT_EQ(x, fill);

  // Causal with the query block at the end of the keys: row i sees j <= i + 1.
  auto causal = applyAttentionMaskMode(scores, AttentionMaskMode::causal()).toVector<float>();
  auto original = scores.toVector<float>();
  for (std::size_t i = 0; i < causal.size(); ++i) {
    // Dividing by the 4 columns counts rows across both heads, and the remainder by 3 drops the
    // head. Index 17 gives 17 / 4 = 4, row 4 % 3 = 1 and column 1, which is at most 2 and
    // therefore keeps its score.
    const std::size_t row = (i / 4) % 3, column = i % 4;
    EXPECT_EQ(causal[i], column <= row + 1 ? original[i] : fill) << i;
  }
  // A single query against ten keys stands at position 9, so a causal mask hides nothing during
  // one-token decoding.
  auto decode = randomArray({1, 1, 1, 10}, 5);
  EXPECT_EQ(maxAbsDiff(applyAttentionMaskMode(decode, AttentionMaskMode::causal()), decode), 0.0f);

  // A 4-D mask gets a group axis; a 3-D one is left to broadcast as it is.
  auto grouped = randomArray({1, 2, 2, 3, 4}, 6);
  // The scores here are five-dimensional, with query heads split into 2 groups of 2. This case
  // checks the shape alone; the all-true 3-D mask below must also leave the values untouched.
  auto mask4 = rowMask(1, 3, 4);
  EXPECT_EQ(applyAttentionMask(mask4, grouped, 2).shape(), (arrays::Shape{1, 2, 2, 3, 4}));
  auto mask3 = arrays::ones({2, 3, 4}, arrays::Dtype::Bool);
  EXPECT_EQ(maxAbsDiff(applyAttentionMask(mask3, grouped, 2), grouped), 0.0f);

  // The fill has to be finite in the type of the scores. The float32 minimum would overflow to
  // minus infinity in half precision, whose own lowest value is -65504.
  EXPECT_EQ(maskFillValue(arrays::Dtype::Float16).item<float>(), -65504.0f);
  EXPECT_NEAR(maskFillValue(arrays::Dtype::BFloat16).item<float>(), -3.3895314e38f, 1e32f);
}

TEST(QuantizedAttention, EqualsAttentionOverTheDequantisedKeysAndValues) {
  struct Case {
    std::int64_t heads, kvHeads, groupSize, bits, queries, keys;
  } cases[] = {
      {2, 2, 64, 8, 1, 10}, {8, 2, 64, 4, 3, 10}, {4, 1, 32, 4, 4, 4}, {6, 3, 128, 8, 2, 7}, {4, 2, 32, 6, 1, 5},
  };
  // Divisible by every group size in the table (32, 64 and 128), so the last axis splits into
  // whole groups.
  const std::int64_t dim = 128;
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.heads << "/" << c.kvHeads << " g" << c.groupSize << " b" << c.bits);
    auto q = randomArray({2, c.heads, c.queries, dim}, 11);
    auto keys = quantized(randomArray({2, c.kvHeads, c.keys, dim}, 12), c.groupSize, c.bits);
    auto values = quantized(randomArray({2, c.kvHeads, c.keys, dim}, 13), c.groupSize, c.bits);
    auto k = dequantized(keys, c.groupSize, c.bits), v = dequantized(values, c.groupSize, c.bits);
    const float scale = 1.0f / std::sqrt(float(dim));
    auto run = [&](const AttentionMaskMode& mask) {
      return quantizedScaledDotProductAttention(q, keys, values, scale, mask, c.groupSize, c.bits,
                                                QuantizationMode::affine);
    };
    // Ties each mask form to the visibility it should produce. In the list case the second mask
    // hides everything, so the expected result is reached just when the first entry alone is
    // applied. The additive case uses -1e9, which leaves a hidden key no measurable weight after
    // softmax.
    struct MaskCase {
      const char* name;
      AttentionMaskMode mask;
      ref::Visibility visible;
    } masks[] = {
        {"none", AttentionMaskMode::none(), ref::all()},
        {"empty list", AttentionMaskMode::arrays({}), ref::all()},
        {"causal", AttentionMaskMode::causal(), ref::causal(c.queries, c.keys)},
        {"boolean 4-D", AttentionMaskMode::array(rowMask(2, c.queries, c.keys)), fromRowMask(c.queries, c.keys)},
        {"first of a list",
         AttentionMaskMode::arrays(
             {rowMask(2, c.queries, c.keys), arrays::zeros({c.queries, c.keys}, arrays::Dtype::Bool)}),
         fromRowMask(c.queries, c.keys)},
        {"additive",
         AttentionMaskMode::array(
             arrays::where(rowMask(2, c.queries, c.keys), arrays::Array(0.0f), arrays::Array(-1e9f))),
         fromRowMask(c.queries, c.keys)},
    };
    for (const auto& m : masks) {
      SCOPED_TRACE(m.name);
      auto out = run(m.mask);
      EXPECT_EQ(out.shape(), (arrays::Shape{2, c.heads, c.queries, dim}));
      EXPECT_LT(maxAbsDiff(out, ref::attend(q, k, v, scale, m.visible)), 2e-2f);
    }
  }
}

TEST(QuantizedAttention, CausalRowsOfAShortQueryBlockSeeUpToTheirPosition) {
  // Three queries against ten keys: row 0 sees keys 0..7, row 1 0..8, row 2 all.
  // Values one-hot per key make the weights visible in the output.
  const std::int64_t dim = 32;
  // Row s of the flattened 10 by 32 block holds its 1 at column s, so key 3 sets index 3 * 32 + 3
  // = 99. Output column s then reads back the weight given to key s.
  std::vector<float> identity(10 * dim, 0.0f);
  for (int s = 0; s < 10; ++s) identity[s * dim + s] = 1.0f;
  auto values = quantized(arrays::Array(identity, {1, 1, 10, dim}), 32, 8);
  // Zero keys and zero queries make all visible scores equal, so softmax spreads the weight evenly
  // over the visible keys.
  auto keys = quantized(arrays::zeros({1, 1, 10, dim}), 32, 8);
  auto out = quantizedScaledDotProductAttention(arrays::zeros({1, 4, 3, dim}), keys, values, 1.0f,
                                                AttentionMaskMode::causal(), 32, 8, QuantizationMode::affine)
                 .toVector<float>();
  for (int head = 0; head < 4; ++head)
    for (int row = 0; row < 3; ++row)
      for (int s = 0; s < 10; ++s) {
        // The rows expect 1/8, 1/9 and 1/10 on their visible keys. Neighbouring values differ by
        // at least 0.011, just above the 0.01 tolerance, so a row that sees one key too many or
        // too few still fails. All four query heads read the same key/value head and must agree.
        const float expected = s <= 7 + row ? 1.0f / float(8 + row) : 0.0f;
        EXPECT_NEAR(out[((head * 3) + row) * dim + s], expected, 1e-2) << head << " " << row << " " << s;
      }
}

namespace {

// Runs a prompt, then decode steps, through attentionWithCacheUpdate and
// compares every step with attention over the whole history so far.
void checkPrefillThenDecode(KVCache& cache, std::int64_t heads, std::int64_t kvHeads, std::int64_t dim, float tolerance,
                            const std::function<arrays::Array(const arrays::Array&)>& stored) {
  const float scale = 1.0f / std::sqrt(float(dim));
  std::vector<arrays::Array> keyHistory, valueHistory;
  std::uint64_t seed = 100;
  // A prompt of 6, single-token steps and one block of 3 arriving on top of 9 cached tokens;
  // together they make the 13 checked at the end. The cache must therefore come in empty.
  for (std::int64_t n : {6, 1, 1, 1, 3, 1}) {
    SCOPED_TRACE(testing::Message() << "step of " << n << " at " << cache.offset());
    auto q = randomArray({1, heads, n, dim}, seed++);
    auto k = randomArray({1, kvHeads, n, dim}, seed++);
    auto v = randomArray({1, kvHeads, n, dim}, seed++);
    keyHistory.push_back(k);
    valueHistory.push_back(v);
    // Built before the attention call, while the cache still holds just the earlier tokens,
    // because that call is what appends this step.
    auto mask = createAttentionMask(n, &cache, std::nullopt, false);
    auto out = attentionWithCacheUpdate(q, k, v, &cache, scale, mask);
    // The callback turns the raw history into what the cache is expected to hold: unchanged for a
    // plain cache, a quantise and dequantise round trip for a quantised one. This relies on
    // quantising the joined history giving the same values as quantising it step by step.
    auto allKeys = stored(arrays::concatenate(keyHistory, 2));
    auto allValues = stored(arrays::concatenate(valueHistory, 2));
    EXPECT_EQ(out.shape(), (arrays::Shape{1, heads, n, dim}));
    // The reference places the new queries at the end of the history. For the block of 3 there are
    // 12 keys, so its first query sees keys 0 to 9.
    EXPECT_LT(maxAbsDiff(out, ref::attend(q, allKeys, allValues, scale, ref::causal(n, allKeys.dim(2)))), tolerance);
  }
  EXPECT_EQ(cache.offset(), 13);
}

// Returns ones whatever it is given, a result real attention over random values would not produce,
// so the output proves that the cache's own attention was used.
struct SelfAttendingCache : BaseKVCache, KVCacheAttentionProtocol {
  int calls = 0;
  arrays::Array attention(const arrays::Array& queries, const arrays::Array&, const arrays::Array&,
                          const AttentionMaskMode&, float) override {
    ++calls;
    return arrays::onesLike(queries);
  }
};

}  // namespace

TEST(AttentionWithCacheUpdate, SimpleCacheMatchesAttentionOverTheFullHistory) {
  for (std::int64_t kvHeads : {4, 1}) {
    SCOPED_TRACE(kvHeads);
    KVCacheSimple cache;
    checkPrefillThenDecode(cache, 4, kvHeads, 16, 1e-4f, [](const arrays::Array& x) { return x; });
  }
}

TEST(AttentionWithCacheUpdate, QuantisedCacheMatchesAttentionOverItsDequantisedContents) {
  struct Case {
    std::int64_t heads, kvHeads, groupSize, bits;
  } cases[] = {{8, 2, 64, 4}, {4, 4, 32, 8}, {4, 1, 128, 8}};
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.heads << "/" << c.kvHeads << " g" << c.groupSize << " b" << c.bits);
    // A new cache for each case, since the helper expects to start from offset 0.
    QuantizedKVCache cache(c.groupSize, c.bits);
    checkPrefillThenDecode(cache, c.heads, c.kvHeads, 128, 2e-2f, [&](const arrays::Array& x) {
      return dequantized(quantized(x, c.groupSize, c.bits), c.groupSize, c.bits);
    });
  }
}

TEST(AttentionWithCacheUpdate, RoutesByCacheKind) {
  auto q = randomArray({1, 4, 2, 32}, 1), k = randomArray({1, 2, 2, 32}, 2), v = randomArray({1, 2, 2, 32}, 3);
  // With no cache the keys and values are used as passed, so the reference is a square causal case
  // of 2 queries and 2 keys.
  auto plain = attentionWithCacheUpdate(q, k, v, nullptr, 0.25f, AttentionMaskMode::causal());
  EXPECT_LT(maxAbsDiff(plain, ref::attend(q, k, v, 0.25f, ref::causal(2, 2))), 1e-4f);

  SelfAttendingCache self;
  auto out = attentionWithCacheUpdate(q, k, v, &self, 0.25f, AttentionMaskMode::none());
  EXPECT_EQ(self.calls, 1);
  EXPECT_EQ(out.toVector<float>(), std::vector<float>(out.size(), 1.0f));

  KVCacheSimple simple;
  QuantizedKVCache quantizedCache(32, 8);
  EXPECT_TRUE(usesPlainAttentionCacheRoute(simple));
  // A cache that computes its own attention still reports the plain route; the quantised cache is
  // the one that does not.
  EXPECT_TRUE(usesPlainAttentionCacheRoute(self));
  EXPECT_FALSE(usesPlainAttentionCacheRoute(quantizedCache));
  // The output is dropped here; the offset of 2 shows that the call stored both tokens in the
  // quantised cache.
  attentionWithCacheUpdate(q, k, v, &quantizedCache, 0.25f, AttentionMaskMode::causal());
  EXPECT_EQ(quantizedCache.offset(), 2);
}

TEST(BidirectionalMasks, ZerosOrAWindowOverTheFirstKeys) {
  auto zeros = createBidirectionalMask(2, 3, arrays::Dtype::Float16);
  EXPECT_EQ(zeros.shape(), (arrays::Shape{2, 3}));
  EXPECT_EQ(zeros.dtype(), arrays::Dtype::Float16);
  EXPECT_EQ(zeros.toVector<float>(), std::vector<float>(6, 0.0f));

  const float inf = std::numeric_limits<float>::infinity();
  // Both query rows see the same first 3 keys, so the window does not shift with the query.
  // Windows of 5 and 9 reach or pass the 5 keys and hide nothing.
  auto windowed = createBidirectionalSlidingWindowMask(2, 5, 3, arrays::Dtype::Float32);
  EXPECT_EQ(windowed.toVector<float>(), (std::vector<float>{0, 0, 0, -inf, -inf, 0, 0, 0, -inf, -inf}));
  for (std::int64_t window : {5, 9})
    EXPECT_EQ(createBidirectionalSlidingWindowMask(2, 5, window, arrays::Dtype::Float32).toVector<float>(),
              std::vector<float>(10, 0.0f));
}
