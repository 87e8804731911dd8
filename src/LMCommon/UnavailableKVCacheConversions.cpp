// Placeholders for the conversions to cache kinds that this build does not
// have yet (codebook-quantised and variance-normalised). Each one is removed
// when its cache kind's own file defines the function.
#include <LMCommon/KVCacheConversion.hpp>

namespace LMCommon {

std::shared_ptr<KVCache> makeVarianceNormalizedKVCache(std::int64_t, std::int64_t, std::int64_t, std::int64_t,
                                                       const KVCacheSimple&) {
  return nullptr;
}

}  // namespace LMCommon
