/*
 * Brings a thread's sampling values into range and lays them over a turn's settings. fromJSON does
 * not clamp, so values may be out of range until clamped or applied is called; applied clamps for
 * itself and needs no earlier call. The two differ at the limits: clamped keeps a maximum of 0 as
 * 0, while applied turns it into no maximum.
 */
#include <ChatKit/threads/ThreadSampling.hpp>

#include <algorithm>
#include <cmath>

namespace ChatKit {
namespace {

std::optional<double> clampedTemperature(double t) {
  // Tested first because clamp would pass NaN through and turn an infinity into a bound.
  if (!std::isfinite(t)) return std::nullopt;
  return std::clamp(t, ThreadSampling::temperatureMin, ThreadSampling::temperatureMax);
}

std::optional<double> clampedTopP(double p) {
  if (!std::isfinite(p)) return std::nullopt;
  return std::clamp(p, ThreadSampling::topPMin, ThreadSampling::topPMax);
}

std::int64_t clampedMaxTokens(std::int64_t n) { return std::clamp<std::int64_t>(n, 0, ThreadSampling::maxTokensLimit); }

}  // namespace

ThreadSampling ThreadSampling::clamped() const {
  ThreadSampling out;
  if (temperature) out.temperature = clampedTemperature(*temperature);
  if (topP) out.topP = clampedTopP(*topP);
  if (maxTokens) out.maxTokens = clampedMaxTokens(*maxTokens);
  return out;
}

GenerationSettings ThreadSampling::applied(const GenerationSettings& settings) const {
  GenerationSettings out = settings;
  if (temperature) {
    if (auto t = clampedTemperature(*temperature)) out.temperature = *t;
  }
  if (topP) {
    // Compared after clamping, so 1.7 becomes 1 and clears the setting, while 0.9 is kept.
    if (auto p = clampedTopP(*topP)) out.topP = *p < topPMax ? std::optional<double>(*p) : std::nullopt;
  }
  if (maxTokens) {
    // A negative maximum clamps to 0 and so also means no limit.
    std::int64_t n = clampedMaxTokens(*maxTokens);
    out.maxTokens = n >= 1 ? std::optional<std::int64_t>(n) : std::nullopt;
  }
  return out;
}

JSON toJSON(const ThreadSampling& s, const JSONEncoder& e) {
  JSON j = JSON::object();
  RecordCoding::put(j, "temperature", s.temperature, e);
  RecordCoding::put(j, "topP", s.topP, e);
  RecordCoding::put(j, "maxTokens", s.maxTokens, e);
  return j;
}

void fromJSON(const JSON& j, const JSONDecoder& d, ThreadSampling& s) {
  s.temperature = RecordCoding::optional<double>(j, "temperature", d);
  s.topP = RecordCoding::optional<double>(j, "topP", d);
  s.maxTokens = RecordCoding::optional<std::int64_t>(j, "maxTokens", d);
}

}  // namespace ChatKit
