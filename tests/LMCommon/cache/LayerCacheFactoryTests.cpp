/*
 * Checks which KV cache a model layer receives for given generation parameters, and that the
 * planned layer kinds agree with the caches the factories build. Small helpers fill in either the
 * older maxKVSize or the typed kvCache setting, and the tests pass the result by pointer to a
 * factory or planner, where null means no parameters. Bad settings have to give the same errors,
 * in the same order of checks, from both. The last test covers the layer kinds themselves:
 * equality, hashing and the properties a composite derives from its children.
 */
#include <LMCommon/cache/ArraysCache.hpp>
#include <LMCommon/cache/CacheLayerKind.hpp>
#include <LMCommon/cache/CacheList.hpp>
#include <LMCommon/cache/KVCacheSimple.hpp>
#include <LMCommon/cache/LayerCacheFactories.hpp>
#include <LMCommon/cache/RotatingKVCache.hpp>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <unordered_set>

namespace layercachefactorytest {

using namespace LMCommon;
using Error = KVCacheConfigurationError;
using LayerKind = CacheLayerKind;
using Origin = RotatingKVCache::CapacityOrigin;

namespace {

// The factory's cache, checked against its planned twin.
void expectRotating(const std::shared_ptr<KVCache>& cache, std::int64_t maxSize, std::int64_t keep, Origin origin) {
  auto rotating = std::dynamic_pointer_cast<RotatingKVCache>(cache);
  // The assertion returns from this helper alone when the cast gives null, which keeps the lines
  // below from dereferencing it; the calling test goes on with its next check.
  ASSERT_TRUE(rotating);
  EXPECT_EQ(rotating->maxSize(), maxSize);
  EXPECT_EQ(rotating->keep(), keep);
  EXPECT_EQ(rotating->step(), 256);
  EXPECT_EQ(rotating->capacityOrigin(), origin);
}

GenerateParameters legacySize(std::int64_t maxKVSize) {
  GenerateParameters p;
  p.maxKVSize = maxKVSize;
  return p;
}

GenerateParameters typedCapacity(std::int64_t maxTokens, std::int64_t keep) {
  GenerateParameters p;
  p.kvCache = KVCacheConfiguration{KVCacheConfiguration::Capacity(maxTokens, keep)};
  return p;
}

Error errorOf(const std::function<void()>& f) {
  try {
    f();
  } catch (const Error& e) {
    return e;
  }
  // Reached when f returned normally. The failure is already recorded here, so the returned error
  // is just a filler and cannot let a test pass that expects exactly this error.
  ADD_FAILURE() << "no error";
  return Error::conflictingLegacyConfiguration();
}

}  // namespace

TEST(LayerCacheFactories, FullAttentionLayersFollowTheRequestedCapacity) {
  auto plain = makeAttentionKVCache(nullptr);
  ASSERT_TRUE(std::dynamic_pointer_cast<KVCacheSimple>(plain));
  EXPECT_EQ(plannedAttentionLayerKind(nullptr), LayerKind::attention());
  EXPECT_EQ(layerKind(*plain), LayerKind::attention());

  // The preserved prefix of the older maxKVSize: min(4, size - 1).
  for (auto [size, keep] : std::vector<std::pair<int, int>>{{1, 0}, {4, 3}, {5, 4}, {100, 4}}) {
    auto p = legacySize(size);
    expectRotating(makeAttentionKVCache(&p), size, keep, Origin::requested);
    EXPECT_EQ(plannedAttentionLayerKind(&p), LayerKind::rotatingAttention(size, keep));
  }
  auto typed = typedCapacity(2048, 7);
  expectRotating(makeAttentionKVCache(&typed), 2048, 7, Origin::requested);

  // A strategy alone still gives a plain cache; conversion comes later.
  GenerateParameters affine;
  affine.kvBits = 4;
  EXPECT_TRUE(std::dynamic_pointer_cast<KVCacheSimple>(makeAttentionKVCache(&affine)));
}

TEST(LayerCacheFactories, SlidingWindowLayersKeepTheModelWindow) {
  expectRotating(makeSlidingWindowKVCache(nullptr, 1024), 1024, 0, Origin::modelNative);
  // The smaller of requested size and model window wins: 1024 against 4096 gives 1024, and 1024
  // against 512 gives 512. Keep stays 0 and the origin stays modelNative in both cases, even where
  // the request was the one that cut the window.
  auto narrow = legacySize(1024);
  expectRotating(makeSlidingWindowKVCache(&narrow, 4096), 1024, 0, Origin::modelNative);
  EXPECT_EQ(plannedSlidingWindowLayerKind(&narrow, 4096), LayerKind::rotatingAttention(1024, 0));
  expectRotating(makeSlidingWindowKVCache(&narrow, 512), 512, 0, Origin::modelNative);
  // A typed capacity never changes a model window.
  auto typed = typedCapacity(2048, 4);
  expectRotating(makeSlidingWindowKVCache(&typed, 4096), 4096, 0, Origin::modelNative);

  // Mixed models: only a sliding layer with a configured window rotates.
  expectRotating(makeLayerKVCache(&typed, 4096, true), 4096, 0, Origin::modelNative);
  expectRotating(makeLayerKVCache(&typed, 4096, false), 2048, 4, Origin::requested);
  // The sliding flag without a window falls back to the full-attention rules: a plain cache
  // without parameters, and 2048 with keep 4 for the typed capacity.
  EXPECT_TRUE(std::dynamic_pointer_cast<KVCacheSimple>(makeLayerKVCache(nullptr, std::nullopt, true)));
  EXPECT_EQ(plannedLayerKind(&typed, std::nullopt, true), LayerKind::rotatingAttention(2048, 4));
}

TEST(LayerCacheFactories, ErrorsComeInOrderFromEveryFactory) {
  // The window is checked before the parameters. With both zero the error names the window; once
  // the window is 128, the zero capacity is what gets reported.
  auto zero = legacySize(0);
  EXPECT_EQ(errorOf([] { makeSlidingWindowKVCache(nullptr, 0); }), Error::invalidSlidingWindow(0));
  EXPECT_EQ(errorOf([&] { makeSlidingWindowKVCache(&zero, 0); }), Error::invalidSlidingWindow(0));
  EXPECT_EQ(errorOf([&] { plannedSlidingWindowLayerKind(&zero, -3); }), Error::invalidSlidingWindow(-3));
  EXPECT_EQ(Error::invalidSlidingWindow(0).errorDescription(),
            "Model sliding-window size must be positive; received 0.");
  EXPECT_EQ(errorOf([&] { makeSlidingWindowKVCache(&zero, 128); }), Error::invalidCapacity(0));
  EXPECT_EQ(errorOf([&] { makeAttentionKVCache(&zero); }), Error::invalidCapacity(0));
  EXPECT_EQ(errorOf([&] { plannedLayerKind(&zero, 128, false); }), Error::invalidCapacity(0));

  auto conflicting = typedCapacity(2048, 4);
  // Setting an older field beside the typed kvCache is the conflict; neither one silently
  // overrides the other.
  conflicting.kvGroupSize = 32;
  for (auto f : std::vector<std::function<void()>>{[&] { makeAttentionKVCache(&conflicting); },
                                                   [&] { makeSlidingWindowKVCache(&conflicting, 64); },
                                                   [&] { plannedLayerKind(&conflicting, 64, true); }})
    EXPECT_EQ(errorOf(f), Error::conflictingLegacyConfiguration());
}

TEST(CacheLayerKind, DerivedPropertiesRecurseThroughCompositesAndCaches) {
  auto rotating = std::make_shared<RotatingKVCache>(512, 4);
  CacheList list({rotating, std::make_shared<MambaCache>()});
  auto kind = layerKind(list);
  EXPECT_EQ(kind, LayerKind::composite({LayerKind::rotatingAttention(512, 4), LayerKind::stateSpace()}));
  EXPECT_EQ(kind.tokenCapacity(), 512);
  EXPECT_TRUE(kind.containsAttention());
  EXPECT_TRUE(kind.containsStateSpace());
  EXPECT_TRUE(kind.isBounded());

  auto simple = layerKind(KVCacheSimple());
  EXPECT_FALSE(simple.isBounded());
  EXPECT_FALSE(simple.tokenCapacity());
  EXPECT_EQ(layerKind(ArraysCache(2)), LayerKind::stateSpace());
  auto empty = LayerKind::composite({});
  EXPECT_FALSE(empty.containsAttention() || empty.containsStateSpace() || empty.isBounded());
  // An unbounded child does not clear the capacity, and the result is the 64, not the smaller 32.
  EXPECT_EQ(
      LayerKind::composite({LayerKind::attention(64), LayerKind::attention(), LayerKind::rotatingAttention(32, 0)})
          .tokenCapacity(),
      64);

  std::unordered_set<LayerKind> kinds{kind, simple, LayerKind::attention(), LayerKind::rotatingAttention(512, 4)};
  // simple equals LayerKind::attention(), so the four entries collapse to three; this needs the
  // hash to agree with equality.
  EXPECT_EQ(kinds.size(), 3u);
}

}  // namespace layercachefactorytest
