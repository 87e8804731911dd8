// Trimming a whole prompt cache (the list of layer caches) at once: only when
// every layer can trim, so the layers never disagree about their length.
#pragma once

#include <LMCommon/cache/KVCache.hpp>

namespace LMCommon {

// True when every layer reports isTrimmable (an empty list is trimmable).
bool canTrimPromptCache(const KVCacheList& caches);

// Trims n positions from every layer when all can trim; returns what the
// first layer removed, or 0 when the list is empty or cannot be trimmed.
std::int64_t trimPromptCache(const KVCacheList& caches, std::int64_t n);

}  // namespace LMCommon
