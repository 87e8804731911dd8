// Counters a speculative token iterator keeps over one generation (rounds,
// proposed and accepted draft tokens, model calls, emitted tokens) and the
// rates derived from them.
#pragma once

#include <algorithm>
#include <cstdint>
#include <optional>

namespace LMCommon {

// Sums up the work of draft-and-verify rounds and derives rates from the sums when asked. A round
// is recorded in one step, while emitted tokens are counted one by one as they are handed out,
// because a round may decide tokens that are not taken.
struct SpeculativeDecodingTelemetry {
  std::int64_t roundCount = 0;
  std::int64_t draftTokenCount = 0;
  std::int64_t acceptedDraftTokenCount = 0;
  std::int64_t targetModelCallCount = 0;
  std::int64_t draftModelCallCount = 0;
  std::int64_t targetVerifiedTokenCount = 0;
  std::int64_t emittedTokenCount = 0;

  friend bool operator==(const SpeculativeDecodingTelemetry&, const SpeculativeDecodingTelemetry&) = default;

  std::int64_t rejectedDraftTokenCount() const {
    return std::max<std::int64_t>(0, draftTokenCount - acceptedDraftTokenCount);
  }
  double acceptanceRate() const { return ratio(acceptedDraftTokenCount, draftTokenCount); }
  double meanAcceptedDraftTokensPerRound() const { return ratio(acceptedDraftTokenCount, roundCount); }
  double meanEmittedTokensPerTargetCall() const { return ratio(emittedTokenCount, targetModelCallCount); }

  // One draft-and-verify round; draft-model calls default to `drafted`.
  void recordRound(std::int64_t drafted, std::int64_t accepted, std::int64_t targetVerified,
                   std::optional<std::int64_t> draftModelCalls = std::nullopt) {
    roundCount += 1;
    draftTokenCount += drafted;
    acceptedDraftTokenCount += accepted;
    targetModelCallCount += 1;
    // The default stands for one draft call per proposed token; an explicit 0 is kept.
    draftModelCallCount += draftModelCalls.value_or(drafted);
    targetVerifiedTokenCount += targetVerified;
  }
  void recordGeneratedToken() { emittedTokenCount += 1; }
  // Stops at 0, so a discard with nothing counted cannot make the count negative.
  void discardGeneratedToken() { emittedTokenCount = std::max<std::int64_t>(0, emittedTokenCount - 1); }

 private:
  // Gives 0.0 while nothing is recorded instead of dividing by zero; 3 accepted of 4 drafted gives
  // 0.75.
  static double ratio(std::int64_t numerator, std::int64_t denominator) {
    return denominator <= 0 ? 0.0 : static_cast<double>(numerator) / static_cast<double>(denominator);
  }
};

}  // namespace LMCommon
