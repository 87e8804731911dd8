/*
 * Runs scripted gpt-oss output through the stream decoder and checks the events that come out:
 * reasoning, answer text, tool calls, rejections and stops. Each script is plain text that
 * harmonyTokens splits into tokens; they go to the decoder one at a time or through runScript, and
 * an EventRecorder gathers what reaches its sink. The decoder carries state from token to token
 * and from frame to frame, such as held-back text that may begin a stop string and whether a call
 * was already given. Steps that share one decoder therefore depend on their order.
 */
#include "FrameScripts.hpp"

#include <LMCommon/frames/HarmonyStreamAdapter.hpp>
#include <LMCommon/toolcalls/TextToolTokenLoopHandler.hpp>

#include <gtest/gtest.h>

#include <algorithm>

using namespace LMCommon;
using namespace LMCommonTesting;

namespace {

using Kind = TokenStreamEvent::Kind;
using Reason = RejectedToolCall::Reason;

// Goes through makeTokenStreamDecoder, so the choice of decoder by format and tokenizer is
// exercised as well. With tools left at nullopt no function counts as declared, and a function
// call is refused as undeclared. Recovery stays conservative throughout; cases differ only in
// tools, stop strings and validation.
std::unique_ptr<TokenStreamDecoder> harmonyAdapter(
    ToolDeclarations tools = std::nullopt, std::vector<std::string> stopStrings = {},
    ToolCallValidationPolicy validation = ToolCallValidationPolicy::permissive) {
  return makeTokenStreamDecoder(ToolCallFormat::gptOSS, framedTokenizer(harmonyControls()), tools, stopStrings,
                                ToolCallPolicy{ToolCallRecoveryPolicy::conservative, validation});
}

// Only "city" is required and "days" is an integer. Leaving out "city" therefore separates strict
// from permissive validation, and giving "days" as a string shows coercion.
ToolDeclarations harmonyWeatherTool() {
  return std::vector<ToolDeclaration>{PlainValue::parse(R"({"type": "function", "function": {
      "name": "get_weather",
      "parameters": {"type": "object", "required": ["city"],
                     "properties": {"city": {"type": "string"}, "days": {"type": "integer"}}}}})")};
}

// Recipient and payload go in verbatim, so a case can write a bad recipient or broken JSON as it
// stands. The terminator decides the outcome as much as the payload does: "<|call|>" completes the
// call, "<|end|>" and "<|return|>" make it malformed, and an empty one leaves the frame open until
// generation ends.
std::string callFrame(const std::string& recipient, const std::string& payload,
                      const std::string& terminator = "<|call|>") {
  return "<|start|>assistant<|channel|>commentary to=" + recipient + " <|constrain|>json<|message|>" + payload +
         terminator;
}

// The length 37 is the 5 characters of "call_" plus 32 lower-case hex digits. The search starts at
// index 5 because the prefix itself has letters outside the hex set, and an absent ID fails before
// it is dereferenced.
bool isCallID(const std::optional<std::string>& id) {
  return id && id->size() == 37 && id->starts_with("call_") &&
         id->find_first_not_of("0123456789abcdef", 5) == std::string::npos;
}

}  // namespace

TEST(HarmonyStreamAdapter, StreamsReasoningThenAnswerTokenByToken) {
  auto decoder = harmonyAdapter();
  EventRecorder recorder;
  std::vector<bool> inside;
  // Three UTF-8 bytes that arrive as three tokens but form one character, so an event sent after
  // the first or second byte would carry broken text.
  std::string euro = "\xE2\x82\xAC";
  for (auto token :
       harmonyTokens("<|channel|>analysis<|message|>think<|end|><|start|>assistant<|channel|>final<|message|>"
                     "5 " +
                     euro + "<|return|>")) {
    ASSERT_TRUE(decoder->decode(token, recorder.sink()));
    // The state is sampled after each decode, so an entry tells where the decoder stands once that
    // token has been taken in. This is why "<|message|>" already counts as inside and "<|end|>" no
    // longer does.
    inside.push_back(decoder->isInsideReasoning());
  }
  EXPECT_TRUE(decoder->finish(recorder.sink()));
  EXPECT_EQ(recorder.joined(Kind::reasoning), "think");
  // Five events for "think" and three for "5", the space and the euro sign make the eight counted
  // below; control tokens and header text add none.
  EXPECT_EQ(recorder.joined(Kind::response), "5 " + euro);
  // One event per visible character: the euro sign waits for its last byte.
  EXPECT_EQ(recorder.events.size(), 8u);
  EXPECT_EQ(recorder.events.back(), TokenStreamEvent::response(euro));
  // Inside reasoning from "<|message|>" through the five analysis payload tokens.
  EXPECT_EQ(std::count(inside.begin(), inside.end(), true), 6);
  EXPECT_EQ(decoder->rejectedToolCallCount(), 0);
  EXPECT_EQ(decoder->recoveredToolCallCount(), 0);
}

// The channel decides what a frame becomes, and a recipient turns only the commentary channel into
// a call. On "final" and "analysis" the recipient is ignored, while an unknown channel is dropped
// even with a function recipient and a closing "<|call|>".
TEST(HarmonyStreamAdapter, CommentaryWithoutRecipientIsAnswerAndOtherChannelsAreDropped) {
  auto decoder = harmonyAdapter(harmonyWeatherTool());
  EventRecorder recorder;
  // These frames follow each other without "<|start|>assistant", so the decoder must also take
  // "<|channel|>" directly after "<|end|>".
  EXPECT_TRUE(runScript(*decoder,
                        harmonyTokens("<|channel|>commentary<|message|>a<|end|>"
                                      "<|channel|>notes<|message|>b<|end|>"
                                      "<|channel|>final to=functions.get_weather<|message|>c<|end|>"
                                      "<|channel|>analysis to=functions.get_weather<|message|>d<|end|>"
                                      "<|channel|>notes to=functions.get_weather<|message|>{}<|call|>"),
                        recorder));
  EXPECT_EQ(recorder.events,
            (std::vector<TokenStreamEvent>{TokenStreamEvent::response("a"), TokenStreamEvent::response("c"),
                                           TokenStreamEvent::reasoning("d")}));
}

TEST(HarmonyStreamAdapter, ToolCallFrames) {
  // One script with its single expected outcome: a call when reason is absent, a rejection with
  // this reason and detail when it is set, or no event when nothing is true.
  struct Case {
    const char* name;
    std::string script;
    ToolDeclarations tools;
    ToolCallValidationPolicy validation;
    std::optional<Reason> reason;  // absent: a call, unless `nothing`
    std::string detail;
    bool nothing = false;
  };
  auto strict = ToolCallValidationPolicy::strict, permissive = ToolCallValidationPolicy::permissive;
  auto tools = harmonyWeatherTool();
  // A payload that is valid JSON can still fail: "[1]" is refused for not being an object, and a
  // complete object closed by "<|end|>" is malformed because of its terminator. An open frame is
  // incomplete whether generation ends or a new "<|start|>" cuts it off. A missing required
  // property matters only under strict validation, and a recipient outside "functions." gives
  // neither a call nor a rejection.
  std::vector<Case> cases = {
      {"declared call", callFrame("functions.get_weather", R"({"city": "Oslo"})"), tools, permissive, {}, ""},
      {"no tools", callFrame("functions.get_weather", R"({"city": "Oslo"})"), std::nullopt, permissive,
       Reason::undeclaredTool, "The function was not present in the supplied tool definitions."},
      {"other tool", callFrame("functions.get_time", R"({})"), tools, permissive, Reason::undeclaredTool,
       "The function was not present in the supplied tool definitions."},
      {"array payload", callFrame("functions.get_weather", "[1]"), tools, permissive, Reason::invalidArguments,
       "The function arguments were not a JSON object."},
      {"empty payload", callFrame("functions.get_weather", " "), tools, permissive, Reason::invalidArguments,
       "The function arguments were not a JSON object."},
      {"not JSON", callFrame("functions.get_weather", "{city: Oslo}"), tools, permissive, Reason::invalidArguments,
       "The function arguments were not a JSON object."},
      {"no function name", callFrame("functions.", "{}"), tools, permissive, Reason::missingToolName,
       "The tool-call payload did not contain a function name."},
      {"closed by end", callFrame("functions.get_weather", R"({"city": "Oslo"})", "<|end|>"), tools, permissive,
       Reason::malformedSyntax, "The tool-call payload could not be parsed."},
      {"closed by return", callFrame("functions.get_weather", R"({"city": "Oslo"})", "<|return|>"), tools, permissive,
       Reason::malformedSyntax, "The tool-call payload could not be parsed."},
      {"cut off by the end of generation", callFrame("functions.get_weather", R"({"city")", ""), tools, permissive,
       Reason::incompleteOutput, "Generation ended before the tool-call payload was complete."},
      {"cut off by a new header", callFrame("functions.get_weather", R"({"city")", "<|start|>"), tools, permissive,
       Reason::incompleteOutput, "Generation ended before the tool-call payload was complete."},
      {"strict, required property missing", callFrame("functions.get_weather", R"({"days": 2})"), tools, strict,
       Reason::invalidArguments, "arguments.city is required"},
      {"permissive, required property missing",
       callFrame("functions.get_weather", R"({"days": 2})"),
       tools,
       permissive,
       {},
       ""},
      {"recipient that is not a function", callFrame("browser.search", "{}"), tools, permissive, {}, "", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case needs its own decoder: after a first call, later complete calls give no event, and
    // the rejection count would add up across cases.
    auto decoder = harmonyAdapter(c.tools, {}, c.validation);
    EventRecorder recorder;
    // The returned value is not checked here; the outcome is read from the recorded events alone.
    runScript(*decoder, harmonyTokens(c.script), recorder);
    if (c.nothing) {
      EXPECT_TRUE(recorder.events.empty());
      continue;
    }
    // Exactly one event also rules out stray output, for example payload text leaking into the
    // answer or a second rejection for the header left open by a trailing "<|start|>".
    ASSERT_EQ(recorder.events.size(), 1u);
    const auto& event = recorder.events.front();
    if (!c.reason) {
      ASSERT_EQ(event.kind, Kind::toolCall);
      // The "functions." prefix of the recipient is not part of the function name.
      EXPECT_EQ(event.toolCall->function.name, "get_weather");
      EXPECT_TRUE(isCallID(event.toolCall->id)) << event.toolCall->id.value_or("");
      EXPECT_EQ(decoder->rejectedToolCallCount(), 0);
      continue;
    }
    ASSERT_EQ(event.kind, Kind::rejectedToolCall);
    const auto& rejection = *event.rejectedToolCall;
    EXPECT_EQ(rejection.reason, *c.reason);
    EXPECT_EQ(rejection.detail, c.detail);
    EXPECT_EQ(rejection.format, ToolCallFormat::gptOSS);
    EXPECT_EQ(rejection.callID, std::nullopt);
    // The expected name is worked out from the script: none when the recipient ends at
    // "functions.", "get_time" for the one script that holds it, otherwise "get_weather". The name
    // is reported even when the payload is unreadable, since it comes from the header.
    EXPECT_EQ(
        rejection.toolName,
        *c.reason == Reason::missingToolName
            ? std::nullopt
            : std::optional<std::string>(c.script.find("get_time") != std::string::npos ? "get_time" : "get_weather"));
    EXPECT_EQ(decoder->rejectedToolCallCount(), 1);
  }
}

// One decoder is used for three frames in a row, because the rule under test is that it remembers
// having given a call.
TEST(HarmonyStreamAdapter, CallArgumentsAreCoercedAndOnlyTheFirstCallCounts) {
  auto decoder = harmonyAdapter(harmonyWeatherTool());
  EventRecorder recorder;
  auto tokens = harmonyTokens(callFrame("functions.get_weather", R"({"city": "Oslo", "days": "3"})"));
  // The call token ends the frame; the adapter answers what the sink answers.
  recorder.refuseAt = 0;
  // With event 0 set to be refused, every token before the last must still return true, which
  // shows that no event is sent until "<|call|>" closes the frame. Writing i + 1 < size() avoids
  // the unsigned wrap that size() - 1 would give for an empty list.
  for (std::size_t i = 0; i + 1 < tokens.size(); ++i) ASSERT_TRUE(decoder->decode(tokens[i], recorder.sink()));
  EXPECT_TRUE(decoder->additionalStopTokenIDs().count(tokens.back()));
  // The refused event is still recorded, so one event is present although decode returned false.
  EXPECT_FALSE(decoder->decode(tokens.back(), recorder.sink()));
  ASSERT_EQ(recorder.events.size(), 1u);
  // The model wrote "3" as a string; the schema declares "days" an integer, so it arrives as the
  // number 3, even under permissive validation.
  EXPECT_EQ(recorder.events[0].toolCall->function.arguments,
            (JSONObject{{"city", JSONValue("Oslo")}, {"days", JSONValue(std::int64_t{3})}}));

  // A second call closed by "<|call|>" gives nothing; cut off it is still refused.
  recorder.refuseAt = -1;
  EXPECT_TRUE(
      runScript(*decoder, harmonyTokens(callFrame("functions.get_weather", R"({"city": "Rome"})")), recorder, false));
  EXPECT_EQ(recorder.events.size(), 1u);
  // An empty terminator leaves this third frame open, and the end of generation reports it. Having
  // given a call earlier silences later complete calls, not incomplete ones.
  EXPECT_TRUE(runScript(*decoder, harmonyTokens(callFrame("functions.get_weather", R"({"city")", "")), recorder));
  ASSERT_EQ(recorder.events.size(), 2u);
  EXPECT_EQ(recorder.events[1].rejectedToolCall->reason, Reason::incompleteOutput);
}

// Text that could be the start of a stop string is held back until it is decided. These blocks
// check that it is neither lost nor sent after an event that follows it in the script.
TEST(HarmonyStreamAdapter, StopStringsApplyToAnswerTextOnly) {
  {
    // A stop string in the answer ends it before the string; reasoning passes untouched.
    auto decoder = harmonyAdapter(std::nullopt, {"STOP"});
    EventRecorder recorder;
    // False comes back because the stop string ended generation; " more" and "<|return|>" add
    // nothing to the answer.
    EXPECT_FALSE(runScript(*decoder,
                           harmonyTokens("<|channel|>analysis<|message|>a STOP b<|end|>"
                                         "<|channel|>final<|message|>done STOP more<|return|>"),
                           recorder));
    EXPECT_EQ(recorder.joined(Kind::reasoning), "a STOP b");
    EXPECT_EQ(recorder.joined(Kind::response), "done ");
    EXPECT_EQ(recorder.events.back(), TokenStreamEvent::stop());
  }
  {
    // Text that may begin a stop string goes out before a following call.
    auto decoder = harmonyAdapter(harmonyWeatherTool(), {"STOP"});
    EventRecorder recorder;
    EXPECT_TRUE(runScript(*decoder,
                          harmonyTokens("<|channel|>final<|message|>wait ST<|end|>" +
                                        callFrame("functions.get_weather", R"({"city": "Oslo"})")),
                          recorder));
    // The letters of "wait" and the space give events 0 to 4, the held "ST" comes out as one event
    // at 5, and the call follows at 6.
    ASSERT_EQ(recorder.events.size(), 7u);  // one event per visible character, "ST" held back
    EXPECT_EQ(recorder.events[5], TokenStreamEvent::response("ST"));
    EXPECT_EQ(recorder.events[6].kind, Kind::toolCall);
  }
  {
    // ... or before a refusal, which is counted first, or at the end.
    auto decoder = harmonyAdapter(std::nullopt, {"STOP"});
    EventRecorder recorder;
    // No tools are declared, so the call to "functions.f" is refused. The "S" must leave before
    // that rejection, while the last "ST" has no closing token and is released only when
    // generation ends.
    EXPECT_TRUE(runScript(*decoder,
                          harmonyTokens("<|channel|>final<|message|>S<|end|>" + callFrame("functions.f", "{}") +
                                        "<|channel|>final<|message|>ST"),
                          recorder));
    ASSERT_EQ(recorder.events.size(), 3u);
    EXPECT_EQ(recorder.events[0], TokenStreamEvent::response("S"));
    EXPECT_EQ(recorder.events[1].kind, Kind::rejectedToolCall);
    EXPECT_EQ(recorder.events[2], TokenStreamEvent::response("ST"));
    EXPECT_EQ(decoder->rejectedToolCallCount(), 1);
  }
}
