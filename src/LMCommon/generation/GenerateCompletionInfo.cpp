/*
 * Derives the rates, the cache share and the printable report from the raw counts and times, which
 * it only reads. The summary prints the same rates that the two rate methods return, so a log line
 * and a caller's own figures agree.
 */
#include <LMCommon/generation/GenerateCompletionInfo.hpp>

#include <LMCommon/generation/GenerationStatisticsFormat.hpp>

namespace LMCommon {

double GenerateCompletionInfo::cacheEfficiency() const {
  const std::int64_t total = totalPromptTokenCount();
  // With 30 cached and 10 processed tokens this gives 30 / 40 = 0.75. The test keeps an empty
  // prompt from dividing zero by zero.
  return total > 0 ? static_cast<double>(cachedPromptTokenCount) / static_cast<double>(total) : 0.0;
}

double GenerateCompletionInfo::promptTokensPerSecond() const {
  return tokensPerSecondRate(promptTokenCount, promptTime);
}

double GenerateCompletionInfo::tokensPerSecond() const {
  return tokensPerSecondRate(generationTokenCount, generateTime);
}

std::string GenerateCompletionInfo::summary() const {
  std::string text = "Prompt:     " + std::to_string(promptTokenCount) + " tokens, " +
                     formatStatisticDecimal(promptTokensPerSecond()) + " tokens/s, " +
                     formatStatisticDecimal(promptTime) + "s";
  text += "\nGeneration: " + std::to_string(generationTokenCount) + " tokens, " +
          formatStatisticDecimal(tokensPerSecond()) + " tokens/s, " + formatStatisticDecimal(generateTime) + "s";
  // Without reuse the text ends after the generation line, so a reader of the output must not
  // count on three lines.
  if (cachedPromptTokenCount > 0) {
    const std::int64_t total = promptTokenCount + cachedPromptTokenCount;
    const double efficiency =
        total < 1 ? 0.0 : static_cast<double>(cachedPromptTokenCount) / static_cast<double>(total);
    text += "\nCache:      " + std::to_string(cachedPromptTokenCount) + "/" + std::to_string(total) +
            " prompt tokens reused, " + formatStatisticPercent(efficiency) + " efficiency";
  }
  return text;
}

}  // namespace LMCommon
