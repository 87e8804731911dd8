/*
 * Checks how generation parameters turn into a cache plan and how a model builds its layer caches
 * from them. The first two tests fill a fresh `GenerateParameters` per case: `kvCachePlan` must
 * fold the loose legacy fields into one configuration and record where the request came from,
 * while `resolvedKVCacheConfiguration` must throw the error of the first check that fails. The
 * last test passes such parameters to `newCache` on a small fake model and looks at the concrete
 * cache types that come back.
 */
#include <LMCommon/generation/GenerateParameters.hpp>
#include <LMCommon/cache/KVCacheRequest.hpp>
#include <LMCommon/cache/KVCacheSimple.hpp>
#include <LMCommon/models/LanguageModel.hpp>
#include <LMCommon/cache/RotatingKVCache.hpp>

#include <gtest/gtest.h>

#include <functional>

using namespace LMCommon;
using Error = KVCacheConfigurationError;
using Strategy = KVCacheConfiguration::Strategy;

// The three window cases pin the second capacity number, which `keep()` reports further down, to
// min(4, size - 1): 3 gives 2, 1 gives 0 and 9 gives 4. It stays below the window, so at least one
// slot can still be reused.
TEST(KVCacheRequest, LegacyFieldsResolveToOneConfiguration) {
  using Setup = std::function<void(GenerateParameters&)>;
  struct Case {
    const char* name;
    Setup setup;
    std::optional<KVCacheConfiguration::Capacity> capacity;
    Strategy strategy;
  } cases[] = {
      {"window of 3", [](auto& p) { p.maxKVSize = 3; }, KVCacheConfiguration::Capacity(3, 2),
       Strategy::fullPrecision()},
      {"window of 1", [](auto& p) { p.maxKVSize = 1; }, KVCacheConfiguration::Capacity(1, 0),
       Strategy::fullPrecision()},
      {"window of 9", [](auto& p) { p.maxKVSize = 9; }, KVCacheConfiguration::Capacity(9, 4),
       Strategy::fullPrecision()},
      {"bits",
       [](auto& p) {
         // The bits route takes group size and start from the parameters, hence (8, 32, 5) in the
         // expectation.
         p.kvBits = 8;
         p.kvGroupSize = 32;
         p.quantizedKVStart = 5;
       },
       std::nullopt, Strategy::affine(AffineKVCacheConfiguration(8, 32, 5))},
      {"affine4 ignores the group size",
       [](auto& p) {
         // A scheme name fixes its own group size: 32 is set here, yet 64 is expected.
         p.kvScheme = "affine4";
         p.kvGroupSize = 32;
       },
       std::nullopt, Strategy::affine(AffineKVCacheConfiguration(4, 64, 0))},
      {"scheme wins over bits",
       [](auto& p) {
         // With both set, the bits field has no effect: the result is 8 bits, not 2.
         p.kvScheme = "affine8";
         p.kvBits = 2;
       },
       std::nullopt, Strategy::affine(AffineKVCacheConfiguration(8, 64, 0))},
      {"turbo3", [](auto& p) { p.kvScheme = "turbo3"; }, std::nullopt,
       Strategy::turboQuant(TurboQuantKVCacheConfiguration(TurboQuantKVCacheConfiguration::KeyPrecision::bits3(),
                                                           TurboQuantKVCacheConfiguration::ValuePrecision::bits3()))},
      {"varn4v4t32", [](auto& p) { p.kvScheme = "varn4v4t32"; }, std::nullopt,
       Strategy::varianceNormalized(VarianceNormalizedKVCacheConfiguration(4, 4, 32, 8))},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    GenerateParameters parameters;
    c.setup(parameters);
    auto plan = kvCachePlan(parameters);
    // Stops the test here if no configuration came back, since the next lines dereference it.
    ASSERT_TRUE(plan.configuration);
    EXPECT_EQ(plan.configuration->capacity, c.capacity);
    EXPECT_EQ(plan.configuration->strategy, c.strategy);
    // Legacy requests tolerate layers that cannot be converted; a request for all layers would
    // throw instead.
    EXPECT_EQ(plan.configuration->compatibility, KVCacheConfiguration::CompatibilityPolicy::allowPartial);
    EXPECT_EQ(plan.requestSource, KVCacheRequestSource::legacy);
  }

  GenerateParameters nothing;
  EXPECT_EQ(kvCachePlan(nothing), KVCachePlan{});
  GenerateParameters typed;
  // Even a default configuration marks the request as typed, though it asks for no capacity.
  typed.kvCache = KVCacheConfiguration{};
  EXPECT_EQ(kvCachePlan(typed).requestSource, KVCacheRequestSource::typed);
  EXPECT_EQ(requestedKVCacheCapacity(typed), std::nullopt);
}

TEST(KVCacheRequest, FirstFailingCheckNamesTheError) {
  using Setup = std::function<void(GenerateParameters&)>;
  struct Case {
    Setup setup;
    Error expected;
  } cases[] = {
      {[](auto& p) {
         // Two faults at once fix the order of the checks: capacity is looked at before the scheme
         // name, so the error carries 0 and not "nonsense".
         p.maxKVSize = 0;
         p.kvScheme = "nonsense";
       },
       Error::invalidCapacity(0)},
      {[](auto& p) { p.kvBits = 7; }, Error::invalidAffineBits(7)},
      {[](auto& p) {
         p.kvBits = 4;
         p.kvGroupSize = 0;
       },
       Error::invalidGroupSize(0)},
      {[](auto& p) {
         p.kvBits = 4;
         p.quantizedKVStart = -1;
       },
       Error::invalidCompressionStart(-1)},
      {[](auto& p) {
         // The start is checked for a turbo scheme too, not just on the affine route.
         p.kvScheme = "turbo3";
         p.quantizedKVStart = -5;
       },
       Error::invalidCompressionStart(-5)},
      {[](auto& p) { p.kvScheme = "Affine4"; }, Error::unsupportedLegacyScheme("Affine4")},
      {[](auto& p) {
         // One legacy field beside a typed configuration is enough for a conflict, even a group
         // size that is valid by itself.
         p.kvCache = KVCacheConfiguration{};
         p.kvGroupSize = 32;
       },
       Error::conflictingLegacyConfiguration()},
  };
  for (const auto& c : cases) {
    GenerateParameters parameters;
    c.setup(parameters);
    try {
      resolvedKVCacheConfiguration(parameters);
      ADD_FAILURE() << "nothing thrown for " << c.expected.what();
    } catch (const Error& e) {
      // Compares the whole error, including the offending value it carries, and not just its kind.
      EXPECT_EQ(e, c.expected) << e.what();
    }
  }
}

namespace {
// `newCache` takes the number of layers from the length of `kvHeads`, so {2, 2, 4} means three
// caches whatever the head counts are. Building caches must not run the model, which is why
// `prepare` aborts.
struct ThreeLayerModel : LanguageModel, KVCacheDimensionProvider {
  std::vector<std::int64_t> kvHeads() const override { return {2, 2, 4}; }
  PrepareResult prepare(const LMInput&, Caches&, std::optional<LMOutput::State>, const PrefillParameters&) override {
    std::abort();
  }
};
}  // namespace

TEST(LanguageModelNewCache, SimpleCachesOrRotatingCachesOfTheRequestedCapacity) {
  ThreeLayerModel model;
  auto plain = model.newCache(nullptr);
  ASSERT_EQ(plain.size(), 3u);
  for (const auto& cache : plain) {
    auto simple = std::dynamic_pointer_cast<KVCacheSimple>(cache);
    ASSERT_TRUE(simple);
    EXPECT_EQ(simple->step(), 256);
  }
  // Layers must not share a cache, or each would append to the other's positions.
  EXPECT_NE(plain[0], plain[1]);

  GenerateParameters parameters;
  parameters.kvCache = KVCacheConfiguration{KVCacheConfiguration::Capacity(4096, 4)};
  auto bounded = model.newCache(&parameters);
  ASSERT_EQ(bounded.size(), 3u);
  for (const auto& cache : bounded) {
    auto rotating = std::dynamic_pointer_cast<RotatingKVCache>(cache);
    ASSERT_TRUE(rotating);
    EXPECT_EQ(rotating->maxSize(), 4096);
    EXPECT_EQ(rotating->keep(), 4);
    EXPECT_EQ(rotating->step(), 256);
    EXPECT_EQ(rotating->capacityOrigin(), RotatingKVCache::CapacityOrigin::requested);
  }

  GenerateParameters unbounded;
  // Bits alone set no bound, so the layer starts as a simple cache rather than a rotating one.
  unbounded.kvBits = 4;
  EXPECT_TRUE(std::dynamic_pointer_cast<KVCacheSimple>(model.newCache(&unbounded)[0]));
  GenerateParameters bad;
  bad.maxKVSize = 0;
  // Building caches validates the request as well, so a window of 0 throws here too.
  EXPECT_THROW(model.newCache(&bad), KVCacheConfigurationError);
}
