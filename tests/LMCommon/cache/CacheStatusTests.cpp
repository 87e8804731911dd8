/*
 * Checks how a set of layer caches is described, validated against a requested configuration,
 * rewound and created. Nested lists are first flattened into leaves with paths; validation and
 * status reports then judge each leaf by its kind, shape and position. Most cases build small
 * caches of zeros, since lengths, head dimensions and capacities decide the outcome and the stored
 * values do not. The later tests reach the same reports through a model and finish with rewinding
 * and default cache creation, where state-space layers need a saved checkpoint to step back.
 */
#include <LMCommon/cache/ArraysCache.hpp>
#include <LMCommon/cache/CacheList.hpp>
#include <LMCommon/cache/ChunkedKVCache.hpp>
#include <LMCommon/cache/KVCacheLeaf.hpp>
#include <LMCommon/cache/KVCacheSimple.hpp>
#include <LMCommon/cache/KVCacheStatus.hpp>
#include <LMCommon/models/LanguageModel.hpp>
#include <LMCommon/cache/LayerCacheFactories.hpp>
#include <LMCommon/cache/PromptCacheRewind.hpp>
#include <LMCommon/cache/QuantizedKVCache.hpp>
#include <LMCommon/cache/RotatingKVCache.hpp>

#include <arrays/Creation.hpp>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>

using namespace LMCommon;
using Error = KVCacheConfigurationError;
using Config = KVCacheConfiguration;
using Strategy = Config::Strategy;
using Policy = Config::CompatibilityPolicy;
using Layer = KVCacheLayerStatus;
using Disposition = KVCacheStatus::CapacityDisposition;
using Path = KVCacheLeafPath;

namespace {

arrays::Array block(std::int64_t n, std::int64_t headDim) { return arrays::zeros({1, 1, n, headDim}, arrays::float32); }

std::shared_ptr<KVCacheSimple> simpleAt(std::int64_t positions, std::int64_t headDim = 64) {
  auto cache = std::make_shared<KVCacheSimple>();
  // At 0 positions the cache is left without any update, so it has no stored shape yet. Validation
  // and status treat that differently from a cache with a known head dimension.
  if (positions > 0) cache->update(block(positions, headDim), block(positions, headDim));
  return cache;
}

std::shared_ptr<RotatingKVCache> requested(std::int64_t size, std::int64_t keep) {
  return makeRequestedRotatingKVCache(size, keep);
}

// Callers that write {} for the policy get the enum's zero value, not the default argument given
// here; the default applies when the argument is left out.
Config with(Strategy strategy, Policy policy = Policy::allowPartial, std::optional<Config::Capacity> capacity = {}) {
  return Config{capacity, std::move(strategy), policy};
}

// Catches the configuration error type alone, so another exception still fails the calling test.
// When nothing is thrown the failure is recorded first, and the returned error merely satisfies
// the return type.
Error errorOf(const std::function<void()>& f) {
  try {
    f();
  } catch (const Error& e) {
    return e;
  }
  ADD_FAILURE() << "no error";
  return Error::conflictingLegacyConfiguration();
}

std::vector<Path> pathsOf(const std::vector<KVCacheLeaf>& leaves) {
  std::vector<Path> out;
  for (const auto& leaf : leaves) out.push_back(leaf.path);
  return out;
}

// Shared by the validation and status tests. The last argument, 16, is the compression start, so a
// cache at 0 positions is still waiting while one at 20 is past it.
const Strategy kAffine = Strategy::affine(AffineKVCacheConfiguration(4, 64, 16));

}  // namespace

TEST(KVCacheLeaves, PathsAreDepthFirstAndTheCountSkipsStateSpace) {
  auto rotating = requested(64, 0);
  rotating->update(block(9, 64), block(9, 64));
  KVCacheList caches{simpleAt(5), std::make_shared<CacheList>(KVCacheList{rotating, std::make_shared<MambaCache>()}),
                     simpleAt(3)};
  // A path lists the index at each nesting level: {1, 1} is the second child of the second
  // top-level entry, here the Mamba cache.
  EXPECT_EQ(pathsOf(kvCacheLeaves(caches)), (std::vector<Path>{{0}, {1, 0}, {1, 1}, {2}}));
  // The attention leaves stand at 5, 9 and 3, and the smallest is reported. Counting the Mamba
  // leaf would have pulled the result down to 0.
  EXPECT_EQ(kvCacheProcessedTokenCount(caches), 3);  // the Mamba leaf at offset 0 is ignored

  auto onlyState = std::make_shared<ArraysCache>(1);
  onlyState->setOffset(7);
  auto other = std::make_shared<MambaCache>();
  other->setOffset(4);
  // With no attention leaf present, the state-space offsets are used after all, and 7 and 4 give
  // 4.
  EXPECT_EQ(kvCacheProcessedTokenCount({onlyState, other}), 4);
  EXPECT_EQ(kvCacheProcessedTokenCount({}), 0);
  // A chunked cache is classed with the simple ones.
  EXPECT_EQ(KVCacheLeaf({{0}, std::make_shared<ChunkedKVCache>(8)}).cacheKind(), KVCacheLeafKind::simple);
}

TEST(KVCacheLeaves, BoundaryProtectionTakesTheOuterCandidates) {
  // The Mamba leaf occupies path 0 without being a candidate, so the n attention leaves have paths
  // 1 to n.
  auto leavesOf = [](int n) {
    KVCacheList caches{std::make_shared<MambaCache>()};
    for (int i = 0; i < n; ++i) caches.push_back(simpleAt(0));
    return kvCacheLeaves(caches);
  };
  // Two leaves at each end are protected out of six, one at each end out of three, and none when
  // there is a single candidate. The two numbers are key and value bits: 8 and 4 need no
  // protection, while a 4-bit key or a 2-bit value does.
  EXPECT_EQ(boundaryProtectedLeafPaths(leavesOf(6), 4, 4), (std::set<Path>{{1}, {2}, {5}, {6}}));
  EXPECT_EQ(boundaryProtectedLeafPaths(leavesOf(3), 4, 4), (std::set<Path>{{1}, {3}}));
  EXPECT_TRUE(boundaryProtectedLeafPaths(leavesOf(1), 4, 4).empty());
  EXPECT_TRUE(boundaryProtectedLeafPaths(leavesOf(6), 8, 4).empty());
  EXPECT_EQ(boundaryProtectedLeafPaths(leavesOf(2), 8, 2).size(), 2u);  // 2-bit values protect too
}

TEST(KVCacheValidation, CapacityThenStrategyByPolicy) {
  const Config::Capacity capacity(4096, 4);
  const auto full = Strategy::fullPrecision();
  // Calls without an assertion pass by not throwing, here and further down.
  validateKVCacheConfiguration({requested(4096, 4)}, with(full, Policy::allowPartial, capacity));
  // The second number in the error counts the mismatching leaves. The rotating cache fits the
  // request, so the unbounded one makes it 1.
  EXPECT_EQ(errorOf([&] {
              validateKVCacheConfiguration({requested(4096, 4), simpleAt(0)}, with(full, {}, capacity));
            }),
            Error::incompatibleCapacity(4096, 1));
  // The size matches but the keep count is 0 where 4 was asked for, and that alone is a mismatch.
  EXPECT_EQ(errorOf([&] { validateKVCacheConfiguration({requested(4096, 0)}, with(full, {}, capacity)); }),
            Error::incompatibleCapacity(4096, 1));
  // Model windows and state never mismatch.
  validateKVCacheConfiguration({makeSlidingWindowKVCache(nullptr, 512), std::make_shared<MambaCache>()},
                               with(full, {}, capacity));

  auto quantized = std::make_shared<QuantizedKVCache>(64, 4);
  // Full precision counts an already quantised leaf as incompatible, even though the policy is the
  // lenient one.
  auto fullError = errorOf([&] { validateKVCacheConfiguration({simpleAt(0), quantized}, with(full)); });
  EXPECT_EQ(fullError, Error::incompatibleLayers("full-precision", 1));
  EXPECT_EQ(fullError.errorDescription(), "KV-cache strategy full-precision is unsupported by 1 attention layer(s).");

  const KVCacheList onlyWindows{makeSlidingWindowKVCache(nullptr, 512), std::make_shared<MambaCache>()};
  // Neither a model-defined window nor a Mamba cache can be compressed, so no layer takes the
  // affine strategy. The partial policy accepts that; the two stricter ones report that nothing is
  // compatible.
  validateKVCacheConfiguration(onlyWindows, with(kAffine, Policy::allowPartial));
  auto none =
      errorOf([&] { validateKVCacheConfiguration(onlyWindows, with(kAffine, Policy::requireAtLeastOneLayer)); });
  EXPECT_EQ(none, Error::noCompatibleLayers("affine"));
  EXPECT_EQ(errorOf([&] { validateKVCacheConfiguration(onlyWindows, with(kAffine, Policy::requireAllLayers)); }),
            Error::noCompatibleLayers("affine"));
  // Head dimension 48 admits no group size; a fresh cache passes every shape check.
  const KVCacheList mixed{simpleAt(0), simpleAt(2, 48), makeSlidingWindowKVCache(nullptr, 512)};
  // The fresh cache is enough for the policy that needs one layer. Requiring all layers counts 2
  // failures, the head dimension of 48 and the sliding window.
  validateKVCacheConfiguration(mixed, with(kAffine, Policy::requireAtLeastOneLayer));
  EXPECT_EQ(errorOf([&] { validateKVCacheConfiguration(mixed, with(kAffine, Policy::requireAllLayers)); }),
            Error::incompatibleLayers("affine", 2));
  auto varn = Strategy::varianceNormalized(VarianceNormalizedKVCacheConfiguration::keys4Values2());
  // When not a single attention layer fits, the error is the one for no compatible layer, even
  // under the policy that requires all of them.
  EXPECT_EQ(errorOf([&] {
              validateKVCacheConfiguration({simpleAt(2, 48)}, with(varn, Policy::requireAllLayers));
            }).errorDescription(),
            "KV-cache strategy variance-normalized is not supported by any attention layer.");
}

TEST(KVCacheLayerStatuses, StateReasonAndResolvedStrategyPerLeafKind) {
  // One leaf for each outcome, in the same order as the expected rows below, so a new cache needs
  // a new row at the same index.
  auto quantized = std::make_shared<QuantizedKVCache>(64, 4);
  KVCacheList caches{simpleAt(0),
                     simpleAt(20),
                     simpleAt(2, 48),
                     requested(128, 4),
                     makeSlidingWindowKVCache(nullptr, 256),
                     quantized,
                     std::make_shared<MambaCache>()};
  auto statuses = kvCacheLayerStatuses(caches, KVCachePlan{with(kAffine), KVCacheRequestSource::typed});
  using S = Layer::State;
  using R = Layer::Reason;
  using C = Layer::CapacitySource;
  // Reason, strategy and source are optional because some leaves have none: an active layer needs
  // no reason, and a state-space leaf has neither a strategy nor a capacity source.
  struct Row {
    S state;
    std::optional<R> reason;
    std::optional<std::string> resolved;
    std::optional<C> source;
  };
  const std::vector<Row> expected{
      {S::pending, R::awaitingCompressionStart, "full-precision", C::unbounded},
      {S::skipped, R::unsupportedShape, "full-precision", C::unbounded},  // past the start
      {S::skipped, R::unsupportedShape, "full-precision", C::unbounded},  // head dimension 48
      {S::skipped, R::slidingWindow, "full-precision", C::requested},
      {S::skipped, R::slidingWindow, "full-precision", C::modelDefined},
      {S::active, std::nullopt, "affine", C::unbounded},
      {S::notApplicable, R::nonAttentionState, std::nullopt, std::nullopt},
  };
  // Stops the test on a length mismatch, since the loop indexes both lists by the same counter.
  ASSERT_EQ(statuses.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    SCOPED_TRACE(i);
    // The list has no nesting, so each path is simply the leaf's own index.
    EXPECT_EQ(statuses[i].path, Path{i});
    EXPECT_EQ(statuses[i].state, expected[i].state);
    EXPECT_EQ(statuses[i].reason, expected[i].reason);
    EXPECT_EQ(statuses[i].resolvedStrategy.has_value(), expected[i].resolved.has_value());
    if (statuses[i].resolvedStrategy) {
      EXPECT_EQ(statuses[i].resolvedStrategy->rawValue, *expected[i].resolved);
    }
    EXPECT_EQ(statuses[i].capacitySource, expected[i].source);
  }
  // The seven leaves split into 1 compressed, 1 pending and 4 skipped; the state-space leaf is in
  // none of these counts.
  EXPECT_EQ(compressedLayerCount(statuses), 1);
  EXPECT_EQ(pendingLayerCount(statuses), 1);
  EXPECT_EQ(skippedLayerCount(statuses), 4);

  // Without a configuration everything runs at full precision, except the
  // quantized leaf, which holds a different strategy.
  auto plain = kvCacheLayerStatuses(caches, KVCachePlan{});
  // The same leaves judged without a request: what was pending or skipped for compression is now
  // active, because full precision is what they already hold.
  EXPECT_EQ(plain[0].state, S::active);
  EXPECT_EQ(plain[3].state, S::active);
  EXPECT_EQ(plain[5].reason, R::differentStrategy);

  // TurboQuant keeps the outer quantized leaves as protected affine layers.
  auto turbo = with(Strategy::turboQuant(TurboQuantKVCacheConfiguration::keys8Values2()));
  // With three leaves the first and last are protected, as in the boundary test. Index 0 is
  // already quantised, so it counts as active and its reason explains why it is affine.
  auto protectedStatuses = kvCacheLayerStatuses({quantized, simpleAt(0), simpleAt(0)}, KVCachePlan{turbo, {}});
  EXPECT_EQ(protectedStatuses[0].state, S::active);
  EXPECT_EQ(protectedStatuses[0].reason, R::boundaryProtection);
}

TEST(KVCacheStatus, CapacityDispositionByRequestSource) {
  const Config::Capacity capacity(2048, 4);
  // Fixes the capacity at 2048 with a keep of 4, so cases differ in their caches and request
  // source. The legacy case with a window needs 4096 and builds its own plan.
  auto status = [&](const KVCacheList& caches, KVCacheRequestSource source) {
    return KVCacheStatus::make(caches, KVCacheStatus::Phase::planned, KVCachePlan{Config{capacity}, source});
  };
  auto window = [](std::int64_t n) { return makeSlidingWindowKVCache(nullptr, n); };
  auto typed = KVCacheRequestSource::typed;
  auto legacy = KVCacheRequestSource::legacy;
  struct Case {
    const char* name;
    KVCacheStatus result;
    Disposition disposition;
    std::int64_t applied, unapplied;
  };
  // The counts decide the disposition: applied layers alone mean fully applied, unapplied alone
  // mean ignored, both mean partially applied and neither means unsupported. A typed request
  // leaves model windows out of both counts. A legacy request for 4096 counts the 1024 window as
  // applied and the unbounded cache as unapplied, giving 1 and 1.
  const std::vector<Case> cases{
      {"typed exact", status({requested(2048, 4), requested(2048, 4)}, typed), Disposition::fullyApplied, 2, 0},
      {"typed with windows", status({requested(2048, 4), window(1024), requested(2048, 4)}, typed),
       Disposition::fullyApplied, 2, 0},
      {"typed only windows", status({window(1024), window(512)}, typed), Disposition::unsupported, 0, 0},
      {"typed wrong keep", status({requested(2048, 0)}, typed), Disposition::ignored, 0, 1},
      {"legacy window and unbounded",
       KVCacheStatus::make({window(1024), simpleAt(0)}, KVCacheStatus::Phase::planned,
                           KVCachePlan{Config{Config::Capacity(4096, 4)}, legacy}),
       Disposition::partiallyApplied, 1, 1},
      {"state space only", status({std::make_shared<MambaCache>()}, legacy), Disposition::unsupported, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.result.capacityDisposition, c.disposition);
    EXPECT_EQ(c.result.capacityAppliedLayerCount, c.applied);
    EXPECT_EQ(c.result.capacityUnappliedLayerCount, c.unapplied);
  }

  // This overload takes an optional configuration instead of a plan. Without one there is no
  // source, strategy or capacity request to report, but the given token count is kept.
  auto none = KVCacheStatus::make({simpleAt(3)}, KVCacheStatus::Phase::realized, std::optional<Config>(), 3);
  EXPECT_EQ(none.capacityDisposition, Disposition::notRequested);
  EXPECT_FALSE(none.requestSource);
  EXPECT_FALSE(none.requestedStrategy());
  EXPECT_EQ(none.processedTokenCount, 3);
  EXPECT_FALSE(none.isHybrid());
  auto hybrid = KVCacheStatus::make({simpleAt(0), requested(64, 0), std::make_shared<MambaCache>()},
                                    KVCacheStatus::Phase::planned, std::optional<Config>(with(kAffine)));
  EXPECT_TRUE(hybrid.isHybrid());
  // A configuration passed without a plan is reported as a typed request.
  EXPECT_EQ(hybrid.requestSource, KVCacheRequestSource::typed);
  EXPECT_EQ(hybrid.requestedStrategy(), KVCacheStrategyIdentifier::affine());
  // An unbounded cache and a state-space leaf both report no capacity; the rotating one reports
  // its size of 64.
  EXPECT_EQ(hybrid.layerTokenCapacities(), (std::vector<std::optional<std::int64_t>>{std::nullopt, 64, std::nullopt}));
  EXPECT_EQ(std::hash<KVCacheStatus>()(hybrid), std::hash<KVCacheStatus>()(hybrid));
  EXPECT_NE(hybrid, none);
}

namespace {
// Supplies just enough for cache creation, namely two layers with two key/value heads each. The
// status tests never run the model, so prepare aborts the process if something calls it.
struct TwoLayerModel : LanguageModel, KVCacheDimensionProvider {
  std::vector<std::int64_t> kvHeads() const override { return {2, 2}; }
  PrepareResult prepare(const LMInput&, Caches&, std::optional<LMOutput::State>, const PrefillParameters&) override {
    std::abort();
  }
};
}  // namespace

TEST(LanguageModelCacheStatus, PlannedStatusOfTheModelsOwnCaches) {
  TwoLayerModel model;
  auto plain = model.cacheStatus(nullptr);
  EXPECT_EQ(plain.phase, KVCacheStatus::Phase::planned);
  EXPECT_EQ(plain.layers.size(), 2u);
  // Without parameters the model's caches are planned but nothing has been requested or processed,
  // so these fields stay empty.
  EXPECT_FALSE(plain.requestedConfiguration);
  EXPECT_FALSE(plain.processedTokenCount);
  EXPECT_EQ(plain.capacityDisposition, Disposition::notRequested);

  GenerateParameters legacy;
  // The older size setting acts as a capacity request: each of the two layers becomes a rotating
  // cache of 512 with a keep of 4.
  legacy.maxKVSize = 512;
  auto bounded = model.cacheStatus(&legacy);
  EXPECT_EQ(bounded.requestSource, KVCacheRequestSource::legacy);
  EXPECT_EQ(bounded.capacityDisposition, Disposition::fullyApplied);
  EXPECT_EQ(bounded.capacityAppliedLayerCount, 2);
  EXPECT_EQ(bounded.layers[1].kind, CacheLayerKind::rotatingAttention(512, 4));

  legacy.maxKVSize = 0;
  // Zero is rejected as an invalid capacity and does not mean unbounded.
  EXPECT_THROW(model.cacheStatus(&legacy), Error);

  auto made = makePromptCache(model, 16);
  ASSERT_EQ(made.size(), 2u);
  EXPECT_EQ(made[0]->maxSize(), 16);
}

TEST(PromptCacheRewind, AllOrNothingOverEveryLayer) {
  auto simple = simpleAt(5);
  auto mamba = std::make_shared<MambaCache>();
  mamba->setOffset(5);
  KVCacheList caches{simple, mamba};

  // The return value is the number of tokens rewound, so 0 means that the caches were left as they
  // were.
  EXPECT_EQ(rewindPromptCache(caches, 2), 0);
  // Without a checkpoint the Mamba layer refuses, before the simple layer is trimmed.
  EXPECT_EQ(rewindPromptCache(caches, 1), 0);
  // Still at 5: each layer must be able to step back before one of them is changed, otherwise the
  // layers would end up at different positions.
  EXPECT_EQ(simple->offset(), 5);

  // The checkpoint is taken at offset 5 and the cache then moves to 6, so rewinding one token
  // restores 5. The simple cache is trimmed from 5 to 4 in the same call.
  mamba->saveSpeculativeCheckpoint(arrays::zeros({1, 2}, arrays::float32), arrays::zeros({1, 2}, arrays::float32), 0);
  mamba->setOffset(6);
  EXPECT_EQ(rewindPromptCache(caches, 1), 1);
  EXPECT_EQ(simple->offset(), 4);
  EXPECT_EQ(mamba->offset(), 5);
  EXPECT_FALSE(mamba->hasSpeculativeCheckpoint());
  // The successful rewind used up the checkpoint, so a second one is refused.
  EXPECT_EQ(rewindPromptCache(caches, 1), 0);

  EXPECT_EQ(rewindPromptCache({simpleAt(0)}, 1), 0);
  // With no layers nothing can refuse, and the requested count comes back. A cache at position 0,
  // by contrast, has no token to give up.
  EXPECT_EQ(rewindPromptCache({}, 1), 1);

  // Only top-level Mamba layers drop their checkpoints.
  auto nested = std::make_shared<MambaCache>();
  nested->saveSpeculativeCheckpoint(arrays::zeros({1}, arrays::float32), arrays::zeros({1}, arrays::float32), 0);
  mamba->saveSpeculativeCheckpoint(arrays::zeros({1}, arrays::float32), arrays::zeros({1}, arrays::float32), 0);
  // One Mamba cache is passed directly and the other inside a list; the nested one must keep its
  // checkpoint.
  discardSpeculativeCheckpoints({mamba, std::make_shared<CacheList>(KVCacheList{nested})});
  EXPECT_FALSE(mamba->hasSpeculativeCheckpoint());
  EXPECT_TRUE(nested->hasSpeculativeCheckpoint());
}

TEST(PromptCacheCreation, DefaultCachesAreIndependentAndFollowTheSize) {
  auto plain = makeDefaultPromptCache(3);
  ASSERT_EQ(plain.size(), 3u);
  EXPECT_TRUE(std::dynamic_pointer_cast<KVCacheSimple>(plain[2]));
  // Layers must not share one cache object, or an update to one layer would appear in another.
  EXPECT_NE(plain[0], plain[1]);
  auto bounded = makeDefaultPromptCache(2, 8);
  // The cast doubles as the type check. The assertion after it stops the test before a null
  // pointer could be used.
  auto rotating = std::dynamic_pointer_cast<RotatingKVCache>(bounded[1]);
  ASSERT_TRUE(rotating);
  EXPECT_EQ(rotating->maxSize(), 8);
  // Only the size of 8 was passed; the keep of 4 comes from the factory.
  EXPECT_EQ(rotating->keep(), 4);
  EXPECT_EQ(rotating->capacityOrigin(), RotatingKVCache::CapacityOrigin::requested);
  EXPECT_EQ(errorOf([] { makeDefaultPromptCache(2, 0); }), Error::invalidCapacity(0));
}
