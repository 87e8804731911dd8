/*
 * Turns the figures of one run into a display line, a stored column text and a coder-driven JSON
 * form. storedText and fromStoredText fix startedAt as milliseconds since 1970, while toJSON and
 * fromJSON leave its form to the coder, so what one pair writes should be read back by the same
 * pair.
 */
#include <ChatKit/records/RunSummary.hpp>

#include <cmath>
#include <limits>

namespace ChatKit {
namespace {

using OrvaneCore::DecodingError;

// Overflow needs two operands of the same sign, so the sign of `a` alone picks the limit: the
// largest int64 plus 1 stays at the largest.
std::int64_t saturatingAdd(std::int64_t a, std::int64_t b) {
  std::int64_t sum = 0;
  if (!__builtin_add_overflow(a, b, &sum)) return sum;
  return a > 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
}

std::string timePart(std::int64_t durationMs) {
  // std::round rounds halves away from zero; |durationMs| / 1000 fits an int64.
  auto s = static_cast<std::int64_t>(std::round(static_cast<double>(durationMs) / 1000.0));
  // Catches zero, negative durations and those under half a second: 400 ms rounds to 0 and shows
  // as "1 s".
  if (s < 1) return "1 s";
  // Tests the rounded value, so 59500 ms becomes 60 and shows as "1 min", not "60 s".
  if (s < 60) return std::to_string(s) + " s";
  std::int64_t m = s / 60, r = s % 60;
  if (r == 0) return std::to_string(m) + " min";
  return std::to_string(m) + " min " + std::to_string(r) + " s";
}

}  // namespace

std::int64_t RunSummary::stepCount() const { return saturatingAdd(reasoningSteps, toolCalls); }

std::string RunSummary::text() const {
  std::int64_t n = stepCount();
  std::string steps = n == 1 ? "1 step" : std::to_string(n) + " steps";
  return "Worked for " + timePart(durationMs) + " \u00B7 " + steps;
}

std::string RunSummary::storedText() const {
  JSON j = JSON::object();
  j["durationMs"] = durationMs;
  j["reasoningSteps"] = reasoningSteps;
  j["startedAt"] = RecordCoding::millisecondsSince1970(startedAt);
  j["toolCalls"] = toolCalls;
  return RecordCoding::columnJSONText(j);
}

RunSummary RunSummary::fromStoredText(std::string_view text) {
  JSONDecoder d;
  JSON j = JSONDecoder::parse(text);
  RunSummary s;
  s.startedAt = RecordCoding::dateFromMillisecondsSince1970(RecordCoding::required<double>(j, "startedAt", d));
  s.durationMs = RecordCoding::required<std::int64_t>(j, "durationMs", d);
  s.reasoningSteps = RecordCoding::required<std::int64_t>(j, "reasoningSteps", d);
  s.toolCalls = RecordCoding::required<std::int64_t>(j, "toolCalls", d);
  return s;
}

JSON toJSON(const RunSummary& s, const JSONEncoder& e) {
  JSON j = JSON::object();
  RecordCoding::put(j, "startedAt", s.startedAt, e);
  RecordCoding::put(j, "durationMs", s.durationMs, e);
  RecordCoding::put(j, "reasoningSteps", s.reasoningSteps, e);
  RecordCoding::put(j, "toolCalls", s.toolCalls, e);
  return j;
}

// Fills `s` field by field; a throw partway leaves the fields already read changed.
void fromJSON(const JSON& j, const JSONDecoder& d, RunSummary& s) {
  s.startedAt = RecordCoding::required<Date>(j, "startedAt", d);
  s.durationMs = RecordCoding::required<std::int64_t>(j, "durationMs", d);
  s.reasoningSteps = RecordCoding::required<std::int64_t>(j, "reasoningSteps", d);
  s.toolCalls = RecordCoding::required<std::int64_t>(j, "toolCalls", d);
}

}  // namespace ChatKit
