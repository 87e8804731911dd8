// What the key/value cache of a model really is under a requested
// configuration: one status per cache leaf (kind, capacity source, whether
// the requested strategy is in force and why not) and, for the whole cache,
// how far a requested capacity is realised. Planned statuses come from fresh
// caches before any token, realized ones from caches in use.
#pragma once

#include <LMCommon/cache/CacheLayerKind.hpp>
#include <LMCommon/cache/KVCache.hpp>
#include <LMCommon/cache/KVCacheConfiguration.hpp>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

namespace LMCommon {

struct KVCacheLayerStatus {
  enum class State { active, pending, skipped, notApplicable };
  enum class Reason {
    awaitingCompressionStart,
    boundaryProtection,
    slidingWindow,
    unsupportedShape,
    differentStrategy,
    nonAttentionState,
  };
  enum class CapacitySource { unbounded, modelDefined, requested, implementationDefined };

  std::vector<std::size_t> path;
  CacheLayerKind kind;
  std::optional<CapacitySource> capacitySource;
  State state = State::active;
  std::optional<KVCacheStrategyIdentifier> resolvedStrategy;
  std::optional<Reason> reason;

  friend bool operator==(const KVCacheLayerStatus&, const KVCacheLayerStatus&) = default;
  std::size_t hash() const;
};

// Counts shared by the status and the runtime report.
std::int64_t compressedLayerCount(const std::vector<KVCacheLayerStatus>& layers);
std::int64_t pendingLayerCount(const std::vector<KVCacheLayerStatus>& layers);
std::int64_t skippedLayerCount(const std::vector<KVCacheLayerStatus>& layers);

struct KVCacheStatus {
  enum class Phase { planned, realized };
  using RequestSource = KVCacheRequestSource;
  enum class CapacityDisposition { notRequested, fullyApplied, partiallyApplied, unsupported, ignored };

  Phase phase = Phase::planned;
  std::optional<KVCacheConfiguration> requestedConfiguration;
  std::optional<RequestSource> requestSource;
  std::vector<KVCacheLayerStatus> layers;
  std::optional<std::int64_t> processedTokenCount;
  CapacityDisposition capacityDisposition = CapacityDisposition::notRequested;
  std::int64_t capacityAppliedLayerCount = 0;
  std::int64_t capacityUnappliedLayerCount = 0;

  // From caches under a plan: the plan's configuration and source.
  static KVCacheStatus make(const KVCacheList& caches, Phase phase, const KVCachePlan& plan,
                            std::optional<std::int64_t> processedTokenCount = std::nullopt);
  // From caches under a bare configuration: source typed when present.
  static KVCacheStatus make(const KVCacheList& caches, Phase phase,
                            const std::optional<KVCacheConfiguration>& configuration,
                            std::optional<std::int64_t> processedTokenCount = std::nullopt);

  bool isHybrid() const;
  std::vector<std::optional<std::int64_t>> layerTokenCapacities() const;
  std::optional<KVCacheStrategyIdentifier> requestedStrategy() const;
  std::int64_t compressedLayerCount() const { return LMCommon::compressedLayerCount(layers); }
  std::int64_t pendingLayerCount() const { return LMCommon::pendingLayerCount(layers); }
  std::int64_t skippedLayerCount() const { return LMCommon::skippedLayerCount(layers); }

  friend bool operator==(const KVCacheStatus&, const KVCacheStatus&) = default;
  std::size_t hash() const;
};

struct KVCacheRuntimeReport {
  KVCacheConfiguration requestedConfiguration;
  std::vector<KVCacheLayerStatus> layers;
  std::optional<std::int64_t> processedTokenCount;

  std::int64_t compressedLayerCount() const { return LMCommon::compressedLayerCount(layers); }
  std::int64_t pendingLayerCount() const { return LMCommon::pendingLayerCount(layers); }
  std::int64_t skippedLayerCount() const { return LMCommon::skippedLayerCount(layers); }
  friend bool operator==(const KVCacheRuntimeReport&, const KVCacheRuntimeReport&) = default;
};

struct KVCacheApplicationResult {
  std::int64_t convertedLayerCount = 0;
  std::int64_t alreadyCompatibleLayerCount = 0;
  std::int64_t pendingLayerCount = 0;
  std::vector<KVCacheLayerStatus> skipped;
  friend bool operator==(const KVCacheApplicationResult&, const KVCacheApplicationResult&) = default;
};

// The disposition and the applied/unapplied counts of a requested capacity
// over layer statuses.
struct CapacityRealization {
  KVCacheStatus::CapacityDisposition disposition = KVCacheStatus::CapacityDisposition::notRequested;
  std::int64_t applied = 0;
  std::int64_t unapplied = 0;
};
CapacityRealization capacityRealization(const std::vector<KVCacheLayerStatus>& layers,
                                        const std::optional<KVCacheConfiguration::Capacity>& capacity,
                                        std::optional<KVCacheRequestSource> source);

}  // namespace LMCommon

template <>
struct std::hash<LMCommon::KVCacheLayerStatus> {
  std::size_t operator()(const LMCommon::KVCacheLayerStatus& v) const { return v.hash(); }
};
template <>
struct std::hash<LMCommon::KVCacheStatus> {
  std::size_t operator()(const LMCommon::KVCacheStatus& v) const { return v.hash(); }
};
