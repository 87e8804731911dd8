// The Anthropic Messages dialect: the translation of bodies into the
// engine's chat request, the assembly of chat chunks into content blocks and
// named events, and the messages route over real HTTP against the
// llama-server stand-in, with the failures of the shared engine chat relay.
#include "ChatChunks.hpp"
#include "DialectFixture.hpp"

#include <APIServerKit/anthropic/AnthropicRoutes.hpp>
#include <APIServerKit/anthropic/AnthropicStream.hpp>
#include <APIServerKit/core/APIError.hpp>
#include <APIServerKit/relay/ChatRelay.hpp>
#include <APIServerKit/relay/NamedEvent.hpp>
#include <APIServerKit/streaming/StreamIdleTimeout.hpp>

#include <EngineKit/EngineClientError.hpp>
#include <OrvaneCore/coding/JSONCoding.hpp>

#include <gmock/gmock.h>

#include <cmath>
#include <future>
#include <limits>
#include <regex>

namespace DialectTests {
namespace {

using APIServerKit::AnthropicStream;
using APIServerKit::AnthropicRoutes::TranslationOptions;
using EngineKit::JSONValue;

// Turns a test's json into the object type that translateRequest takes, by way of text and the
// application's own decoder. A body that is not an object becomes an empty object, which avoids
// dereferencing an empty optional.
JSONValue::Object messagesBody(const json& body) {
  return OrvaneCore::JSONDecoder().decode<JSONValue>(body.dump()).objectValue()
             ? *OrvaneCore::JSONDecoder().decode<JSONValue>(body.dump()).objectValue()
             : JSONValue::Object{};
}

// The way back: the value is encoded to text and parsed again, so expectations can be written as
// json and spacing does not count.
json asJSON(const JSONValue& value) { return json::parse(OrvaneCore::JSONEncoder().encode(value)); }

// Translates with "served" as the model name. withMessages writes "client-name" into the body, so
// finding "served" in the output shows that the client's name was replaced.
json translated(const json& body, TranslationOptions options = {}) {
  return asJSON(JSONValue(APIServerKit::AnthropicRoutes::translateRequest(messagesBody(body), "served", options)));
}

// Returns the refusal's message so that tables can compare exact texts. An accepted body gives
// "(accepted)", which equals none of the expected messages and so fails the comparison. An
// exception of another type is not caught here and fails the test by itself.
std::string translationRefusal(const json& body, TranslationOptions options = {}) {
  try {
    translated(body, options);
  } catch (const APIServerKit::APIError& error) {
    // Checked here once, so the tables only need to list bodies and texts.
    EXPECT_EQ(error.status, 400u);
    EXPECT_EQ(error.kind, APIServerKit::APIError::Kind::invalidRequest);
    return error.message;
  }
  return "(accepted)";
}

// Builds a body that meets the max_tokens rule, then lets `extra` replace or add members:
// {"max_tokens", 0} takes the place of the 16, while {"system", 7} is added beside it.
json withMessages(const json& messages, const json& extra = json::object()) {
  json body = {{"model", "client-name"}, {"max_tokens", 16}, {"messages", messages}};
  for (auto it = extra.begin(); it != extra.end(); ++it) body[it.key()] = it.value();
  return body;
}

// The blocks end up in the first and only message, which is why refusals of such bodies name
// messages.0.
json userBlocks(const json& blocks) { return json::array({{{"role", "user"}, {"content", blocks}}}); }

// Each row pairs a bad body with the whole message expected, so a change of wording fails too.
// Rows about other members use an empty message array, which is itself accepted, so that no
// message rule can answer in their place.
TEST(AnthropicTranslation, EveryRefusalHasItsExactText) {
  const json image = {{"type", "image"},
                      {"source", {{"type", "base64"}, {"media_type", "image/png"}, {"data", "AA=="}}}};
  const json webImage = {{"type", "image"}, {"source", {{"type", "url"}, {"url", "https://example.com/a.png"}}}};
  struct Case {
    json body;
    std::string message;
  };
  // The rows for a missing max_tokens and a missing messages member are written out by hand,
  // because withMessages would supply both. The values "9" and true show that neither text nor a
  // boolean is converted to a number.
  const Case cases[] = {
      {{{"messages", json::array()}}, "max_tokens: a positive integer is required."},
      {withMessages(json::array(), {{"max_tokens", 0}}), "max_tokens: a positive integer is required."},
      {withMessages(json::array(), {{"max_tokens", -5}}), "max_tokens: a positive integer is required."},
      {withMessages(json::array(), {{"max_tokens", 1.5}}), "max_tokens: a positive integer is required."},
      {withMessages(json::array(), {{"max_tokens", "9"}}), "max_tokens: a positive integer is required."},
      {withMessages(json::array(), {{"max_tokens", true}}), "max_tokens: a positive integer is required."},
      {{{"max_tokens", 5}}, "messages: an array is required."},
      {withMessages("hi"), "messages: an array is required."},
      {withMessages(json::array(), {{"system", json::array({{{"type", "image"}}})}}),
       "system: only text blocks are supported."},
      {withMessages(json::array(), {{"system", 7}}), "system: must be a string or an array of text blocks."},
      {withMessages(json::array({json::object()})), "messages.0: `role` must be \"user\" or \"assistant\"."},
      {withMessages(json::array({{{"role", "user"}, {"content", "a"}}, {{"role", "system"}, {"content", "x"}}})),
       "messages.1: `role` must be \"user\" or \"assistant\", not \"system\"."},
      {withMessages(json::array({{{"role", "user"}}})), "messages.0.content: must be a string or an array of blocks."},
      {withMessages(userBlocks(json::array({{{"type", "text"}, {"text", "a"}}, "b"}))),
       "messages.0.content: blocks must be objects."},
      {withMessages(json::array({{{"role", "assistant"}, {"content", json::array({image})}}})),
       "messages.0: images are only allowed in user messages."},
      {withMessages(userBlocks(json::array({webImage}))),
       "messages.0: images must be sent inline as base64 (source.type \"base64\"). Orvane doesn't download images "
       "from the internet."},
      {withMessages(userBlocks(json::array({{{"type", "tool_use"}, {"id", "t"}, {"name", "n"}}}))),
       "messages.0: tool_use blocks need `id` and `name`, in an assistant message."},
      {withMessages(json::array({{{"role", "assistant"}, {"content", json::array({{{"type", "tool_result"}}})}}})),
       "messages.0: tool_result blocks need `tool_use_id`, in a user message."},
      {withMessages(userBlocks(json::array({{{"type", "tool_result"}, {"tool_use_id", "t"}, {"content", 5}}}))),
       "messages.0: tool_result content must be a string or blocks."},
      {withMessages(userBlocks(json::array(
           {{{"type", "tool_result"}, {"tool_use_id", "t"}, {"content", json::array({{{"type", "image"}}})}}}))),
       "messages.0: images inside tool_result aren't supported."},
      {withMessages(userBlocks(json::array({{{"type", "document"}}}))),
       "messages.0: unsupported content block type \"document\"."},
      {withMessages(userBlocks(json::array({{{"text", "no type"}}}))),
       "messages.0: unsupported content block type \"missing\"."},
      {withMessages(json::array(), {{"tool_choice", {{"type", "tool"}}}}),
       "tool_choice: `name` is required for type \"tool\"."},
  };
  // The body is printed on a mismatch because several rows expect the same text.
  for (const auto& c : cases) EXPECT_EQ(translationRefusal(c.body), c.message) << c.body.dump();

  // The vision rule comes after the source rule; an undetermined model passes.
  EXPECT_EQ(translationRefusal(withMessages(userBlocks(json::array({image}))), {false, false, true}),
            "This model can't read images. Pick a model with vision, or send text only.");
  // This body breaks both rules, being a linked image for a model without vision, so the message
  // shows which check runs first.
  EXPECT_EQ(translationRefusal(withMessages(userBlocks(json::array({webImage}))), {false, false, true}),
            "messages.0: images must be sent inline as base64 (source.type \"base64\"). Orvane doesn't download images "
            "from the internet.");
}

TEST(AnthropicTranslation, BodiesBecomeTheEnginesChatRequest) {
  // The fixed members, the serving model's name and an integer max_tokens.
  auto out = translated(withMessages(json::array({{{"role", "user"}, {"content", "hi"}}}), {{"max_tokens", 1024.0}}));
  // A whole number written as 1024.0 is accepted, whereas 1.5 is refused in the table above.
  // stream and include_usage appear although the client's body has neither.
  EXPECT_EQ(out, json::parse(R"({"model":"served","max_tokens":1024,"messages":[{"role":"user","content":"hi"}],
      "stream":true,"stream_options":{"include_usage":true}})"));
  // The options are positional. As these tests use them, the first says that the model reasons,
  // the second whether it reads images, with nullopt for undetermined, and the third whether
  // max_tokens is required.
  EXPECT_FALSE(translated({{"messages", json::array()}}, {false, std::nullopt, false}).contains("max_tokens"));

  // System forms.
  EXPECT_EQ(translated(withMessages(json::array(), {{"system", ""}}))["messages"], json::array());
  // An empty string, an empty array and null each lead to no system message at all, not to one
  // with empty content.
  EXPECT_EQ(translated(withMessages(json::array(), {{"system", json::array()}}))["messages"], json::array());
  EXPECT_EQ(translated(withMessages(json::array(), {{"system", nullptr}}))["messages"], json::array());
  // Separate system blocks are joined by a blank line, as user texts are below; assistant texts
  // are joined with nothing in between.
  EXPECT_EQ(translated(withMessages(json::array(),
                                    {{"system", json::array({{{"type", "text"}, {"text", "a"}},
                                                             {{"type", "text"}, {"text", "b"}}})}}))["messages"],
            json::parse(R"([{"role":"system","content":"a\n\nb"}])"));

  // Tool results first; texts joined; an image makes the content an array of parts.
  EXPECT_EQ(translated(withMessages(
                userBlocks(json::array({{{"type", "text"}, {"text", "a"}},
                                        {{"type", "tool_result"}, {"tool_use_id", "t1"}, {"content", "ok"}},
                                        {{"type", "text"}, {"text", "b"}}}))))["messages"],
            json::parse(R"([{"role":"tool","tool_call_id":"t1","content":"ok"},{"role":"user","content":"a\n\nb"}])"));
  const json image = {{"type", "image"},
                      {"source", {{"type", "base64"}, {"media_type", "image/png"}, {"data", "AA=="}}}};
  // The media type and the base64 text are put together into one data URL. The text stays a part
  // of its own in front of the image, where without an image the content would be a plain string.
  EXPECT_EQ(
      translated(withMessages(userBlocks(json::array({{{"type", "text"}, {"text", "see"}}, image}))),
                 {false, true, true})["messages"][0]["content"],
      json::parse(
          R"([{"type":"text","text":"see"},{"type":"image_url","image_url":{"url":"data:image/png;base64,AA=="}}])"));
  // The result is flattened into one string: is_error puts "Error: " in front, the document block
  // is dropped without a refusal, and x and y are joined by a blank line. An image in the same
  // place is refused in the table above.
  EXPECT_EQ(translated(withMessages(userBlocks(json::array(
                {{{"type", "tool_result"},
                  {"tool_use_id", "t"},
                  {"is_error", true},
                  {"content", json::array({{{"type", "text"}, {"text", "x"}},
                                           {{"type", "document"}},
                                           {{"type", "text"}, {"text", "y"}}})}}}))))["messages"][0]["content"],
            "Error: x\n\ny");

  // Assistant blocks: texts concatenated, null content beside tool calls.
  EXPECT_EQ(translated(withMessages(
                json::array({{{"role", "assistant"},
                              {"content", json::array({{{"type", "text"}, {"text", "Hel"}},
                                                       {{"type", "text"}, {"text", "lo"}}})}}})))["messages"][0],
            json::parse(R"({"role":"assistant","content":"Hello"})"));
  // The empty text block counts as no text, so content is null and not "". The input "x" is not an
  // object and turns into the arguments text "{}".
  EXPECT_EQ(
      translated(withMessages(json::array(
          {{{"role", "assistant"},
            {"content",
             json::array({{{"type", "text"}, {"text", ""}},
                          {{"type", "tool_use"}, {"id", "c"}, {"name", "f"}, {"input", "x"}}})}}})))["messages"][0],
      json::parse(R"({"role":"assistant","content":null,"tool_calls":[{"id":"c","type":"function",
                "function":{"name":"f","arguments":"{}"}}]})"));

  // Empty and thinking-only content add nothing.
  EXPECT_EQ(translated(withMessages(userBlocks(json::array())))["messages"], json::array());
  // Thinking blocks are not passed back to the engine. A message that has nothing else is left out
  // instead of being sent with empty content.
  EXPECT_EQ(translated(withMessages(
                json::array({{{"role", "assistant"},
                              {"content", json::array({{{"type", "thinking"}, {"thinking", "x"}}})}}})))["messages"],
            json::array());

  // Tools, tool_choice and parallel calls.
  auto noTools = translated(
      withMessages(json::array(), {{"tools", json::array({{{"name", "f"}}})},
                                   {"tool_choice", {{"type", "any"}, {"disable_parallel_tool_use", true}}}}));
  // The tool has no input_schema and is dropped, and as no tool remains, tool_choice goes with it.
  // The parallel setting survives on its own and is inverted: disable_parallel_tool_use true
  // becomes parallel_tool_calls false.
  EXPECT_FALSE(noTools.contains("tools"));
  EXPECT_FALSE(noTools.contains("tool_choice"));
  EXPECT_EQ(noTools["parallel_tool_calls"], false);
  auto withTools = translated(
      withMessages(json::array(), {{"tools", json::array({{{"name", "f"}, {"input_schema", {{"type", "object"}}}}})},
                                   {"tool_choice", {{"type", "tool"}, {"name", "f"}}},
                                   {"stop_sequences", json::array({"END"})},
                                   {"temperature", 0.5},
                                   {"top_k", nullptr}}));
  // The client's names are mapped to the engine's: input_schema becomes parameters, a choice of
  // type tool becomes one of type function, and stop_sequences becomes stop.
  EXPECT_EQ(withTools["tools"],
            json::parse(R"([{"type":"function","function":{"name":"f","parameters":{"type":"object"}}}])"));
  EXPECT_EQ(withTools["tool_choice"], json::parse(R"({"type":"function","function":{"name":"f"}})"));
  EXPECT_EQ(withTools["stop"], json::array({"END"}));
  EXPECT_EQ(withTools["temperature"], 0.5);
  // A member that the client sets to null is left out, not forwarded as null.
  EXPECT_FALSE(withTools.contains("top_k"));

  // Thinking only for a model that reasons.
  const json thinking = withMessages(json::array(), {{"thinking", {{"type", "enabled"}}}});
  // With the default options the member is missing altogether, even though the client asked for
  // thinking. For a reasoning model both answers are written out, so disabled arrives as false and
  // not as a missing member.
  EXPECT_FALSE(translated(thinking).contains("chat_template_kwargs"));
  EXPECT_EQ(translated(thinking, {true, std::nullopt, true})["chat_template_kwargs"]["enable_thinking"], true);
  EXPECT_EQ(translated(withMessages(json::array(), {{"thinking", {{"type", "disabled"}}}}),
                       {true, std::nullopt, true})["chat_template_kwargs"]["enable_thinking"],
            false);
}

using ChatChunks::finishChunk;
using ChatChunks::textChunk;
using ChatChunks::toolChunk;

// The events of a whole reply, each as "name index [delta text]".
std::vector<std::string> eventTrace(AnthropicStream& state, const std::vector<EngineKit::ChatChunk>& chunks) {
  std::vector<std::string> trace;
  auto note = [&trace](const std::vector<AnthropicStream::Event>& events) {
    for (const auto& e : events) {
      json data = asJSON(e.data);
      // The event's name is repeated as the type inside its data, and the two must agree.
      EXPECT_EQ(data["type"], e.name);
      // Puts a line together from the name, the index, the type and the payload, as in
      // "content_block_delta 0 text_delta=Yes". An empty signature leaves a line that ends in "=".
      // The delta of message_delta has no type of its own, so its stop reason is added separately.
      std::string line = e.name;
      if (data.contains("index")) line += " " + std::to_string(data["index"].get<int>());
      if (data.contains("content_block")) line += " " + data["content_block"]["type"].get<std::string>();
      if (data.contains("delta") && data["delta"].contains("type")) {
        const auto& delta = data["delta"];
        line += " " + delta["type"].get<std::string>();
        for (const char* key : {"text", "thinking", "partial_json", "signature"})
          if (delta.contains(key)) line += "=" + delta[key].get<std::string>();
      }
      if (e.name == "message_delta") line += " " + data["delta"]["stop_reason"].get<std::string>();
      trace.push_back(line);
    }
  };
  for (const auto& c : chunks) note(state.consume(c));
  // finish() has to come last: it closes a block that is still open and gives message_delta and
  // message_stop, even if no chunk was consumed.
  note(state.finish());
  return trace;
}

// Each case is checked from two sides: the events as a streaming client would get them, and the
// whole message that the same state gives to a client that does not stream.
TEST(AnthropicAssembly, ChunkSequencesBecomeBlocksAndEvents) {
  struct Case {
    const char* name;
    // textChunk takes the text first and the reasoning second, so ("B", "A") in the table means
    // reasoning A and text B, and the reasoning block still comes first.
    std::vector<EngineKit::ChatChunk> chunks;
    std::vector<std::string> trace;
    json content;
  };
  // A block stays open while pieces of its kind arrive; another kind closes it and opens the next
  // index. In the first case "Hm" and "m." share block 0, an empty signature_delta ends the
  // thinking, and "Yes" opens block 1. Reasoning that resumes after text gets a new block 2
  // instead of reopening block 0. A tool delta without an index continues the current call, so
  // "1}" completes {"a":1}.
  const Case cases[] = {
      {"reasoning then text",
       {textChunk("", "Hm"), textChunk("", "m."), textChunk("Yes"), finishChunk("stop")},
       {"content_block_start 0 thinking", "content_block_delta 0 thinking_delta=Hm",
        "content_block_delta 0 thinking_delta=m.", "content_block_delta 0 signature_delta=", "content_block_stop 0",
        "content_block_start 1 text", "content_block_delta 1 text_delta=Yes", "content_block_stop 1",
        "message_delta end_turn", "message_stop"},
       json::parse(R"([{"type":"thinking","thinking":"Hmm.","signature":""},{"type":"text","text":"Yes"}])")},
      {"both in one chunk",
       {textChunk("B", "A")},
       {"content_block_start 0 thinking", "content_block_delta 0 thinking_delta=A",
        "content_block_delta 0 signature_delta=", "content_block_stop 0", "content_block_start 1 text",
        "content_block_delta 1 text_delta=B", "content_block_stop 1", "message_delta end_turn", "message_stop"},
       json::parse(R"([{"type":"thinking","thinking":"A","signature":""},{"type":"text","text":"B"}])")},
      {"reasoning, text, reasoning",
       {textChunk("", "a"), textChunk("b"), textChunk("", "c")},
       {"content_block_start 0 thinking", "content_block_delta 0 thinking_delta=a",
        "content_block_delta 0 signature_delta=", "content_block_stop 0", "content_block_start 1 text",
        "content_block_delta 1 text_delta=b", "content_block_stop 1", "content_block_start 2 thinking",
        "content_block_delta 2 thinking_delta=c", "content_block_delta 2 signature_delta=", "content_block_stop 2",
        "message_delta end_turn", "message_stop"},
       json::parse(R"([{"type":"thinking","thinking":"a","signature":""},{"type":"text","text":"b"},
                       {"type":"thinking","thinking":"c","signature":""}])")},
      {"two tool calls, a delta without index, length",
       {toolChunk(0, "c0", "f", "{\"a\":"), toolChunk(std::nullopt, std::nullopt, std::nullopt, "1}"),
        toolChunk(1, "c1", "g", "{}"), finishChunk("length")},
       {"content_block_start 0 tool_use",
        "content_block_delta 0 input_json_delta={\"a\":", "content_block_delta 0 input_json_delta=1}",
        "content_block_stop 0", "content_block_start 1 tool_use", "content_block_delta 1 input_json_delta={}",
        "content_block_stop 1", "message_delta max_tokens", "message_stop"},
       json::parse(R"([{"type":"tool_use","id":"c0","name":"f","input":{"a":1}},
                       {"type":"tool_use","id":"c1","name":"g","input":{}}])")},
      {"finish tool_calls without a call",
       {finishChunk("tool_calls")},
       {"message_delta tool_use", "message_stop"},
       json::array()},
      {"no chunk at all", {}, {"message_delta end_turn", "message_stop"}, json::array()},
  };
  for (const auto& c : cases) {
    // A new state for each case, because block indexes and collected content build up from chunk
    // to chunk.
    AnthropicStream state("msg_1", "m");
    EXPECT_EQ(eventTrace(state, c.chunks), c.trace) << c.name;
    EXPECT_EQ(asJSON(state.finalMessage())["content"], c.content) << c.name;
    // No case goes back to a closed tool call, so the flag has to stay off.
    EXPECT_FALSE(state.argumentsOutOfOrder()) << c.name;
  }

  // Counts from usage, else from timings; the whole message's members.
  AnthropicStream counted("msg_2", "served");
  EngineKit::ChatChunk timed;
  timed.timings = EngineKit::EngineTimings{};
  timed.timings->promptN = 4;
  timed.timings->predictedN = 3;
  // A chunk with nothing but timings causes no event, yet its 4 and 3 are the counts reported
  // below as long as no usage has arrived.
  EXPECT_TRUE(counted.consume(timed).empty());
  // The message can be asked for before finish(), and without a finish reason its stop_reason is
  // end_turn.
  EXPECT_EQ(asJSON(counted.finalMessage()),
            json::parse(R"({"id":"msg_2","type":"message","role":"assistant","model":"served","content":[],
                "stop_reason":"end_turn","stop_sequence":null,"usage":{"input_tokens":4,"output_tokens":3}})"));
  counted.consume(finishChunk(std::nullopt, 10, 5));
  // The usage figures 10 and 5 replace the timings' 4 and 3 and are not added to them, which gives
  // 15 and not 22.
  EXPECT_EQ(counted.inputTokens() + counted.outputTokens(), 15);

  // A tool call without an id gets one; arguments that are not an object give {}.
  AnthropicStream unnamed("msg_3", "m");
  unnamed.consume(toolChunk(std::nullopt, std::nullopt, "f", "[1]"));
  auto message = asJSON(unnamed.finalMessage());
  // The id is made up by the stream, so only its form can be checked: toolu_ followed by 24
  // lowercase hex digits.
  EXPECT_TRUE(std::regex_match(message["content"][0]["id"].get<std::string>(), std::regex("toolu_[0-9a-f]{24}")));
  EXPECT_EQ(message["content"][0]["input"], json::object());
  // No finish reason was given, so the presence of a call decides the stop reason. In the table
  // above an explicit "length" takes precedence over the calls.
  EXPECT_EQ(message["stop_reason"], "tool_use");
}

// The arrival of call 1 closes call 0, and no further delta can be sent for a closed block. The
// late piece therefore causes no event but is still added to call 0, so the whole message has
// {"city":"Oslo"}. argumentsOutOfOrder() records that the events alone do not tell the full story;
// the route test below shows what a stream does about it.
TEST(AnthropicAssembly, ArgumentsForAClosedToolCallAreKeptNotLost) {
  AnthropicStream state("msg_1", "m");
  state.consume(toolChunk(0, "c0", "f", "{\"city\":"));
  state.consume(toolChunk(1, "c1", "g", "{}"));
  EXPECT_TRUE(state.consume(toolChunk(0, std::nullopt, std::nullopt, "\"Oslo\"}")).empty());
  EXPECT_TRUE(state.argumentsOutOfOrder());
  EXPECT_EQ(asJSON(state.finalMessage())["content"][0]["input"], json::parse(R"({"city":"Oslo"})"));
}

TEST(AnthropicAssembly, NamedEventFraming) {
  using APIServerKit::NamedEvent;
  // The inner braces and extra parentheses keep the commas of the initializer from being read as
  // separators of macro arguments.
  EXPECT_EQ((NamedEvent{"content_block_stop", JSONValue::object({{"type", "content_block_stop"}, {"index", 0}})})
                .encodedFrame(),
            "event: content_block_stop\ndata: {\"type\":\"content_block_stop\",\"index\":0}\n\n");
  // Data that is not an object, or that holds an infinity, which JSON cannot express, falls back
  // to {}. The frame still has its event line, data line and closing empty line.
  for (const JSONValue& data : {JSONValue("text"), JSONValue::array({1}), JSONValue(),
                                JSONValue::object({{"x", std::numeric_limits<double>::infinity()}})})
    EXPECT_EQ((NamedEvent{"e", data}).encodedFrame(), "event: e\ndata: {}\n\n");
  // The slash is written as it is, without the backslash that JSON would also permit.
  EXPECT_EQ((NamedEvent{"e", JSONValue::object({{"p", "a/b"}})}).encodedFrame(), "event: e\ndata: {\"p\":\"a/b\"}\n\n");
}

TEST(AnthropicAssembly, StreamFailuresBecomeClientErrors) {
  using APIServerKit::streamFailureError;
  // The generic lambda keeps the error's exact type, which make_exception_ptr copies. Passed by
  // value as a base class, the error would be sliced and the mapping could no longer recognise it.
  auto of = [](auto error) { return streamFailureError(std::make_exception_ptr(error), "tiny"); };
  auto unavailable = APIServerKit::APIError::modelUnavailable("gone", 5);
  // An error that is already an APIError comes back equal to what went in; the other types below
  // are turned into one.
  EXPECT_EQ(of(unavailable), unavailable);
  EXPECT_EQ(of(APIServerKit::StreamIdleTimeout::Expired()).message,
            "tiny sent nothing for 5 minutes, so the request was ended.");
  EXPECT_EQ(of(EngineKit::EngineClientError::server("broke")).message, "broke");
  auto malformed = of(EngineKit::EngineClientError::malformedChunk("nope"));
  EXPECT_EQ(malformed.message, "The engine sent something unexpected: nope");
  // Bad output from the engine is a server failure with status 500, unlike the 400 that the
  // translation gives for a bad body.
  EXPECT_EQ(malformed.status, 500u);
  EXPECT_EQ(malformed.kind, APIServerKit::APIError::Kind::server);
  // An exception of a type without its own mapping is reported by its what() text.
  EXPECT_EQ(of(std::runtime_error("socket closed")).message, "socket closed");
}

// Reduces a reply to the order of its events, for checks where their data does not matter.
std::vector<std::string> eventNames(const std::string& body) {
  std::vector<std::string> names;
  for (const auto& [name, data] : namedEvents(body)) names.push_back(name);
  return names;
}

class AnthropicMessagesRoute : public ::testing::Test {
 protected:
  // Runs once before the suite's first test, and so before a test body reaches
  // ORVANE_IN_PID_NAMESPACE.
  static void SetUpTestSuite() { http::Client warmUp; }
};

// A small valid request. Unless streaming is asked for, the member is left out and not set to
// false, so the plain form also covers the default of one whole reply.
json helloMessage(bool stream = false) {
  json body = {{"model", "tiny"}, {"max_tokens", 8}, {"messages", {{{"role", "user"}, {"content", "hi"}}}}};
  if (stream) body["stream"] = true;
  return body;
}

// Checks that a refusal comes early enough to cost nothing. The model "blind" is in the catalog
// but not loaded, so a request that went on past the checks would show up as a loaded model or as
// a recorded chat request.
TEST_F(AnthropicMessagesRoute, RefusedBodiesLoadNothingAndReachNoEngine) {
  ORVANE_IN_PID_NAMESPACE();
  DialectServer server;
  auto blind = server.libraryModel("blind");
  server.catalog->add(blind);
  const json image = {{"type", "image"},
                      {"source", {{"type", "base64"}, {"media_type", "image/png"}, {"data", "AA=="}}}};
  struct Case {
    json body;
    std::string message;
  };
  // In the second row max_tokens is valid and the image is inline, which leaves the model's lack
  // of vision as the reason to refuse. In the third, "yes" is text and is not taken for true.
  const Case cases[] = {
      {{{"model", "blind"}, {"messages", json::array()}}, "max_tokens: a positive integer is required."},
      {{{"model", "blind"}, {"max_tokens", 4}, {"messages", userBlocks(json::array({image}))}},
       "This model can't read images. Pick a model with vision, or send text only."},
      {{{"model", "blind"}, {"max_tokens", 4}, {"stream", "yes"}, {"messages", json::array()}},
       "`stream` must be true or false."},
  };
  for (const auto& c : cases) {
    auto reply = server.post("/v1/messages", c.body);
    EXPECT_EQ(reply.status, 400) << reply.body;
    // Compares the whole document, so an extra member in the error would fail as well.
    EXPECT_EQ(reply.document(),
              (json{{"type", "error"}, {"error", {{"type", "invalid_request_error"}, {"message", c.message}}}}));
  }
  // loadedModels() is a coroutine, so the test spawns it on the executor and waits for the answer.
  auto loaded = conc::spawn(conc::globalExecutor(), server.manager->loadedModels()).get();
  EXPECT_TRUE(loaded.empty());
  EXPECT_TRUE(server.recorded("/v1/chat/completions").empty());
}

// One loaded model meets one engine failure after another. While nothing has been sent to the
// client, a failure can still choose the HTTP status; once a stream has begun, it can only appear
// as an error event inside a 200 reply.
TEST_F(AnthropicMessagesRoute, EngineFailuresBeforeAndDuringTheReply) {
  ORVANE_IN_PID_NAMESPACE();
  DialectServer server;
  server.load("tiny");
  // Longer than the 500 characters that the expected message keeps of it.
  const std::string longText(2000, 'x');
  struct Case {
    json reply;
    int status;
    std::string message;
  };
  // The message comes from the error member of a JSON body, from a fixed sentence when the body is
  // empty, or else from the start of the plain text. The last row fails after "a" has already
  // arrived, but the client did not ask for a stream, so the status can still be 500.
  const Case cases[] = {
      {{{"status", 404}, {"body", R"({"error":{"message":"no such thing"}})"}}, 404, "no such thing"},
      {{{"status", 500}, {"body", ""}, {"content_type", "text/plain"}}, 500, "The engine returned 500."},
      {{{"status", 503}, {"body", longText}, {"content_type", "text/plain"}}, 503, longText.substr(0, 500)},
      {{{"steps", {{{"content", "a"}}, {{"raw", "not json"}}}}}, 500, "The engine sent something unexpected: not json"},
  };
  for (const auto& c : cases) {
    server.script(json::array({c.reply}));
    auto reply = server.post("/v1/messages", helloMessage());
    EXPECT_EQ(reply.status, c.status) << reply.body;
    EXPECT_EQ(reply.document()["error"]["message"], c.message);
  }

  // Events after [DONE] are not read.
  server.script(json::array({{{"steps", {{{"content", "ok"}}, {{"done", true}}, {{"raw", "garbage"}}}}}}));
  auto reply = server.post("/v1/messages", helloMessage());
  // Unreadable data gave a 500 in the table above; here it stands behind the end mark, and the
  // reply succeeds.
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.header("Connection"), "close");
  EXPECT_EQ(reply.document()["content"][0]["text"], "ok");

  // A failure inside a stream: the head, the content so far, one error event.
  server.script(json::array({{{"steps", {{{"content", "Hal"}}, {{"raw", "{oops"}}}}}}));
  reply = server.post("/v1/messages", helloMessage(true));
  // The head was sent before the engine's bad chunk was read, so the status can no longer change.
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.header("Content-Type"), "text/event-stream");
  auto events = namedEvents(reply.body);
  // content_block_stop, message_delta and message_stop are absent: the error event is the last
  // one, and the open block is not closed first.
  EXPECT_EQ(eventNames(reply.body),
            (std::vector<std::string>{"message_start", "ping", "content_block_start", "content_block_delta", "error"}));
  EXPECT_EQ(events.back().second["error"]["type"], "api_error");
  EXPECT_EQ(events.back().second["error"]["message"], "The engine sent something unexpected: {oops");
  // message_start goes out before there is any content, so the message inside it is empty and its
  // stop_reason is null.
  EXPECT_EQ(events.front().second["message"]["content"], json::array());
  EXPECT_EQ(events.front().second["message"]["stop_reason"], nullptr);

  // A tool call's arguments out of order end the stream with an error.
  server.script(json::array({{{"steps",
                               {{{"tool", {{"index", 0}, {"id", "a"}, {"name", "f"}, {"arguments", "{\"x\":"}}}},
                                {{"tool", {{"index", 1}, {"id", "b"}, {"name", "g"}, {"arguments", "{}"}}}},
                                {{"tool", {{"index", 0}, {"arguments", "1}"}}}},
                                {{"done", true}}}}}}));
  // The pieces of call 0 would join to {"x":1}, but call 1 has closed its block in between. The
  // events cannot carry the late "1}", so the stream ends in an error instead of leaving the
  // client with half the arguments.
  reply = server.post("/v1/messages", helloMessage(true));
  events = namedEvents(reply.body);
  // Must stop the test here, because back() on an empty list is undefined behaviour.
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back().first, "error");
  EXPECT_THAT(events.back().second["error"]["message"].get<std::string>(), testing::HasSubstr("out of order"));

  // A silent engine, and an engine that is not running.
  server.script(json::array({{{"steps", {{{"content", "a"}}, {{"pause_ms", 2000}}, {{"done", true}}}}}}));
  reply = server.post("/v1/messages", helloMessage());
  // The engine pauses for 2 s after its first piece, and the server under test gives up within
  // that time. The 5 minutes in the message are therefore not a measure of this wait.
  EXPECT_EQ(reply.status, 500);
  EXPECT_EQ(reply.document()["error"]["message"], "tiny sent nothing for 5 minutes, so the request was ended.");
  {
    // The server's threads can use the same object, so the field is changed under its mutex. The
    // inner scope releases the lock before the next request is sent, since handling that request
    // may need it.
    std::lock_guard lock(server.engines->mutex);
    server.engines->deadModel = "tiny";
  }
  reply = server.post("/v1/messages", helloMessage());
  // An engine that cannot be reached gives 503 with Retry-After, inviting another try, whereas the
  // silent engine above gave 500.
  EXPECT_EQ(reply.status, 503);
  EXPECT_EQ(reply.header("Retry-After"), "5");
  EXPECT_EQ(reply.document()["error"]["type"], "overloaded_error");
  EXPECT_THAT(reply.document()["error"]["message"].get<std::string>(),
              testing::StartsWith("The engine for tiny isn't responding: "));
}

// A stream has to keep its engine slot until its last event, not just until its head is sent. The
// second request starts while the first is streaming and can only be answered after it.
TEST_F(AnthropicMessagesRoute, OneSlotIsHeldUntilTheStreamEnds) {
  ORVANE_IN_PID_NAMESPACE();
  DialectServer server(5s);
  // The 1 limits the model to a single slot, which makes the two requests compete for it.
  server.load("tiny", 1);
  // The replies are listed in the order in which the requests should reach the engine: the slow
  // stream first, then the short "second".
  server.script(json::array({slotHoldingSteps(), {{"steps", {{{"content", "second"}}, {{"done", true}}}}}}));
  auto started = std::chrono::steady_clock::now();
  auto first = std::async(std::launch::async, [&] { return server.post("/v1/messages", helloMessage(true)); });
  // Gives the first request time to take the slot; without the pause the second might get there
  // first and receive the slow script.
  std::this_thread::sleep_for(200ms);
  auto second = server.post("/v1/messages", helloMessage());
  auto firstReply = first.get();
  EXPECT_GE(std::chrono::steady_clock::now() - started, 600ms);
  // Receiving this text shows that the second request was the second to reach the engine.
  EXPECT_EQ(second.document()["content"][0]["text"], "second");
  EXPECT_EQ(eventNames(firstReply.body).back(), "message_stop");
  auto entry = server.lastEntry("/v1/messages");
  ASSERT_TRUE(entry);
  // Searches the whole log because the two requests need not be logged in a fixed order; one of
  // them has to show 7 tokens. An entry without a count reads as -1 and cannot match.
  bool sawSeven = false;
  for (const auto& e : server.log())
    if (e.path == "/v1/messages" && e.tokens.value_or(-1) == 7) sawSeven = true;
  EXPECT_TRUE(sawSeven);
}

}  // namespace
}  // namespace DialectTests
