// The leaves of a model cache (the non-list caches, each addressed by its
// index path), their storage kinds, which strategies each can take, the check
// of a configuration against a cache, the per-leaf statuses and the count of
// processed positions.
#pragma once

#include <LMCommon/cache/KVCache.hpp>
#include <LMCommon/cache/KVCacheConfiguration.hpp>
#include <LMCommon/cache/KVCacheStatus.hpp>

#include <cstddef>
#include <memory>
#include <optional>
#include <set>
#include <vector>

namespace LMCommon {

using KVCacheLeafPath = std::vector<std::size_t>;

// The storage kind of a leaf; the first matching test in this order decides.
enum class KVCacheLeafKind { stateSpace, rotating, turboQuant, varianceNormalized, quantized, simple, other };

struct KVCacheLeaf {
  KVCacheLeafPath path;
  std::shared_ptr<KVCache> cache;

  KVCacheLeafKind cacheKind() const;
  // Absent when the strategy does not apply to the leaf (state-space leaves).
  std::optional<bool> isCompatible(const KVCacheConfiguration& configuration,
                                   const std::set<KVCacheLeafPath>& protectedPaths) const;
};

// Depth-first, in list order; a cache list's child j extends the path by j.
std::vector<KVCacheLeaf> kvCacheLeaves(const KVCacheList& caches);

// The first and last one or two compressible leaves, which codebook
// compression keeps at 8-bit affine; empty when the precisions need none.
std::set<KVCacheLeafPath> boundaryProtectedLeafPaths(const std::vector<KVCacheLeaf>& leaves, std::int64_t keyPrecision,
                                                     std::int64_t valuePrecision);

// Throws incompatibleCapacity, incompatibleLayers or noCompatibleLayers.
void validateKVCacheConfiguration(const KVCacheList& caches, const KVCacheConfiguration& configuration);

std::vector<KVCacheLayerStatus> kvCacheLayerStatuses(const KVCacheList& caches, const KVCachePlan& plan);

// The smallest offset over attention leaves (over all leaves when there are
// none); 0 without leaves.
std::int64_t kvCacheProcessedTokenCount(const KVCacheList& caches);

}  // namespace LMCommon
