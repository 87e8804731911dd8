/*
 * Derives the rates, usage and timings of a finished generation from its raw counts and times, and
 * writes prompt progress as JSON. Cached prompt tokens count towards usage but not towards prompt
 * speed, since they were not processed again.
 */
#include "MLXHelperCore/GenerationEvent.hpp"

#include <cmath>

#include "MLXHelperCore/Identifiers.hpp"
#include "MLXHelperCore/JSONEncoder.hpp"

namespace MLXHelperCore {

namespace {

double finiteOrZero(double v) { return std::isfinite(v) ? v : 0.0; }

}  // namespace

void PromptProgress::encode(JSONWriter& w) const {
  w.beginObject();
  w.member("total", total);
  w.member("cache", cache);
  w.member("processed", processed);
  w.member("time_ms", timeMs);
  w.endObject();
}

// In the initialisers id means the parameter, not the member.
GeneratedToolCall::GeneratedToolCall(std::optional<std::string> id, std::string name, JSON::Object arguments)
    : id(id ? std::move(*id) : makeID()), name(std::move(name)), arguments(std::move(arguments)) {}

std::string GeneratedToolCall::makeID() { return makeIdentifier("call_"); }

double GenerationStats::promptTokensPerSecond() const {
  // Written as a negation so that NaN is caught along with zero and negative times. With 1200
  // prompt tokens, 200 of them cached, and 0.5 seconds, the rate is 2000.
  if (!(promptTime > 0)) return 0;
  return finiteOrZero(static_cast<double>(promptTokens - cachedPromptTokens) / promptTime);
}

double GenerationStats::tokensPerSecond() const {
  if (!(generateTime > 0)) return 0;
  return finiteOrZero(static_cast<double>(completionTokens) / generateTime);
}

std::int64_t GenerationStats::contextUsed() const { return promptTokens + completionTokens; }

UsageDTO GenerationStats::usage() const {
  UsageDTO u;
  u.promptTokens = promptTokens;
  u.completionTokens = completionTokens;
  u.totalTokens = promptTokens + completionTokens;
  // The details stay unset when nothing came from the cache.
  if (cachedPromptTokens > 0) u.promptTokensDetails = UsageDTO::PromptTokensDetails{cachedPromptTokens};
  return u;
}

TimingsDTO GenerationStats::timings() const {
  TimingsDTO t;
  // promptN and cacheN add up to the whole prompt. Times are kept in seconds and reported in
  // milliseconds.
  t.promptN = promptTokens - cachedPromptTokens;
  t.promptMs = finiteOrZero(promptTime * 1000);
  t.promptPerSecond = promptTokensPerSecond();
  t.predictedN = completionTokens;
  t.predictedMs = finiteOrZero(generateTime * 1000);
  t.predictedPerSecond = tokensPerSecond();
  t.cacheN = cachedPromptTokens;
  t.draftN = draftTokens;
  t.draftNAccepted = acceptedDraftTokens;
  return t;
}

}  // namespace MLXHelperCore
