// The default per-layer caches of a language model.
#include <LMCommon/models/LanguageModel.hpp>

#include <LMCommon/cache/KVCacheLeaf.hpp>
#include <LMCommon/cache/KVCacheRequest.hpp>
#include <LMCommon/cache/KVCacheSimple.hpp>
#include <LMCommon/cache/RotatingKVCache.hpp>

#include <cstdio>
#include <cstdlib>

namespace LMCommon {

LanguageModel::Caches LanguageModel::newCache(const GenerateParameters* parameters) {
  // Looks for the provider interface on the concrete model. A model without it must override
  // newCache, also for the sake of cacheStatus, which calls it.
  const auto* dimensions = dynamic_cast<const KVCacheDimensionProvider*>(this);
  if (!dimensions) {
    std::fprintf(stderr, "newCache(parameters:) not implemented for %s\n", typeName().c_str());
    std::abort();
  }
  std::optional<KVCacheConfiguration::Capacity> capacity;
  // Read before the loop, so a configuration error is thrown before a cache is built.
  if (parameters) capacity = requestedKVCacheCapacity(*parameters);
  Caches caches;
  // Only the number of entries matters here, not the head counts: {8, 8, 4} gives three caches.
  for (std::size_t layer = 0; layer < dimensions->kvHeads().size(); ++layer) {
    if (capacity) {
      auto rotating = std::make_shared<RotatingKVCache>(capacity->maxTokens(), capacity->preservedPrefixTokens(), 256);
      rotating->setCapacityOrigin(RotatingKVCache::CapacityOrigin::requested);
      caches.push_back(std::move(rotating));
    } else {
      caches.push_back(std::make_shared<KVCacheSimple>());
    }
  }
  return caches;
}

KVCacheStatus LanguageModel::cacheStatus(const GenerateParameters* parameters) {
  const KVCachePlan plan = parameters ? kvCachePlan(*parameters) : KVCachePlan{};
  // Builds a real set of caches through the virtual newCache, so an override is reflected in the
  // status; the set is dropped on return.
  const auto caches = newCache(parameters);
  return KVCacheStatus::make(caches, KVCacheStatus::Phase::planned, plan);
}

}  // namespace LMCommon
