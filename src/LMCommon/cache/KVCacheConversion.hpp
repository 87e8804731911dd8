// In-place conversions of a prompt cache (the list of layer caches) from
// plain simple caches to compressed ones, once a layer holds more positions
// than the compression start. Only simple leaves (chunked included) are ever
// converted, never back; cache lists keep their identity and have their
// leaves converted. Each conversion returns whether it is complete: no
// simple leaf is still waiting for its compression start.
#pragma once

#include <LMCommon/cache/KVCache.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace LMCommon {

class KVCacheSimple;

// Simple leaves past `compressionStart` become affine-quantised caches. A
// leaf whose head dimensions admit no supported group size stays simple
// (and does not make the result incomplete); the next call tries again.
bool maybeQuantizeKVCache(KVCacheList& caches, std::int64_t bits, std::int64_t groupSize,
                          std::int64_t compressionStart);

// Simple leaves past `compressionStart` whose head dimensions fit the tile
// layout become variance-normalised caches. The parameters must already have
// passed the configuration's checks; invalid ones stop the process.
bool maybeVarianceNormalizeKVCache(KVCacheList& caches, std::int64_t keyBits, std::int64_t valueBits,
                                   std::int64_t tileSize, std::int64_t sinkhornIterations,
                                   std::int64_t compressionStart);

// Simple leaves past `compressionStart` become codebook-quantised caches.
// Defined with the codebook-quantised cache kind.
bool maybeTurboQuantizeKVCache(KVCacheList& caches, std::int64_t keyBits, std::int64_t valueBits,
                               std::int64_t compressionStart);

// A variance-normalised cache holding the simple cache's first offset()
// positions (or only its offset when it stores nothing); null for a chunked
// cache that has dropped its oldest positions, which then stays simple.
// Defined with the variance-normalised cache kind.
std::shared_ptr<KVCache> makeVarianceNormalizedKVCache(std::int64_t tileSize, std::int64_t keyBits,
                                                       std::int64_t valueBits, std::int64_t sinkhornIterations,
                                                       const KVCacheSimple& simple);

// Whether keys and values of these head dimensions fit the variance-
// normalised tile layout: tile 32, 64 or 128, both dimensions positive powers
// of two, and a supported group size for the value dimension.
bool varianceNormalizedLayoutFits(std::int64_t keyHeadDim, std::int64_t valueHeadDim, std::int64_t tileSize);

// The conversion of the older per-request fields (bits, group size, start,
// scheme name). Unknown scheme names and fields that do not resolve leave
// the cache unchanged; never fails.
void maybeCompressKVCache(KVCacheList& caches, std::optional<std::int64_t> kvBits, std::int64_t kvGroupSize,
                          std::int64_t quantizedKVStart, const std::optional<std::string>& kvScheme);

struct AffineKVScheme {
  std::int64_t bits;
  std::int64_t groupSize;
  friend bool operator==(const AffineKVScheme&, const AffineKVScheme&) = default;
};
// "affine4" and "affine8" (group size 64), compared exactly; nothing else.
std::optional<AffineKVScheme> affineKVScheme(const std::optional<std::string>& scheme);

}  // namespace LMCommon
