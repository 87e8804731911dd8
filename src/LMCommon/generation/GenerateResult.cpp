/*
 * Computes the figures of a finished synchronous generation on demand. Nothing is cached: the
 * counts come from the token containers at each call, so rates and summary follow a changed
 * tokenIds or time.
 */
#include <LMCommon/generation/GenerateResult.hpp>

#include <LMCommon/generation/GenerationStatisticsFormat.hpp>

namespace LMCommon {

// Builds a new vector from the prompt array on each call, so keep the result when it is needed
// repeatedly.
std::vector<std::int64_t> GenerateResult::promptTokenIds() const { return inputText.tokens.toVector<std::int64_t>(); }

double GenerateResult::promptTokensPerSecond() const { return tokensPerSecondRate(promptTokenCount(), promptTime); }

double GenerateResult::tokensPerSecond() const { return tokensPerSecondRate(generationTokenCount(), generateTime); }

std::string GenerateResult::summary() const {
  return "Prompt:     " + std::to_string(promptTokenCount()) + " tokens, " +
         formatStatisticDecimal(promptTokensPerSecond()) + " tokens/s, " + formatStatisticDecimal(promptTime) +
         "s\nGeneration: " + std::to_string(generationTokenCount()) + " tokens, " +
         formatStatisticDecimal(tokensPerSecond()) + " tokens/s, " + formatStatisticDecimal(generateTime) + "s";
}

}  // namespace LMCommon
