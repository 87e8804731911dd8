/*
 * Pins the JSON and event-stream text that clients receive for a generated reply. The same
 * generation events go down two paths: an encoder turns them one at a time into stream chunks, and
 * an accumulator collects them into one whole completion. Both end with usage and timing records
 * derived from the same statistics, so the expected fragments are shared between them. Texts are
 * mostly compared byte for byte, which makes member order, number format and the omission of
 * absent members part of what is checked. The remaining tests cover rates that would not be
 * finite, the shape of generated ids and the wording of request errors.
 */
#include <cctype>
#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "MLXHelperCore/ChunkStreamEncoder.hpp"
#include "MLXHelperCore/RequestError.hpp"
#include "MLXHelperCore/SSE.hpp"
#include "MLXHelperCore/StatusDTO.hpp"

using namespace MLXHelperCore;

namespace {

// Of 10 prompt tokens 4 came from the cache, so 6 were processed in 0.5 s, which is 12 per second.
// The 3 completion tokens in 0.25 s also give 12, and the total is 10 + 3 = 13.
GenerationStats stats(StopReason reason) {
  GenerationStats s;
  s.promptTokens = 10;
  s.cachedPromptTokens = 4;
  s.completionTokens = 3;
  s.promptTime = 0.5;
  s.generateTime = 0.25;
  s.stopReason = reason;
  return s;
}

// These are bare members without enclosing braces, so that they can be joined into both chunk and
// completion texts.
const char* usageText = R"("usage":{"prompt_tokens":10,"completion_tokens":3,"total_tokens":13,)"
                        R"("prompt_tokens_details":{"cached_tokens":4}})";
const char* timingsText = R"("timings":{"prompt_n":6,"prompt_ms":500.0,"prompt_per_second":12.0,)"
                          R"("predicted_n":3,"predicted_ms":250.0,"predicted_per_second":12.0,"cache_n":4})";
// With no cached tokens the prompt_tokens_details member is left out, whereas cache_n in the
// timings is written even when 0.
const char* zeroUsage = R"("usage":{"prompt_tokens":0,"completion_tokens":0,"total_tokens":0})";
const char* zeroTimings = R"("timings":{"prompt_n":0,"prompt_ms":0.0,"prompt_per_second":0.0,"predicted_n":0,)"
                          R"("predicted_ms":0.0,"predicted_per_second":0.0,"cache_n":0})";

// The arguments are given as path, n but appear in the expected texts as n, path: on this route
// the caller's order is not kept.
GeneratedToolCall call(const std::string& id, const std::string& name) {
  return GeneratedToolCall(id, name, {{"path", JSON("a/b")}, {"n", JSON(1)}});
}

// An event may yield no chunk and is then skipped. The closing marker is added here, not by the
// encoder, so the last real chunk is the second to last entry.
std::vector<std::string> stream(const std::vector<GenerationEvent>& events) {
  ChunkStreamEncoder enc("chatcmpl-1", "org/model", 1700000000);
  std::vector<std::string> out;
  for (const auto& e : events)
    if (auto c = enc.chunk(e)) out.push_back(SSE::event(*c));
  out.emplace_back(SSE::done);
  return out;
}

// The object is left open after the model member; each expected text continues it and closes the
// brace.
const std::string head =
    R"(data: {"id":"chatcmpl-1","object":"chat.completion.chunk","created":1700000000,"model":"org/model",)";

// The casts matter because the cctype functions are undefined for negative char values. An empty
// string passes, so the caller checks the length first.
bool isLowerHex(const std::string& s) {
  for (char c : s)
    if (!std::isxdigit(static_cast<unsigned char>(c)) || std::isupper(static_cast<unsigned char>(c))) return false;
  return true;
}

}  // namespace

TEST(ChatChunkStream, WritesProgressTextAndFinishEventsByteForByte) {
  // Five events give four chunks, as the empty content yields none. The progress chunk has no
  // choices and so carries no role; the role goes out with "Hel", the first real delta, and is not
  // repeated with "lo".
  auto events = stream({GenerationEvent::promptProgress({10, 4, 10, 12.5}), GenerationEvent::content(""),
                        GenerationEvent::content("Hel"), GenerationEvent::content("lo"),
                        GenerationEvent::finished(stats(StopReason::stop))});
  std::vector<std::string> expected = {
      head + R"("choices":[],"prompt_progress":{"total":10,"cache":4,"processed":10,"time_ms":12.5}})" + "\n\n",
      head + R"("choices":[{"index":0,"delta":{"role":"assistant","content":"Hel"},"finish_reason":null}]})" + "\n\n",
      head + R"("choices":[{"index":0,"delta":{"content":"lo"},"finish_reason":null}]})" + "\n\n",
      head + R"("choices":[{"index":0,"delta":{},"finish_reason":"stop"}],)" + usageText + "," + timingsText + "}\n\n",
      "data: [DONE]\n\n",
  };
  EXPECT_EQ(events, expected);
}

TEST(ChatChunkStream, ChoosesFinishReasonsAndIndexesToolCalls) {
  struct Case {
    std::vector<GenerationEvent> events;
    std::string lastChoice;
  };
  // Cancelling is reported as "stop". If a tool call was sent, the reason becomes "tool_calls",
  // except that "length" still wins, since the reply was cut off. In the first case nothing came
  // before the finish, so the finish chunk itself has to carry the role.
  const Case cases[] = {
      {{GenerationEvent::finished(stats(StopReason::cancelled))},
       R"({"index":0,"delta":{"role":"assistant"},"finish_reason":"stop"})"},
      {{GenerationEvent::reasoning("r"), GenerationEvent::finished(stats(StopReason::length))},
       R"({"index":0,"delta":{},"finish_reason":"length"})"},
      {{GenerationEvent::toolCall(call("call_a", "f")), GenerationEvent::finished(stats(StopReason::cancelled))},
       R"({"index":0,"delta":{},"finish_reason":"tool_calls"})"},
      {{GenerationEvent::toolCall(call("call_a", "f")), GenerationEvent::finished(stats(StopReason::length))},
       R"({"index":0,"delta":{},"finish_reason":"length"})"},
  };
  for (const auto& c : cases) {
    auto out = stream(c.events);
    // The last entry is the [DONE] marker, so the finish chunk is one before it.
    const std::string& last = out.at(out.size() - 2);
    EXPECT_NE(last.find(R"("choices":[)" + c.lastChoice + "]"), std::string::npos) << last;
  }

  auto out =
      stream({GenerationEvent::reasoning("think"), GenerationEvent::toolCall(call("call_a", "f")),
              GenerationEvent::toolCall(call("call_b", "g")), GenerationEvent::finished(stats(StopReason::stop))});
  ASSERT_EQ(out.size(), 5u);
  EXPECT_EQ(out[0], head +
                        R"("choices":[{"index":0,"delta":{"role":"assistant","reasoning_content":"think"},)"
                        R"("finish_reason":null}]})" +
                        "\n\n");
  // The arguments travel as a string holding JSON, hence the escaped quotes. The index counts tool
  // calls within the reply: 0 here, 1 for the second.
  EXPECT_EQ(out[1],
            head +
                R"("choices":[{"index":0,"delta":{"tool_calls":[{"index":0,"id":"call_a","type":"function",)"
                R"("function":{"name":"f","arguments":"{\"n\":1,\"path\":\"a/b\"}"}}]},"finish_reason":null}]})" +
                "\n\n");
  EXPECT_NE(out[2].find(R"({"index":1,"id":"call_b")"), std::string::npos);
  EXPECT_NE(out[3].find(R"("finish_reason":"tool_calls")"), std::string::npos);
}

TEST(ChatCompletionAccumulation, BuildsTheWholeReply) {
  struct Case {
    std::vector<GenerationEvent> events;
    std::string body;
  };
  const std::string top = R"({"id":"chatcmpl-2","object":"chat.completion","created":5,"model":"m/x","choices":[)";
  // No events still make a valid reply, with empty content, reason "stop" and zero counts.
  // Progress events add nothing. When two finish events arrive the later one counts, so "length"
  // followed by "stop" gives "stop". Content is null when only tool calls were made, but an empty
  // string when there was only reasoning.
  const Case cases[] = {
      {{},
       top + R"({"index":0,"message":{"role":"assistant","content":""},"finish_reason":"stop"}],)" + zeroUsage + "," +
           zeroTimings + "}"},
      {{GenerationEvent::promptProgress({1, 0, 1, 1}), GenerationEvent::content("a/"), GenerationEvent::content("b"),
        GenerationEvent::finished(stats(StopReason::length)), GenerationEvent::finished(stats(StopReason::stop))},
       top + R"({"index":0,"message":{"role":"assistant","content":"a/b"},"finish_reason":"stop"}],)" + usageText +
           "," + timingsText + "}"},
      {{GenerationEvent::reasoning("why"), GenerationEvent::finished(stats(StopReason::stop))},
       top +
           R"({"index":0,"message":{"role":"assistant","content":"","reasoning_content":"why"},"finish_reason":"stop"}],)" +
           usageText + "," + timingsText + "}"},
      {{GenerationEvent::toolCall(call("call_a", "f")), GenerationEvent::finished(stats(StopReason::cancelled))},
       top +
           R"({"index":0,"message":{"role":"assistant","content":null,"tool_calls":[{"id":"call_a","type":"function",)"
           R"("function":{"name":"f","arguments":"{\"n\":1,\"path\":\"a/b\"}"}}]},"finish_reason":"tool_calls"}],)" +
           usageText + "," + timingsText + "}"},
  };
  for (const auto& c : cases) {
    CompletionAccumulator acc;
    for (const auto& e : c.events) acc.add(e);
    EXPECT_EQ(sharedJSONEncoder.encode(acc.completion("chatcmpl-2", "m/x", 5)), c.body);
  }
}

TEST(ReplyRecords, WriteOnlyPresentMembersInTableOrder) {
  // Absent id and type are left out, while the function object is written even when empty.
  ToolCallDTO bare;
  EXPECT_EQ(sharedJSONEncoder.encode(bare), R"({"function":{}})");

  GenerationStats draft = stats(StopReason::stop);
  // Without cached tokens all 10 prompt tokens count as processed: 10 / 0.5 s = 20 per second. The
  // draft members appear only because they are set here.
  draft.cachedPromptTokens = 0;
  draft.draftTokens = 8;
  draft.acceptedDraftTokens = 5;
  EXPECT_EQ(sharedJSONEncoder.encode(draft.usage()), R"({"prompt_tokens":10,"completion_tokens":3,"total_tokens":13})");
  EXPECT_EQ(sharedJSONEncoder.encode(draft.timings()),
            R"({"prompt_n":10,"prompt_ms":500.0,"prompt_per_second":20.0,"predicted_n":3,"predicted_ms":250.0,)"
            R"("predicted_per_second":12.0,"cache_n":0,"draft_n":8,"draft_n_accepted":5})");

  ModelListDTO list;
  list.data.push_back({"org/model", "model", 1700000000, "orvane"});
  EXPECT_EQ(
      sharedJSONEncoder.encode(list),
      R"({"object":"list","data":[{"id":"org/model","object":"model","created":1700000000,"owned_by":"orvane"}]})");

  MetricsDTO before;
  // Rates and memory are unset before the first generation and are left out; context_used is a
  // plain count and shows as 0.
  before.contextTotal = 4096;
  EXPECT_EQ(sharedJSONEncoder.encode(before), R"({"context_used":0,"context_total":4096})");
  // Filled by position: generation rate, prompt rate, context used, context total, memory.
  // Reordering the fields would silently swap values of the same type.
  MetricsDTO after{1.5, 2.0, 13, 4096, 1024};
  EXPECT_EQ(
      sharedJSONEncoder.encode(after),
      R"({"tokens_per_second":1.5,"prompt_tokens_per_second":2.0,"context_used":13,"context_total":4096,"memory_bytes":1024})");
  EXPECT_EQ(sharedJSONEncoder.encode(StatusDTO{"shutting_down"}), R"({"status":"shutting_down"})");
  EXPECT_EQ(SSE::event(ErrorDTO("boom", "server_error")),
            "data: {\"error\":{\"message\":\"boom\",\"type\":\"server_error\"}}\n\n");
}

TEST(GenerationStatsDerived, RatesAreZeroWhenTheyWouldNotBeFinite) {
  struct Case {
    double promptTime, generateTime;
    double promptRate, rate;
  };
  const double inf = std::numeric_limits<double>::infinity(), nan = std::nan("");
  // 5e-324 is the smallest positive double, so 6 / 5e-324 overflows to infinity although the time
  // is above zero. Checking the time alone is not enough; the quotient must be finite too, because
  // JSON has no way to write infinity or NaN.
  const Case cases[] = {
      {0.5, 0.25, 12.0, 12.0}, {0, 0, 0, 0}, {-1, -1, 0, 0}, {nan, nan, 0, 0}, {5e-324, 5e-324, 0, 0}, {inf, inf, 0, 0},
  };
  for (const auto& c : cases) {
    GenerationStats s = stats(StopReason::stop);
    s.promptTime = c.promptTime;
    s.generateTime = c.generateTime;
    EXPECT_EQ(s.promptTokensPerSecond(), c.promptRate) << c.promptTime;
    EXPECT_EQ(s.tokensPerSecond(), c.rate) << c.generateTime;
    // Whatever the times, the timings can always be written.
    EXPECT_NO_THROW(sharedJSONEncoder.encode(s.timings())) << c.promptTime;
  }
  // Cached tokens are not processed again, so prompt_n is 10 - 10 = 0, but they still take up
  // context: 10 + 3 = 13.
  GenerationStats allCached = stats(StopReason::stop);
  allCached.cachedPromptTokens = allCached.promptTokens;
  EXPECT_EQ(allCached.timings().promptN, 0);
  EXPECT_EQ(allCached.contextUsed(), 13);
}

TEST(Identifiers, HaveTheirPrefixLengthAndUUIDDigits) {
  struct Case {
    std::string id;
    std::string prefix;
  };
  const Case cases[] = {{ChunkStreamEncoder::makeID(), "chatcmpl-"},
                        {GeneratedToolCall::makeID(), "call_"},
                        {GeneratedToolCall(std::nullopt, "f", {}).id, "call_"}};
  for (const auto& c : cases) {
    // Must stop the test on a wrong length, because digits 12 and 16 are read below.
    ASSERT_EQ(c.id.size(), c.prefix.size() + 24) << c.id;
    EXPECT_EQ(c.id.substr(0, c.prefix.size()), c.prefix);
    std::string digits = c.id.substr(c.prefix.size());
    EXPECT_TRUE(isLowerHex(digits)) << c.id;
    // In a random UUID written without dashes, digit 12 is the version, 4, and digit 16 is the
    // variant, one of 8, 9, a or b. The 24 digits thus have to be taken from the start of the
    // UUID.
    EXPECT_EQ(digits[12], '4') << c.id;
    EXPECT_NE(std::string("89ab").find(digits[16]), std::string::npos) << c.id;
  }
  EXPECT_NE(GeneratedToolCall::makeID(), GeneratedToolCall::makeID());
  // Only a missing id is replaced by a generated one. An empty id that was given is kept as it is.
  EXPECT_EQ(GeneratedToolCall(std::string(), "f", {}).id, "");
}

TEST(RequestErrors, CarryTheEngineAPIMessages) {
  EXPECT_EQ(RequestError::contextExceeded(5000, 4096).message(),
            "the request exceeds the available context size, try increasing it (prompt tokens: 5000, context: 4096)");
  EXPECT_EQ(RequestError::imagesUnsupported().message(),
            "This model does not support images. Choose a vision model or remove the image.");
  EXPECT_EQ(RequestError::imagesUnsupported().kind(), RequestError::Kind::invalid);
}
