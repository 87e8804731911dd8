/*
 * Tests the base cache's defaults, the rules that choose an attention mask, and the helper that
 * brackets a model run with `prepare` and `finalize`. A mask comes in one of three forms: none, a
 * symbolic causal one, or an explicit boolean array, where true marks a key the query may see. The
 * cache supplies the offset, which widens the array by the keys already stored, and in the list
 * form its `maxSize` supplies the window. Small subclasses override just the methods a test needs.
 */
#include <LMCommon/cache/KVCache.hpp>

#include <arrays/Creation.hpp>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace kvcachetest {

using namespace LMCommon;

namespace {
// Splits the flat mask by its last dimension and folds the leading ones together. In a [2, 1, 5,
// 5] mask, query q of batch entry b is row b * 5 + q.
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
  EXPECT_EQ(cache.metaState(), std::vector<std::string>{""});
  cache.setState({});
  cache.setMetaState({""});
  EXPECT_FALSE(cache.isTrimmable());
  // Refused even for zero positions, since the base cache cannot trim at all.
  EXPECT_FALSE(cache.canTrim(0));
  EXPECT_EQ(cache.trim(3), 0);
  // The trim reported 0 removed, so the offset must not have moved either.
  EXPECT_EQ(cache.offset(), 7);
  EXPECT_TRUE(cache.innerState().empty());
}

TEST(BaseKVCacheDeathTest, MissingOverridesAndForeignStateStop) {
  BaseKVCache cache;
  auto keys = arrays::zeros({1, 1, 1, 2});
  EXPECT_DEATH(cache.update(keys, keys), testing::HasSubstr("update(keys:values:) must be implemented by subclass"));
  EXPECT_DEATH(cache.copy(), testing::HasSubstr("copy() must be implemented by subclass"));
  EXPECT_DEATH(cache.setState({keys}), testing::HasSubstr("This cache has no state but a state was set."));
  // An empty list is refused too, so restoring needs the form that `metaState` hands out.
  EXPECT_DEATH(cache.setMetaState({}), testing::HasSubstr("This cache has no meta_state but a meta_state was set."));
  EXPECT_DEATH(cache.setMetaState({"1"}), testing::HasSubstr("This cache has no meta_state but a meta_state was set."));
}

TEST(BaseKVCache, MaskRule) {
  BaseKVCache cache;
  // A single query gets no mask, even when an array is asked for or the window is 0.
  EXPECT_TRUE(cache.makeMask(1, std::nullopt, true).isNone());
  EXPECT_TRUE(cache.makeMask(1, 0, false).isNone());
  EXPECT_TRUE(cache.makeMask(2, std::nullopt, false).isCausal());
  // A window of 5 hides nothing from 5 queries, so the symbolic form is enough; the window of 3
  // below needs an array.
  EXPECT_TRUE(cache.makeMask(5, 5, false).isCausal());

  auto windowed = cache.makeMask(5, 3, false);
  ASSERT_TRUE(windowed.arrayValue());
  EXPECT_EQ(windowed.arrayValue()->shape(), (arrays::Shape{5, 5}));
  // The last query sees itself and the two keys before it, 3 in all.
  EXPECT_EQ(rows(*windowed.arrayValue())[4], (std::vector<bool>{false, false, true, true, true}));

  cache.setOffset(2);
  auto explicitMask = cache.makeMask(3, std::nullopt, true);
  ASSERT_TRUE(explicitMask.arrayValue());
  // Two stored keys plus 3 new ones make 5 columns. Query q sits at position 2 + q, so the first
  // row already sees 3 keys.
  EXPECT_EQ(rows(*explicitMask.arrayValue()), (std::vector<std::vector<bool>>{
                                                  {true, true, true, false, false},
                                                  {true, true, true, true, false},
                                                  {true, true, true, true, true},
                                              }));
}

TEST(CausalMask, PerRowLengthsHideKeysPastEachRowsEnd) {
  auto mask = createCausalMask(5, 0, std::nullopt, arrays::Array(std::vector<std::int32_t>{2, 5}));
  // One mask per batch entry, with an axis of length 1 that broadcasts over the heads.
  EXPECT_EQ(mask.shape(), (arrays::Shape{2, 1, 5, 5}));
  auto r = rows(mask);
  // Causality alone would let the last query see all 5 keys; the length of 2 hides keys 2 to 4.
  EXPECT_EQ(r[4], (std::vector<bool>{true, true, false, false, false}));   // row 0, last query
  EXPECT_EQ(r[9], (std::vector<bool>{true, true, true, true, true}));      // row 1, last query
  EXPECT_EQ(r[5], (std::vector<bool>{true, false, false, false, false}));  // row 1, first query
}

namespace {
// Records the bracket calls it receives.
struct RecordingCache : BaseKVCache {
  std::vector<std::string>* log;
  std::string name;
  RecordingCache(std::vector<std::string>* log, std::string name) : log(log), name(std::move(name)) {}
  void prepare(const std::optional<std::vector<std::int64_t>>& lengths) override {
    log->push_back("prepare " + name + " " + std::to_string(lengths ? lengths->size() : 0));
  }
  void finalize() override { log->push_back("finalize " + name); }
};

// Overrides nothing but the size, which is what the list form reads as its window.
struct BoundedCache : BaseKVCache {
  std::int64_t size;
  explicit BoundedCache(std::int64_t size) : size(size) {}
  std::optional<std::int64_t> maxSize() const override { return size; }
};
}  // namespace

TEST(AttentionMaskBuilders, FormsWithAndWithoutCaches) {
  auto hidden = [](std::int64_t n) { return arrays::zeros({1, n, 8}); };
  // The cast picks the form for a single cache, as a bare null pointer does not say which kind it
  // stands for.
  EXPECT_TRUE(createAttentionMask(hidden(1), static_cast<const KVCache*>(nullptr), std::nullopt, true).isNone());
  EXPECT_TRUE(createAttentionMask(hidden(2), static_cast<const KVCache*>(nullptr), std::nullopt, false).isCausal());
  BaseKVCache cache;
  cache.setOffset(2);
  auto viaCache = createAttentionMask(3, &cache, std::nullopt, true);
  ASSERT_TRUE(viaCache.arrayValue());
  EXPECT_EQ(viaCache.arrayValue()->shape(), (arrays::Shape{3, 5}));

  KVCacheList none;
  // One query needs no mask, so the array form returns nothing.
  EXPECT_FALSE(createAttentionMaskArray(hidden(1), &none));
  auto explicitMask = createAttentionMaskArray(hidden(3), nullptr);
  ASSERT_TRUE(explicitMask);
  EXPECT_EQ(explicitMask->shape(), (arrays::Shape{3, 3}));
  // Copy-constructs the cache, so the list entry starts at offset 2 and the mask has 2 + 3
  // columns.
  KVCacheList offsetList{std::make_shared<BaseKVCache>(cache)};
  EXPECT_EQ(createAttentionMaskArray(hidden(3), &offsetList)->shape(), (arrays::Shape{3, 5}));

  // The list form takes its window from the first cache's maxSize.
  EXPECT_TRUE(createAttentionMask(hidden(1), &offsetList, true).isNone());
  EXPECT_TRUE(createAttentionMask(hidden(3), &offsetList, false).isCausal());
  EXPECT_EQ(createAttentionMask(hidden(3), &offsetList, true).arrayValue()->shape(), (arrays::Shape{3, 5}));
  auto bounded = std::make_shared<BoundedCache>(4);
  KVCacheList boundedList{bounded};
  // At offset 0, 4 queries still fit into the window of 4.
  EXPECT_TRUE(createAttentionMask(hidden(4), &boundedList, false).isCausal());
  bounded->setOffset(10);  // o = min(10, 3) = 3; 4 < 3 + 3
  auto windowed = createAttentionMask(hidden(3), &boundedList, false);
  ASSERT_TRUE(windowed.arrayValue());
  // With the offset capped at 3 the mask has 3 + 3 = 6 columns instead of 13, the most a full
  // cache of 4 needs. The first query stands at column 3 and sees 4 keys, 0 to 3, and each later
  // row shifts by one.
  EXPECT_EQ(rows(*windowed.arrayValue()), (std::vector<std::vector<bool>>{
                                              {true, true, true, true, false, false},
                                              {false, true, true, true, true, false},
                                              {false, false, true, true, true, true},
                                          }));
}

TEST(PreparingCachesForLengths, BracketsTheBodyOnlyWithLengthsAndCaches) {
  std::vector<std::string> log;
  KVCacheList caches{std::make_shared<RecordingCache>(&log, "a"), std::make_shared<RecordingCache>(&log, "b")};
  int runs = 0;
  // The helper returns the body's result. Without lengths, or without caches, it just runs the
  // body, so the log stays empty.
  EXPECT_EQ(preparingCachesForLengths(caches, std::nullopt, [&] { return ++runs; }), 1);
  EXPECT_EQ(preparingCachesForLengths({}, std::vector<std::int64_t>{3}, [&] { return ++runs; }), 2);
  EXPECT_TRUE(log.empty());

  preparingCachesForLengths(caches, std::vector<std::int64_t>{3, 5}, [&] { log.push_back("body"); });
  // Each cache is prepared before the body runs and finalized after it, both in list order.
  EXPECT_EQ(log, (std::vector<std::string>{"prepare a 2", "prepare b 2", "body", "finalize a", "finalize b"}));

  log.clear();
  EXPECT_THROW(preparingCachesForLengths(caches, std::vector<std::int64_t>{1},
                                         [&]() -> int { throw std::runtime_error("body failed"); }),
               std::runtime_error);
  // A body that throws must not leave caches prepared: they are finalized first, and the exception
  // then reaches the caller.
  EXPECT_EQ(log, (std::vector<std::string>{"prepare a 1", "prepare b 1", "finalize a", "finalize b"}));
}

}  // namespace kvcachetest
