/*
 * Keeps the limits in range and moves them to and from JSON. The constructor with arguments is the
 * one place that clamps, so both the JSON reader and clamped() build their result through it.
 * Settings data passes through the decoder to fromJSON, and a failure on that way ends in the
 * default limits.
 */
#include <AgentKit/agents/DelegationLimits.hpp>

namespace AgentKit {

DelegationLimits::DelegationLimits(std::optional<std::vector<std::string>> allowed, std::int64_t outputTokens,
                                   std::int64_t turns, std::int64_t durationSeconds, std::int64_t concurrentLocal,
                                   bool swap)
    : allowedAgents(std::move(allowed)),
      maxOutputTokens(outputTokenRange.clamp(outputTokens)),
      maxTurns(turnRange.clamp(turns)),
      maxDurationSeconds(durationRange.clamp(durationSeconds)),
      maxConcurrentLocal(concurrencyRange.clamp(concurrentLocal)),
      swapModelIfNeeded(swap) {}

// The fields can be assigned directly, past their ranges; going through the constructor again
// brings them back, so maxTurns 100 becomes 40.
DelegationLimits DelegationLimits::clamped() const {
  return DelegationLimits(allowedAgents, maxOutputTokens, maxTurns, maxDurationSeconds, maxConcurrentLocal,
                          swapModelIfNeeded);
}

DelegationLimits DelegationLimits::fromSettings(std::optional<std::string_view> data) {
  if (!data) return {};
  try {
    return OrvaneCore::JSONDecoder{}.decode<DelegationLimits>(*data);
  } catch (const std::exception&) {
    // A failure drops the stored limits as a whole, the agent list too, so every agent is allowed
    // again.
    return {};
  }
}

// Writes numbers as they stand, unclamped; reading clamps them.
OrvaneCore::JSON toJSON(const DelegationLimits& l, const OrvaneCore::JSONEncoder& e) {
  OrvaneCore::JSON out = OrvaneCore::JSON::object();
  e.put(out, "allowedAgents", l.allowedAgents);
  e.put(out, "maxOutputTokens", l.maxOutputTokens);
  e.put(out, "maxTurns", l.maxTurns);
  e.put(out, "maxDurationSeconds", l.maxDurationSeconds);
  e.put(out, "maxConcurrentLocal", l.maxConcurrentLocal);
  e.put(out, "swapModelIfNeeded", l.swapModelIfNeeded);
  return out;
}

void fromJSON(const OrvaneCore::JSON& j, const OrvaneCore::JSONDecoder& d, DelegationLimits& l) {
  DelegationLimits defaults;
  // A missing maxTurns becomes 24, a stored 0 becomes 1.
  l = DelegationLimits(d.optionalField<std::vector<std::string>>(j, "allowedAgents"),
                       d.optionalField<std::int64_t>(j, "maxOutputTokens").value_or(defaults.maxOutputTokens),
                       d.optionalField<std::int64_t>(j, "maxTurns").value_or(defaults.maxTurns),
                       d.optionalField<std::int64_t>(j, "maxDurationSeconds").value_or(defaults.maxDurationSeconds),
                       d.optionalField<std::int64_t>(j, "maxConcurrentLocal").value_or(defaults.maxConcurrentLocal),
                       d.optionalField<bool>(j, "swapModelIfNeeded").value_or(false));
}

}  // namespace AgentKit
