/*
 * Checks that a list of caches exposes its children's arrays as one flat sequence and can hand
 * that sequence back. Every stored array is filled with a single number, so its first element
 * tells which child it came from and in what order. Children of different kinds, including nested
 * and empty ones, make the position of each array matter.
 */
#include <LMCommon/cache/ArraysCache.hpp>
#include <LMCommon/cache/CacheList.hpp>
#include <LMCommon/cache/KVCacheSimple.hpp>
#include <LMCommon/cache/RotatingKVCache.hpp>

#include <arrays/Creation.hpp>

#include <gtest/gtest.h>

using namespace LMCommon;

namespace {

arrays::Array filled(std::int64_t n, float value) { return arrays::full({1, 1, n, 2}, arrays::Array(value)); }

std::vector<float> firsts(const std::vector<arrays::Array>& list) {
  std::vector<float> out;
  for (const auto& a : list) out.push_back(a.toVector<float>().front());
  return out;
}

// Records what its state setter receives.
class RecordingCache : public KVCacheSimple {
 public:
  void setState(std::vector<arrays::Array> state) override {
    // Copied before the base class takes the vector by move, which would leave nothing to record.
    received = state;
    KVCacheSimple::setState(std::move(state));
  }
  std::vector<arrays::Array> received;
};

}  // namespace

TEST(CacheListState, FlattensChildrenInOrderAndNestedListsCompletely) {
  EXPECT_TRUE(CacheList({}).state().empty());
  EXPECT_TRUE(CacheList({}).innerState().empty());

  auto a = std::make_shared<KVCacheSimple>();
  a->update(filled(2, 1), filled(2, 2));
  auto b = std::make_shared<RotatingKVCache>(4);
  b->update(filled(3, 3), filled(3, 4));
  auto mamba = std::make_shared<MambaCache>();
  // Slot 0 stays unset and the last simple cache is never updated; neither adds an entry, so five
  // values are expected.
  mamba->setSlot(1, arrays::full({1, 2}, arrays::Array(5.0f)));
  CacheList list({a, std::make_shared<CacheList>(KVCacheList{b, mamba}), std::make_shared<KVCacheSimple>()});

  EXPECT_EQ(firsts(list.state()), (std::vector<float>{1, 2, 3, 4, 5}));
  // innerState reads the stored buffers (the simple cache's whole blocks).
  auto inner = list.innerState();
  EXPECT_EQ(firsts(inner), (std::vector<float>{1, 2, 3, 4, 5}));
  EXPECT_EQ(inner[0].dim(2), a->capacity());
  // The same buffer shows that innerState hands out the cache's storage itself, not a copy.
  EXPECT_EQ(inner[0].buffer(), a->keys().buffer());
}

TEST(CacheListState, WritingBackWhatWasReadHandsEachChildItsOwnState) {
  auto first = std::make_shared<RecordingCache>(), second = std::make_shared<RecordingCache>();
  first->update(filled(2, 1), filled(2, 2));
  second->update(filled(3, 3), filled(3, 4));
  // An unfilled cache sits between the two recorders, so splitting the flat state wrongly would
  // give the second one the wrong arrays.
  CacheList list({first, std::make_shared<ArraysCache>(1), second});
  list.setState(list.state());
  EXPECT_EQ(firsts(first->received), (std::vector<float>{1, 2}));
  EXPECT_EQ(firsts(second->received), (std::vector<float>{3, 4}));
  EXPECT_EQ(first->offset(), 2);
  EXPECT_EQ(second->offset(), 3);
}
