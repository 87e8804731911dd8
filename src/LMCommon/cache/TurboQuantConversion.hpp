// Swapping simple layer caches for TurboQuant caches at the compression
// start (maybeTurboQuantizeKVCache is declared with the other conversions in
// KVCacheConversion.hpp); the pieces it is made of.
#pragma once

#include <LMCommon/cache/KVCache.hpp>
#include <LMCommon/cache/KVCacheLeaf.hpp>

#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <vector>

namespace LMCommon {

// One leaf's replacement: a simple cache past the start becomes a TurboQuant
// cache (seed 42) holding its positions raw, or an 8-bit affine quantized
// cache (group 64) on a protected path; a simple cache not yet past the start
// sets `waiting`. Other kinds, and layers that cannot be stored, come back
// unchanged.
std::shared_ptr<KVCache> turboQuantizeLeaf(const std::shared_ptr<KVCache>& leaf, const KVCacheLeafPath& path,
                                           std::int64_t compressionStart, bool& waiting,
                                           const std::set<KVCacheLeafPath>& protectedPaths, std::int64_t keyBits,
                                           std::int64_t valueBits);

// Prints the sliding-window notice for the rotating leaves, once per process.
void warnRotatingLayersOnce(const std::vector<KVCacheLeaf>& leaves);

// The notice line naming the paths (indices joined by ".", paths by ", ").
std::string turboQuantRotatingLayersNotice(const std::vector<KVCacheLeafPath>& paths);

}  // namespace LMCommon
