/*
 * Exercises a KV cache that stores keys and values in affine quantized form. Random steps are
 * appended with updateQuantized, then dequantized and compared with the concatenated inputs,
 * allowing half a quantization step of error. Further tests cover how a group size is chosen and
 * then fixed by the first update, how buffers grow in blocks, and how state and metaState rebuild
 * a cache. Unsupported data gives a KVCacheError and leaves the cache unchanged, while misuse of
 * the interface ends the process.
 */
#include "AttentionReference.hpp"
#include "Dequantized.hpp"

#include <LMCommon/cache/KVCacheError.hpp>
#include <LMCommon/cache/KVCacheSimple.hpp>
#include <LMCommon/cache/QuantizedKVCache.hpp>

#include <arrays/Layout.hpp>
#include <arrays/Quantized.hpp>
#include <arrays/Reductions.hpp>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>

using namespace LMCommon;
using attention_reference::maxAbsDiff;
using attention_reference::randomArray;

namespace {

// Largest rounding error of affine quantisation over values in [lo, hi].
float quantizationBound(const arrays::Array& x, std::int64_t bits) {
  // There are 2^bits - 1 steps over the range, and rounding misses by at most half a step. A range
  // of 6 at 4 bits gives 6 / 15 * 0.5 = 0.2, plus 0.001 for float error. The range covers the
  // whole array, so it is at least as wide as that of a single group.
  const float range = arrays::max(x).item<float>() - arrays::min(x).item<float>();
  return range / float((1 << bits) - 1) * 0.5f + 1e-3f;
}

std::string thrownMessage(const std::function<void()>& f) {
  try {
    f();
  } catch (const KVCacheError& e) {
    return e.message();
  }
  // Returned rather than failing here: the text matches no expected message, so the caller's
  // comparison fails and shows it.
  return "nothing thrown";
}

}  // namespace

TEST(QuantizationGroupSize, NearestSupportedDivisorWithTiesToTheSmaller) {
  // The candidates 32, 64 and 128 must divide both head dimensions. 100 is 28 away from 128 and 36
  // from 64, so 128 wins; 96 lies 32 from each, so the smaller 64 is taken. With dimensions of 80
  // no candidate divides, and with 96 just 32 does.
  struct Case {
    std::int64_t requested, keyDim, valueDim;
    std::optional<std::int64_t> expected;
  } cases[] = {
      {64, 128, 128, 64}, {100, 128, 128, 128},       {96, 128, 128, 64}, {0, 128, 128, 32},
      {128, 64, 128, 64}, {64, 80, 80, std::nullopt}, {64, 96, 96, 32},   {-5, 64, 64, 32},
  };
  for (const auto& c : cases)
    EXPECT_EQ(resolveQuantizationGroupSize(c.requested, c.keyDim, c.valueDim), c.expected)
        << c.requested << " " << c.keyDim << " " << c.valueDim;
}

TEST(QuantizedKVCache, StoresStepsThatDequantiseToTheInputsWithinTheRoundingError) {
  struct Case {
    std::int64_t groupSize, bits, keyDim, valueDim;
  } cases[] = {{64, 8, 64, 64}, {64, 4, 128, 64}, {32, 4, 32, 32}, {128, 8, 128, 128}};
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.groupSize << "/" << c.bits << "/" << c.keyDim);
    QuantizedKVCache cache(c.groupSize, c.bits);
    std::vector<arrays::Array> keySteps, valueSteps;
    for (std::int64_t n : {5, 1, 1, 3}) {
      auto keys = randomArray({2, 2, n, c.keyDim}, 10 + keySteps.size());
      auto values = randomArray({2, 2, n, c.valueDim}, 20 + keySteps.size());
      keySteps.push_back(keys);
      valueSteps.push_back(values);
      auto [qk, qv] = cache.updateQuantized(keys, values);
      auto allKeys = arrays::concatenate(keySteps, 2), allValues = arrays::concatenate(valueSteps, 2);
      EXPECT_EQ(qk.data.dim(2), cache.offset());
      // The whole history is compared after each step, so a later update that disturbs earlier
      // positions is caught.
      EXPECT_LE(maxAbsDiff(dequantized(qk, c.groupSize, c.bits), allKeys), quantizationBound(allKeys, c.bits));
      EXPECT_LE(maxAbsDiff(dequantized(qv, c.groupSize, c.bits), allValues), quantizationBound(allValues, c.bits));
    }
    EXPECT_EQ(cache.offset(), 10);
    EXPECT_EQ(cache.capacity(), 256);
    auto simple = cache.toUnquantized();
    EXPECT_EQ(simple->offset(), 10);
    auto allKeys = arrays::concatenate(keySteps, 2);
    EXPECT_LE(maxAbsDiff(simple->state()[0], allKeys), quantizationBound(allKeys, c.bits));
  }
}

TEST(QuantizedKVCache, FirstUpdateFixesTheGroupSizeAndGrowsByBlocks) {
  // 96 lies midway between 64 and 128, both of which divide 128, so the first update settles on
  // 64.
  QuantizedKVCache cache(96, 4);
  auto [keys, values] = cache.updateQuantized(randomArray({1, 2, 1, 128}, 1), randomArray({1, 2, 1, 128}, 2));
  EXPECT_EQ(cache.groupSize(), 64);
  EXPECT_EQ(cache.capacity(), 256);
  EXPECT_EQ(cache.offset(), 1);
  // Four 32-bit words hold 32 values of 4 bits, so 128 values take 16 words; two groups of 64 give
  // two scales.
  EXPECT_EQ(keys.data.shape(), (arrays::Shape{1, 2, 1, 128 * 4 / 32}));
  EXPECT_EQ(keys.scales.shape(), (arrays::Shape{1, 2, 1, 2}));
  ASSERT_TRUE(values.biases);
  // innerState is data, scales and biases for keys and for values at full buffer length, whereas
  // the returned arrays end at the offset.
  EXPECT_EQ(cache.innerState().size(), 6u);
  EXPECT_EQ(cache.innerState()[0].dim(2), 256);

  cache.updateQuantized(randomArray({1, 2, 300, 128}, 3), randomArray({1, 2, 300, 128}, 4));
  // The old buffer is cut to its one used position before 300 more are rounded up to two blocks of
  // 256.
  EXPECT_EQ(cache.capacity(), 1 + 512);
  EXPECT_EQ(cache.offset(), 301);
}

TEST(QuantizedKVCache, StateAndMetaStateRestoreAnEquivalentCache) {
  QuantizedKVCache empty(64, 8);
  EXPECT_TRUE(empty.state().empty());
  EXPECT_FALSE(empty.getQuantizedState());
  EXPECT_EQ(empty.metaState(), (std::vector<std::string>{"256", "0", "64", "8"}));
  empty.setOffset(4);
  auto emptySimple = empty.toUnquantized();
  EXPECT_EQ(emptySimple->offset(), 4);
  EXPECT_TRUE(emptySimple->state().empty());

  QuantizedKVCache source(64, 4);
  source.updateQuantized(randomArray({1, 2, 6, 64}, 5), randomArray({1, 2, 6, 64}, 6));
  auto state = source.state();
  ASSERT_EQ(state.size(), 6u);
  EXPECT_EQ(state[0].dim(2), 6);
  EXPECT_EQ(source.metaState(), (std::vector<std::string>{"256", "6", "64", "4"}));

  // Built with group size 32 and 8 bits, so the metadata has to replace them with 64 and 4;
  // otherwise the arrays would be decoded wrongly.
  QuantizedKVCache restored(32, 8);
  restored.setState(state);
  auto meta = source.metaState();
  meta[0] = "not a number";  // the step is neither read nor checked
  restored.setMetaState(meta);
  EXPECT_EQ(restored.offset(), 6);
  EXPECT_EQ(restored.groupSize(), 64);
  EXPECT_EQ(restored.bits(), 4);
  auto a = source.getQuantizedState(), b = restored.getQuantizedState();
  ASSERT_TRUE(a && b);
  EXPECT_EQ(maxAbsDiff(dequantized(a->first, 64, 4), dequantized(b->first, 64, 4)), 0.0f);

  auto next = randomArray({1, 2, 1, 64}, 7);
  auto fromSource = source.updateQuantized(next, next).first;
  auto fromRestored = restored.updateQuantized(next, next).first;
  EXPECT_EQ(maxAbsDiff(dequantized(fromSource, 64, 4), dequantized(fromRestored, 64, 4)), 0.0f);

  auto copy = std::dynamic_pointer_cast<QuantizedKVCache>(source.copy());
  ASSERT_TRUE(copy);
  EXPECT_EQ(copy->metaState(), source.metaState());
  // Trimming stops at what is held, so a request for 10 returns 7, and the source keeps its offset
  // because the copy counts for itself.
  EXPECT_EQ(copy->trim(10), 7);
  EXPECT_EQ(copy->offset(), 0);
  EXPECT_EQ(source.offset(), 7);
  EXPECT_TRUE(source.isTrimmable());
}

TEST(QuantizedKVCache, UnsupportedUpdatesAreErrorsThatStoreNothing) {
  struct Case {
    std::int64_t groupSize, bits;
    QuantizationMode mode;
    std::int64_t dim;
    std::string message;
  } cases[] = {
      {64, 4, QuantizationMode::affine, 80,
       "KV cache quantization requires head dimensions divisible by one of the supported group sizes (32, 64, "
       "128). Requested group size: 64. Key head dim: 80. Value head dim: 80."},
      {64, 7, QuantizationMode::affine, 64, "KV cache quantization supports 2, 3, 4, 5, 6 or 8 bits; received 7."},
      {64, 4, QuantizationMode::mxfp4, 64,
       "KV cache quantization supports only the affine mode; this cache was created with mxfp4."},
  };
  for (const auto& c : cases) {
    QuantizedKVCache cache(c.groupSize, c.bits, c.mode);
    auto x = randomArray({1, 1, 2, c.dim}, 8);
    EXPECT_EQ(thrownMessage([&] { cache.updateQuantized(x, x); }), c.message);
    EXPECT_EQ(cache.offset(), 0);
    EXPECT_FALSE(cache.getQuantizedState());
  }

  // Data of a different head dimension after the group size was fixed.
  QuantizedKVCache cache(64, 4);
  cache.updateQuantized(randomArray({1, 1, 1, 64}, 9), randomArray({1, 1, 1, 64}, 9));
  // 96 would fit groups of 32, but the cache is already fixed at 64, which does not divide it.
  auto odd = randomArray({1, 1, 1, 96}, 9);
  EXPECT_THAT(thrownMessage([&] { cache.updateQuantized(odd, odd); }), testing::HasSubstr("group size 64"));
  EXPECT_EQ(cache.offset(), 1);
}

TEST(QuantizedKVCacheDeathTest, MisuseStops) {
  // EXPECT_DEATH runs its statement in a child process, so this cache stays unchanged and serves
  // each check.
  QuantizedKVCache cache(64, 4);
  auto x = randomArray({1, 1, 1, 64}, 1);
  EXPECT_DEATH(cache.update(x, x),
               testing::HasSubstr("`update` was called on `QuantizedKVCache`. Use `updateQuantized` instead."));
  EXPECT_DEATH(
      cache.setState({x, x, x}),
      testing::HasSubstr("QuantizedKVCache state must have exactly 6 or 4 arrays (3/2 for keys, 3/2 for values)"));
  EXPECT_DEATH(cache.setMetaState({"256", "1", "64"}),
               testing::HasSubstr("QuantizedKVCache metaState must have exactly 4 values"));
  EXPECT_DEATH(cache.setMetaState({"256", "1", "sixty-four", "4"}),
               testing::HasSubstr("Failed to convert QuantizedKVCache metaState values to integers"));
}
