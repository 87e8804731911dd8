/*
 * Pins down what the cache configuration types accept, which error each rejected value gives, and
 * the exact message text. Invalid values are caught while an object is being built, so the tables
 * pair a constructor call with the error it must throw. The remaining cases compare error,
 * strategy and configuration values for equality. The last test covers the generation defaults and
 * how use of the older cache fields is detected.
 */
#include <LMCommon/generation/GenerateParameters.hpp>
#include <LMCommon/cache/KVCacheConfiguration.hpp>

#include <gtest/gtest.h>

#include <functional>

using namespace LMCommon;
using Error = KVCacheConfigurationError;
using Kind = Error::Kind;

namespace {
// Runs a builder and hands back the error it threw. If nothing is thrown the test is marked
// failed, and the returned value merely satisfies the return type. An exception of another type
// passes through to the test framework.
Error caught(const std::function<void()>& build) {
  try {
    build();
  } catch (const Error& e) {
    return e;
  }
  ADD_FAILURE() << "nothing thrown";
  return Error::conflictingLegacyConfiguration();
}
}  // namespace

TEST(KVCacheConfiguration, BuildingChecksInOrderWithExactMessages) {
  using Capacity = KVCacheConfiguration::Capacity;
  // Several rows break more than one rule at once, because the order of the checks is part of what
  // is tested. With bits 7, group size 0 and start -1, the bits must be reported. Each following
  // row corrects the value just reported, so the next check comes into view. A prefix equal to the
  // capacity is already too large, since 8 of 8 would leave no room for newer positions.
  struct Case {
    std::function<void()> build;
    Error expected;
    const char* message;
  } cases[] = {
      {[] { Capacity(0, 0); }, Error::invalidCapacity(0), "KV-cache capacity must be positive; received 0."},
      {[] { Capacity(0, 5); }, Error::invalidCapacity(0), nullptr},
      {[] { Capacity(8, 8); }, Error::invalidPreservedPrefix(8, 8),
       "Preserved prefix 8 must be non-negative and smaller than capacity 8."},
      {[] { Capacity(8, -1); }, Error::invalidPreservedPrefix(-1, 8), nullptr},
      {[] { AffineKVCacheConfiguration(7, 0, -1); }, Error::invalidAffineBits(7),
       "Affine KV-cache bit width must be one of 2, 3, 4, 5, 6, or 8; received 7."},
      {[] { AffineKVCacheConfiguration(4, 0, -1); }, Error::invalidGroupSize(0),
       "KV-cache group size must be positive; received 0."},
      {[] { AffineKVCacheConfiguration(4, 64, -1); }, Error::invalidCompressionStart(-1),
       "KV-cache compression start must be non-negative; received -1."},
      {[] {
         TurboQuantKVCacheConfiguration(TurboQuantKVCacheConfiguration::KeyPrecision::bits3(),
                                        TurboQuantKVCacheConfiguration::ValuePrecision::bits3(), -5);
       },
       Error::invalidCompressionStart(-5), nullptr},
      {[] { VarianceNormalizedKVCacheConfiguration(4, 7, 48, 0, -1); }, Error::invalidAffineBits(7), nullptr},
      {[] { VarianceNormalizedKVCacheConfiguration(4, 4, 48, 0, -1); }, Error::invalidTileSize(48),
       "Variance-normalized KV-cache tile size must be 32, 64, or 128; received 48."},
      {[] { VarianceNormalizedKVCacheConfiguration(4, 4, 32, 0, -1); }, Error::invalidSinkhornIterations(0),
       "Variance-normalized Sinkhorn iterations must be positive; received 0."},
      {[] { VarianceNormalizedKVCacheConfiguration(4, 4, 32, 8, -2); }, Error::invalidCompressionStart(-2), nullptr},
  };
  for (const auto& c : cases) {
    auto e = caught(c.build);
    EXPECT_EQ(e, c.expected) << e.what();
    // A null message marks a row whose wording another row already covers or that is checked for
    // its error value alone.
    if (c.message) {
      EXPECT_EQ(e.errorDescription(), c.message);
    }
  }
}

TEST(KVCacheConfiguration, MessagesOfTheValidationAndResolutionErrors) {
  // These errors are built directly because no constructor here raises them. They concern the
  // model's layers or a mix of old and new settings.
  struct Case {
    Error error;
    const char* message;
  } cases[] = {
      {Error::invalidSlidingWindow(-3), "Model sliding-window size must be positive; received -3."},
      {Error::unsupportedLegacyScheme("Affine4"), "Unsupported legacy KV-cache scheme: Affine4."},
      {Error::incompatibleCapacity(4096, 2), "KV-cache capacity 4096 is not realized by 2 attention layer(s)."},
      {Error::noCompatibleLayers(KVCacheStrategyIdentifier::varianceNormalized().rawValue),
       "KV-cache strategy variance-normalized is not supported by any attention layer."},
      {Error::incompatibleLayers("turbo-quant", 3),
       "KV-cache strategy turbo-quant is unsupported by 3 attention layer(s)."},
      {Error::conflictingLegacyConfiguration(),
       "Set either GenerateParameters.kvCache or the legacy KV-cache fields, not both."},
  };
  for (const auto& c : cases) EXPECT_EQ(c.error.errorDescription(), c.message);
  // Equality includes the carried values, not just the kind of error, so 3 layers and 2 layers
  // must differ.
  EXPECT_FALSE(Error::incompatibleLayers("affine", 3) == Error::incompatibleLayers("affine", 2));
  EXPECT_FALSE(Error::noCompatibleLayers("affine") == Error::noCompatibleLayers("turbo-quant"));
}

TEST(KVCacheConfiguration, PrecisionsStrategiesAndEquality) {
  using KeyPrecision = TurboQuantKVCacheConfiguration::KeyPrecision;
  using ValuePrecision = TurboQuantKVCacheConfiguration::ValuePrecision;
  // The range runs past both ends of the accepted widths. Keys allow 0, 2, 3, 4 and 8, values
  // allow 2 to 4, so 0 and 8 are valid for keys alone. A rejected width gives an empty result
  // rather than an exception.
  for (int width = -1; width <= 9; ++width) {
    bool key = width == 0 || width == 2 || width == 3 || width == 4 || width == 8;
    bool value = width >= 2 && width <= 4;
    EXPECT_EQ(KeyPrecision::make(width).has_value(), key) << width;
    EXPECT_EQ(ValuePrecision::make(width).has_value(), value) << width;
  }

  using Strategy = KVCacheConfiguration::Strategy;
  // Each strategy reports its start through one common call. Full precision has nothing to
  // compress and answers 0, while the affine row must return its third value, 100.
  struct Case {
    Strategy strategy;
    const char* identifier;
    std::int64_t start;
  } strategies[] = {
      {Strategy::fullPrecision(), "full-precision", 0},
      {Strategy::affine({8, 32, 100}), "affine", 100},
      {Strategy::turboQuant({KeyPrecision::bits0(), ValuePrecision::bits4(), 7}), "turbo-quant", 7},
      {Strategy::varianceNormalized(VarianceNormalizedKVCacheConfiguration::keys4Values2()), "variance-normalized", 0},
  };
  for (const auto& c : strategies) {
    EXPECT_EQ(c.strategy.identifier().description(), c.identifier);
    EXPECT_EQ(c.strategy.compressionStart(), c.start);
  }

  KVCacheConfiguration a{KVCacheConfiguration::Capacity(3, 2),
                         Strategy::affine(AffineKVCacheConfiguration::bits4GroupSize64()),
                         KVCacheConfiguration::CompatibilityPolicy::allowPartial};
  auto b = a;
  EXPECT_EQ(a, b);
  // Equal configurations have to hash alike to work as keys in hashed containers. Unequal ones may
  // collide, so their hashes are not compared.
  EXPECT_EQ(std::hash<KVCacheConfiguration>{}(a), std::hash<KVCacheConfiguration>{}(b));
  b.strategy = Strategy::affine({4, 64, 1});
  EXPECT_NE(a, b);
  // Starting again from the original makes the missing capacity the one difference in the next
  // comparison.
  b = a;
  b.capacity.reset();
  EXPECT_NE(a, b);
  EXPECT_EQ(KVCachePlan{}, (KVCachePlan{std::nullopt, std::nullopt}));
}

TEST(GenerateParameters, DefaultsAndLegacyFieldDetection) {
  // A change to any of these defaults alters generation for callers that set nothing, so each is
  // fixed here. The optional fields must start empty, which keeps "not set" distinct from a chosen
  // zero.
  GenerateParameters p;
  EXPECT_EQ(p.temperature, 0.6f);
  EXPECT_EQ(p.topP, 1.0f);
  EXPECT_EQ(p.topK, 0);
  EXPECT_EQ(p.minP, 0.0f);
  EXPECT_EQ(p.kvGroupSize, 64);
  EXPECT_EQ(p.quantizedKVStart, 0);
  EXPECT_EQ(p.repetitionContextSize, 20);
  EXPECT_EQ(p.presenceContextSize, 20);
  EXPECT_EQ(p.frequencyContextSize, 20);
  EXPECT_FALSE(p.maxTokens || p.maxKVSize || p.kvCache || p.kvBits || p.kvScheme || p.seed);
  EXPECT_FALSE(p.repetitionPenalty || p.presencePenalty || p.frequencyPenalty);
  EXPECT_EQ(p.toolCallPolicy,
            (ToolCallPolicy{ToolCallRecoveryPolicy::conservative, ToolCallValidationPolicy::permissive}));
  EXPECT_FALSE(p.prefill.stepSize);
  EXPECT_EQ(p.prefill.chunking, PrefillParameters::Chunking::balanced);
  EXPECT_FALSE(p.hasLegacyKVCacheFields());

  // The older setter and getter share storage with the nested prefill settings, so a write through
  // one is seen through both.
  p.setPrefillStepSize(256);
  EXPECT_EQ(p.prefill.stepSize, 256);
  EXPECT_EQ(p.prefillStepSize(), 256);

  // Each setter runs on a fresh object, so every field must trigger detection by itself. Group
  // size and start are not empty by default, so they count once they differ from 64 and 0.
  struct Case {
    std::function<void(GenerateParameters&)> set;
  } legacy[] = {
      {[](auto& q) { q.maxKVSize = 3; }},        {[](auto& q) { q.kvBits = 4; }},
      {[](auto& q) { q.kvScheme = "affine4"; }}, {[](auto& q) { q.kvGroupSize = 32; }},
      {[](auto& q) { q.quantizedKVStart = 1; }},
  };
  for (const auto& c : legacy) {
    GenerateParameters q;
    c.set(q);
    EXPECT_TRUE(q.hasLegacyKVCacheFields());
  }
}
