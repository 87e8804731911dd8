/*
 * Reads the clock for timings, counts the positions in a token array and calls the model with a
 * batch axis of one added.
 */
#include <LMCommon/generation/TokenIteratorSupport.hpp>

#include <LMCommon/cache/KVCache.hpp>

#include <arrays/Layout.hpp>

#include <chrono>

namespace LMCommon {

double wallClockSeconds() {
  using namespace std::chrono;
  // A steady clock has no fixed epoch, so only the difference between two readings means anything.
  return duration<double>(steady_clock::now().time_since_epoch()).count();
}

std::int64_t lastDimension(const arrays::Array& tokens) { return tokens.ndim() == 0 ? 0 : tokens.dim(-1); }

LMOutput runBatched(LanguageModel& model, const LMInput::Text& text, LanguageModel::Caches caches,
                    const std::optional<LMOutput::State>& state) {
  const LMInput::Text batched(arrays::expandDims(text.tokens, 0), text.mask);
  return preparingCachesForLengths(caches, text.sequenceLengths(), [&] {
    return model.callAsFunction(batched, caches.empty() ? nullptr : &caches, state);
  });
}

}  // namespace LMCommon
