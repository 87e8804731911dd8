// The user's limits on sub-agents: which agents may be handed work, and caps
// on their reply tokens, tool calls, time and concurrency. Every number is
// kept inside its range.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <OrvaneCore/coding/JSONCoding.hpp>

namespace AgentKit {

struct DelegationLimits {
  struct Range {
    std::int64_t lower;
    std::int64_t upper;
    std::int64_t clamp(std::int64_t v) const { return v < lower ? lower : v > upper ? upper : v; }
  };
  static constexpr Range outputTokenRange{256, 32768};
  static constexpr Range turnRange{1, 40};
  static constexpr Range durationRange{30, 3600};
  static constexpr Range concurrencyRange{1, 4};

  std::optional<std::vector<std::string>> allowedAgents;  // absent: every agent
  std::int64_t maxOutputTokens = 8192;
  std::int64_t maxTurns = 24;
  std::int64_t maxDurationSeconds = 900;
  std::int64_t maxConcurrentLocal = 1;
  bool swapModelIfNeeded = false;

  DelegationLimits() = default;
  // Clamps each number into its range.
  DelegationLimits(std::optional<std::vector<std::string>> allowedAgents, std::int64_t maxOutputTokens,
                   std::int64_t maxTurns, std::int64_t maxDurationSeconds, std::int64_t maxConcurrentLocal,
                   bool swapModelIfNeeded);

  DelegationLimits clamped() const;
  // The limits kept in the settings as JSON data; the default limits when
  // there is none or it does not decode.
  static DelegationLimits fromSettings(std::optional<std::string_view> data);
  std::chrono::seconds maxDuration() const { return std::chrono::seconds(durationRange.clamp(maxDurationSeconds)); }

  bool operator==(const DelegationLimits&) const = default;
};

// Keys are the field names; every key is optional when reading (a missing
// number takes its default, a present one is clamped); "allowedAgents" is
// written only when present.
OrvaneCore::JSON toJSON(const DelegationLimits& l, const OrvaneCore::JSONEncoder& e);
void fromJSON(const OrvaneCore::JSON& j, const OrvaneCore::JSONDecoder& d, DelegationLimits& l);

}  // namespace AgentKit
