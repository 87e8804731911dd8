/*
 * Exercises the caches that keep more than a growing key/value pair: one that drops old positions
 * in chunks, slot-based array caches, and a list that nests other caches. Most cases fill a cache,
 * then change it by trimming, restoring, merging or copying, and compare offsets, slot contents
 * and the string metadata. State and metadata travel as a pair, with the arrays carrying the
 * contents and the strings saying how to place them. Position-numbered rows make a wrong slot show
 * up as a wrong number.
 */
#include "shared/TestArrays.hpp"
#include <LMCommon/cache/ArraysCache.hpp>
#include <LMCommon/cache/CacheList.hpp>
#include <LMCommon/cache/ChunkedKVCache.hpp>
#include <LMCommon/cache/KVCacheSimple.hpp>
#include <LMCommon/cache/RotatingKVCache.hpp>

#include <arrays/Creation.hpp>
#include <arrays/Layout.hpp>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

using namespace LMCommon;

namespace {

// Each batch row is three copies of one value, so a flattened result shows which cache a row came
// from and in what order.
arrays::Array filledRows(std::int64_t batch, float value) { return arrays::full({batch, 3}, arrays::Array(value)); }

}  // namespace

TEST(ChunkedKVCache, DropsTheFrontToOneChunkWhileTheOffsetKeepsCounting) {
  ChunkedKVCache cache(512);
  EXPECT_EQ(cache.metaState(), (std::vector<std::string>{"512", "0"}));
  cache.update(TestArrays::positionRows(0, 700), TestArrays::positionRows(0, 700));
  // Storage grows in whole blocks, so 700 positions occupy 768 slots, 68 of them unused.
  EXPECT_EQ(cache.capacity(), 768);
  // Dropping 768 - 512 = 256 slots moves the start to 256. The offset is an absolute position and
  // must not shrink with the storage.
  cache.maybeTrimFront();
  EXPECT_EQ(cache.startPosition(), 256);
  EXPECT_EQ(cache.capacity(), 512);
  EXPECT_EQ(cache.offset(), 700);
  auto [keys, values] = cache.update(TestArrays::positionRows(700, 1), TestArrays::positionRows(700, 1));
  EXPECT_EQ(TestArrays::flatInts(keys), TestArrays::intRange(256, 701));  // written at slot 444

  // Trim reaches back only to the start position.
  EXPECT_EQ(cache.trim(1000), 445);
  // 701 positions were counted and the first 256 are gone, so 701 - 256 = 445 is the most that can
  // be undone.
  EXPECT_EQ(cache.offset(), 256);
  cache.update(TestArrays::positionRows(256, 2), TestArrays::positionRows(256, 2));

  // state then metaState restores the absolute offset.
  ChunkedKVCache restored;
  // The state alone cannot tell how many positions were dropped. The metadata supplies the start
  // of 256, which with the two stored rows gives offset 258.
  restored.setState(cache.state());
  restored.setMetaState(cache.metaState());
  EXPECT_EQ(restored.offset(), 258);
  EXPECT_EQ(restored.startPosition(), 256);
  EXPECT_EQ(restored.chunkSize(), 512);
  auto copy = std::static_pointer_cast<ChunkedKVCache>(cache.copy());
  EXPECT_EQ(copy->offset(), 258);
  // The next write has to land at slot 258 - 256 = 2 in the copy, so a lost start position would
  // give different rows here.
  EXPECT_EQ(
      TestArrays::flatInts(copy->update(TestArrays::positionRows(258, 1), TestArrays::positionRows(258, 1)).first),
      TestArrays::intRange(256, 259));
  EXPECT_EQ(
      TestArrays::flatInts(restored.update(TestArrays::positionRows(258, 1), TestArrays::positionRows(258, 1)).first),
      TestArrays::intRange(256, 259));
}

TEST(ChunkedKVCache, ChunklessCachesNeverDropAndMetaStateParsesLeniently) {
  ChunkedKVCache cache;
  EXPECT_EQ(cache.metaState(), (std::vector<std::string>{"None", "0"}));
  cache.update(TestArrays::positionRows(0, 300), TestArrays::positionRows(0, 300));
  // Without a chunk size there is no target to shrink to, so the 512 slots and the start at 0 stay
  // as they are.
  cache.maybeTrimFront();
  EXPECT_EQ(cache.startPosition(), 0);
  EXPECT_EQ(cache.capacity(), 512);

  ChunkedKVCache lenient(8);
  // Unreadable numbers are not an error: the chunk size becomes empty, replacing the 8, and the
  // start becomes 0.
  lenient.setMetaState({"eight", "zero"});
  EXPECT_EQ(lenient.chunkSize(), std::nullopt);
  EXPECT_EQ(lenient.startPosition(), 0);
  auto emptyCopy = std::static_pointer_cast<ChunkedKVCache>(ChunkedKVCache(16).copy());
  EXPECT_EQ(emptyCopy->chunkSize(), 16);
  EXPECT_TRUE(emptyCopy->state().empty());

  // A chunk smaller than the unused tail stops at the last valid slot.
  ChunkedKVCache small(8);
  // Ten rows leave most of the storage unused, so cutting down to 8 slots would pass the written
  // rows. The start is held at 10, the offset, and the next update returns just its own two rows.
  small.update(TestArrays::positionRows(0, 10), TestArrays::positionRows(0, 10));
  small.maybeTrimFront();
  EXPECT_EQ(small.startPosition(), 10);
  EXPECT_EQ(TestArrays::flatInts(small.update(TestArrays::positionRows(10, 2), TestArrays::positionRows(10, 2)).first),
            TestArrays::intRange(10, 12));
}

TEST(ChunkedKVCacheDeathTest, MetaStateOfTheWrongLengthStops) {
  ChunkedKVCache cache;
  // Wrong contents are tolerated, but a wrong number of values ends the process.
  EXPECT_DEATH(cache.setMetaState({"1"}), testing::HasSubstr("ChunkedKVCache metaState must have exactly 2 values"));
}

TEST(ArraysCache, MetaStateListsSlotsAndPadding) {
  ArraysCache onlySecond(2);
  onlySecond.setSlot(1, filledRows(1, 1));
  // The first string is the slot count and the second the occupied indexes. Here one array belongs
  // in slot 1 of 2.
  EXPECT_EQ(onlySecond.metaState(), (std::vector<std::string>{"2", "1"}));

  ArraysCache padded(3, std::vector<std::int64_t>{2, 0});
  padded.setSlot(0, filledRows(2, 1));
  padded.setSlot(2, filledRows(2, 2));
  EXPECT_EQ(padded.metaState(), (std::vector<std::string>{"3", "0,2", "2,0"}));
  EXPECT_EQ(padded.state().size(), 2u);

  ArraysCache withLengths(3);
  withLengths.setSlot(0, filledRows(2, 1));
  withLengths.setSlot(2, filledRows(2, 2));
  // Lengths are the fourth entry, so without left padding an empty third string holds the place.
  // Finalizing drops the lengths, and the list shrinks back to two entries.
  withLengths.prepare(std::vector<std::int64_t>{5, 7});
  EXPECT_EQ(withLengths.metaState(), (std::vector<std::string>{"3", "0,2", "", "5,7"}));
  withLengths.finalize();
  EXPECT_EQ(withLengths.metaState(), (std::vector<std::string>{"3", "0,2"}));
}

TEST(ArraysCache, RestoreRebuildsSparseSlotsOrFallsBackToDense) {
  auto x = filledRows(1, 4);
  ArraysCache cache(1);
  cache.restore({x}, {"2", "1"});
  EXPECT_EQ(cache.occupiedSlots(), (std::vector<std::int64_t>{1}));
  // Index 5 is outside two slots and two indexes do not match one array, so the arrays are packed
  // from slot 0 instead.
  cache.restore({x}, {"2", "0,5"});
  EXPECT_EQ(cache.occupiedSlots(), (std::vector<std::int64_t>{0}));
  cache.restore({x, x}, {"3", "0,2", "1,0", "4,6"});
  EXPECT_EQ(cache.occupiedSlots(), (std::vector<std::int64_t>{0, 2}));
  EXPECT_EQ(cache.leftPadding()->toVector<int>(), (std::vector<int>{1, 0}));
  EXPECT_EQ(cache.lengths()->toVector<int>(), (std::vector<int>{4, 6}));
  // With an unreadable count the three arrays fill three slots. The metadata has no lengths entry,
  // so 4 and 6 from the previous restore stay in place.
  cache.restore({x, x, x}, {"not a count", "0"});
  EXPECT_EQ(cache.slotCount(), 3);
  EXPECT_EQ(cache.lengths()->toVector<int>(), (std::vector<int>{4, 6}));
  EXPECT_FALSE(cache.isTrimmable());
  EXPECT_EQ(cache.trim(1), 0);
}

TEST(ArraysCache, PaddingMasksBatchOperationsAndCopies) {
  ArraysCache left(2, std::vector<std::int64_t>{1, 0});
  // Left padding hides the first positions of a row: padding 1 gives false, true, true, and
  // padding 0 hides nothing.
  EXPECT_EQ(left.makeMask(3)->toVector<bool>(), (std::vector<bool>{false, true, true, true, true, true}));
  EXPECT_EQ(createPaddingMask(arrays::zeros({2, 3, 4}), &left)->shape(), (arrays::Shape{2, 3}));
  EXPECT_FALSE(createPaddingMask(arrays::zeros({2, 3, 4}), nullptr));
  ArraysCache lengths(2);
  lengths.prepare(std::vector<std::int64_t>{2, 3});
  // Lengths hide the end instead: length 2 of 3 gives true, true, false. With neither padding nor
  // lengths there is no mask at all.
  EXPECT_EQ(lengths.makeMask(3)->toVector<bool>(), (std::vector<bool>{true, true, false, true, true, true}));
  EXPECT_FALSE(ArraysCache(2).makeMask(3));
  EXPECT_EQ(ArraysCache(2).batchSize(), 1);

  // Extending: this cache's empty slot 0 becomes zero rows for its batch.
  ArraysCache mine(2);
  mine.setSlot(1, filledRows(3, 1));
  ArraysCache theirs(2);
  theirs.setSlot(0, filledRows(2, 5));
  theirs.setSlot(1, filledRows(2, 6));
  // Three rows join two. Slot 0 becomes nine zeros followed by six fives, which keeps the batch
  // rows aligned across both slots.
  mine.extend(theirs);
  EXPECT_EQ(mine.batchSize(), 5);
  EXPECT_EQ(mine.slot(0).toVector<int>(), (std::vector<int>{0, 0, 0, 0, 0, 0, 0, 0, 0, 5, 5, 5, 5, 5, 5}));
  // Filtering also sets the order: row 4 came from the other cache and holds 6, row 0 is this
  // cache's own and holds 1.
  mine.filter(arrays::Array(std::vector<int>{4, 0}));
  EXPECT_EQ(mine.slot(1).toVector<int>(), (std::vector<int>{6, 6, 6, 1, 1, 1}));

  // Advancing uses up one position of each remaining length, so 2 and 3 become 1 and 2.
  lengths.advance(1);
  EXPECT_EQ(lengths.lengths()->toVector<int>(), (std::vector<int>{1, 2}));
  auto copy = std::static_pointer_cast<ArraysCache>(mine.copy());
  EXPECT_EQ(copy->occupiedSlots(), (std::vector<std::int64_t>{0, 1}));
}

TEST(MambaCache, CheckpointRestoresOnceAndIsNeverCopied) {
  MambaCache cache(std::vector<std::int64_t>{3, 1});
  cache.setSlot(0, filledRows(2, 1));
  cache.setSlot(1, filledRows(2, 2));
  cache.setOffset(9);
  // Saving leaves the live slots untouched, so slot 0 still reads 1. The checkpoint holds separate
  // arrays for a later restore.
  cache.saveSpeculativeCheckpoint(filledRows(2, 7), filledRows(2, 8), 1);
  EXPECT_TRUE(cache.hasSpeculativeCheckpoint());
  EXPECT_EQ(cache.slot(0).toVector<int>()[0], 1);
  EXPECT_FALSE(std::static_pointer_cast<MambaCache>(cache.copy())->hasSpeculativeCheckpoint());

  cache.setSlot(0, filledRows(2, 3));
  cache.setOffset(12);
  // The slots become 7 and 8, and the offset returns from 12 to the 9 it had at the save. The
  // count of 1 given there lowers the padding from 3 and 1 to 2 and 0. Restoring uses up the
  // checkpoint, so a second call returns false.
  EXPECT_TRUE(cache.restoreSpeculativeCheckpoint());
  EXPECT_EQ(cache.slot(0).toVector<int>()[0], 7);
  EXPECT_EQ(cache.slot(1).toVector<int>()[0], 8);
  EXPECT_EQ(cache.offset(), 9);
  EXPECT_EQ(cache.leftPadding()->toVector<int>(), (std::vector<int>{2, 0}));
  EXPECT_FALSE(cache.restoreSpeculativeCheckpoint());
  cache.saveSpeculativeCheckpoint(filledRows(2, 1), filledRows(2, 1), 0);
  cache.discardSpeculativeCheckpoint();
  EXPECT_FALSE(cache.hasSpeculativeCheckpoint());
}

TEST(CacheList, StateAndMetaStateDescribeEveryChild) {
  auto simple = std::make_shared<KVCacheSimple>();
  simple->update(TestArrays::positionRows(0, 2), TestArrays::positionRows(0, 2));
  auto mamba = std::make_shared<MambaCache>();
  mamba->setSlot(0, filledRows(1, 1));
  mamba->setSlot(1, filledRows(1, 2));
  CacheList list({simple, mamba});
  EXPECT_EQ(list.state().size(), 4u);
  // After the child count, each child contributes its name, its number of state arrays, its number
  // of metadata values, and then those values. The counts let a reader split the flat list again.
  // The simple cache gives one empty string, the second child its two slot entries.
  EXPECT_EQ(list.metaState(),
            (std::vector<std::string>{"2", "KVCache", "2", "1", "", "MambaCache", "2", "2", "2", "0,1"}));
  // One child that cannot trim makes the whole list untrimmable. The list reports offset 0 even
  // though its first child holds two positions.
  EXPECT_FALSE(list.isTrimmable());
  EXPECT_EQ(list.offset(), 0);

  // An unfilled child still describes itself, with 0 arrays and 7 values. The empty inner list
  // adds its own child count, "0", as its single value.
  CacheList nested({std::make_shared<RotatingKVCache>(4), std::make_shared<CacheList>(KVCacheList{})});
  EXPECT_EQ(nested.metaState(), (std::vector<std::string>{"2", "RotatingKVCache", "0", "7", "0", "4", "256", "0", "0",
                                                          "modelNative", "false", "CacheList", "0", "1", "0"}));

  // Setting a state hands each child as many arrays as it holds now.
  auto fresh = std::make_shared<ArraysCache>(2);
  CacheList empties({fresh, std::make_shared<CacheList>(KVCacheList{})});
  empties.setState({});
  EXPECT_TRUE(fresh->state().empty());
  auto other = std::make_shared<KVCacheSimple>();
  other->update(TestArrays::positionRows(0, 5), TestArrays::positionRows(0, 5));
  auto arraysChild = std::make_shared<ArraysCache>(1);
  arraysChild->setSlot(0, filledRows(1, 0));
  CacheList target({other, arraysChild});
  // The first child holds two arrays and the second one, so they take the first three of the four.
  // The five positions shrink to two, and the slot receives the value 1.
  target.setState(list.state());
  EXPECT_EQ(other->offset(), 2);
  EXPECT_EQ(arraysChild->slotCount(), 1);
  EXPECT_EQ(arraysChild->slot(0).toVector<int>()[0], 1);
}

TEST(CacheList, TrimCopyForwardingAndLeafPaths) {
  auto a = std::make_shared<KVCacheSimple>(), b = std::make_shared<KVCacheSimple>();
  a->update(TestArrays::positionRows(0, 3), TestArrays::positionRows(0, 3));
  CacheList list({a, b});
  EXPECT_TRUE(list.isTrimmable());
  // Every child is trimmed, but the result is that of the last one: the first gave up its 3
  // positions and the call still returns 0.
  EXPECT_EQ(list.trim(5), 0);  // the last child had nothing
  EXPECT_EQ(a->offset(), 0);
  EXPECT_EQ(CacheList({}).trim(1), 0);
  EXPECT_TRUE(CacheList({}).isTrimmable());

  auto inner =
      std::make_shared<CacheList>(KVCacheList{std::make_shared<KVCacheSimple>(), std::make_shared<ArraysCache>(1)});
  CacheList outer({std::make_shared<KVCacheSimple>(), inner});
  auto copy = std::static_pointer_cast<CacheList>(outer.copy());
  ASSERT_TRUE(std::dynamic_pointer_cast<CacheList>((*copy)[1]));
  // Copying goes down into nested lists, so a change to the copy's inner list cannot reach the
  // original.
  EXPECT_NE((*copy)[1], outer[1]);

  std::vector<std::vector<std::size_t>> paths;
  // The given prefix 4 starts each path and every nesting level adds an index. Leaves are visited
  // depth first, and the lists themselves are not passed to the callback.
  outer.transformLeaves({4}, [&](const std::vector<std::size_t>& path, const std::shared_ptr<KVCache>& cache) {
    paths.push_back(path);
    return cache;
  });
  EXPECT_EQ(paths, (std::vector<std::vector<std::size_t>>{{4, 0}, {4, 1, 0}, {4, 1, 1}}));
  // Replacements are written into the existing lists, so the change is visible through the inner
  // pointer held here.
  outer.transformLeaves(
      [](const std::shared_ptr<KVCache>&) -> std::shared_ptr<KVCache> { return std::make_shared<RotatingKVCache>(8); });
  EXPECT_TRUE(std::dynamic_pointer_cast<RotatingKVCache>((*inner)[1]));

  auto arraysChild = std::make_shared<ArraysCache>(1);
  CacheList forwarding({arraysChild});
  // The list passes both calls on to its children, which is how lengths reach an array cache
  // nested inside it.
  forwarding.prepare(std::vector<std::int64_t>{4});
  EXPECT_TRUE(arraysChild->lengths());
  forwarding.finalize();
  EXPECT_FALSE(arraysChild->lengths());
}

TEST(CacheListDeathTest, UpdateStops) {
  CacheList list({});
  auto x = TestArrays::positionRows(0, 1);
  EXPECT_DEATH(list.update(x, x),
               testing::HasSubstr("CacheList should not use update(keys:values:) - use subscript access instead"));
}
