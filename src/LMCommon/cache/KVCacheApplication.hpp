// Applying a cache configuration to a model's cache list: validation, the
// strategy's conversion (chosen here by the configured storage), and the
// counts of what was converted, already fit, is still waiting or was
// skipped; and the plan's operations that call them.
#pragma once

#include <LMCommon/cache/KVCache.hpp>
#include <LMCommon/cache/KVCacheConfiguration.hpp>
#include <LMCommon/cache/KVCacheStatus.hpp>

#include <cstdint>
#include <optional>
#include <utility>

namespace LMCommon {

class KVCacheStorage;

// Validates, converts by strategy and reports; the flag tells whether the
// conversion is complete. Throws KVCacheConfigurationError from validation,
// before anything is changed.
std::pair<KVCacheApplicationResult, bool> applyKVCacheConfiguration(const KVCacheConfiguration& configuration,
                                                                    KVCacheList& caches);

// The strategy's conversion step alone ("full-precision" converts nothing
// and is complete); returns the completion flag.
bool applyDueKVCacheConversions(const KVCacheConfiguration& configuration, KVCacheList& caches);

// The configuration with the caches' layer statuses, without a count.
KVCacheRuntimeReport kvCacheRuntimeReport(const KVCacheConfiguration& configuration, const KVCacheList& caches);

// A plan from explicit values: no source without a configuration, `typed`
// when a configuration comes without one.
KVCachePlan makeKVCachePlan(std::optional<KVCacheConfiguration> configuration,
                            std::optional<KVCacheRequestSource> requestSource = std::nullopt);

// The plan's operations; each does nothing (or returns nothing) when the
// plan has no configuration.
void validateKVCachePlan(const KVCachePlan& plan, const KVCacheList& caches);
std::optional<KVCacheApplicationResult> applyKVCachePlan(const KVCachePlan& plan, KVCacheList& caches);
void applyDueKVCacheConversions(const KVCachePlan& plan, KVCacheList& caches);
std::optional<KVCacheRuntimeReport> kvCacheRuntimeReport(const KVCachePlan& plan, const KVCacheList& caches);
// The same for a storage's caches, with its processed-position count.
std::optional<KVCacheRuntimeReport> kvCacheRuntimeReport(const KVCachePlan& plan, const KVCacheStorage& storage);

}  // namespace LMCommon
