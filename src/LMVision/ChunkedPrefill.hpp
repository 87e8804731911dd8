// The prompt pass the vision models share: all but the last prompt position
// in the prefill's chunks (512 by default), each handed to `run` with the
// caches evaluated asynchronously while the next is built, then the final
// step, whose result (the logits) is returned once progress reports the
// whole prompt done.
#pragma once

#include <LMCommon/cache/KVCache.hpp>
#include <LMCommon/generation/PrefillParameters.hpp>

#include <arrays/Transforms.hpp>

#include <cstdint>
#include <optional>

namespace LMVision {

// `run(from, to)` pushes positions [from, to) through the model.
template <class Run>
auto chunkedPrefill(std::int64_t length, const LMCommon::KVCacheList& cache, const LMCommon::PrefillParameters& prefill,
                    Run&& run) -> decltype(run(std::int64_t{}, std::int64_t{})) {
  const std::int64_t done = prefill.forEachChunk(length, 1, 512, std::nullopt, [&](LMCommon::TokenRange range) {
    (void)run(range.lowerBound, range.upperBound);
    arrays::asyncEval(LMCommon::cacheStateArrays(cache));
  });
  if (done > 0) arrays::eval(LMCommon::cacheStateArrays(cache));
  auto last = run(done, length);
  if (prefill.progress) prefill.progress(length, length);
  return last;
}

}  // namespace LMVision
