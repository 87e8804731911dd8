// Placeholders for the conversions to cache kinds that this build does not
// have yet (codebook-quantised). Each one is removed when its cache kind's
// own file defines the function.
#include <LMCommon/KVCacheConversion.hpp>

namespace LMCommon {

bool maybeTurboQuantizeKVCache(KVCacheList&, std::int64_t, std::int64_t, std::int64_t) {
  // Nothing can be converted, so nothing is left waiting either.
  return true;
}

}  // namespace LMCommon
