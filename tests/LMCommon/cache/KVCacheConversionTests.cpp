/*
 * Checks the functions that replace full-precision caches in a list with compressed ones. A layer
 * is converted once its offset has passed the start position, and the replacement is stored in the
 * same list element. The returned flag is true when no layer is still waiting to reach the start,
 * which includes lists where nothing can be converted. Comparing pointers before and after shows
 * whether a layer was replaced or left alone.
 */
#include <LMCommon/cache/ArraysCache.hpp>
#include <LMCommon/cache/CacheList.hpp>
#include <LMCommon/cache/ChunkedKVCache.hpp>
#include <LMCommon/cache/KVCacheConversion.hpp>
#include <LMCommon/cache/KVCacheError.hpp>
#include <LMCommon/cache/KVCacheSimple.hpp>
#include <LMCommon/cache/QuantizedKVCache.hpp>
#include <LMCommon/cache/RotatingKVCache.hpp>

#include <arrays/Creation.hpp>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

using namespace LMCommon;

namespace {

// A simple cache (or subclass) holding n positions of the given head
// dimensions.
template <class Cache = KVCacheSimple>
std::shared_ptr<Cache> holding(std::int64_t n, std::int64_t keyDim = 64, std::int64_t valueDim = 64) {
  // Positions lie on the third axis, so an update with n rows gives offset n. With n of 0 the
  // cache is never written and stays at offset 0. The default dimension of 64 divides evenly by
  // the group size of 64 used in most cases.
  auto cache = std::make_shared<Cache>();
  if (n > 0)
    cache->update(arrays::ones({1, 2, n, keyDim}, arrays::Dtype::Float32),
                  arrays::ones({1, 2, n, valueDim}, arrays::Dtype::Float32));
  return cache;
}

bool isQuantized(const std::shared_ptr<KVCache>& cache) {
  return std::dynamic_pointer_cast<QuantizedKVCache>(cache) != nullptr;
}

}  // namespace

TEST(AffineConversion, ConvertsSimpleLayersOncePastTheStart) {
  KVCacheList caches{holding(1), holding(0)};
  // Offset 1 is past start 0, so the first layer converts. The second is at 0, still waiting, and
  // makes the whole call return false.
  EXPECT_FALSE(maybeQuantizeKVCache(caches, 8, 64, 0));
  EXPECT_TRUE(isQuantized(caches[0]));
  EXPECT_EQ(caches[0]->offset(), 1);
  EXPECT_FALSE(isQuantized(caches[1]));

  KVCacheList atStart{holding(3)};
  // The comparison is strict: offset 3 with start 3 waits, and one more position, making 4,
  // triggers the conversion.
  EXPECT_FALSE(maybeQuantizeKVCache(atStart, 4, 64, 3));
  EXPECT_FALSE(isQuantized(atStart[0]));
  atStart[0]->update(arrays::ones({1, 2, 1, 64}), arrays::ones({1, 2, 1, 64}));
  EXPECT_TRUE(maybeQuantizeKVCache(atStart, 4, 64, 3));
  ASSERT_TRUE(isQuantized(atStart[0]));
  EXPECT_EQ(std::static_pointer_cast<QuantizedKVCache>(atStart[0])->bits(), 4);
  EXPECT_EQ(atStart[0]->offset(), 4);
  // Converted layers are never converted again.
  const auto converted = atStart[0];
  EXPECT_TRUE(maybeQuantizeKVCache(atStart, 4, 64, 0));
  EXPECT_EQ(atStart[0], converted);
}

TEST(AffineConversion, LeavesEveryOtherKindAlone) {
  auto rotating = std::make_shared<RotatingKVCache>(8);
  rotating->update(arrays::ones({1, 2, 3, 64}), arrays::ones({1, 2, 3, 64}));
  auto quantized = holding(2)->toQuantized(64, 8);
  const KVCacheList others{rotating, std::make_shared<MambaCache>(), std::make_shared<ArraysCache>(2), quantized};
  KVCacheList caches = others;
  // None of these kinds will ever be converted here, so they do not hold the result back. That
  // holds even for the unfilled ones at offset 0.
  EXPECT_TRUE(maybeQuantizeKVCache(caches, 8, 64, 0));
  EXPECT_EQ(caches, others);
  KVCacheList empty;
  EXPECT_TRUE(maybeQuantizeKVCache(empty, 8, 64, 0));
}

TEST(AffineConversion, ConvertsChunkedCachesAndLeavesInsideListsInPlace) {
  auto deep = holding(2);
  auto inner = std::make_shared<CacheList>(KVCacheList{std::make_shared<MambaCache>(), deep});
  auto outer = std::make_shared<CacheList>(KVCacheList{inner});
  KVCacheList caches{holding<ChunkedKVCache>(2), outer};
  // Nested lists keep their identity and just the leaf element is exchanged. The pointer named
  // deep still refers to the old simple cache, so callers must read the leaf again from its list.
  EXPECT_TRUE(maybeQuantizeKVCache(caches, 8, 64, 1));
  EXPECT_TRUE(isQuantized(caches[0]));
  EXPECT_EQ(caches[1], outer);
  EXPECT_EQ((*outer)[0], inner);
  EXPECT_TRUE(isQuantized((*inner)[1]));
  EXPECT_TRUE(std::dynamic_pointer_cast<MambaCache>((*inner)[0]));
}

TEST(AffineConversion, AChunkedCacheThatDroppedItsFrontStaysFullPrecision) {
  // Ten positions with a chunk of four: trimming drops the oldest slots.
  auto chunked = std::make_shared<ChunkedKVCache>(4);
  chunked->update(arrays::ones({1, 2, 10, 64}), arrays::ones({1, 2, 10, 64}));
  chunked->maybeTrimFront();
  ASSERT_GT(chunked->startPosition(), 0);
  // A direct conversion throws once the start is above 0. The list function leaves such a layer in
  // place without throwing and reports it as done.
  EXPECT_THROW(chunked->toQuantized(64, 8), KVCacheError);
  KVCacheList caches{chunked};
  EXPECT_TRUE(maybeQuantizeKVCache(caches, 8, 64, 0));
  EXPECT_EQ(caches[0], chunked);
  EXPECT_EQ(chunked->offset(), 10);
}

TEST(AffineConversion, HeadDimensionsWithoutAGroupSizeStaySimpleAndComplete) {
  KVCacheList caches{holding(4, 80, 80)};
  const auto before = caches[0];
  // 80 is not a multiple of the requested 64. The layer is kept as it is, and the result is still
  // true because waiting longer would not help.
  EXPECT_TRUE(maybeQuantizeKVCache(caches, 8, 64, 0));
  EXPECT_EQ(caches[0], before);
}

TEST(VarianceNormalizedConversion, LayoutDecidesEligibility) {
  struct Case {
    std::int64_t keyDim, valueDim, tile;
    bool fits;
  };
  // A tile may be wider than the head: 64 fits with 128. A dimension of 96 does not fit tile 64,
  // and 48 is not an accepted tile size at all.
  for (const auto& c : {Case{64, 64, 128, true}, Case{128, 32, 32, true}, Case{64, 16, 64, false},
                        Case{96, 64, 64, false}, Case{64, 64, 48, false}, Case{0, 64, 64, false}}) {
    SCOPED_TRACE(std::to_string(c.keyDim) + " " + std::to_string(c.valueDim) + " " + std::to_string(c.tile));
    EXPECT_EQ(varianceNormalizedLayoutFits(c.keyDim, c.valueDim, c.tile), c.fits);
  }

  // Ineligible layers stay simple without holding the result back; layers
  // before the start hold it back.
  KVCacheList ineligible{holding(3, 64, 16), holding(3, 96, 64), std::make_shared<RotatingKVCache>(4)};
  const auto before = ineligible;
  // All three would be past start 0 if their offset alone decided, or can never qualify, so the
  // result is true with every pointer unchanged.
  EXPECT_TRUE(maybeVarianceNormalizeKVCache(ineligible, 4, 2, 128, 8, 0));
  EXPECT_EQ(ineligible, before);
  KVCacheList waiting{holding(2)};
  EXPECT_FALSE(maybeVarianceNormalizeKVCache(waiting, 4, 2, 128, 8, 2));
}

TEST(VarianceNormalizedConversionDeathTest, ParametersTheConfigurationRejectsStop) {
  KVCacheList caches{holding(2)};
  // The three calls break one argument each: bit width 7, tile size 100, then zero iterations.
  // Here a bad value ends the process instead of throwing to the caller.
  EXPECT_DEATH(maybeVarianceNormalizeKVCache(caches, 7, 2, 128, 8, 0), testing::HasSubstr("maybeVarianceNormalize"));
  EXPECT_DEATH(maybeVarianceNormalizeKVCache(caches, 4, 2, 100, 8, 0), testing::HasSubstr("maybeVarianceNormalize"));
  EXPECT_DEATH(maybeVarianceNormalizeKVCache(caches, 4, 2, 128, 0, 0), testing::HasSubstr("maybeVarianceNormalize"));
}

TEST(OlderParameterConversion, SchemesAndBitsChooseTheConversion) {
  EXPECT_EQ(affineKVScheme("affine4"), (AffineKVScheme{4, 64}));
  EXPECT_EQ(affineKVScheme("affine8"), (AffineKVScheme{8, 64}));
  // Scheme names match exactly, including case. An unknown name or no name gives an empty result.
  EXPECT_FALSE(affineKVScheme("Affine4"));
  EXPECT_FALSE(affineKVScheme("turbo4"));
  EXPECT_FALSE(affineKVScheme(std::nullopt));

  struct Case {
    const char* name;
    std::optional<std::int64_t> bits;
    std::int64_t groupSize;
    std::optional<std::string> scheme;
    std::optional<std::int64_t> convertedBits;
  };
  // A given scheme decides alone. With affine4 and bits 8 the result is 4 bits, and an unknown
  // scheme converts nothing even though valid bits are present. Rejected bits such as 7 also leave
  // the cache alone without an exception.
  const std::vector<Case> cases = {
      {"scheme affine4", std::nullopt, 64, "affine4", 4},
      {"bits alone", 8, 32, std::nullopt, 8},
      {"scheme wins over bits", 8, 64, "affine4", 4},
      {"unknown scheme", 8, 64, "affine5", std::nullopt},
      {"bits the configuration rejects", 7, 64, std::nullopt, std::nullopt},
      {"nothing requested", std::nullopt, 64, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Two positions against start 0 mean the offset never prevents conversion, so each outcome
    // depends on the scheme and bits.
    KVCacheList caches{holding(2)};
    maybeCompressKVCache(caches, c.bits, c.groupSize, 0, c.scheme);
    auto quantized = std::dynamic_pointer_cast<QuantizedKVCache>(caches[0]);
    EXPECT_EQ(quantized ? std::optional(quantized->bits()) : std::nullopt, c.convertedBits);
  }
}
