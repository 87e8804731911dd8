/*
 * Replaces simple leaves of a prompt cache with affine or variance-normalised ones, in place. Both
 * conversions hand a callback to one shared walker, which stores whatever the callback returns, so
 * returning the same pointer means no change. The callback clears the completeness flag only for a
 * leaf that has not passed the compression start, not for one whose shape rules it out. The entry
 * point for the older fields converts nothing itself: it resolves them to a plan and passes that
 * on to applyDueKVCacheConversions.
 */
#include <LMCommon/cache/KVCacheConversion.hpp>

#include <LMCommon/cache/CacheList.hpp>
#include <LMCommon/generation/GenerateParameters.hpp>
#include <LMCommon/cache/KVCacheApplication.hpp>
#include <LMCommon/cache/KVCacheError.hpp>
#include <LMCommon/cache/KVCacheLeaf.hpp>
#include <LMCommon/cache/KVCacheRequest.hpp>
#include <LMCommon/cache/KVCacheSimple.hpp>
#include <LMCommon/cache/QuantizedKVCache.hpp>

#include <functional>

namespace LMCommon {
namespace {

using LeafConversion = std::function<std::shared_ptr<KVCache>(const std::shared_ptr<KVCache>&)>;

// Applies `convert` to every simple leaf (cache lists are walked, never
// replaced); every other leaf is left as it is.
void convertSimpleLeaves(KVCacheList& caches, const LeafConversion& convert) {
  // The leaf is built with an empty path because cacheKind looks only at the cache.
  auto visit = [&convert](const std::shared_ptr<KVCache>& cache) -> std::shared_ptr<KVCache> {
    if (KVCacheLeaf{{}, cache}.cacheKind() != KVCacheLeafKind::simple) return cache;
    return convert(cache);
  };
  // Taken by reference so that the assignment replaces the slot in the caller's list.
  for (auto& cache : caches) {
    if (auto* list = dynamic_cast<CacheList*>(cache.get()))
      list->transformLeaves(visit);
    else
      cache = visit(cache);
  }
}

bool isPackableBitWidth(std::int64_t bits) { return bits >= 2 && bits <= 8 && bits != 7; }

// A power of two shares no bit with its predecessor: 64 & 63 is 0, but 96 & 95 is 64. The test for
// n > 0 is needed because 0 would pass the bit test.
bool positivePowerOfTwo(std::int64_t n) { return n > 0 && (n & (n - 1)) == 0; }

}  // namespace

bool varianceNormalizedLayoutFits(std::int64_t keyHeadDim, std::int64_t valueHeadDim, std::int64_t tileSize) {
  if (tileSize != 32 && tileSize != 64 && tileSize != 128) return false;
  if (!positivePowerOfTwo(keyHeadDim) || !positivePowerOfTwo(valueHeadDim)) return false;
  // Clamps the requested group size to 32 to 128: a value dimension of 16 asks for 32, 64 for 64,
  // and 256 for 128.
  const std::int64_t request = std::min<std::int64_t>(std::max<std::int64_t>(valueHeadDim, 32), 128);
  return resolveQuantizationGroupSize(request, valueHeadDim, valueHeadDim).has_value();
}

bool maybeQuantizeKVCache(KVCacheList& caches, std::int64_t bits, std::int64_t groupSize,
                          std::int64_t compressionStart) {
  bool complete = true;
  convertSimpleLeaves(caches, [&](const std::shared_ptr<KVCache>& cache) -> std::shared_ptr<KVCache> {
    if (cache->offset() <= compressionStart) {
      complete = false;
      return cache;
    }
    try {
      // The cast is valid because the walker calls back only for leaves that cacheKind has found
      // to be KVCacheSimple.
      return static_cast<const KVCacheSimple&>(*cache).toQuantized(groupSize, bits);
    } catch (const KVCacheError&) {
      // No supported group size divides the head dimensions: the layer stays
      // full precision, which is final for this request's shape.
      return cache;
    }
  });
  return complete;
}

bool maybeVarianceNormalizeKVCache(KVCacheList& caches, std::int64_t keyBits, std::int64_t valueBits,
                                   std::int64_t tileSize, std::int64_t sinkhornIterations,
                                   std::int64_t compressionStart) {
  if (!isPackableBitWidth(keyBits) || !isPackableBitWidth(valueBits) ||
      (tileSize != 32 && tileSize != 64 && tileSize != 128) || sinkhornIterations < 1)
    stopOnCacheMisuse("maybeVarianceNormalizeKVCache: parameters that the cache configuration rejects");
  bool complete = true;
  convertSimpleLeaves(caches, [&](const std::shared_ptr<KVCache>& cache) -> std::shared_ptr<KVCache> {
    if (cache->offset() <= compressionStart) {
      complete = false;
      return cache;
    }
    const auto& simple = static_cast<const KVCacheSimple&>(*cache);
    // An empty cache has no dimensions to test and goes straight to the maker. A misfit returns
    // without clearing the flag, since waiting for more tokens would not change its shape.
    if (simple.keys().valid() && simple.values().valid() &&
        !varianceNormalizedLayoutFits(simple.keys().dim(3), simple.values().dim(3), tileSize))
      return cache;
    auto converted = makeVarianceNormalizedKVCache(tileSize, keyBits, valueBits, sinkhornIterations, simple);
    return converted ? converted : cache;
  });
  return complete;
}

void maybeCompressKVCache(KVCacheList& caches, std::optional<std::int64_t> kvBits, std::int64_t kvGroupSize,
                          std::int64_t quantizedKVStart, const std::optional<std::string>& kvScheme) {
  // An unknown name ends here, before any plan is made. A missing name goes on, so that kvBits can
  // still decide.
  if (kvScheme && !affineKVScheme(kvScheme) && !turboQuantBitWidths(*kvScheme) && !varianceNormalizedScheme(*kvScheme))
    return;
  GenerateParameters parameters;
  parameters.kvBits = kvBits;
  parameters.kvGroupSize = kvGroupSize;
  parameters.quantizedKVStart = quantizedKVStart;
  parameters.kvScheme = kvScheme;
  KVCachePlan plan;
  try {
    plan = kvCachePlan(parameters);
  } catch (const KVCacheConfigurationError&) {
    return;
  }
  if (plan.configuration) applyDueKVCacheConversions(*plan.configuration, caches);
}

std::optional<AffineKVScheme> affineKVScheme(const std::optional<std::string>& scheme) {
  // An empty optional compares unequal to the literal, so a missing scheme falls through to
  // nullopt.
  if (scheme == "affine4") return AffineKVScheme{4, 64};
  if (scheme == "affine8") return AffineKVScheme{8, 64};
  return std::nullopt;
}

}  // namespace LMCommon
