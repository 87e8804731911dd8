/*
 * Exercises the growing full-precision cache: how its buffer is enlarged, trimmed, saved,
 * restored, copied, described and quantized. The tests write arrays whose values equal their
 * sequence positions, so reading a result back shows which positions survived. Two lengths matter
 * throughout: the offset, which counts the positions in use, and the capacity, which is the
 * allocated length and may be larger. `update` and `state` hand out just the used part, while
 * `innerState` exposes the whole buffer.
 */
#include <LMCommon/cache/KVCacheError.hpp>
#include <LMCommon/cache/KVCacheSimple.hpp>
#include <LMCommon/cache/QuantizedKVCache.hpp>

#include <arrays/Creation.hpp>
#include <arrays/Layout.hpp>

#include <gmock/gmock.h>
#include <cctype>
#include <gtest/gtest.h>

using namespace LMCommon;

namespace {

// [1, 2, n, dim] whose every element at sequence position p is start + p,
// so what a cache returns shows which positions it holds.
arrays::Array twoHeadPositions(std::int64_t start, std::int64_t n, std::int64_t dim = 4) {
  std::vector<float> data;
  // Head, position, element is the row-major order of the shape below, so the flat data lands
  // where the test expects it.
  for (std::int64_t h = 0; h < 2; ++h)
    for (std::int64_t p = 0; p < n; ++p)
      for (std::int64_t d = 0; d < dim; ++d) data.push_back(float(start + p));
  return arrays::Array(data, {1, 2, n, dim});
}

// Takes the first element of each position of the first head. Head 0 comes first in the flat data,
// so position p starts at p * dim: with dim 8, position 2 is read at index 16. The second head is
// not looked at.
std::vector<float> rowValues(const arrays::Array& a) {
  auto all = a.toVector<float>();
  std::vector<float> out;
  for (std::int64_t p = 0; p < a.dim(2); ++p) out.push_back(all[static_cast<std::size_t>(p * a.dim(3))]);
  return out;
}

std::vector<float> iota(std::int64_t n) {
  std::vector<float> out;
  for (std::int64_t p = 0; p < n; ++p) out.push_back(float(p));
  return out;
}

}  // namespace

TEST(KVCacheSimple, GrowsInStepsAndReturnsEveryPositionSoFar) {
  // Each step first trims `trimBefore` positions, then appends `n`; `capacity` and `offset` are
  // what must hold afterwards.
  struct Step {
    std::int64_t trimBefore, n, capacity, offset;
  };
  // Growth is sized by the incoming count, rounded up to blocks of 256, and not by the shortfall.
  // At offset 256 of 512, adding 300 needs 556, so two blocks are added and the capacity becomes
  // 1024. From an unaligned offset the unused tail is dropped first: at offset 10, adding 250
  // needs 260, so the buffer is cut to 10 and one block makes it 266.
  struct Case {
    const char* name;
    std::vector<Step> steps;
  } cases[] = {
      {"one position", {{0, 1, 256, 1}}},
      {"256 singles fit one block", {{0, 1, 256, 1}, {0, 255, 256, 256}, {0, 1, 512, 257}}},
      {"300 at once take two blocks", {{0, 300, 512, 300}}},
      {"trimmed to a block edge then 300 more", {{0, 512, 512, 512}, {256, 300, 1024, 556}}},
      {"growth after an unaligned offset cuts first", {{0, 10, 256, 10}, {0, 250, 266, 260}}},
      {"trimmed positions are written over", {{0, 5, 256, 5}, {3, 4, 256, 6}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    KVCacheSimple cache;
    std::vector<float> expected;
    for (const auto& step : c.steps) {
      EXPECT_EQ(cache.trim(step.trimBefore), step.trimBefore);
      // Mirrors the trim in the expected list, so its size is again the position at which the next
      // write starts.
      expected.resize(expected.size() - static_cast<std::size_t>(step.trimBefore));
      const auto start = static_cast<std::int64_t>(expected.size());
      // Values start at 1000 and are 8 wide where keys are 4 wide, so mixing up the two arrays
      // would show in both shape and content.
      auto [keys, values] = cache.update(twoHeadPositions(start, step.n), twoHeadPositions(1000 + start, step.n, 8));
      for (std::int64_t p = 0; p < step.n; ++p) expected.push_back(float(start + p));
      EXPECT_EQ(cache.capacity(), step.capacity);
      EXPECT_EQ(cache.offset(), step.offset);
      EXPECT_EQ(*cache.positionOffset().scalarValue(), step.offset);
      // The returned length is the offset and not the capacity; unused slots must not reach
      // attention.
      EXPECT_EQ(keys.shape(), (arrays::Shape{1, 2, step.offset, 4}));
      EXPECT_EQ(values.shape(), (arrays::Shape{1, 2, step.offset, 8}));
      EXPECT_EQ(rowValues(keys), expected);
      EXPECT_EQ(rowValues(values)[0], 1000.0f);
    }
  }
}

TEST(KVCacheSimple, TrimMovesOnlyTheOffset) {
  KVCacheSimple cache;
  EXPECT_EQ(cache.trim(0), 0);
  cache.update(twoHeadPositions(0, 3), twoHeadPositions(0, 3));
  EXPECT_TRUE(cache.isTrimmable());
  // `canTrim` does not weigh the count against what is held: 1000 is accepted with 3 positions
  // stored, and `trim` then clamps, so asking for 5 removes 3.
  EXPECT_TRUE(cache.canTrim(1000));
  EXPECT_EQ(cache.trim(0), 0);
  EXPECT_EQ(cache.trim(5), 3);
  EXPECT_EQ(cache.offset(), 0);
  // Trimming frees nothing. The buffer keeps its 256 slots for the next update, while the visible
  // state has length 0.
  EXPECT_EQ(cache.capacity(), 256);
  EXPECT_EQ(cache.state()[0].dim(2), 0);
}

TEST(KVCacheSimple, StateRestoresAnEquivalentCacheAndCopiesAreIndependent) {
  KVCacheSimple empty;
  EXPECT_TRUE(empty.state().empty());
  EXPECT_TRUE(empty.innerState().empty());
  EXPECT_EQ(empty.metaState(), std::vector<std::string>{""});
  auto emptyCopy = std::dynamic_pointer_cast<KVCacheSimple>(empty.copy());
  ASSERT_TRUE(emptyCopy);
  EXPECT_TRUE(emptyCopy->state().empty());

  KVCacheSimple source;
  source.update(twoHeadPositions(0, 10), twoHeadPositions(0, 10));
  // The inner state shows the full block of 256, whereas `state` below is cut to the 10 positions
  // written.
  EXPECT_EQ(source.innerState()[0].dim(2), 256);
  auto state = source.state();
  ASSERT_EQ(state.size(), 2u);
  EXPECT_EQ(state[0].dim(2), 10);

  KVCacheSimple restored;
  restored.setState(state);
  restored.setMetaState(source.metaState());
  // `setState` takes the offset from the length of the arrays, here 10, and leaves no spare room.
  EXPECT_EQ(restored.offset(), 10);
  EXPECT_EQ(restored.capacity(), 10);
  auto [keys, values] = restored.update(twoHeadPositions(10, 1), twoHeadPositions(10, 1));
  // The restored buffer is full at 10, so a single position adds a whole block: 10 + 256 = 266.
  EXPECT_EQ(restored.capacity(), 266);
  EXPECT_EQ(rowValues(keys), iota(11));
  EXPECT_EQ(rowValues(source.update(twoHeadPositions(10, 1), twoHeadPositions(10, 1)).first), iota(11));

  auto copy = source.copy();
  EXPECT_EQ(copy->offset(), 11);
  copy->trim(5);
  copy->update(twoHeadPositions(500, 1), twoHeadPositions(500, 1));
  // The copy was trimmed from 11 to 6 and then wrote 500 at position 6. A shared buffer would show
  // that 500 in the source, which must still read 0 to 10.
  EXPECT_EQ(source.offset(), 11);
  EXPECT_EQ(rowValues(source.state()[0]), iota(11));
  EXPECT_EQ(rowValues(copy->state()[0]).back(), 500.0f);
}

TEST(KVCacheSimple, DebugDescriptionNamesOffsetStepAndShapes) {
  KVCacheSimple cache;
  const auto text = cache.debugDescription();
  // Between head and tail lie exactly 16 hex digits that differ from run to run, so they are
  // checked by count and character class only.
  const std::string head = "KVCacheSimple 0x", tail = ", offset: 0, step: 256, keys: -, values: -";
  ASSERT_EQ(text.size(), head.size() + 16 + tail.size()) << text;
  EXPECT_EQ(text.substr(0, head.size()), head);
  EXPECT_EQ(text.substr(head.size() + 16), tail);
  for (char c : text.substr(head.size(), 16)) EXPECT_TRUE(std::isxdigit(static_cast<unsigned char>(c))) << text;
  cache.update(twoHeadPositions(0, 2), twoHeadPositions(0, 2, 8));
  // The shapes printed are those of the allocated buffer, 256 long, although the offset is 2.
  EXPECT_THAT(cache.debugDescription(),
              testing::EndsWith(", offset: 2, step: 256, keys: [1, 2, 256, 4], values: [1, 2, 256, 8]"));
}

TEST(KVCacheSimpleDeathTest, StateOfTheWrongLengthStops) {
  KVCacheSimple cache;
  EXPECT_DEATH(cache.setState({twoHeadPositions(0, 1)}),
               testing::HasSubstr("KVCacheSimple state must have exactly 2 arrays (keys, values)"));
}

// A requested group size is kept if it divides the head dimension; otherwise the largest supported
// divisor is taken. For 128 wide heads a request of 100 becomes 128, and for 64 wide heads a
// request of 128 becomes 64. A width of 80 is divisible by none of 32, 64 and 128, so the
// conversion throws.
TEST(KVCacheSimple, ToQuantizedResolvesTheGroupSizeOrRefuses) {
  struct Case {
    std::int64_t dim, requested;
    std::optional<std::int64_t> group;
  } cases[] = {{64, 128, 64}, {128, 64, 64}, {128, 100, 128}, {80, 64, std::nullopt}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.dim);
    KVCacheSimple cache;
    cache.update(twoHeadPositions(0, 3, c.dim), twoHeadPositions(0, 3, c.dim));
    if (!c.group) {
      try {
        cache.toQuantized(c.requested, 4);
        ADD_FAILURE() << "no error";
      } catch (const KVCacheError& e) {
        EXPECT_EQ(e.message(),
                  "KV cache quantization requires head dimensions divisible by one of the supported group sizes "
                  "(32, 64, 128). Requested group size: 64. Key head dim: 80. Value head dim: 80.");
      }
      // A refused conversion leaves the source cache as it was.
      EXPECT_EQ(cache.offset(), 3);
      continue;
    }
    auto quantized = cache.toQuantized(c.requested, 4);
    EXPECT_EQ(quantized->groupSize(), *c.group);
    EXPECT_EQ(quantized->bits(), 4);
    EXPECT_EQ(quantized->offset(), 3);
    EXPECT_EQ(quantized->state().size(), 6u);
    // The quantized cache holds the 3 used positions and not the 256 allocated ones.
    EXPECT_EQ(quantized->capacity(), 3);
    auto back = rowValues(quantized->toUnquantized()->state()[0]);
    ASSERT_EQ(back.size(), 3u);
    // Quantization is lossy, so the round trip is compared with a tolerance.
    for (int p = 0; p < 3; ++p) EXPECT_NEAR(back[p], p, 0.01);
  }

  KVCacheSimple empty;
  // With no arrays there is no head dimension to test against, so even 96 is accepted unchanged,
  // and the offset still carries over.
  empty.setOffset(7);
  auto quantized = empty.toQuantized(96, 8);
  EXPECT_EQ(quantized->groupSize(), 96);
  EXPECT_EQ(quantized->offset(), 7);
  EXPECT_TRUE(quantized->state().empty());
}
