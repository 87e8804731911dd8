// What a finished generation reports: why it ended, its token counts, its
// timings and rates, the speculative-decoding figures when it drafted, and a
// printable summary. The last event of every streaming generation carries
// one; the answer type of per-token callbacks lives here too.
#pragma once

#include <LMCommon/speculative/SpeculativeDecodingTelemetry.hpp>

#include <cstdint>
#include <optional>
#include <string>

namespace LMCommon {

// stop: a stop token or stop string; length: the token limit; cancelled:
// every other end (task cancelled, consumer gone, a callback answered stop,
// the iterator ran out before its limit).
enum class GenerateStopReason { stop, length, cancelled };

// What a per-token callback answers: go on, or end after this token.
enum class GenerateDisposition { more, stop };

struct GenerateCompletionInfo {
  // Prompt tokens this generation had to process (not those served from a
  // prompt cache).
  std::int64_t promptTokenCount = 0;
  // Prompt tokens reused from a prompt cache.
  std::int64_t cachedPromptTokenCount = 0;
  std::int64_t generationTokenCount = 0;
  // Seconds.
  double promptTime = 0;
  double generateTime = 0;
  GenerateStopReason stopReason = GenerateStopReason::stop;
  // Multi-token-prediction generations only.
  std::optional<std::int64_t> proposedDraftTokens;
  std::optional<std::int64_t> acceptedDraftTokens;
  std::optional<std::string> passthroughReason;
  // Speculative generations that ran at least one round.
  std::optional<SpeculativeDecodingTelemetry> speculativeDecodingTelemetry;
  std::int64_t rejectedToolCallCount = 0;
  std::int64_t recoveredToolCallCount = 0;

  std::int64_t totalPromptTokenCount() const { return promptTokenCount + cachedPromptTokenCount; }
  // Cached share of all prompt tokens; 0 without prompt tokens.
  double cacheEfficiency() const;
  // Rates are 0 for an interval of zero length, never infinite or NaN.
  double promptTokensPerSecond() const;
  double tokensPerSecond() const;

  // Two lines (prompt, generation), and a third on prompt-cache reuse when
  // any prompt token was cached; no final line feed.
  std::string summary() const;

  friend bool operator==(const GenerateCompletionInfo&, const GenerateCompletionInfo&) = default;
};

}  // namespace LMCommon
