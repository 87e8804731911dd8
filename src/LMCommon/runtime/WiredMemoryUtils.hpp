// Measures what one prefill of a prompt costs in memory (weights, KV cache
// and temporary workspace), from which a caller sizes a wired-memory ticket
// or budget. A measurement reads and resets the process-wide array memory
// counters, so it must not overlap with other measurements or generations.
#pragma once

#include <LMCommon/generation/GenerateParameters.hpp>
#include <LMCommon/input/LMInput.hpp>
#include <LMCommon/models/ModelContext.hpp>
#include <LMCommon/input/UserInput.hpp>

#include <cstdint>
#include <string>
#include <vector>

namespace LMCommon {

struct WiredMemoryMeasurement {
  std::int64_t weightBytes = 0;
  std::int64_t kvBytes = 0;
  // Peak minus weights minus KV cache, never below 0.
  std::int64_t workspaceBytes = 0;
  std::int64_t peakActiveBytes = 0;
  std::int64_t tokenCount = 0;
  std::int64_t prefillStepSize = 0;

  std::int64_t totalBytes() const;

  friend bool operator==(const WiredMemoryMeasurement&, const WiredMemoryMeasurement&) = default;
};

namespace WiredMemoryUtils {

// A synthetic prompt of exactly `tokenCount` tokens made from `seedText`.
WiredMemoryMeasurement tune(const ModelContext& context, std::int64_t tokenCount, const GenerateParameters& parameters,
                            const std::string& seedText, bool resetPeakMemory = true);
// A prepared input; the token count is the number of its token elements.
WiredMemoryMeasurement tune(const LMInput& input, const ModelContext& context, const GenerateParameters& parameters,
                            bool resetPeakMemory = true);
// A user input prepared by the context's input processor first.
WiredMemoryMeasurement tune(const UserInput& userInput, const ModelContext& context,
                            const GenerateParameters& parameters, bool resetPeakMemory = true);

// The synthetic prompt: encodings of the seed text repeated once, twice, ...
// appended until there are `count` ids (an empty encoding adds the filler:
// the end-of-sequence id, else the unknown id, else 0), cut to `count`.
std::vector<TokenID> syntheticTokens(const Tokenizer& tokenizer, std::int64_t count, const std::string& seedText);

}  // namespace WiredMemoryUtils

}  // namespace LMCommon
