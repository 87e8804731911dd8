/*
 * Pins down what a stateful drafter inherits when it overrides nothing but drafting and state
 * creation, and how trimming treats a list of caches as one unit. The tests build caches of known
 * length, pass them through the state's shared pointers to the prepare, commit or trim call, then
 * read the offsets back from the same objects. No model runs, so the array contents are irrelevant
 * and only shapes and offsets matter.
 */
#include <LMCommon/cache/KVCacheSimple.hpp>
#include <LMCommon/speculative/MTPDrafter.hpp>
#include <LMCommon/cache/PromptCacheTrim.hpp>

#include <arrays/Creation.hpp>

#include <gtest/gtest.h>

using namespace LMCommon;

namespace {

struct PlainDrafter : StatefulMTPDrafterModel {
  arrays::Array draftBlock(LanguageModel&, const arrays::Array&, const arrays::Array&, const SharedKV&,
                           const std::optional<arrays::Array>&, std::int64_t, std::int64_t,
                           const LogitSampler&) override {
    return arrays::zeros({1});
  }
  arrays::Array draftBlock(LanguageModel&, const arrays::Array&, const arrays::Array&, const SharedKV&,
                           const std::optional<arrays::Array>&, std::int64_t, std::int64_t, MTPDrafterState&,
                           const LogitSampler&) override {
    return arrays::zeros({1});
  }
  MTPDrafterState makeState(const GenerateParameters*) override { return MTPDrafterState({}, 0, 0); }
};

// Preparing a prompt through this target aborts the process, so the default hooks must manage
// without it.
struct NoModel : LanguageModel {
  PrepareResult prepare(const LMInput&, Caches&, std::optional<LMOutput::State>, const PrefillParameters&) override {
    std::abort();
  }
};

// The third axis is the sequence length, so the returned cache starts at offset n.
std::shared_ptr<KVCacheSimple> filled(std::int64_t n) {
  auto cache = std::make_shared<KVCacheSimple>();
  cache->update(arrays::zeros({1, 1, n, 4}), arrays::zeros({1, 1, n, 4}));
  return cache;
}

}  // namespace

TEST(MTPDrafter, DefaultsOfTheProperties) {
  PlainDrafter drafter;
  EXPECT_EQ(drafter.maximumBlockSize(), std::nullopt);
  EXPECT_TRUE(drafter.requiresSharedTargetKV());
  EXPECT_FALSE(drafter.requiresPromptPrefill());
  EXPECT_FALSE(drafter.requiresGreedySampling());

  MTPDrafterState state({}, 3, 2);
  EXPECT_FALSE(state.seedToken);
  EXPECT_FALSE(state.seedHidden);
}

TEST(MTPDrafter, DefaultCommitTrimsTheRejectedDraftPositionsOnly) {
  PlainDrafter drafter;
  NoModel target;
  ArgMaxSampler sampler;
  auto draft = arrays::zeros({1, 4});
  // Four tokens are drafted onto caches at offset 10, and the rejected ones come off: accepting 1
  // trims 3 and leaves 7, accepting 0 leaves 6. Accepting 5, more than was drafted, must trim
  // nothing rather than a negative count.
  struct Case {
    std::int64_t accepted, expectedOffset;
  } cases[] = {{4, 10}, {1, 7}, {5, 10}, {0, 6}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.accepted);
    // Commit trims in place, so each case needs new caches.
    auto a = filled(10), b = filled(10);
    MTPDrafterState state({a, b}, 12, arrays::Array(7), arrays::zeros({2}), 4);
    drafter.commitDrafterState(target, arrays::zeros({1}), draft, c.accepted, arrays::zeros({1}), std::nullopt, state,
                               sampler);
    EXPECT_EQ(a->offset(), c.expectedOffset);
    EXPECT_EQ(b->offset(), c.expectedOffset);
    // Only the caches move; the position, appended count and seeds keep the values given at
    // construction.
    EXPECT_EQ(state.nextPosition, 12);
    EXPECT_EQ(state.proposalAppended, 4);
    EXPECT_EQ(state.seedToken->item<int>(), 7);
    EXPECT_TRUE(state.seedHidden);
  }

  // A list with one cache that cannot trim changes no cache.
  auto trimmable = filled(10);
  MTPDrafterState mixed({trimmable, std::make_shared<BaseKVCache>()}, 0, 0);
  drafter.commitDrafterState(target, arrays::zeros({1}), draft, 1, arrays::zeros({1}), std::nullopt, mixed, sampler);
  EXPECT_EQ(trimmable->offset(), 10);
  MTPDrafterState empty({}, 0, 0);
  // Passes if the call returns normally with no caches to trim.
  drafter.commitDrafterState(target, arrays::zeros({1}), draft, 1, arrays::zeros({1}), std::nullopt, empty, sampler);

  auto before = filled(5);
  MTPDrafterState prepared({before}, 2, 1);
  drafter.prepareDrafterState(target, arrays::zeros({3}), arrays::zeros({1}), arrays::zeros({1}), std::nullopt,
                              prepared, sampler);
  // The default prepare appends nothing, even for a three-token prompt.
  EXPECT_EQ(before->offset(), 5);
  EXPECT_EQ(prepared.nextPosition, 2);
}

TEST(PromptCacheTrim, TrimsEveryLayerOnlyWhenAllCan) {
  EXPECT_TRUE(canTrimPromptCache({}));
  EXPECT_EQ(trimPromptCache({}, 3), 0);
  auto a = filled(2), b = filled(5);
  // Each layer gives up at most what it holds: a drops 2 and b drops 3. The result is 2, not the 3
  // requested.
  EXPECT_EQ(trimPromptCache({a, b}, 3), 2);
  EXPECT_EQ(a->offset(), 0);
  EXPECT_EQ(b->offset(), 2);
  EXPECT_FALSE(canTrimPromptCache({b, std::make_shared<BaseKVCache>()}));
  EXPECT_EQ(trimPromptCache({b, std::make_shared<BaseKVCache>()}, 1), 0);
  EXPECT_EQ(b->offset(), 2);
}
