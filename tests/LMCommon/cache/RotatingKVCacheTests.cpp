/*
 * Tests a cache that holds a bounded number of positions in a ring, with an optional prefix that
 * is not overwritten. The helper push feeds rows whose values are their own sequence positions, so
 * the lists in the expectations show which position sits in which slot. Single positions overwrite
 * in place, while a longer chunk first restores time order and may exceed the capacity until the
 * next single step. Masks depend on that layout and are made before the update they belong to. The
 * last test compares attention through the cache with windowed attention over the uncached
 * history.
 */
#include "shared/TestArrays.hpp"
#include "AttentionReference.hpp"

#include <LMCommon/layers/AttentionWithCacheUpdate.hpp>
#include <LMCommon/cache/KVCacheError.hpp>
#include <LMCommon/cache/RotatingKVCache.hpp>

#include <arrays/Layout.hpp>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>

using namespace LMCommon;
namespace ref = attention_reference;

namespace {

// [1, 1, n, 2] whose elements at sequence position p are start + p.
arrays::Array pairRows(std::int64_t start, std::int64_t n) { return TestArrays::positionRows(start, n, 2); }

// Starts at the current offset, so a cache with a wrong offset returns different rows. The result
// is in slot order, not time order, and must be read as such.
std::vector<int> push(RotatingKVCache& cache, std::int64_t n) {
  auto x = pairRows(cache.offset(), n);
  return TestArrays::rowPositions(cache.update(x, x).first);
}

std::vector<bool> maskOf(const AttentionMaskMode& mode) { return mode.arrayValue()->toVector<bool>(); }

}  // namespace

TEST(RotatingKVCache, RingFillsToTheCapacityThenWrapsInPlace) {
  RotatingKVCache cache(4, 0, 256);
  EXPECT_EQ(push(cache, 1), (std::vector<int>{0}));
  EXPECT_EQ(cache.bufferLength(), 4);
  push(cache, 1);
  push(cache, 1);
  EXPECT_EQ(push(cache, 1), (std::vector<int>{0, 1, 2, 3}));
  EXPECT_EQ(cache.idx(), 4);
  EXPECT_FALSE(cache.wrapped());
  EXPECT_EQ(push(cache, 1), (std::vector<int>{4, 1, 2, 3}));
  EXPECT_EQ(cache.idx(), 1);
  EXPECT_TRUE(cache.wrapped());
  EXPECT_EQ(cache.offset(), 5);
  // In order: keep, capacity, step, offset, write index, origin and wrapped flag.
  EXPECT_EQ(cache.metaState(), (std::vector<std::string>{"0", "4", "256", "5", "1", "modelNative", "true"}));
  // Position 5 comes next and will go into slot 1, replacing 1. A window of 2 then covers 4 in
  // slot 0 and 5 in slot 1. A window as large as the capacity excludes nothing, so no mask is
  // needed.
  EXPECT_EQ(maskOf(cache.makeMask(1, 2, false)), (std::vector<bool>{true, true, false, false}));
  EXPECT_TRUE(cache.makeMask(1, std::nullopt, false).isNone());
  EXPECT_TRUE(cache.makeMask(1, 4, false).isNone());

  // A chunk puts the ring back in time order: 3 old positions plus 3 new.
  EXPECT_EQ(push(cache, 3), (std::vector<int>{2, 3, 4, 5, 6, 7}));
  EXPECT_EQ(cache.idx(), 6);
  EXPECT_FALSE(cache.wrapped());
  // The next single position cuts back to the capacity and writes slot 0.
  EXPECT_EQ(push(cache, 1), (std::vector<int>{8, 5, 6, 7}));
  EXPECT_EQ(cache.idx(), 1);
  EXPECT_EQ(cache.bufferLength(), 4);
}

TEST(RotatingKVCache, KeepPrefixSurvivesEveryWrap) {
  RotatingKVCache cache(4, 2, 256);
  for (int i = 0; i < 4; ++i) push(cache, 1);
  EXPECT_EQ(push(cache, 1), (std::vector<int>{0, 1, 4, 3}));
  EXPECT_EQ(push(cache, 1), (std::vector<int>{0, 1, 4, 5}));
  EXPECT_EQ(push(cache, 1), (std::vector<int>{0, 1, 6, 5}));
  // The next write would go to slot 3, so the order is the prefix, then slot 3 with 5, then slot 2
  // with 6.
  EXPECT_EQ(TestArrays::rowPositions(cache.temporalOrder(cache.state()[0])), (std::vector<int>{0, 1, 5, 6}));
  auto recent = cache.recentWindow(3);
  ASSERT_TRUE(recent);
  // The prefix counts towards the requested length: 0 and 1 leave room for a single recent
  // position. The prefix is returned even for a length of 0.
  EXPECT_EQ(TestArrays::rowPositions(recent->first), (std::vector<int>{0, 1, 6}));
  EXPECT_EQ(TestArrays::rowPositions(cache.recentWindow(0)->first), (std::vector<int>{0, 1}));
  EXPECT_EQ(push(cache, 2), (std::vector<int>{0, 1, 6, 7, 8}));
  EXPECT_FALSE(RotatingKVCache(4).recentWindow(3));
}

TEST(RotatingKVCache, GrowsInStepsUpToTheCapacity) {
  RotatingKVCache cache(10, 0, 4);
  push(cache, 1);
  EXPECT_EQ(cache.bufferLength(), 4);
  for (int i = 0; i < 4; ++i) push(cache, 1);
  EXPECT_EQ(cache.bufferLength(), 8);
  for (int i = 0; i < 4; ++i) push(cache, 1);
  // Another step of 4 would make 12, so growth stops at the capacity.
  EXPECT_EQ(cache.bufferLength(), 10);
  EXPECT_EQ(push(cache, 1), (std::vector<int>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9}));
}

TEST(RotatingKVCache, TrimsOnlyWhatIsStillHeld) {
  RotatingKVCache cache(4, 0, 256);
  push(cache, 3);
  EXPECT_TRUE(cache.isTrimmable());
  // canTrim(1) is false although trim(2) goes on to drop two positions, so the two do not answer
  // the same question.
  EXPECT_FALSE(cache.canTrim(1));
  EXPECT_TRUE(cache.canTrim(0));
  EXPECT_EQ(cache.trim(2), 2);
  EXPECT_EQ(cache.idx(), 1);
  EXPECT_EQ(cache.offset(), 1);
  EXPECT_EQ(cache.trim(0), 0);
  EXPECT_EQ(push(cache, 1), (std::vector<int>{0, 1}));

  RotatingKVCache full(4, 1, 256);
  for (int i = 0; i < 6; ++i) push(full, 1);
  EXPECT_FALSE(full.isTrimmable());
  // Held: 0 (kept), 3, 4, 5 in time order; the keep prefix is protected.
  EXPECT_EQ(full.trim(10), 3);
  // 6 - 3 = 3, though one row is left: the offset is not the number of rows held.
  EXPECT_EQ(full.offset(), 3);
  EXPECT_FALSE(full.wrapped());
  EXPECT_EQ(TestArrays::rowPositions(full.state()[0]), (std::vector<int>{0}));
  EXPECT_EQ(full.trim(1), 0);
  EXPECT_EQ(RotatingKVCache(4).trim(1), 0);
}

TEST(RotatingKVCache, StateAndMetaStateRestoreAnEquivalentCache) {
  // 2 leaves the ring partly filled, 4 fills it without wrapping, and 7 wraps it around the kept
  // position.
  for (int updates : {2, 4, 7}) {
    SCOPED_TRACE(updates);
    RotatingKVCache source(4, 1, 256);
    source.setCapacityOrigin(RotatingKVCache::CapacityOrigin::requested);
    for (int i = 0; i < updates; ++i) push(source, 1);

    // Starts with a different capacity, keep and step, so what matches afterwards must have come
    // from the metadata.
    RotatingKVCache restored(99, 0, 8);
    restored.setState(source.state());
    restored.setMetaState(source.metaState());
    EXPECT_EQ(restored.metaState(), source.metaState());
    EXPECT_EQ(restored.capacityOrigin(), RotatingKVCache::CapacityOrigin::requested);
    EXPECT_EQ(restored.debugDescription(), source.debugDescription());
    auto copy = std::static_pointer_cast<RotatingKVCache>(source.copy());
    for (int step = 0; step < 3; ++step) {
      const auto expected = push(source, step == 1 ? 2 : 1);
      EXPECT_EQ(push(restored, step == 1 ? 2 : 1), expected);
      EXPECT_EQ(push(*copy, step == 1 ? 2 : 1), expected);
    }
  }

  // Five values (older files): model-native origin, wrapped inferred.
  RotatingKVCache source(4, 0, 256);
  for (int i = 0; i < 5; ++i) push(source, 1);
  RotatingKVCache old(4);
  old.setState(source.state());
  // Offset 5 exceeds the capacity of 4, which is enough to tell that the ring has wrapped.
  old.setMetaState({"0", "4", "256", "5", "1"});
  EXPECT_TRUE(old.wrapped());
  EXPECT_EQ(push(old, 1), push(source, 1));
  EXPECT_EQ(source.debugDescription(), "RotatingKVCache offset: 6, maxSize: 4, keep: 0, idx: 2, wrapped: true");
}

TEST(RotatingKVCache, MasksForChunksAndWindows) {
  RotatingKVCache cache(4, 0, 256);
  // Three positions fit an empty cache of 4, so the plain causal mode is enough unless the caller
  // asks for an array.
  EXPECT_TRUE(cache.makeMask(3, std::nullopt, false).isCausal());
  EXPECT_EQ(cache.makeMask(3, std::nullopt, true).arrayValue()->shape(), (arrays::Shape{3, 3}));
  push(cache, 2);
  // Two old positions in front of three new ones exceed the window of 4.
  auto chunk = cache.makeMask(3, std::nullopt, false);
  ASSERT_TRUE(chunk.arrayValue());
  EXPECT_EQ(chunk.arrayValue()->shape(), (arrays::Shape{3, 5}));
  // Rows are positions 2, 3 and 4, columns positions 0 to 4. Position 4 sees 1 to 4; 0 has left
  // its window.
  EXPECT_EQ(maskOf(chunk), (std::vector<bool>{true, true, true, false, false,  //
                                              true, true, true, true, false,   //
                                              false, true, true, true, true}));
  // Not yet wrapped: the mask covers the held slots and the next one.
  EXPECT_EQ(maskOf(cache.makeMask(1, 2, false)), (std::vector<bool>{false, true, true}));
  EXPECT_THROW(cache.toQuantized(64, 4), KVCacheError);
}

TEST(RotatingKVCacheDeathTest, MalformedSettersStop) {
  RotatingKVCache cache(4);
  auto x = pairRows(0, 1);
  EXPECT_DEATH(cache.setState({x}), testing::HasSubstr("RotatingKVCache state must have exactly 2 arrays"));
  EXPECT_DEATH(cache.setMetaState({"0", "4", "256", "5"}),
               testing::HasSubstr("RotatingKVCache metaState must have 5 to 7 values"));
  EXPECT_DEATH(cache.setMetaState({"0", "4", "x", "5", "1"}),
               testing::HasSubstr("Failed to convert metaState values to integers"));
  EXPECT_DEATH(cache.setMetaState({"0", "None", "256", "5", "1"}),
               testing::HasSubstr("RotatingKVCache requires a non-nil maxSize. Cannot load cache with maxSize=None."));
  EXPECT_DEATH(cache.setMetaState({"0", "four", "256", "5", "1"}),
               testing::HasSubstr("Failed to convert maxCacheSize 'four' to integer"));
  EXPECT_DEATH(cache.setMetaState({"0", "4", "256", "5", "1", "native"}),
               testing::HasSubstr("Invalid RotatingKVCache capacity origin 'native'"));
  EXPECT_DEATH(cache.setMetaState({"0", "4", "256", "5", "1", "requested", "yes"}),
               testing::HasSubstr("Invalid RotatingKVCache wrapped flag 'yes'"));
}

TEST(RotatingKVCache, AttentionEqualsWindowedAttentionOverTheFullHistory) {
  struct Case {
    const char* name;
    std::int64_t maxSize;
    std::optional<std::int64_t> window;
    std::vector<std::int64_t> steps;
  } cases[] = {
      {"token by token", 4, std::nullopt, {1, 1, 1, 1, 1, 1, 1, 1, 1}},
      {"prompt then tokens", 4, std::nullopt, {6, 1, 1, 1, 1, 1}},
      {"chunks", 5, std::nullopt, {3, 4, 2, 1, 1, 6, 1}},
      {"narrower window token by token", 6, 3, {1, 1, 1, 1, 1, 1, 1, 1}},
      {"narrower window in chunks", 6, 3, {4, 3, 1, 1, 5, 1, 1}},
  };
  const std::int64_t heads = 4, kvHeads = 2, dim = 16;
  const float scale = 1.0f / std::sqrt(float(dim));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // keep is 0 because a kept prefix would stay visible beyond the window that the reference
    // applies.
    RotatingKVCache cache(c.maxSize, 0, 256);
    const std::int64_t window = c.window.value_or(c.maxSize);
    std::vector<arrays::Array> keyHistory, valueHistory;
    std::uint64_t seed = 40;
    for (std::int64_t n : c.steps) {
      SCOPED_TRACE(testing::Message() << n << " at " << cache.offset());
      auto q = ref::randomArray({1, heads, n, dim}, seed++);
      auto k = ref::randomArray({1, kvHeads, n, dim}, seed++);
      auto v = ref::randomArray({1, kvHeads, n, dim}, seed++);
      keyHistory.push_back(k);
      valueHistory.push_back(v);
      // Must come before the attention call, which updates the cache: the mask describes the slots
      // as they will be after n more positions.
      auto mask = cache.makeMask(n, c.window, false);
      auto out = attentionWithCacheUpdate(q, k, v, &cache, scale, mask);
      auto allKeys = arrays::concatenate(keyHistory, 2), allValues = arrays::concatenate(valueHistory, 2);
      // The reference keeps the full history in time order and hides what lies outside the window.
      // Slot order in the ring does not matter to the result, since keys, values and mask columns
      // share it.
      auto expected = ref::attend(q, allKeys, allValues, scale, ref::causal(n, allKeys.dim(2), window));
      EXPECT_LT(ref::maxAbsDiff(out, expected), 1e-4f);
    }
  }
}
