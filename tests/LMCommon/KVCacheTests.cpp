/*
 * Checks what the base cache does before a subclass adds storage, and which attention masks are
 * built for given lengths, windows and offsets. In the masks, true marks a key that a query may
 * see.
 */
#include <LMCommon/KVCache.hpp>

#include <arrays/Creation.hpp>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

using namespace LMCommon;

namespace {
// Cuts the flattened mask into rows along its last axis, running all leading axes together. A {2,
// 1, 5, 5} mask gives ten rows, and index 5 is the first query of the second batch row.
std::vector<std::vector<bool>> rows(const arrays::Array& mask) {
  auto flat = mask.toVector<bool>();
  auto width = static_cast<std::size_t>(mask.dim(-1));
  std::vector<std::vector<bool>> out;
  for (std::size_t i = 0; i < flat.size(); i += width) out.emplace_back(flat.begin() + i, flat.begin() + i + width);
  return out;
}
}  // namespace

TEST(BaseKVCache, DefaultsOfEveryOperation) {
  BaseKVCache cache;
  EXPECT_EQ(cache.offset(), 0);
  cache.setOffset(7);
  EXPECT_EQ(*cache.positionOffset().scalarValue(), 7);
  EXPECT_EQ(cache.maxSize(), std::nullopt);
  EXPECT_TRUE(cache.state().empty());
  // One empty string is the only meta state the base accepts back; an empty list or any other text
  // ends the process, as the death tests show.
  EXPECT_EQ(cache.metaState(), std::vector<std::string>{""});
  cache.setState({});
  cache.setMetaState({""});
  EXPECT_FALSE(cache.isTrimmable());
  EXPECT_FALSE(cache.canTrim(0));
  // Nothing can be trimmed, so the call reports 0 removed and the offset stays at 7.
  EXPECT_EQ(cache.trim(3), 0);
  EXPECT_EQ(cache.offset(), 7);
  EXPECT_TRUE(cache.innerState().empty());
}

TEST(BaseKVCacheDeathTest, MissingOverridesAndForeignStateStop) {
  BaseKVCache cache;
  auto keys = arrays::zeros({1, 1, 1, 2});
  EXPECT_DEATH(cache.update(keys, keys), testing::HasSubstr("update(keys:values:) must be implemented by subclass"));
  EXPECT_DEATH(cache.copy(), testing::HasSubstr("copy() must be implemented by subclass"));
  EXPECT_DEATH(cache.setState({keys}), testing::HasSubstr("This cache has no state but a state was set."));
  EXPECT_DEATH(cache.setMetaState({}), testing::HasSubstr("This cache has no meta_state but a meta_state was set."));
  EXPECT_DEATH(cache.setMetaState({"1"}), testing::HasSubstr("This cache has no meta_state but a meta_state was set."));
}

TEST(BaseKVCache, MaskRule) {
  BaseKVCache cache;
  // One query needs no mask, even when an array is asked for.
  EXPECT_TRUE(cache.makeMask(1, std::nullopt, true).isNone());
  EXPECT_TRUE(cache.makeMask(1, 0, false).isNone());
  EXPECT_TRUE(cache.makeMask(2, std::nullopt, false).isCausal());
  // A window as long as the sequence hides nothing, so the symbolic causal mask is enough. Only a
  // smaller window forces a real array.
  EXPECT_TRUE(cache.makeMask(5, 5, false).isCausal());

  auto windowed = cache.makeMask(5, 3, false);
  ASSERT_TRUE(windowed.arrayValue());
  EXPECT_EQ(windowed.arrayValue()->shape(), (arrays::Shape{5, 5}));
  // With a window of 3, query 4 sees keys 2, 3 and 4.
  EXPECT_EQ(rows(*windowed.arrayValue())[4], (std::vector<bool>{false, false, true, true, true}));

  cache.setOffset(2);
  // Two cached positions plus three new ones make five keys, so the first query, at position 2,
  // already sees three.
  auto explicitMask = cache.makeMask(3, std::nullopt, true);
  ASSERT_TRUE(explicitMask.arrayValue());
  EXPECT_EQ(rows(*explicitMask.arrayValue()), (std::vector<std::vector<bool>>{
                                                   {true, true, true, false, false},
                                                   {true, true, true, true, false},
                                                   {true, true, true, true, true},
                                               }));
}

TEST(CausalMask, PerRowLengthsHideKeysPastEachRowsEnd) {
  // Batch row 0 has length 2, so its last query sees only keys 0 and 1; row 1 has all five. The
  // causal rule still applies on top.
  auto mask = createCausalMask(5, 0, std::nullopt, arrays::Array(std::vector<std::int32_t>{2, 5}));
  EXPECT_EQ(mask.shape(), (arrays::Shape{2, 1, 5, 5}));
  auto r = rows(mask);
  EXPECT_EQ(r[4], (std::vector<bool>{true, true, false, false, false}));   // row 0, last query
  EXPECT_EQ(r[9], (std::vector<bool>{true, true, true, true, true}));      // row 1, last query
  EXPECT_EQ(r[5], (std::vector<bool>{true, false, false, false, false}));  // row 1, first query
}
