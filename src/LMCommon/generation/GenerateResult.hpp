// The result of a synchronous generation that collects the whole output: the
// prompt as handed to the model, the generated token ids, the decoded text,
// the timings and a two-line printable summary.
#pragma once

#include <LMCommon/input/LMInput.hpp>

#include <cstdint>
#include <string>
#include <vector>

namespace LMCommon {

struct GenerateResult {
  LMInput::Text inputText;
  std::vector<std::int64_t> tokenIds;
  std::string output;
  // Seconds.
  double promptTime = 0;
  double generateTime = 0;

  GenerateResult(LMInput::Text inputText, std::vector<std::int64_t> tokens, std::string output, double promptTime,
                 double generateTime)
      : inputText(std::move(inputText)),
        tokenIds(std::move(tokens)),
        output(std::move(output)),
        promptTime(promptTime),
        generateTime(generateTime) {}

  // Another name of tokenIds.
  const std::vector<std::int64_t>& tokens() const { return tokenIds; }
  std::vector<std::int64_t> promptTokens() const { return promptTokenIds(); }
  std::vector<std::int64_t> promptTokenIds() const;
  std::int64_t promptTokenCount() const { return inputText.tokens.size(); }
  std::int64_t generationTokenCount() const { return static_cast<std::int64_t>(tokenIds.size()); }
  // 0 for an interval of zero length, never infinite or NaN.
  double promptTokensPerSecond() const;
  double tokensPerSecond() const;

  // The prompt and generation lines of GenerateCompletionInfo::summary().
  std::string summary() const;
};

}  // namespace LMCommon
