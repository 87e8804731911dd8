// The summary of one turn of a coding session: when it started, how long it
// took, how many reasoning steps and tool calls it made. A message keeps it in
// column `run_summary` as compact JSON (sorted keys, startedAt in milliseconds
// since 1970); the application shows it as one line, "Worked for 13 s · 3 steps".
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include <ChatKit/records/OrvaneRecord.hpp>

namespace ChatKit {

struct RunSummary {
  Date startedAt;
  std::int64_t durationMs = 0;
  std::int64_t reasoningSteps = 0;
  std::int64_t toolCalls = 0;

  // reasoningSteps + toolCalls (saturating at the integer limits).
  std::int64_t stepCount() const;
  // "Worked for " + time + " · " + steps; the time in whole seconds rounded
  // half away from zero, at least 1 s, in minutes and seconds from 60 s on.
  std::string text() const;

  // The column's text: {"durationMs":…,"reasoningSteps":…,"startedAt":…,"toolCalls":…}.
  std::string storedText() const;
  // Reads the column's text; throws OrvaneCore::DecodingError when it is not
  // JSON or lacks a key or holds a value of the wrong type.
  static RunSummary fromStoredText(std::string_view text);

  bool operator==(const RunSummary&) const = default;
};

// Keys "startedAt", "durationMs", "reasoningSteps", "toolCalls", all required;
// startedAt in the coder's date form.
JSON toJSON(const RunSummary& s, const JSONEncoder& e);
void fromJSON(const JSON& j, const JSONDecoder& d, RunSummary& s);

}  // namespace ChatKit

template <>
struct std::hash<ChatKit::RunSummary> {
  std::size_t operator()(const ChatKit::RunSummary& s) const {
    return ChatKit::RecordCoding::hashFields(s.startedAt, s.durationMs, s.reasoningSteps, s.toolCalls);
  }
};
