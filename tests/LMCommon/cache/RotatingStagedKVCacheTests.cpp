/*
 * Exercises a staging layer placed over a live rotating ring: updates collect on the side, the
 * attention view joins part of the ring to the staged positions, and commit writes a chosen prefix
 * of them into the ring. Each array element carries its own sequence position, so the expected
 * contents read as plain integer ranges. The helpers build a ring one position at a time and read
 * it back either as raw storage or in time order. A staging object borrows the ring through a
 * shared pointer, so tests check both objects after each step.
 */
#include "shared/TestArrays.hpp"
#include <LMCommon/cache/RotatingStagedKVCache.hpp>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

using namespace LMCommon;

namespace {

// [1, 1, n, 1] whose element at sequence position p is start + p.

// A rotating cache fed `count` single positions 0, 1, ... (the decode path).
std::shared_ptr<RotatingKVCache> fed(std::int64_t maxSize, std::int64_t keep, std::int64_t count) {
  auto cache = std::make_shared<RotatingKVCache>(maxSize, keep, 256);
  // One position per call matters: an update with several positions takes the concatenating path
  // instead, which leaves the buffer in time order and would never produce the wrapped rings these
  // tests rely on.
  for (std::int64_t i = 0; i < count; ++i)
    cache->update(TestArrays::positionRows(i, 1), TestArrays::positionRows(i, 1));
  return cache;
}

// The values a rotating cache holds, in time order.
std::vector<int> timeline(const RotatingKVCache& cache) {
  auto state = cache.state();
  // A cache with nothing stored returns an empty state, so indexing state[0] must wait for this
  // check. The keys stand for the values too, since fed stores the same rows in both.
  return state.empty() ? std::vector<int>{} : TestArrays::flatInts(cache.temporalOrder(state[0]));
}

// Compares the ring as stored, not in time order, so even a change that merely rotates the buffer
// or moves the write index makes two snapshots differ. The defaulted equality covers each field.
struct Snapshot {
  std::int64_t offset;
  std::int64_t idx;
  std::vector<std::string> metaState;
  std::vector<int> buffer;
  bool operator==(const Snapshot&) const = default;
};
Snapshot snapshot(const RotatingKVCache& cache) {
  auto state = cache.state();
  return {cache.offset(), cache.idx(), cache.metaState(),
          state.empty() ? std::vector<int>{} : TestArrays::flatInts(state[0])};
}

}  // namespace

// Four live positions plus staged calls of three and two give offset 9, while the live ring must
// still report its own 4.
TEST(RotatingStagedKVCache, StagesUpdatesWithoutTouchingTheLiveRing) {
  auto live = fed(6, 0, 4);
  RotatingStagedKVCache staged(live);
  EXPECT_EQ(staged.offset(), 4);
  EXPECT_EQ(staged.innerState().size(), live->innerState().size());
  EXPECT_EQ(staged.maxSize(), std::optional<std::int64_t>(6));
  const auto before = snapshot(*live);

  staged.update(TestArrays::positionRows(4, 3), TestArrays::positionRows(4, 3));
  // The second call returns the whole view again, including the first call's positions 4 to 6, so
  // callers need not join the results of separate calls.
  auto [keys, values] = staged.update(TestArrays::positionRows(7, 2), TestArrays::positionRows(7, 2));
  EXPECT_EQ(staged.stagedPositionCount(), 5);
  EXPECT_EQ(staged.offset(), 9);
  EXPECT_EQ(*staged.positionOffset().scalarValue(), 9);
  // The live window (min(6 - 1, 4) = 4 positions), then both calls' positions.
  EXPECT_EQ(TestArrays::flatInts(keys), TestArrays::intRange(0, 9));
  EXPECT_EQ(TestArrays::flatInts(values), TestArrays::intRange(0, 9));
  // Two updates add two arrays, not four: the count does not grow by a key and value pair per
  // call. The saved state and metaState below still describe the live ring alone.
  EXPECT_EQ(staged.innerState().size(), live->innerState().size() + 2);
  EXPECT_EQ(snapshot(*live), before);
  EXPECT_EQ(staged.state().size(), live->state().size());
  EXPECT_EQ(staged.metaState(), live->metaState());

  // Trimming is refused even for zero positions, and a trim request reports 0 removed and leaves
  // the five staged positions in place.
  EXPECT_FALSE(staged.isTrimmable());
  EXPECT_FALSE(staged.canTrim(0));
  EXPECT_EQ(staged.trim(3), 0);
  EXPECT_EQ(staged.stagedPositionCount(), 5);
}

TEST(RotatingStagedKVCache, AttentionViewOfTheLiveWindow) {
  struct Case {
    const char* name;
    std::shared_ptr<RotatingKVCache> live;
    std::vector<int> expectedLivePart;
  };
  auto neverStored = std::make_shared<RotatingKVCache>(8);
  neverStored->setMetaState({"0", "8", "256", "3", "0"});  // an offset but no keys
  auto wideKeep = std::make_shared<RotatingKVCache>(3, 3, 256);
  wideKeep->update(TestArrays::positionRows(0, 5), TestArrays::positionRows(0, 5));  // m = 2 < keep = 3
  // For capacity 6 and keep 2 after eight positions, the ring holds 0, 1, 4, 5, 6, 7. The window
  // is min(6 - 1, 8) = 5 long: the two kept positions, then the newest three, so 4 drops out.
  // Capacity one gives a window of 0, leaving just the staged part.
  const std::vector<Case> cases = {
      {"empty live cache", std::make_shared<RotatingKVCache>(8), {}},
      {"capacity one", fed(1, 0, 3), {}},
      {"never stored keys", neverStored, {}},
      {"newest capacity - 1 positions after wrapping", fed(4, 0, 7), {4, 5, 6}},
      {"keep prefix, then the newest", fed(6, 2, 8), {0, 1, 5, 6, 7}},
      {"window shorter than the prefix keeps the prefix alone", wideKeep, {0, 1, 2}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RotatingStagedKVCache staged(c.live);
    // Values from 100 up cannot be confused with live positions, so a wrong order or a leaked live
    // element shows at once.
    auto [keys, values] = staged.update(TestArrays::positionRows(100, 2), TestArrays::positionRows(100, 2));
    auto expected = c.expectedLivePart;
    expected.insert(expected.end(), {100, 101});
    EXPECT_EQ(TestArrays::flatInts(keys), expected);
    EXPECT_EQ(TestArrays::flatInts(values), expected);
  }
}

TEST(RotatingStagedKVCache, CommitKeepsOnlyTheRetainedPrefix) {
  // Rejections of every kind leave the ring exactly as it was.
  for (std::int64_t retaining : {0, -3}) {
    auto live = fed(4, 0, 6);  // wrapped
    const auto before = snapshot(*live);
    RotatingStagedKVCache staged(live);
    staged.update(TestArrays::positionRows(6, 3), TestArrays::positionRows(6, 3));
    staged.commit(retaining);
    EXPECT_EQ(snapshot(*live), before);
    EXPECT_FALSE(staged.stagedKeys());
    EXPECT_FALSE(staged.stagedValues());
    // The offset falls back from 9 to 6: a commit that retains nothing still clears what was
    // staged.
    EXPECT_EQ(staged.offset(), 6);
  }
  {
    auto live = fed(4, 0, 2);
    const auto before = snapshot(*live);
    RotatingStagedKVCache staged(live);
    staged.commit(5);  // nothing staged
    EXPECT_EQ(snapshot(*live), before);
  }

  // One position goes through the in-place ring write: the ring stays
  // wrapped and the write index moves by one.
  {
    auto live = fed(4, 0, 6);
    ASSERT_TRUE(live->wrapped());
    // Positions 4 and 5 overwrote slots 0 and 1, so the index stands at 2 of 4 and the single
    // write can advance it by one without wrapping round.
    const auto idx = live->idx();
    RotatingStagedKVCache staged(live);
    staged.update(TestArrays::positionRows(6, 3), TestArrays::positionRows(6, 3));
    staged.commit(1);
    EXPECT_EQ(live->offset(), 7);
    EXPECT_EQ(live->idx(), idx + 1);
    EXPECT_TRUE(live->wrapped());
    EXPECT_EQ(timeline(*live), TestArrays::intRange(3, 7));
    EXPECT_FALSE(staged.stagedKeys());
  }
  // Two or more go through the concatenating path, which leaves the buffer in
  // time order and not wrapped; a count above the staged ones keeps them all.
  {
    auto live = fed(4, 0, 6);
    RotatingStagedKVCache staged(live);
    staged.update(TestArrays::positionRows(6, 2), TestArrays::positionRows(6, 2));
    staged.update(TestArrays::positionRows(8, 1), TestArrays::positionRows(8, 1));
    staged.commit(10);
    EXPECT_EQ(live->offset(), 9);
    EXPECT_FALSE(live->wrapped());
    EXPECT_EQ(live->idx(), live->bufferLength());
    // The result is longer than the capacity of 4: the newest three old positions (3, 4, 5) stay
    // and the three staged ones (6, 7, 8) follow, six in all. That is why the index is compared
    // with the buffer length and not with the capacity.
    EXPECT_EQ(timeline(*live), TestArrays::intRange(3, 9));
    EXPECT_EQ(staged.offset(), 9);
  }
}

TEST(RotatingStagedKVCacheDeathTest, RefusesRestoringAndCopying) {
  auto live = fed(4, 0, 2);
  RotatingStagedKVCache staged(live);
  // Each refusal ends the process instead of throwing, so the statement runs in a child process
  // and the same staged object can serve the next check. The number in the message is the count of
  // arrays or values passed in.
  EXPECT_DEATH(
      staged.setState({TestArrays::positionRows(0, 1), TestArrays::positionRows(0, 1), TestArrays::positionRows(0, 1)}),
      testing::HasSubstr("RotatingStagedKVCache is round-scoped and cannot be restored from state (3 arrays)"));
  EXPECT_DEATH(
      staged.setMetaState({"1", "2"}),
      testing::HasSubstr("RotatingStagedKVCache is round-scoped and cannot be restored from metaState (2 values)"));
  EXPECT_DEATH(staged.copy(), testing::HasSubstr("RotatingStagedKVCache is round-scoped and cannot be copied"));
}
