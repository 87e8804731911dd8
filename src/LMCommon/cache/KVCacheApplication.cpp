/*
 * Turns a cache configuration into conversions on a model's cache list and counts what happened.
 * Applying runs in a fixed order: validate, record the leaves, convert, record the leaves again,
 * then derive the counts from both records and the layer statuses. The storage alternative held by
 * the strategy selects the conversion routine, which may change the list passed in. The plan
 * overloads are thin wrappers that unwrap the optional configuration and forward to the versions
 * taking a configuration.
 */
#include <LMCommon/cache/KVCacheApplication.hpp>

#include <LMCommon/cache/KVCacheConversion.hpp>
#include <LMCommon/cache/KVCacheLeaf.hpp>
#include <LMCommon/cache/KVCacheStorage.hpp>

#include <algorithm>
#include <set>

namespace LMCommon {
namespace {

bool isCompressedKind(KVCacheLeafKind kind) {
  return kind == KVCacheLeafKind::quantized || kind == KVCacheLeafKind::turboQuant ||
         kind == KVCacheLeafKind::varianceNormalized;
}

}  // namespace

// At most one branch runs, since the storage variant holds one alternative. Each conversion
// receives the list by reference along with its compression start, and its completion flag is
// passed straight back.
bool applyDueKVCacheConversions(const KVCacheConfiguration& configuration, KVCacheList& caches) {
  const auto& storage = configuration.strategy.storage;
  if (const auto* affine = std::get_if<AffineKVCacheConfiguration>(&storage))
    return maybeQuantizeKVCache(caches, affine->bits(), affine->groupSize(), affine->compressionStart());
  if (const auto* turbo = std::get_if<TurboQuantKVCacheConfiguration>(&storage))
    return maybeTurboQuantizeKVCache(caches, turbo->keyPrecision().bitWidth(), turbo->valuePrecision().bitWidth(),
                                     turbo->compressionStart());
  if (const auto* varn = std::get_if<VarianceNormalizedKVCacheConfiguration>(&storage))
    return maybeVarianceNormalizeKVCache(caches, varn->keyBits(), varn->valueBits(), varn->tileSize(),
                                         varn->sinkhornIterations(), varn->compressionStart());
  return true;
}

std::pair<KVCacheApplicationResult, bool> applyKVCacheConfiguration(const KVCacheConfiguration& configuration,
                                                                    KVCacheList& caches) {
  validateKVCacheConfiguration(caches, configuration);
  // This record must be taken before converting, because afterwards nothing here could tell a
  // freshly converted leaf from one that was already compressed.
  const auto before = kvCacheLeaves(caches);
  const bool complete = applyDueKVCacheConversions(configuration, caches);
  const auto after = kvCacheLeaves(caches);
  const auto statuses = kvCacheLayerStatuses(caches, makeKVCachePlan(configuration));

  KVCacheApplicationResult result;
  // Leaves are matched by position, so the counts rely on conversion keeping leaf order; the min
  // keeps the index inside both lists. A leaf that was simple before and quantized after counts
  // once, while one quantized in both does not.
  for (std::size_t i = 0; i < std::min(before.size(), after.size()); ++i)
    if (before[i].cacheKind() == KVCacheLeafKind::simple && isCompressedKind(after[i].cacheKind()))
      ++result.convertedLayerCount;

  const auto& strategy = configuration.strategy;
  const bool fullPrecision = std::holds_alternative<KVCacheConfiguration::Strategy::FullPrecision>(strategy.storage);
  std::set<KVCacheLeafPath> protectedPaths;
  // Only the TurboQuant strategy fills this set; for the others it stays empty. It is worked out
  // from the leaves as they were before conversion.
  if (const auto* turbo = std::get_if<TurboQuantKVCacheConfiguration>(&strategy.storage))
    protectedPaths =
        boundaryProtectedLeafPaths(before, turbo->keyPrecision().bitWidth(), turbo->valuePrecision().bitWidth());
  for (const auto& leaf : before) {
    // A simple leaf counts as already compatible only under full precision. Under a compressing
    // strategy it is passed over here, and the converted count above covers it if it changed.
    if (leaf.cacheKind() == KVCacheLeafKind::simple) {
      if (fullPrecision) ++result.alreadyCompatibleLayerCount;
    } else if (leaf.isCompatible(configuration, protectedPaths).value_or(false)) {
      ++result.alreadyCompatibleLayerCount;
    }
  }

  // The statuses were read after conversion, so pending and skipped describe the list as it is
  // now, not as it was passed in.
  result.pendingLayerCount = pendingLayerCount(statuses);
  for (const auto& status : statuses)
    if (status.state == KVCacheLayerStatus::State::skipped) result.skipped.push_back(status);
  return {std::move(result), complete};
}

KVCacheRuntimeReport kvCacheRuntimeReport(const KVCacheConfiguration& configuration, const KVCacheList& caches) {
  return {configuration, kvCacheLayerStatuses(caches, makeKVCachePlan(configuration)), std::nullopt};
}

KVCachePlan makeKVCachePlan(std::optional<KVCacheConfiguration> configuration,
                            std::optional<KVCacheRequestSource> requestSource) {
  KVCachePlan plan;
  // The source is set only beside a configuration; a source passed without one is dropped.
  if (configuration) plan.requestSource = requestSource.value_or(KVCacheRequestSource::typed);
  plan.configuration = std::move(configuration);
  return plan;
}

void validateKVCachePlan(const KVCachePlan& plan, const KVCacheList& caches) {
  if (plan.configuration) validateKVCacheConfiguration(caches, *plan.configuration);
}

std::optional<KVCacheApplicationResult> applyKVCachePlan(const KVCachePlan& plan, KVCacheList& caches) {
  if (!plan.configuration) return std::nullopt;
  // The completion flag is dropped here; code that needs it must call applyKVCacheConfiguration()
  // itself.
  return applyKVCacheConfiguration(*plan.configuration, caches).first;
}

void applyDueKVCacheConversions(const KVCachePlan& plan, KVCacheList& caches) {
  if (plan.configuration) applyDueKVCacheConversions(*plan.configuration, caches);
}

std::optional<KVCacheRuntimeReport> kvCacheRuntimeReport(const KVCachePlan& plan, const KVCacheList& caches) {
  if (!plan.configuration) return std::nullopt;
  return kvCacheRuntimeReport(*plan.configuration, caches);
}

std::optional<KVCacheRuntimeReport> kvCacheRuntimeReport(const KVCachePlan& plan, const KVCacheStorage& storage) {
  auto report = kvCacheRuntimeReport(plan, storage.cache());
  // The report built from the cache list leaves this count unset, so it is filled in here, and
  // only when the plan produced a report.
  if (report) report->processedTokenCount = storage.processedTokenCount();
  return report;
}

}  // namespace LMCommon
