/*
 * Decides how long each prompt chunk is and walks the prompt chunk by chunk. The step size is
 * resolved first, balanced mode then evens it out over the chunks, and the walk hands each range
 * to the body and reports progress.
 */
#include <LMCommon/generation/PrefillParameters.hpp>

#include <algorithm>

namespace LMCommon {

namespace {
// Rounds up twice: 1000 tokens at step 512 need 2 chunks, so the length is 500, not 512 followed
// by 488. A count of zero or less gives 1.
std::int64_t balancedLength(std::int64_t count, std::int64_t step) {
  if (step >= count) return std::max<std::int64_t>(1, count);
  std::int64_t chunks = (count + step - 1) / step;
  return (count + chunks - 1) / chunks;
}
}  // namespace

std::int64_t PrefillParameters::resolvedStepSize(std::int64_t defaultStep,
                                                 std::optional<std::int64_t> maximumStep) const {
  std::int64_t step = stepSize.value_or(defaultStep);
  if (maximumStep && *maximumStep < step) step = *maximumStep;
  // A step below 1 would keep the chunk loop from advancing.
  return std::max<std::int64_t>(1, step);
}

std::optional<std::int64_t> PrefillParameters::chunkLength(std::int64_t count, std::int64_t defaultStep,
                                                           std::optional<std::int64_t> maximumStep) const {
  std::int64_t step = resolvedStepSize(defaultStep, maximumStep);
  switch (chunking) {
    case Chunking::remainder: return step;
    case Chunking::balanced: return balancedLength(count, step);
    case Chunking::unchunked: return std::nullopt;
  }
  return std::nullopt;
}

std::int64_t PrefillParameters::forEachChunk(std::int64_t total, std::int64_t reserving, std::int64_t defaultStep,
                                             std::optional<std::int64_t> maximumStep,
                                             const std::function<void(TokenRange)>& body,
                                             const std::function<void()>& checkCancellation) const {
  if (chunking == Chunking::unchunked) return 0;
  reserving = std::max<std::int64_t>(0, reserving);
  std::int64_t step = resolvedStepSize(defaultStep, maximumStep);
  if (chunking == Chunking::balanced) step = balancedLength(total - reserving, step);

  std::int64_t done = 0;
  while (total - done > reserving) {
    if (checkCancellation) checkCancellation();
    // With a reserve the last token stays out of every chunk: total 1000, reserving 1 and balanced
    // length 500 give ranges 0 to 500 and 500 to 999.
    std::int64_t length = std::min(total - done - std::min<std::int64_t>(reserving, 1), step);
    body(TokenRange{done, done + length});
    if (progress) progress(done + length, total);
    done += length;
  }
  return done;
}

}  // namespace LMCommon
