/*
 * Folds the engine's chat chunks into Ollama reply objects. The chunks go through absorb in the
 * order they arrive; it returns lines for new text and stores text, tool calls, counts and timings
 * in the object. After the last chunk a streamed reply is closed by finish, while an unstreamed
 * one is built by finalLine from the gathered text. ollamaLine then turns each streamed object
 * into bytes.
 */
#include <APIServerKit/ollama/OllamaStream.hpp>

#include <APIServerKit/core/ReplyIDs.hpp>
#include <APIServerKit/ollama/OllamaRoutes.hpp>
#include <APIServerKit/relay/ChatRelay.hpp>

#include <OrvaneCore/coding/JSONCoding.hpp>

#include <cmath>
#include <limits>

namespace APIServerKit {

namespace {

using EngineKit::JSONValue;
using Object = JSONValue::Object;

std::string now() { return OllamaRoutes::ollamaTimestamp(std::chrono::system_clock::now()); }

std::int64_t saturatedSum(std::int64_t a, std::int64_t b) {
  std::int64_t sum = 0;
  // A sum overflows only when both numbers have the same sign, so the sign of `b` tells which end
  // was passed.
  if (__builtin_add_overflow(a, b, &sum))
    return b > 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
  return sum;
}

}  // namespace

std::int64_t nanosecondsOfMilliseconds(double milliseconds) {
  if (!std::isfinite(milliseconds)) return 0;
  const double nanoseconds = milliseconds * 1'000'000.0;
  // As a double this constant is exactly 2^63, one more than the largest result, so `>=` is
  // needed: casting a value outside the range is undefined. A product that overflowed to infinity
  // is caught here too. In range, 1.5 ms gives 1500000.
  if (nanoseconds >= 9223372036854775807.0) return std::numeric_limits<std::int64_t>::max();
  if (nanoseconds <= -9223372036854775808.0) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(nanoseconds);
}

// The clock starts here, so earlier time such as the load enters the totals only through
// `loadDuration`.
OllamaStream::OllamaStream(std::string model, Mode mode, std::chrono::nanoseconds loadDuration)
    : model_(std::move(model)), mode_(mode), loadDuration_(loadDuration), started_(std::chrono::steady_clock::now()) {}

std::vector<JSONValue> OllamaStream::absorb(const EngineKit::ChatChunk& chunk) {
  std::vector<JSONValue> lines;
  if (!chunk.reasoning.empty()) {
    thinking_ += chunk.reasoning;
    lines.push_back(chunkLine("", chunk.reasoning));
  }
  if (!chunk.content.empty()) {
    content_ += chunk.content;
    lines.push_back(chunkLine(chunk.content, std::nullopt));
  }
  // Tool calls give no line here, because their arguments arrive in fragments and can be parsed
  // only when complete.
  for (const auto& delta : chunk.toolCalls) {
    // A fragment without an index continues the call with the highest key, or opens call 0. If
    // `{"a":` comes with index 1 and `1}` with none, both end up in call 1.
    const std::int64_t key = delta.index ? *delta.index : (calls_.empty() ? 0 : calls_.rbegin()->first);
    auto found = calls_.find(key);
    // The first fragment settles the ID: its own, or a new one if it has none. IDs on later
    // fragments are ignored.
    if (found == calls_.end())
      found = calls_.emplace(key, ToolCall{delta.id ? *delta.id : newReplyID("call_"), {}, {}}).first;
    ToolCall& call = found->second;
    if (delta.function) {
      // The first non-empty name is kept, while argument fragments are joined in order of arrival.
      if (call.name.empty() && delta.function->name) call.name = *delta.function->name;
      if (delta.function->arguments) call.arguments += *delta.function->arguments;
    }
  }
  takeTokenCounts(chunk, promptTokens_, completionTokens_);
  // Later values replace earlier ones and a missing value changes nothing, so the last one
  // reported counts.
  if (chunk.timings) {
    if (chunk.timings->promptMs) promptMs_ = *chunk.timings->promptMs;
    if (chunk.timings->predictedMs) predictedMs_ = *chunk.timings->predictedMs;
  }
  if (chunk.finishReason) finishReason_ = *chunk.finishReason;
  return lines;
}

std::int64_t OllamaStream::tokenCount() const { return saturatedSum(promptTokens_, completionTokens_); }

std::vector<JSONValue> OllamaStream::finish() const {
  std::vector<JSONValue> lines;
  // The calls get a line of their own, not yet marked done, ahead of the closing object. The
  // closing object carries no text, since absorb has already returned it.
  if (mode_ == Mode::chat && !calls_.empty())
    lines.push_back(JSONValue(Object{{"model", JSONValue(model_)},
                                     {"created_at", JSONValue(now())},
                                     {"message", message("", std::nullopt, true)},
                                     {"done", JSONValue(false)}}));
  lines.push_back(finalLine("", std::nullopt, false));
  return lines;
}

Object OllamaStream::lineHead(const std::string& content, const std::optional<std::string>& thinking,
                              bool includeToolCalls) const {
  Object line{{"model", JSONValue(model_)}, {"created_at", JSONValue(now())}};
  if (mode_ == Mode::generate) {
    line.emplace("response", JSONValue(content));
    // The thinking key appears only when there is a value, but the text key is written even when
    // empty, so a thinking line still has "response": "".
    if (thinking) line.emplace("thinking", JSONValue(*thinking));
  } else {
    line.emplace("message", message(content, thinking, includeToolCalls));
  }
  return line;
}

// Tool calls are left out because they may still be incomplete while chunks arrive.
JSONValue OllamaStream::chunkLine(const std::string& content, const std::optional<std::string>& thinking) const {
  Object line = lineHead(content, thinking, false);
  line.emplace("done", JSONValue(false));
  return JSONValue(std::move(line));
}

JSONValue OllamaStream::message(const std::string& content, const std::optional<std::string>& thinking,
                                bool includeToolCalls) const {
  Object out{{"role", JSONValue("assistant")}, {"content", JSONValue(content)}};
  if (thinking) out.emplace("thinking", JSONValue(*thinking));
  if (includeToolCalls && !calls_.empty()) out.emplace("tool_calls", toolCallsJSON());
  return JSONValue(std::move(out));
}

JSONValue OllamaStream::toolCallsJSON() const {
  JSONValue::Array out;
  // The map iterates by engine index, and the positions are numbered afresh without gaps: keys 0
  // and 2 become indexes 0 and 1.
  std::int64_t position = 0;
  for (const auto& [key, call] : calls_) {
    // The empty object stays in place unless the joined text parses as a JSON object, so `[1]` or
    // text that was cut off gives {}.
    JSONValue arguments{Object{}};
    try {
      auto parsed = OrvaneCore::JSONDecoder().decode<JSONValue>(call.arguments);
      if (parsed.objectValue()) arguments = std::move(parsed);
    } catch (...) {
      // Not JSON: written as an empty object.
    }
    out.emplace_back(Object{{"id", JSONValue(call.id)},
                            {"function", JSONValue(Object{{"index", JSONValue(position++)},
                                                          {"name", JSONValue(call.name)},
                                                          {"arguments", std::move(arguments)}})}});
  }
  return JSONValue(std::move(out));
}

JSONValue OllamaStream::finalLine(const std::string& content, const std::optional<std::string>& thinking,
                                  bool includeToolCalls) const {
  const auto elapsed =
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - started_).count();
  Object line = lineHead(content, thinking, includeToolCalls);
  line.emplace("done", JSONValue(true));
  // Only "length" is passed on; any other reason, or none at all, becomes "stop".
  line.emplace("done_reason", JSONValue(finishReason_ == "length" ? "length" : "stop"));
  line.emplace("total_duration", JSONValue(saturatedSum(loadDuration_.count(), elapsed)));
  line.emplace("load_duration", JSONValue(static_cast<std::int64_t>(loadDuration_.count())));
  line.emplace("prompt_eval_count", JSONValue(promptTokens_));
  line.emplace("prompt_eval_duration", JSONValue(promptMs_ ? nanosecondsOfMilliseconds(*promptMs_) : 0));
  line.emplace("eval_count", JSONValue(completionTokens_));
  line.emplace("eval_duration", JSONValue(predictedMs_ ? nanosecondsOfMilliseconds(*predictedMs_) : 0));
  return JSONValue(std::move(line));
}

std::string ollamaLine(const JSONValue& line) {
  std::string bytes;
  try {
    bytes = OrvaneCore::JSONEncoder().encode(line.objectValue() ? line : JSONValue(Object{}));
  } catch (...) {
    // An object that cannot be encoded still gives one valid JSON line, so a reader that splits at
    // line feeds keeps its place.
    bytes = "{}";
  }
  return bytes + "\n";
}

}  // namespace APIServerKit
