/*
 * Checks the JSON form of chat requests, messages, content parts and tool calls in both
 * directions. Writing tests compare complete strings, so key order, spelling and the omission of
 * unset fields are all fixed. Reading tests compare values, or the key path carried by the error.
 * A message holds plain content and an optional list of parts: the parts win when it is written,
 * and the content is joined from their text when it is built or read.
 */
#include <EngineKit/ChatRequest.hpp>
#include <EngineKit/EngineJSON.hpp>

#include <gtest/gtest.h>

#include <limits>
#include <string>

namespace EngineKit {
namespace {

// The output is compared as exact text, which works because the encoder writes its keys in sorted
// order. It throws when a value has no JSON form.
std::string body(const ChatRequest& r) { return OrvaneCore::makeSnakeCaseJSONEncoder().encode(r); }

template <class T>
T readRequest(const std::string& text) {
  return OrvaneCore::makeSnakeCaseJSONDecoder().decode<T>(text);
}

// Unset options leave no key at all, not even a null. Streaming and the usage report are on by
// default.
TEST(ChatRequest, MinimalRequestWritesExactlyFourKeys) {
  ChatRequest r("m", {ChatMessage(ChatRole::user, "hi")});
  EXPECT_EQ(body(r), R"({"messages":[{"content":"hi","role":"user"}],"model":"m","stream":true,)"
                     R"("stream_options":{"include_usage":true}})");
}

TEST(ChatRequest, FullRequestWritesAllKeysSortedInSnakeCaseWithJSONValuesUntouched) {
  // The positional arguments after the messages are temperature, top_p, max_tokens, stop, tools,
  // response format, reasoning effort and template arguments, as the expected text shows. Keys
  // inside the JSON values, such as maxItems and enableThinking, keep their spelling, while the
  // request's own fields become snake case.
  ChatRequest r("m", {ChatMessage(ChatRole::system, "s")}, 0.5, 0.9, 128, std::vector<std::string>{"END"},
                std::vector<JSONValue>{JSONValue::object({{"type", "function"}, {"maxItems", 3}})},
                ChatResponseFormat::jsonSchema("Out", JSONValue::object({{"additionalProperties", false}}), false),
                "high", std::map<std::string, JSONValue>{{"enableThinking", true}});
  // An option set to false is still written, unlike one that was never set.
  r.parallelToolCalls = false;
  r.grammar = "root ::= x";
  r.returnProgress = true;
  r.topK = 40;
  r.minP = 0.05;
  r.presencePenalty = 1.5;
  r.repeatPenalty = 1.1;
  r.thinkingBudgetTokens = 512;
  r.reasoningBudgetMessage = "wrap up";
  EXPECT_EQ(body(r),
            R"({"chat_template_kwargs":{"enableThinking":true},"grammar":"root ::= x","max_tokens":128,)"
            R"("messages":[{"content":"s","role":"system"}],"min_p":0.05,"model":"m","parallel_tool_calls":false,)"
            R"("presence_penalty":1.5,"reasoning_budget_message":"wrap up","reasoning_effort":"high",)"
            R"("repeat_penalty":1.1,"response_format":{"json_schema":{"name":"Out","schema":)"
            R"({"additionalProperties":false},"strict":false},"type":"json_schema"},"return_progress":true,)"
            R"("stop":["END"],"stream":true,"stream_options":{"include_usage":true},"temperature":0.5,)"
            R"("thinking_budget_tokens":512,"tools":[{"maxItems":3,"type":"function"}],"top_k":40,"top_p":0.9})");
}

TEST(ChatRequest, ResponseFormatsAndStreamOptionsAreWrittenAsTheEnginesExpect) {
  const struct {
    ChatResponseFormat format;
    const char* json;
  } cases[] = {
      {ChatResponseFormat::text(), R"({"type":"text"})"},
      {ChatResponseFormat::jsonObject(), R"({"type":"json_object"})"},
  };
  for (const auto& c : cases) EXPECT_EQ(OrvaneCore::makeSnakeCaseJSONEncoder().encode(c.format), c.json);

  // An empty message list is written as [] and not left out, and the stream options stay in the
  // body even with streaming off.
  ChatRequest r("m", {});
  r.stream = false;
  r.streamOptions = ChatRequest::StreamOptions{false};
  EXPECT_EQ(body(r), R"({"messages":[],"model":"m","stream":false,"stream_options":{"include_usage":false}})");
}

TEST(ChatRequest, NonFiniteNumberFailsTheWholeBody) {
  ChatRequest r("m", {});
  // JSON has no NaN or infinity, so encoding must throw and not write a null or a broken body. The
  // second half checks the same for a number nested in the template arguments.
  r.temperature = std::numeric_limits<double>::quiet_NaN();
  EXPECT_THROW(body(r), EncodingError);
  ChatRequest t("m", {});
  t.chatTemplateKwargs = std::map<std::string, JSONValue>{{"x", std::numeric_limits<double>::infinity()}};
  EXPECT_THROW(body(t), EncodingError);
}

TEST(ChatMessage, WritesPartsInPlaceOfContentAndToolCallsWithArgumentsAsText) {
  auto enc = OrvaneCore::makeSnakeCaseJSONEncoder();
  // An empty part list is written as [], not as empty text. Tool call arguments stay a JSON string
  // with escaped quotes and are not unfolded into an object. Empty content is still written beside
  // tool calls.
  const struct {
    ChatMessage message;
    const char* json;
  } cases[] = {
      {ChatMessage(ChatRole::user, std::vector<ChatContentPart>{}), R"({"content":[],"role":"user"})"},
      {[] {
         ChatMessage m(ChatRole::user, {ChatContentPart::text("a"), ChatContentPart::imageURL("data:x")});
         // Overwrites the joined text after construction to show that it is ignored when parts are
         // present: "lost" must not appear in the output.
         m.content = "lost";
         return m;
       }(),
       R"({"content":[{"text":"a","type":"text"},{"image_url":{"url":"data:x"},"type":"image_url"}],"role":"user"})"},
      {ChatMessage(ChatRole::assistant, "", std::vector<ChatToolCall>{ChatToolCall("c1", {"f", R"({"a":1})"})}),
       R"({"content":"","role":"assistant","tool_calls":[{"function":{"arguments":"{\"a\":1}","name":"f"},)"
       R"("id":"c1","type":"function"}]})"},
      {ChatMessage(ChatRole::tool, "42", std::nullopt, "c1", "calc"),
       R"({"content":"42","name":"calc","role":"tool","tool_call_id":"c1"})"},
  };
  for (const auto& c : cases) EXPECT_EQ(enc.encode(c.message), c.json);
}

TEST(ChatMessage, PartsGiveJoinedTextAndImageCount) {
  ChatMessage m(ChatRole::user, {ChatContentPart::text("a"), ChatContentPart::image({'a', 'b', 'c'}, "image/png"),
                                 ChatContentPart::text("b")});
  // Text parts are joined with a line break, and the image between them adds nothing to the text.
  EXPECT_EQ(m.content, "a\nb");
  EXPECT_EQ(m.imageCount(), 1u);
  // The image bytes are stored as a data URL in base64: the three bytes "abc" become the four
  // characters YWJj, with no padding. Empty data still gives a valid prefix with nothing after the
  // comma.
  EXPECT_EQ((*m.parts)[1], ChatContentPart::imageURL("data:image/png;base64,YWJj"));
  EXPECT_EQ(ChatContentPart::image({}, "image/jpeg").value, "data:image/jpeg;base64,");
  EXPECT_EQ(ChatMessage(ChatRole::user, "x").imageCount(), 0u);
  // Same text, yet unequal, since one message is written as a string and the other as a list.
  EXPECT_NE(ChatMessage(ChatRole::user, "x"), ChatMessage(ChatRole::user, std::vector{ChatContentPart::text("x")}));
  ChatMessage absent(ChatRole::user, "");
  ChatMessage empty(ChatRole::user, std::vector<ChatContentPart>{});
  EXPECT_NE(absent, empty);
}

TEST(ChatMessage, ReadsContentAsPartsOrText) {
  // Missing and null content both read as empty text without parts, while [] keeps a list that is
  // present but empty. That difference survives because equality and writing both depend on it.
  const struct {
    const char* json;
    std::string content;
    std::optional<std::vector<ChatContentPart>> parts;
  } cases[] = {
      {R"({"role":"user","content":"hi"})", "hi", std::nullopt},
      {R"({"role":"user","content":null})", "", std::nullopt},
      {R"({"role":"user"})", "", std::nullopt},
      {R"({"role":"user","content":[]})", "", std::vector<ChatContentPart>{}},
      {R"({"role":"user","content":[{"type":"text","text":"a"},{"type":"image_url","image_url":{"url":"u"}},)"
       R"({"type":"text","text":"b"}]})",
       "a\nb", std::vector{ChatContentPart::text("a"), ChatContentPart::imageURL("u"), ChatContentPart::text("b")}},
  };
  for (const auto& c : cases) {
    auto m = readRequest<ChatMessage>(c.json);
    EXPECT_EQ(m.content, c.content) << c.json;
    EXPECT_EQ(m.parts, c.parts) << c.json;
  }
}

TEST(ChatMessage, ReadsToolFieldsAndRoundTrips) {
  // The three-argument tool call carries its own type, "custom", so the round trip shows that the
  // type is kept and not reset to "function".
  ChatMessage m(ChatRole::assistant, "", std::vector<ChatToolCall>{ChatToolCall("c1", "custom", {"f", "{}"})});
  m.name = "bot";
  EXPECT_EQ(readRequest<ChatMessage>(OrvaneCore::makeSnakeCaseJSONEncoder().encode(m)), m);
  // The unknown key "extra" is skipped, and a null name reads as absent.
  auto t = readRequest<ChatMessage>(R"({"role":"tool","content":"1","tool_call_id":"c9","extra":5,"name":null})");
  EXPECT_EQ(t.toolCallID, "c9");
  EXPECT_EQ(t.name, std::nullopt);
}

TEST(ChatMessage, UnreadableMessagesFailWithTheKeyAtFault) {
  // A bad part inside a content list is reported at "content", without the index or inner key,
  // whereas a bad tool call gives the full path with its list index. Arguments sent as an object
  // are refused because they must be text.
  const struct {
    const char* json;
    const char* keyPath;
  } cases[] = {
      {R"({"role":"user","content":5})", "content"},
      {R"({"role":"user","content":[{"type":"video","video":"v"}]})", "content"},
      {R"({"role":"developer","content":"x"})", "role"},
      {R"({"role":"assistant","content":"","tool_calls":[{"id":"c","type":"function",)"
       R"("function":{"name":"f","arguments":{"a":1}}}]})",
       "tool_calls.0.function.arguments"},
  };
  for (const auto& c : cases) {
    try {
      readRequest<ChatMessage>(c.json);
      // Reached when nothing was thrown; without it, an accepted bad message would pass the test
      // unnoticed.
      ADD_FAILURE() << "read " << c.json;
    } catch (const KeyedDecodingError& e) {
      EXPECT_EQ(e.keyPath(), c.keyPath) << c.json;
    }
  }
  EXPECT_THROW(readRequest<ChatMessage>(R"({"content":"x"})"), OrvaneCore::DecodingError);
}

// Read by itself, a part reports the key "type" and names the unsupported kind, unlike the same
// part inside a message, which is reported at "content".
TEST(ChatContentPart, UnsupportedTypeReadAloneNamesTheType) {
  try {
    readRequest<ChatContentPart>(R"({"type":"video"})");
    ADD_FAILURE();
  } catch (const KeyedDecodingError& e) {
    EXPECT_EQ(e.kind(), OrvaneCore::DecodingError::Kind::dataCorrupted);
    EXPECT_EQ(e.description(), "Unsupported content part video");
    EXPECT_EQ(e.keyPath(), "type");
  }
  EXPECT_THROW(readRequest<ChatContentPart>(R"({"type":"image_url","image_url":{}})"), OrvaneCore::DecodingError);
}

TEST(ChatToolCallDelta, ReadsAnyFragmentWithAbsentFieldsLeftAbsent) {
  // Arguments arrive in pieces, so the text {"a is kept as it is although it is not complete JSON.
  // Null fields read as absent, but an index given as text is refused.
  EXPECT_EQ(
      readRequest<ChatToolCallDelta>(R"({"function":{"arguments":"{\"a"}})"),
      (ChatToolCallDelta{std::nullopt, std::nullopt, std::nullopt, ChatToolCallDelta::Function{std::nullopt, "{\"a"}}));
  EXPECT_EQ(readRequest<ChatToolCallDelta>(R"({"index":1,"id":"c","type":"function","function":{"name":"f"}})"),
            (ChatToolCallDelta{1, "c", "function", ChatToolCallDelta::Function{"f", std::nullopt}}));
  EXPECT_EQ(readRequest<ChatToolCallDelta>(R"({"index":null,"function":null})"), ChatToolCallDelta{});
  EXPECT_THROW(readRequest<ChatToolCallDelta>(R"({"index":"0"})"), OrvaneCore::DecodingError);
}

}  // namespace
}  // namespace EngineKit
