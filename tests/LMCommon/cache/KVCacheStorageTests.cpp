/*
 * Tests the storage that holds a model's layer caches and keeps them at one common position.
 * Speculative rounds are one half: `beginRound` hands out caches to write to, and `commit` or
 * `cancel` then closes the round, keeping an accepted prefix or nothing. `rewind` can later undo
 * committed positions, by trimming or through restore points kept from the last round. The other
 * half applies a plan, replacing layers with quantized ones as they pass the configured start.
 * Rows carry their absolute position as value, so a cache's timeline shows what it really holds.
 */
#include "shared/TestArrays.hpp"
#include <LMCommon/cache/ArraysCache.hpp>
#include <LMCommon/cache/CacheList.hpp>
#include <LMCommon/cache/KVCacheApplication.hpp>
#include <LMCommon/cache/KVCacheSimple.hpp>
#include <LMCommon/cache/KVCacheStorage.hpp>
#include <LMCommon/cache/QuantizedKVCache.hpp>
#include <LMCommon/cache/RotatingKVCache.hpp>

#include <arrays/Layout.hpp>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

using namespace LMCommon;

namespace {

// [1, 1, n, dim] whose elements at sequence position p are start + p.

std::vector<int> timeline(const KVCache& cache) {
  // A ring's slots are not in sequence order once it has wrapped, so its rows are put into
  // temporal order before they are read. A cache that was never written has no arrays and gives an
  // empty timeline.
  auto state = cache.state();
  if (state.empty()) return {};
  if (const auto* rotating = dynamic_cast<const RotatingKVCache*>(&cache))
    return TestArrays::rowPositions(rotating->temporalOrder(state[0]));
  return TestArrays::rowPositions(state[0]);
}

void feed(KVCache& cache, std::int64_t count) {
  for (std::int64_t i = 0; i < count; ++i) {
    // Reads the offset anew for each row, so the stored value is the absolute position even if the
    // cache already held some.
    auto x = TestArrays::positionRows(cache.offset(), 1);
    cache.update(x, x);
  }
}

// Runs the model over the round: every round cache takes the same positions.
void stage(const KVCacheRound& round, std::int64_t count) {
  for (const auto& cache : round.caches()) {
    auto x = TestArrays::positionRows(cache->offset(), count);
    cache->update(x, x);
  }
}

// A simple and a rotating cache with the same history, shared between the test and its storage so
// that tests can inspect the live layers. The ring pins no leading positions (keep is 0).
struct SimpleAndRotating {
  std::shared_ptr<KVCacheSimple> simple = std::make_shared<KVCacheSimple>();
  std::shared_ptr<RotatingKVCache> rotating;
  std::unique_ptr<KVCacheStorage> storage;

  SimpleAndRotating(std::int64_t maxSize, std::int64_t processed)
      : rotating(std::make_shared<RotatingKVCache>(maxSize, 0, 256)) {
    feed(*simple, processed);
    feed(*rotating, processed);
    // Built after feeding, since the storage is given no token count and must take it from the
    // caches: both at 5 means 5 processed.
    storage = std::make_unique<KVCacheStorage>(KVCacheList{simple, rotating}, KVCachePlan{});
  }
};

// Groups of 64 are why the conversion tests write rows 64 wide.
KVCachePlan affinePlan(std::int64_t start) {
  KVCacheConfiguration configuration;
  configuration.strategy = KVCacheConfiguration::Strategy::affine(AffineKVCacheConfiguration(8, 64, start));
  return makeKVCachePlan(configuration);
}

}  // namespace

TEST(KVCacheStorage, RoundOverSimpleAndRotatingCommitsTheAcceptedPrefix) {
  SimpleAndRotating f(16, 5);
  EXPECT_EQ(f.storage->processedTokenCount(), 5);

  // The 4 is an upper limit for the round; fewer may be staged, as the cancel test does.
  auto round = f.storage->beginRound(4);
  ASSERT_TRUE(round);
  EXPECT_TRUE(f.storage->hasOpenRound());
  ASSERT_EQ(round->caches().size(), 2u);
  // The simple cache is written directly, because a trim can take rejected positions back. A ring
  // overwrites old slots, so it is wrapped in a staging cache that holds new positions aside until
  // the commit.
  EXPECT_EQ(round->caches()[0], f.simple);
  auto staged = std::dynamic_pointer_cast<RotatingStagedKVCache>(round->caches()[1]);
  ASSERT_TRUE(staged);
  EXPECT_EQ(staged->live(), f.rotating);

  stage(*round, 4);
  EXPECT_EQ(f.rotating->offset(), 5);  // staged positions stay out of the ring
  // Strategies run parallel to the round's caches; index 1 belongs to the ring.
  EXPECT_EQ(round->strategies()[1]->stagedPositionCount(), 4);

  auto result = f.storage->commit(round, 2);
  // Of 4 staged positions 2 are accepted and 2 discarded, and both layers end at 5 + 2 = 7.
  EXPECT_EQ(result, (KVCacheRoundCommit{2, 2, {7, 7}}));
  EXPECT_FALSE(f.storage->hasOpenRound());
  EXPECT_EQ(f.storage->processedTokenCount(), 7);
  EXPECT_EQ(f.simple->offset(), 7);
  EXPECT_EQ(timeline(*f.simple), TestArrays::intRange(0, 7));
  EXPECT_EQ(timeline(*f.rotating), TestArrays::intRange(0, 7));
  EXPECT_TRUE(f.storage->isPositionConsistent());
  EXPECT_FALSE(f.storage->hasLastRound());  // 5 + 2 < 16: the ring can still trim
}

TEST(KVCacheStorage, CancelDropsEveryStagedPosition) {
  SimpleAndRotating f(16, 5);
  auto round = f.storage->beginRound(4);
  ASSERT_TRUE(round);
  stage(*round, 3);
  auto result = f.storage->cancel(round);
  EXPECT_EQ(result.committedPositions, 0);
  // Counts what was staged, 3, and not the 4 the round was opened for.
  EXPECT_EQ(result.discardedPositions, 3);
  EXPECT_EQ(f.simple->offset(), 5);
  EXPECT_EQ(f.rotating->offset(), 5);
  EXPECT_EQ(timeline(*f.rotating), TestArrays::intRange(0, 5));
  EXPECT_EQ(f.storage->processedTokenCount(), 5);
  EXPECT_TRUE(f.storage->isPositionConsistent());
}

TEST(KVCacheStorage, RewindAfterAFullRingRestoresAndReplays) {
  // A ring of 8 at offset 6 that commits 3 can no longer trim: the commit
  // keeps a restore point, and rewinding goes back through it.
  struct Case {
    std::int64_t asked;
    // A rewind through a restore point reaches back no further than the last round: asking for 5
    // undoes just the 3 it committed.
    std::int64_t undone;
  };
  for (const auto& c : {Case{2, 2}, Case{5, 3}}) {
    SCOPED_TRACE(c.asked);
    SimpleAndRotating f(8, 6);
    auto round = f.storage->beginRound(4);
    ASSERT_TRUE(round);
    stage(*round, 4);
    f.storage->commit(round, 3);
    EXPECT_TRUE(f.storage->hasLastRound());
    EXPECT_FALSE(f.rotating->isTrimmable());
    // 6 + 3 = 9 positions in a ring of 8, so position 0 has been overwritten.
    EXPECT_EQ(f.storage->processedTokenCount(), 9);

    EXPECT_EQ(f.storage->rewind(c.asked), c.undone);
    const int kept = 9 - static_cast<int>(c.undone);
    EXPECT_EQ(f.storage->processedTokenCount(), kept);
    EXPECT_EQ(f.rotating->offset(), kept);
    // Position 0 is back, which a trim could not achieve: the ring returns to its state at 6 and
    // the accepted positions that remain are written again. For an undo of 2 that is one position,
    // giving 7.
    EXPECT_EQ(timeline(*f.rotating), TestArrays::intRange(0, kept));
    EXPECT_EQ(timeline(*f.simple), TestArrays::intRange(0, kept));
    EXPECT_FALSE(f.storage->hasLastRound());
    EXPECT_TRUE(f.storage->isPositionConsistent());

    // Decoding goes on from the rewound ring.
    feed(*f.rotating, 2);
    // With 7 kept, two more make 9 and the ring shows 1 to 8; with 6 kept, they fill it exactly
    // and it shows 0 to 7.
    EXPECT_EQ(timeline(*f.rotating), TestArrays::intRange(std::max(0, kept + 2 - 8), kept + 2));
  }
}

TEST(KVCacheStorage, RewindWithoutRestorePointsIsTrim) {
  SimpleAndRotating f(16, 5);
  auto round = f.storage->beginRound(4);
  stage(*round, 4);
  f.storage->commit(round, 4);
  ASSERT_FALSE(f.storage->hasLastRound());
  // Plain trimming is not tied to the round: 6 exceeds the 4 just committed, and 5 + 4 - 6 leaves
  // 3.
  EXPECT_EQ(f.storage->rewind(6), 6);
  EXPECT_EQ(f.simple->offset(), 3);
  EXPECT_EQ(f.rotating->offset(), 3);
  EXPECT_EQ(f.storage->processedTokenCount(), 3);
  EXPECT_EQ(f.storage->rewind(0), 0);

  // A full ring cannot trim, so neither can the storage.
  SimpleAndRotating full(4, 6);
  EXPECT_EQ(full.storage->rewind(1), 0);
  // The simple layer could trim by itself, but the layers must stay at the same position, so the
  // count does not move.
  EXPECT_EQ(full.storage->processedTokenCount(), 6);

  // A round that committed nothing keeps its restore points but undoes
  // nothing; advancing forgets them.
  SimpleAndRotating ring(8, 8);
  auto cancelled = ring.storage->beginRound(2);
  stage(*cancelled, 2);
  ring.storage->cancel(cancelled);
  EXPECT_TRUE(ring.storage->hasLastRound());
  EXPECT_EQ(ring.storage->rewind(1), 0);
  ring.storage->advance(0);
  EXPECT_FALSE(ring.storage->hasLastRound());
}

TEST(KVCacheStorage, RoundsRefuseCachesThatCannotBeStaged) {
  // One layer that cannot be staged refuses the round for all of them. A cache list is refused
  // whatever it contains, even a lone simple cache or nothing.
  const std::vector<std::pair<const char*, KVCacheList>> cases = {
      {"state-space layer", {std::make_shared<KVCacheSimple>(), std::make_shared<MambaCache>()}},
      {"cache list", {std::make_shared<CacheList>(KVCacheList{std::make_shared<KVCacheSimple>()})}},
      {"empty cache list", {std::make_shared<CacheList>(KVCacheList{})}},
  };
  for (const auto& [name, caches] : cases) {
    SCOPED_TRACE(name);
    KVCacheStorage storage(caches, KVCachePlan{});
    EXPECT_FALSE(storage.beginRound(4));
    EXPECT_FALSE(storage.hasOpenRound());
    // A refused round must leave the same cache objects in place.
    EXPECT_EQ(storage.cache(), caches);
  }
  // An empty list stages nothing and commits nothing.
  KVCacheStorage empty({}, KVCachePlan{});
  auto round = empty.beginRound(3);
  ASSERT_TRUE(round);
  EXPECT_EQ(empty.commit(round, 0), (KVCacheRoundCommit{0, 0, {}}));
}

TEST(KVCacheStorage, PlanApplicationConvertsAsLayersPassTheStart) {
  KVCacheStorage unconfigured({std::make_shared<KVCacheSimple>()}, KVCachePlan{});
  // A plan without a configuration has nothing to apply, so the first call already ends the
  // application; repeating it changes nothing.
  EXPECT_FALSE(unconfigured.applyConfiguration(KVCachePlan{}));
  EXPECT_TRUE(unconfigured.isApplicationTerminal());
  EXPECT_FALSE(unconfigured.applyConfiguration(KVCachePlan{}));
  EXPECT_FALSE(kvCacheRuntimeReport(KVCachePlan{}, unconfigured));

  auto early = std::make_shared<KVCacheSimple>(), late = std::make_shared<KVCacheSimple>();
  early->update(TestArrays::positionRows(0, 3, 64), TestArrays::positionRows(0, 3, 64));
  late->update(TestArrays::positionRows(0, 1, 64), TestArrays::positionRows(0, 1, 64));
  auto rotating = std::make_shared<RotatingKVCache>(8);
  const auto plan = affinePlan(2);
  // The start is 2. One layer is past it with 3 positions, one is still short with 1, and the ring
  // cannot be converted at all. The token count is passed in, as the caches disagree.
  KVCacheStorage storage({early, late, rotating}, plan, 3);
  storage.beginRequest(plan);

  auto result = storage.applyConfiguration(plan);
  ASSERT_TRUE(result);
  EXPECT_EQ(result->convertedLayerCount, 1);
  EXPECT_EQ(result->alreadyCompatibleLayerCount, 0);
  EXPECT_EQ(result->pendingLayerCount, 1);
  ASSERT_EQ(result->skipped.size(), 1u);
  EXPECT_EQ(result->skipped[0].reason, KVCacheLayerStatus::Reason::slidingWindow);
  // Conversion replaces the entry in the storage's list, so pointers taken earlier no longer name
  // the active layer; the waiting layer keeps its object.
  EXPECT_TRUE(std::dynamic_pointer_cast<QuantizedKVCache>(storage.cache()[0]));
  EXPECT_EQ(storage.cache()[1], late);
  // The pending layer keeps the application open. The skipped ring does not, as the terminal state
  // reached below shows.
  EXPECT_FALSE(storage.isApplicationTerminal());

  // The waiting layer passes the start: the next step converts it and the
  // application is complete.
  late->update(TestArrays::positionRows(1, 2, 64), TestArrays::positionRows(1, 2, 64));
  // The waiting layer now holds 3 positions, beyond the start of 2.
  storage.applyDueConversions(plan);
  EXPECT_TRUE(std::dynamic_pointer_cast<QuantizedKVCache>(storage.cache()[1]));
  EXPECT_TRUE(storage.isApplicationTerminal());
  EXPECT_FALSE(storage.applyConfiguration(plan));

  auto report = kvCacheRuntimeReport(plan, storage);
  ASSERT_TRUE(report);
  EXPECT_EQ(report->processedTokenCount, 3);
  EXPECT_EQ(report->compressedLayerCount(), 2);

  // Assigning the caches makes the application pending again.
  storage.setCache({std::make_shared<KVCacheSimple>()});
  EXPECT_FALSE(storage.isApplicationTerminal());
}

TEST(KVCacheStorage, FullPrecisionCountsEveryAttentionLayerAsAlreadyFitting) {
  KVCacheConfiguration full;
  KVCacheList caches{std::make_shared<KVCacheSimple>(), std::make_shared<RotatingKVCache>(8),
                     std::make_shared<MambaCache>()};
  // The function works on the list it is given, so a copy is kept to show that no entry was
  // swapped.
  const auto before = caches;
  auto [result, complete] = applyKVCacheConfiguration(full, caches);
  EXPECT_TRUE(complete);
  EXPECT_EQ(caches, before);
  // Two attention layers count as already compatible. The state-space layer is neither counted nor
  // reported as skipped.
  EXPECT_EQ(result, (KVCacheApplicationResult{0, 2, 0, {}}));
}

TEST(KVCacheStorage, ConfigurationErrorsLeaveTheStorageAsItWas) {
  KVCacheConfiguration strict;
  strict.strategy = KVCacheConfiguration::Strategy::affine(AffineKVCacheConfiguration(8, 64, 0));
  // Under this policy a single layer that does not fit, here the ring, turns the whole request
  // into an error.
  strict.compatibility = KVCacheConfiguration::CompatibilityPolicy::requireAllLayers;
  const auto plan = makeKVCachePlan(strict);
  auto simple = std::make_shared<KVCacheSimple>();
  // This layer could be converted at once, being past a start of 0, so a partial application would
  // show in the list compared below.
  simple->update(TestArrays::positionRows(0, 2, 64), TestArrays::positionRows(0, 2, 64));
  const KVCacheList caches{simple, std::make_shared<RotatingKVCache>(8)};
  KVCacheStorage storage(caches, plan);
  EXPECT_THROW(storage.beginRequest(plan), KVCacheConfigurationError);
  EXPECT_THROW(storage.applyConfiguration(plan), KVCacheConfigurationError);
  EXPECT_EQ(storage.cache(), caches);
  EXPECT_FALSE(storage.isApplicationTerminal());
}

TEST(KVCacheStorage, CountsVisiblePositionsAndCopies) {
  auto rotating = std::make_shared<RotatingKVCache>(4096);
  auto simple = std::make_shared<KVCacheSimple>();
  KVCacheStorage storage({rotating, simple}, KVCachePlan{}, 5000);
  // A ring shows at most its own size, min(5000, 4096). An unbounded layer, or an index past the
  // last layer, gives the processed count.
  EXPECT_EQ(storage.visiblePositionCount(0), 4096);
  EXPECT_EQ(storage.visiblePositionCount(1), 5000);
  EXPECT_EQ(storage.visiblePositionCount(7), 5000);
  // The count says 5000 while both caches are still at 0.
  EXPECT_FALSE(storage.isPositionConsistent());

  SimpleAndRotating f(16, 3);
  auto copy = f.storage->copy();
  EXPECT_EQ(copy->processedTokenCount(), 3);
  EXPECT_NE(copy->cache()[0], f.simple);
  // Advancing the copied layer must not move the original, so the copy owns its caches.
  feed(*copy->cache()[0], 1);
  EXPECT_EQ(f.simple->offset(), 3);
  EXPECT_FALSE(copy->hasOpenRound());

  // One rejected position rolls back; more cannot.
  EXPECT_EQ(f.storage->rewindSpeculativePosition(2), 0);
  EXPECT_EQ(f.storage->rewindSpeculativePosition(1), 1);
  EXPECT_EQ(f.storage->processedTokenCount(), 2);
  EXPECT_EQ(f.simple->offset(), 2);
  EXPECT_EQ(f.rotating->offset(), 2);
}

TEST(KVCacheStorageDeathTest, MisuseStops) {
  // A death test runs its statement in a child process, so the round opened here is still open for
  // each check that follows.
  SimpleAndRotating f(16, 3);
  auto round = f.storage->beginRound(2);
  stage(*round, 2);
  EXPECT_DEATH(f.storage->trim(1), testing::HasSubstr("precondition"));
  EXPECT_DEATH(f.storage->beginRound(2), testing::HasSubstr("precondition"));
  // Only 2 positions were staged, so 3 cannot be accepted.
  EXPECT_DEATH(f.storage->commit(round, 3), testing::HasSubstr("precondition"));
  // The round is recognized by identity: a new object around the very same strategies is refused.
  EXPECT_DEATH(f.storage->commit(std::make_shared<KVCacheRound>(round->strategies(), 2), 1),
               testing::HasSubstr("precondition"));
  EXPECT_DEATH(f.storage->copy(), testing::HasSubstr("precondition"));
  f.storage->commit(round, 1);
  // The commit above closed the round, and a closed round cannot be committed again.
  EXPECT_DEATH(f.storage->commit(round, 0), testing::HasSubstr("precondition"));
  EXPECT_DEATH(f.storage->advance(-1), testing::HasSubstr("precondition"));
  // This plan differs from the one the storage was built with, and no `beginRequest` has
  // introduced it.
  EXPECT_DEATH(f.storage->applyConfiguration(affinePlan(0)), testing::HasSubstr("precondition"));
}
