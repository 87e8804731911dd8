// The key/value caches every layer keeps, plain, rotating and compressed (quantised, TurboQuant,
// variance-normalised); how one generation's cache is requested and sized; and whole prompt caches:
// saving, trimming, rewinding and converting them.
// Includes every header of this folder; code that cares about build time includes only what it uses.
#pragma once

#include <LMCommon/cache/ArraysCache.hpp>
#include <LMCommon/cache/AttentionScores.hpp>
#include <LMCommon/cache/CacheLayerKind.hpp>
#include <LMCommon/cache/CacheList.hpp>
#include <LMCommon/cache/ChunkedKVCache.hpp>
#include <LMCommon/cache/ContinuationStateError.hpp>
#include <LMCommon/cache/KVCache.hpp>
#include <LMCommon/cache/KVCacheApplication.hpp>
#include <LMCommon/cache/KVCacheConfiguration.hpp>
#include <LMCommon/cache/KVCacheConversion.hpp>
#include <LMCommon/cache/KVCacheError.hpp>
#include <LMCommon/cache/KVCacheLeaf.hpp>
#include <LMCommon/cache/KVCacheRequest.hpp>
#include <LMCommon/cache/KVCacheRound.hpp>
#include <LMCommon/cache/KVCacheSimple.hpp>
#include <LMCommon/cache/KVCacheStatus.hpp>
#include <LMCommon/cache/KVCacheStorage.hpp>
#include <LMCommon/cache/LayerCacheFactories.hpp>
#include <LMCommon/cache/PromptCacheFile.hpp>
#include <LMCommon/cache/PromptCacheRewind.hpp>
#include <LMCommon/cache/PromptCacheTrim.hpp>
#include <LMCommon/cache/QuantizedAttention.hpp>
#include <LMCommon/cache/QuantizedKVCache.hpp>
#include <LMCommon/cache/RotatingKVCache.hpp>
#include <LMCommon/cache/RotatingStagedKVCache.hpp>
#include <LMCommon/cache/TurboQuantCodec.hpp>
#include <LMCommon/cache/TurboQuantConversion.hpp>
#include <LMCommon/cache/TurboQuantEncode.hpp>
#include <LMCommon/cache/TurboQuantFlashAttention.hpp>
#include <LMCommon/cache/TurboQuantKVCache.hpp>
#include <LMCommon/cache/VarianceNormalizedKVCache.hpp>
