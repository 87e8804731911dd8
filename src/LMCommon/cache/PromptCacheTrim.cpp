/*
 * Trims every layer cache by the same count, after checking that all of them can, so no layer is
 * shortened when another would refuse.
 */
#include <LMCommon/cache/PromptCacheTrim.hpp>

namespace LMCommon {

bool canTrimPromptCache(const KVCacheList& caches) {
  for (const auto& cache : caches)
    if (!cache->isTrimmable()) return false;
  return true;
}

std::int64_t trimPromptCache(const KVCacheList& caches, std::int64_t n) {
  if (caches.empty() || !canTrimPromptCache(caches)) return 0;
  std::int64_t first = 0;
  for (std::size_t i = 0; i < caches.size(); ++i) {
    auto removed = caches[i]->trim(n);
    if (i == 0) first = removed;
  }
  return first;
}

}  // namespace LMCommon
