// The Ollama reply assembled from chat chunks: which lines each chunk gives,
// how tool-call deltas are gathered and written, the statistics of the
// closing object and the bytes of a line.
#include <APIServerKit/ollama/OllamaStream.hpp>

#include <OrvaneCore/coding/JSONCoding.hpp>

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <limits>
#include <regex>

namespace ollama_stream_tests {
namespace {

using APIServerKit::OllamaStream;
using EngineKit::ChatChunk;
using EngineKit::ChatToolCallDelta;
using nlohmann::json;

// Parsing the encoded text again gives a value on which members can be looked up and whole objects
// compared, whatever their order.
json asJSON(const EngineKit::JSONValue& value) { return json::parse(OrvaneCore::JSONEncoder().encode(value)); }

ChatChunk text(std::string content, std::string reasoning = {}) {
  ChatChunk c;
  c.content = std::move(content);
  c.reasoning = std::move(reasoning);
  return c;
}

// `function` stays unset when neither a name nor arguments are given. An empty string counts as
// given, so `delta(3, "id-3", "late", "")` carries empty arguments, not absent ones.
ChatToolCallDelta delta(std::optional<std::int64_t> index, std::optional<std::string> id,
                        std::optional<std::string> name, std::optional<std::string> arguments) {
  ChatToolCallDelta d;
  d.index = index;
  d.id = std::move(id);
  if (name || arguments) d.function = ChatToolCallDelta::Function{std::move(name), std::move(arguments)};
  return d;
}

ChatChunk calls(std::vector<ChatToolCallDelta> deltas) {
  ChatChunk c;
  c.toolCalls = std::move(deltas);
  return c;
}

TEST(OllamaStream, LinesOfEachChunk) {
  OllamaStream chat("org/m", OllamaStream::Mode::chat, std::chrono::nanoseconds(0));
  // One chunk with both kinds of text gives two lines, the thinking first. That line still has a
  // `content` member, left empty, while the line with the content has no `thinking` at all.
  auto lines = chat.absorb(text("Hi", "hmm"));
  ASSERT_EQ(lines.size(), 2u);
  auto first = asJSON(lines[0]);
  EXPECT_EQ(first["message"], json({{"role", "assistant"}, {"content", ""}, {"thinking", "hmm"}}));
  EXPECT_EQ(first["done"], false);
  EXPECT_EQ(first["model"], "org/m");
  EXPECT_TRUE(std::regex_match(first["created_at"].get<std::string>(),
                               std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z)")));
  EXPECT_EQ(asJSON(lines[1])["message"], json({{"role", "assistant"}, {"content", "Hi"}}));

  // A finish reason, usage and timings give no line of their own; they are kept for the closing
  // object. Tool calls are held back too, since their arguments may still be incomplete.
  ChatChunk quiet;
  quiet.finishReason = "stop";
  quiet.usage = EngineKit::ChatUsage{1, 2, 3};
  quiet.timings = EngineKit::EngineTimings{};
  EXPECT_TRUE(chat.absorb(quiet).empty());
  EXPECT_TRUE(chat.absorb(calls({delta(0, "c", "f", "{}")})).empty());

  // The same chunk in generate mode: the texts sit at the top level as `response` and `thinking`,
  // without a `message` around them.
  OllamaStream generate("m", OllamaStream::Mode::generate, std::chrono::nanoseconds(0));
  lines = generate.absorb(text("Hi", "hmm"));
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(asJSON(lines[0])["thinking"], "hmm");
  EXPECT_EQ(asJSON(lines[0])["response"], "");
  EXPECT_EQ(asJSON(lines[1])["response"], "Hi");
  EXPECT_FALSE(asJSON(lines[1]).contains("thinking"));
  EXPECT_FALSE(asJSON(lines[1]).contains("message"));
}

TEST(OllamaStream, ToolCallsGatheredByIndexAndWrittenByPosition) {
  OllamaStream s("m", OllamaStream::Mode::chat, std::chrono::nanoseconds(0));
  s.absorb(calls({delta(std::nullopt, std::nullopt, "first", "[1]")}));  // no index, no call yet: call 0
  // Two deltas for one call in the same chunk. The first id and name stay, "id-other" and "other"
  // are ignored, and the argument pieces are joined: `{"q":` and `"a/b"}` make one object.
  s.absorb(calls({delta(1, "id-1", "lookup", "{\"q\":"), delta(1, "id-other", "other", "\"a/b\"}")}));
  // Index 2 is skipped on purpose, so that the engine's index and the position in the written list
  // differ from here on.
  s.absorb(calls({delta(3, "id-3", "late", "")}));
  s.absorb(calls({delta(std::nullopt, std::nullopt, std::nullopt, "not json")}));  // continues call 3
  ASSERT_EQ(s.calls().size(), 3u);
  // The first call came without an id and was given one. It differs from run to run, so the test
  // checks its form: "call_" and 24 lowercase hex digits.
  EXPECT_TRUE(std::regex_match(s.calls().at(0).id, std::regex("call_[0-9a-f]{24}"))) << s.calls().at(0).id;
  EXPECT_EQ(s.calls().at(1), (OllamaStream::ToolCall{"id-1", "lookup", "{\"q\":\"a/b\"}"}));
  EXPECT_EQ(s.calls().at(3).arguments, "not json");

  const auto written = asJSON(s.toolCallsJSON());
  ASSERT_EQ(written.size(), 3u);
  // The arguments are written as an object, never as text. "[1]" is valid JSON but no object, and
  // "not json" doesn't parse, so both become an empty object.
  EXPECT_EQ(written[0]["function"], json({{"index", 0}, {"name", "first"}, {"arguments", json::object()}}));
  EXPECT_EQ(written[1],
            json({{"id", "id-1"}, {"function", {{"index", 1}, {"name", "lookup"}, {"arguments", {{"q", "a/b"}}}}}}));
  // The call gathered under index 3 is the third in the list, so it is written as 2.
  EXPECT_EQ(written[2]["function"]["index"], 2);
  EXPECT_EQ(written[2]["function"]["arguments"], json::object());
  EXPECT_FALSE(written[1].contains("type"));

  // Streamed: the calls come in the line before the closing one.
  auto closing = s.finish();
  // One line for the gathered calls, still marked as not done, and then the closing one, which
  // doesn't repeat them.
  ASSERT_EQ(closing.size(), 2u);
  EXPECT_EQ(asJSON(closing[0])["message"]["tool_calls"], written);
  EXPECT_EQ(asJSON(closing[0])["done"], false);
  EXPECT_FALSE(asJSON(closing[1])["message"].contains("tool_calls"));
  EXPECT_EQ(asJSON(closing[1])["done"], true);
  // Whole: in the closing object.
  EXPECT_EQ(asJSON(s.finalLine(s.content(), std::nullopt, true))["message"]["tool_calls"], written);

  // A generate reply never writes them.
  OllamaStream generate("m", OllamaStream::Mode::generate, std::chrono::nanoseconds(0));
  generate.absorb(calls({delta(0, "x", "f", "{}")}));
  const auto lines = generate.finish();
  // Just the closing object: in this mode the gathered call gives no line before it.
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_FALSE(asJSON(lines[0]).contains("message"));
  EXPECT_NE(ollamaLine(lines[0]).find("\"response\":\"\""), std::string::npos);
}

TEST(OllamaStream, StatisticsOfTheClosingObject) {
  struct Case {
    const char* what;
    std::vector<ChatChunk> chunks;
    json expected;  // members of the closing object
  };
  // Usage has 10 prompt tokens and no other count, while the timings say 12 and 5. The closing
  // object must show 10 and 0: usage settles both counts, and the 5 doesn't fill the gap. The
  // duration still comes from the timings, 12.5 ms being 12,500,000 ns.
  ChatChunk usageAndTimings;
  usageAndTimings.usage = EngineKit::ChatUsage{10, std::nullopt, std::nullopt};
  usageAndTimings.timings = EngineKit::EngineTimings{};
  usageAndTimings.timings->promptN = 12;
  usageAndTimings.timings->predictedN = 5;
  usageAndTimings.timings->promptMs = 12.5;
  // When this follows the chunk above, its counts of 12 and 5 replace 10 and 0. It has no prompt
  // time, so the 12.5 ms from before must stay.
  ChatChunk timingsOnly;
  timingsOnly.timings = EngineKit::EngineTimings{};
  timingsOnly.timings->promptN = 12;
  timingsOnly.timings->predictedN = 5;
  timingsOnly.timings->predictedMs = 1e300;  // saturates
  auto finishing = [](const char* reason) {
    ChatChunk c;
    c.finishReason = reason;
    return c;
  };
  // Each row lists only the members it is about. The last row feeds two finish reasons: the later
  // one replaces "length", and "tool_calls" is written as "stop".
  const std::vector<Case> cases = {
      {"no chunk at all",
       {},
       {{"done_reason", "stop"},
        {"prompt_eval_count", 0},
        {"eval_count", 0},
        {"prompt_eval_duration", 0},
        {"eval_duration", 0}}},
      {"usage wins over timings in one chunk",
       {usageAndTimings},
       {{"prompt_eval_count", 10}, {"eval_count", 0}, {"prompt_eval_duration", 12'500'000}}},
      {"timings alone set the counts",
       {usageAndTimings, timingsOnly},
       {{"prompt_eval_count", 12},
        {"eval_count", 5},
        {"prompt_eval_duration", 12'500'000},
        {"eval_duration", std::numeric_limits<std::int64_t>::max()}}},
      {"length", {finishing("length")}, {{"done_reason", "length"}}},
      {"tool calls stop", {finishing("length"), finishing("tool_calls")}, {{"done_reason", "stop"}}},
  };
  for (const auto& c : cases) {
    // The 3 ms are the load time given to the stream. They come back as 3,000,000 ns and are part
    // of the total, which therefore can't be smaller.
    OllamaStream s("m", OllamaStream::Mode::chat, std::chrono::milliseconds(3));
    for (const auto& chunk : c.chunks) s.absorb(chunk);
    const auto closing = s.finish();
    ASSERT_EQ(closing.size(), 1u) << c.what;
    const auto last = asJSON(closing[0]);
    for (const auto& [key, value] : c.expected.items()) EXPECT_EQ(last[key], value) << c.what << ": " << key;
    EXPECT_EQ(last["load_duration"], 3'000'000) << c.what;
    EXPECT_GE(last["total_duration"].get<std::int64_t>(), 3'000'000) << c.what;
    EXPECT_EQ(last["message"], json({{"role", "assistant"}, {"content", ""}})) << c.what;
  }
  // NaN and infinity give 0, while a finite number that is too large is held at the nearest limit.
  // Both need handling before the cast, because converting a double outside the integer's range is
  // undefined in C++.
  EXPECT_EQ(APIServerKit::nanosecondsOfMilliseconds(std::numeric_limits<double>::quiet_NaN()), 0);
  EXPECT_EQ(APIServerKit::nanosecondsOfMilliseconds(-std::numeric_limits<double>::infinity()), 0);
  EXPECT_EQ(APIServerKit::nanosecondsOfMilliseconds(-1e300), std::numeric_limits<std::int64_t>::min());
}

TEST(OllamaStream, LineBytes) {
  using EngineKit::JSONValue;
  // The slash stays unescaped and one newline ends the line, which is how the client tells the
  // objects apart. A value that is no object is written as an empty one.
  EXPECT_EQ(APIServerKit::ollamaLine(JSONValue(JSONValue::Object{{"a", JSONValue("x/y")}})), "{\"a\":\"x/y\"}\n");
  EXPECT_EQ(APIServerKit::ollamaLine(JSONValue("not an object")), "{}\n");
}

}  // namespace
}  // namespace ollama_stream_tests
