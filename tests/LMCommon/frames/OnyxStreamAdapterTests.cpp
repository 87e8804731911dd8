/*
 * Runs scripted Onyx output through the stream decoder and checks the events it sends for
 * reasoning, replies, tool frames, stop strings and protocol errors. A script is split into tokens
 * and decoded in order, with an EventRecorder as the sink that stores events and can refuse one.
 * Text for the user or for reasoning is sent on as it arrives, while a tool frame gives a single
 * event once it is closed or cut off. The last test checks which decoder is chosen when the
 * tokenizer lacks the control tokens.
 */
#include "FrameScripts.hpp"

#include <LMCommon/frames/OnyxStreamAdapter.hpp>
#include <LMCommon/toolcalls/TextToolTokenLoopHandler.hpp>

#include <gtest/gtest.h>

#include <algorithm>

using namespace LMCommon;
using namespace LMCommonTesting;

namespace {

using Kind = TokenStreamEvent::Kind;

// The factory returns the framed decoder only if the tokenizer has the Onyx control tokens, so the
// tokenizer given here is as important as the format. Permissive validation is the default, and
// recovery is conservative in all cases.
std::unique_ptr<TokenStreamDecoder> onyxAdapter(
    ToolDeclarations tools = std::nullopt, std::vector<std::string> stopStrings = {},
    ToolCallValidationPolicy validation = ToolCallValidationPolicy::permissive) {
  return makeTokenStreamDecoder(ToolCallFormat::atem, framedTokenizer(onyxControls()), tools, stopStrings,
                                ToolCallPolicy{ToolCallRecoveryPolicy::conservative, validation});
}

// The enum for "city" is what the schema cases rely on: "Oslo" and "Rome" pass, while "Paris" is a
// valid string that only strict validation refuses.
ToolDeclarations onyxWeatherTool() {
  return std::vector<ToolDeclaration>{PlainValue::parse(R"({"type": "function", "function": {
      "name": "get_weather",
      "parameters": {"type": "object", "required": ["city"],
                     "properties": {"city": {"type": "string", "enum": ["Oslo", "Rome"]},
                                    "days": {"type": "integer"}}}}})")};
}

// Builds a complete call payload with "days" fixed to the text 2, which the decoder has to turn
// into an integer. Name and city are inserted without escaping, so they must not contain markup.
std::string atemCall(const std::string& name, const std::string& city) {
  return "<atem:function_calls><atem:invoke name=\"" + name + "\"><atem:parameter name=\"city\">" + city +
         "</atem:parameter><atem:parameter name=\"days\">2</atem:parameter></atem:invoke></atem:function_calls>";
}

}  // namespace

TEST(OnyxStreamAdapter, StreamsReasoningThenReplyTokenByToken) {
  auto decoder = onyxAdapter();
  EventRecorder recorder;
  std::vector<bool> inside;
  for (auto token : onyxTokens(" to=self<|message|>hmm<|eom|><|start|>assistant<|message|>Hi<|eom|>"
                               "<|start|>assistant to=user<|message|>!<|eot|>")) {
    ASSERT_TRUE(decoder->decode(token, recorder.sink()));
    // Sampled after each token, so "<|message|>" of the reasoning frame already counts as inside
    // and its "<|eom|>" does not.
    inside.push_back(decoder->isInsideReasoning());
  }
  EXPECT_TRUE(decoder->finish(recorder.sink()));
  EXPECT_EQ(recorder.joined(Kind::reasoning), "hmm");
  // Two reply frames, one without a recipient and one with "to=user", join into one answer. With
  // three reasoning letters and three reply characters there are six events; frame boundaries add
  // none.
  EXPECT_EQ(recorder.joined(Kind::response), "Hi!");
  EXPECT_EQ(recorder.events.size(), 6u);
  // From "<|message|>" through the three reasoning tokens, not at "<|eom|>".
  EXPECT_EQ(std::count(inside.begin(), inside.end(), true), 4);
  EXPECT_FALSE(inside.back());
}

// A tool frame must end in exactly one event: a call, a rejection for broken arguments, or a
// protocol error when the frame and its payload do not fit together.
TEST(OnyxStreamAdapter, ToolFrames) {
  struct Case {
    const char* name;
    std::string script;
    ToolCallValidationPolicy validation;
    Kind kind;
    std::string message;  // protocol errors
  };
  auto strict = ToolCallValidationPolicy::strict, permissive = ToolCallValidationPolicy::permissive;
  // Most scripts open with an empty reply, "<|message|><|eom|>", which uses up the header begun by
  // the prompt and sends nothing, so the tool frame can spell out its own header. The recipient
  // must equal the name in the payload exactly: "functions.get_weather" is refused for a call to
  // "get_weather".
  std::vector<Case> cases = {
      {"call",
       "<|message|><|eom|><|start|>assistant to=get_weather<|message|>" + atemCall("get_weather", "Oslo") + "<|eot|>",
       permissive, Kind::toolCall, ""},
      {"recipient names another tool",
       "<|message|><|eom|><|start|>assistant to=functions.get_weather<|message|>" + atemCall("get_weather", "Oslo") +
           "<|eot|>",
       permissive, Kind::protocolError, "Rejected Onyx tool frame for recipient functions.get_weather"},
      {"payload without a call", "<|message|><|eom|><|start|>assistant to=get_weather<|message|>sunny<|eot|>",
       permissive, Kind::protocolError, "Rejected Onyx tool frame for recipient get_weather"},
      {"empty recipient", " to=<|message|>x<|eot|>", permissive, Kind::protocolError,
       "Rejected Onyx frame with an empty recipient"},
      {"cut off at the end", "<|message|><|eom|><|start|>assistant to=get_weather<|message|><atem:", permissive,
       Kind::protocolError, "Incomplete Onyx tool get_weather frame at generation end"},
      {"strict, schema broken",
       "<|message|><|eom|><|start|>assistant to=get_weather<|message|>" + atemCall("get_weather", "Paris") + "<|eot|>",
       strict, Kind::rejectedToolCall, ""},
      {"permissive, schema broken",
       "<|message|><|eom|><|start|>assistant to=get_weather<|message|>" + atemCall("get_weather", "Paris") + "<|eot|>",
       permissive, Kind::toolCall, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto decoder = onyxAdapter(onyxWeatherTool(), {}, c.validation);
    EventRecorder recorder;
    runScript(*decoder, onyxTokens(c.script), recorder);
    // The single event also proves that tool payload, and the text of a frame with an empty
    // recipient, never appear as reply text.
    ASSERT_EQ(recorder.events.size(), 1u);
    const auto& event = recorder.events.front();
    ASSERT_EQ(event.kind, c.kind);
    if (c.kind == Kind::protocolError) {
      EXPECT_EQ(event.text, c.message);
    }
    if (c.kind == Kind::toolCall) {
      EXPECT_EQ(event.toolCall->function.name, "get_weather");
      EXPECT_EQ(event.toolCall->function.arguments.at("days"), JSONValue(std::int64_t{2}));
      // value_or returns a temporary; binding it to a const reference keeps it alive to the end of
      // the block. An absent ID becomes an empty string and fails the size check of 5 + 32
      // characters.
      const auto& id = event.toolCall->id.value_or("");
      EXPECT_TRUE(id.size() == 37 && id.starts_with("call_") &&
                  id.find_first_not_of("0123456789abcdef", 5) == std::string::npos)
          << id;
    }
    if (c.kind == Kind::rejectedToolCall) {
      const auto& rejection = *event.rejectedToolCall;
      EXPECT_EQ(rejection.reason, RejectedToolCall::Reason::invalidArguments);
      EXPECT_EQ(rejection.format, ToolCallFormat::atem);
      EXPECT_EQ(rejection.toolName, "get_weather");
      EXPECT_EQ(rejection.callID, std::nullopt);
      // The preview is the whole payload between "<|message|>" and "<|eot|>", without the frame
      // tokens.
      EXPECT_EQ(rejection.rawTextPreview, atemCall("get_weather", "Paris"));
      EXPECT_TRUE(rejection.detail && rejection.detail->starts_with("arguments.city")) << rejection.detail.value_or("");
    }
    // Protocol errors are not counted as rejected tool calls; only a call that was read and then
    // refused by validation raises the count.
    EXPECT_EQ(decoder->rejectedToolCallCount(), c.kind == Kind::rejectedToolCall ? 1 : 0);
  }
}

TEST(OnyxStreamAdapter, StopStringsApplyToReplyTextOnly) {
  {
    auto decoder = onyxAdapter(std::nullopt, {"STOP"});
    EventRecorder recorder;
    // "STOP" passes through in the reasoning frame but ends generation in the reply, hence the
    // false result. The space before it was already sent, and " no" never appears.
    EXPECT_FALSE(runScript(
        *decoder, onyxTokens(" to=self<|message|>a STOP<|eom|><|start|>assistant<|message|>ok STOP no"), recorder));
    EXPECT_EQ(recorder.joined(Kind::reasoning), "a STOP");
    EXPECT_EQ(recorder.joined(Kind::response), "ok ");
    EXPECT_EQ(recorder.events.back(), TokenStreamEvent::stop());
  }
  {
    // Held-back text goes out before a following call, and at the end.
    auto decoder = onyxAdapter(onyxWeatherTool(), {"STOP"});
    EventRecorder recorder;
    EXPECT_TRUE(runScript(*decoder,
                          onyxTokens("<|message|>S<|eom|><|start|>assistant to=get_weather<|message|>" +
                                     atemCall("get_weather", "Rome") + "<|eom|><|start|>assistant<|message|>ST<|eot|>"),
                          recorder));
    // "S" could begin the stop string, so it is held until the reply frame is over, yet it must
    // still come before the call. "ST" is released as one event in the same way.
    ASSERT_EQ(recorder.events.size(), 3u);
    EXPECT_EQ(recorder.events[0], TokenStreamEvent::response("S"));
    EXPECT_EQ(recorder.events[1].kind, Kind::toolCall);
    EXPECT_EQ(recorder.events[2], TokenStreamEvent::response("ST"));
  }
  {
    // A refusing sink ends the generation at once.
    auto decoder = onyxAdapter();
    EventRecorder recorder;
    recorder.refuseAt = 0;
    // Opening the frame sends no event, so the first decode succeeds and the refusal comes from
    // 'a', whose token ID is its byte value. The event list below confirms that the second decode
    // did run, and that a refused event is still recorded.
    EXPECT_FALSE(decoder->decode(onyxTokens("<|message|>")[0], recorder.sink()) &&
                 decoder->decode('a', recorder.sink()));
    EXPECT_EQ(recorder.events, std::vector<TokenStreamEvent>{TokenStreamEvent::response("a")});
  }
}

// The format alone does not select the framed decoder: with only two of the control tokens in the
// tokenizer, the factory falls back to the plain text decoder, which the cast identifies by its
// type.
TEST(OnyxStreamAdapter, WithoutControlTokensTheTextDecoderServes) {
  auto decoder =
      makeTokenStreamDecoder(ToolCallFormat::atem, framedTokenizer({"<|start|>", "<|message|>"}), std::nullopt, {}, {});
  EXPECT_NE(dynamic_cast<StandardTokenStreamDecoder*>(decoder.get()), nullptr);
  auto framed = onyxAdapter();
  EXPECT_EQ(framed->additionalStopTokenIDs(), (std::set<TokenID>{259, 260}));
  // A frame that ends in "<|eot|>" is completed only when that token reaches the decoder, so stop
  // tokens must be passed in and not swallowed by the generation loop; otherwise a finished tool
  // call would look cut off.
  EXPECT_TRUE(framed->receivesStopTokens());
  EXPECT_EQ(framed->recoveredToolCallCount(), 0);
}
