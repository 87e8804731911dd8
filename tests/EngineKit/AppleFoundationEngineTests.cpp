/*
 * Checks how EngineKit's chat requests are turned into sessions of the on-device model, and how
 * its output becomes chat chunks, with a scripted model in place of the real one. A test fills a
 * Script, ask() puts it behind a ScriptedModel and streams one request through the engine, and the
 * session the engine makes plays the script while recording the prompt and options it was given.
 * The test then compares the collected Reply and those records with what it expects. Conversation
 * building, transcripts, error mapping and availability are also tested directly, without a
 * stream.
 */
#include <EngineKit/AppleFoundationEngine.hpp>
#include <EngineKit/EngineClientError.hpp>
#include <EngineKit/EngineJSON.hpp>

#include <conc/CancellationToken.hpp>
#include <conc/TaskHandle.hpp>
#include <conc/ThreadPool.hpp>

#include <gtest/gtest.h>

#include <mutex>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace EngineKit {
namespace {

using Engine = AppleFoundationEngine;
using AppleOnDeviceModel::Conversation;
using Speaker = Conversation::Speaker;
namespace FM = FoundationModels;

JSONValue json(const std::string& text) { return OrvaneCore::makeSnakeCaseJSONDecoder().decode<JSONValue>(text); }

// Builds a function tool with one string parameter, q. The name is pasted into the JSON text as it
// is, so it must not need escaping.
JSONValue tool(const std::string& name) {
  return json(R"({"type":"function","function":{"name":")" + name +
              R"(","parameters":{"properties":{"q":{"type":"string"}}}}})");
}

// The text is empty by default, as in a turn that consists of nothing but its call.
ChatMessage assistantCalling(std::string id, std::string name, std::string arguments, std::string text = "") {
  return ChatMessage(ChatRole::assistant, std::move(text),
                     std::vector<ChatToolCall>{ChatToolCall(std::move(id), {std::move(name), std::move(arguments)})});
}
// id is that of the call being answered. The message doesn't hold the tool's name, which has to be
// found through the earlier call.
ChatMessage toolResult(std::string id, std::string text) {
  return ChatMessage(ChatRole::tool, std::move(text), std::nullopt, std::move(id));
}

// What the scripted model does in its one session, and what it was given.
struct Script {
  // Empty means that the model is available.
  std::optional<FM::SystemLanguageModel::UnavailableReason> unavailable;
  // Each snapshot is the whole reply so far, not the next piece of it.
  std::vector<std::string> snapshots;
  std::vector<std::pair<std::string, JSONValue>> toolCalls;  // made after the snapshots
  // Null ends the stream normally. An error thrown by one of the toolCalls takes precedence over
  // it.
  std::exception_ptr streamError;
  JSONValue respondContent;
  std::exception_ptr respondError;

  // Guards the recorded fields below, which are filled in while the engine works; tests read them
  // after ask() has returned.
  std::mutex mutex;
  std::vector<std::string> toolNames;
  FM::Transcript transcript;
  std::string prompt;
  FM::GenerationOptions options;
  // Tells the structured path, through respond, from the streamed one.
  bool responded = false;
};

class ScriptedSession : public FM::LanguageModelSession {
 public:
  ScriptedSession(std::shared_ptr<Script> s, std::vector<std::shared_ptr<FM::Tool>> tools)
      : script_(std::move(s)), tools_(std::move(tools)) {}

  // A coroutine, so an exception thrown in its body reaches the engine when it awaits the task.
  conc::Task<FM::GeneratedContent> respond(std::string prompt, FM::GenerationSchema, bool include,
                                           FM::GenerationOptions options) override {
    EXPECT_FALSE(include);
    {
      std::lock_guard g(script_->mutex);
      script_->prompt = prompt;
      script_->options = options;
      script_->responded = true;
    }
    // Thrown after the recording, so a failing script still shows that respond was called.
    if (script_->respondError) std::rethrow_exception(script_->respondError);
    co_return script_->respondContent;
  }

  // Plays the whole script before returning: snapshots first, then the tool calls, then the end.
  // The engine starts reading a stream that is already finished, so the stream has to buffer what
  // was yielded.
  conc::AsyncStream<std::string> streamResponse(std::string prompt, FM::GenerationOptions options) override {
    {
      std::lock_guard g(script_->mutex);
      script_->prompt = prompt;
      script_->options = options;
    }
    auto [stream, out] = conc::AsyncStream<std::string>::make();
    for (const auto& s : script_->snapshots) out.yield(s);
    std::exception_ptr thrown;
    // A call that throws doesn't stop the loop, so two scripted calls both reach their tool even
    // if the first one throws. A name that no tool has is skipped without an error.
    for (const auto& [name, arguments] : script_->toolCalls)
      for (const auto& t : tools_)
        if (t->name() == name) {
          try {
            t->call(arguments);
          } catch (...) {
            // A later exception replaces an earlier one; a single one is enough to end the stream
            // with a ToolCallError.
            thrown = std::current_exception();
          }
        }
    // The tool's exception travels inside a ToolCallError, and the engine has to tell from it
    // whether its own catching tool was the cause.
    out.finish(thrown ? std::make_exception_ptr(FM::ToolCallError(thrown)) : script_->streamError);
    // return doesn't move a structured binding by itself, so the move is written out.
    return std::move(stream);
  }

 private:
  std::shared_ptr<Script> script_;
  std::vector<std::shared_ptr<FM::Tool>> tools_;
};

class ScriptedModel : public FM::SystemLanguageModel {
 public:
  explicit ScriptedModel(std::shared_ptr<Script> s) : script_(std::move(s)) {}
  std::optional<UnavailableReason> availability() const override { return script_->unavailable; }
  std::unique_ptr<FM::LanguageModelSession> makeSession(std::vector<std::shared_ptr<FM::Tool>> tools,
                                                        FM::Transcript transcript) const override {
    std::lock_guard g(script_->mutex);
    // Names are appended, so a second session on the same script would list them twice. They are
    // read before the tools are moved into the session.
    for (const auto& t : tools) script_->toolNames.push_back(t->name());
    script_->transcript = transcript;
    return std::make_unique<ScriptedSession>(script_, std::move(tools));
  }

 private:
  std::shared_ptr<Script> script_;
};

struct Reply {
  std::vector<ChatChunk> chunks;
  // Null after a normal end. chunks keeps whatever arrived before a failure.
  std::exception_ptr error;
};

// Streams one request and blocks until its end. The pool is declared before the engine that uses
// it and is therefore destroyed after it.
Reply ask(const std::shared_ptr<Script>& script, ChatRequest request) {
  conc::ThreadPool pool(2);
  Engine engine(pool, std::make_shared<ScriptedModel>(script));
  auto stream = engine.streamChat(std::move(request));
  // The stream is a parameter of the lambda, not a capture: a coroutine keeps its parameters in
  // its own frame, while captures live in the lambda object, which is a temporary here.
  return conc::spawn(pool,
                     [](conc::AsyncStream<ChatChunk> s) -> conc::Task<Reply> {
                       Reply r;
                       // Catching the error here, instead of letting it out through get(), keeps
                       // the chunks that came before it.
                       try {
                         while (auto c = co_await s.next()) r.chunks.push_back(*c);
                       } catch (...) {
                         r.error = std::current_exception();
                       }
                       co_return r;
                     }(std::move(stream)))
      .get();
}

// Maps each outcome to a text of its own, so a failed comparison shows whether there was no error,
// one of another type, or a client error of another case.
std::string serverText(std::exception_ptr e) {
  try {
    if (e) std::rethrow_exception(e);
  } catch (const EngineClientError& err) {
    if (err.errorCase() != EngineClientError::Case::server) return "not a server error";
    return err.message().value_or("");
  } catch (...) {
    return "other error";
  }
  return "no error";
}

// "call_" and 8 upper-case hexadecimal digits.
bool isCallID(const std::string& id) {
  // The prefix has 5 characters and the digits 8, which makes 13. "call_0A1B2C3D" passes, while
  // "call_0a1b2c3d" fails at its first lower-case letter.
  if (id.size() != 13 || !id.starts_with("call_")) return false;
  for (char c : id.substr(5))
    if (!((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'))) return false;
  return true;
}

ChatChunk content(std::string text) { return ChatChunk{std::move(text), "", {}, {}, {}, {}, {}}; }
// The chunk that closes a normal reply: a finish reason and no text.
ChatChunk stop() {
  ChatChunk c;
  c.finishReason = "stop";
  return c;
}

// Has to match the engine's text character for character. The length check in the first test
// catches a slip in this copy, such as a lost space where the literals join.
const std::string followUp =
    "Look at the tool results above. If a step of the request has not been done by a tool yet, call the tool for "
    "that step now. When every step is done, reply to the user in a sentence or two and call no more tools.";

TEST(AppleOnDeviceConversation, BuildsInstructionsHistoryAndPrompt) {
  EXPECT_EQ(followUp.size(), 210u);
  const std::vector<ChatMessage> systems = {ChatMessage(ChatRole::system, "a"), ChatMessage(ChatRole::user, "hi"),
                                            ChatMessage(ChatRole::system, ""),  ChatMessage(ChatRole::assistant, "yo"),
                                            ChatMessage(ChatRole::system, "c"), ChatMessage(ChatRole::user, "go")};
  // System texts are joined by a blank line wherever they stand, and the empty one is dropped, so
  // "a", "" and "c" give "a\n\nc". The last user message, "go", becomes the prompt and stays out
  // of the history.
  EXPECT_EQ(Conversation(systems, false),
            Conversation("a\n\nc", {{Speaker::user, "hi", {}, {}, {}}, {Speaker::assistant, "yo", {}, {}, {}}}, "go"));

  const std::vector<ChatMessage> withCall = {ChatMessage(ChatRole::user, "weather?"),
                                             assistantCalling("X", "T", R"({"q":"Oslo"})"), toolResult("X", "rain")};
  // With true, calls and results keep turns of their own. The result "rain" is then part of the
  // history, so the prompt has to be made up: the quoted request and the follow-up text.
  Conversation native(withCall, true);
  EXPECT_EQ(native.instructions, std::nullopt);
  ASSERT_EQ(native.history.size(), 3u);
  EXPECT_EQ(native.history[1].calls.size(), 1u);
  // "T" isn't in the result message; it was found through the call with id "X".
  EXPECT_EQ(native.history[2], (Conversation::Turn{Speaker::tool, "rain", {}, "X", "T"}));
  EXPECT_EQ(native.prompt, "The request was: \"weather?\"\n" + followUp);

  // With false, the call is dropped from the assistant's turn and the result becomes user text,
  // which makes it the prompt.
  Conversation plain(withCall, false);
  ASSERT_EQ(plain.history.size(), 2u);
  EXPECT_TRUE(plain.history[1].calls.empty());
  EXPECT_EQ(plain.prompt, "Tool result: rain");

  Conversation unknownID({ChatMessage(ChatRole::user, "q"), assistantCalling("X", "T", "{}"), toolResult("Y", "r")},
                         true);
  // No call has the id "Y", so even with true the result is handled as user text.
  EXPECT_EQ(unknownID.prompt, "Tool result: r");

  Conversation noUser({assistantCalling("X", "T", "{}"), toolResult("X", "r")}, true);
  // With no user text to quote, the follow-up stands alone.
  EXPECT_EQ(noUser.prompt, followUp);
  // A tool result turned into user text counts as the request to quote.
  Conversation quoted({toolResult("Z", "first"), assistantCalling("X", "T", "{}"), toolResult("X", "r")}, true);
  EXPECT_EQ(quoted.prompt, "The request was: \"Tool result: first\"\n" + followUp);

  // No messages, system text alone, and a conversation that ends on the assistant's turn: none of
  // them leaves a prompt.
  const std::vector<std::vector<ChatMessage>> unanswerable = {
      {},
      {ChatMessage(ChatRole::system, "s")},
      {ChatMessage(ChatRole::user, "q"), ChatMessage(ChatRole::assistant, "a")}};
  for (const auto& messages : unanswerable) {
    try {
      Conversation c(messages, false);
      ADD_FAILURE() << "expected a failure";
    } catch (const EngineClientError& e) {
      EXPECT_EQ(e, EngineClientError::server("The on-device model needs a question to answer."));
    }
  }
}

TEST(AppleFoundationEngine, TranscriptHoldsEveryEarlierTurn) {
  auto caught = std::make_shared<Engine::CaughtCalls>();
  auto tools = Engine::makeTools({tool("T")}, caught);
  Conversation c(std::nullopt,
                 {{Speaker::user, "q", {}, {}, {}},
                  {Speaker::assistant,
                   "let me look",
                   {ChatToolCall("X", {"T", R"({"q":"a"})"}), ChatToolCall("Y", {"T", "not json"})},
                   {},
                   {}},
                  {Speaker::tool, "r", {}, "X", "T"},
                  {Speaker::assistant, "", {}, {}, {}},
                  {Speaker::assistant, "", {ChatToolCall("Z", {"T", "{}"})}, {}, {}}},
                 "now");
  // Five turns give seven entries. The instructions come first; the assistant turn with both text
  // and calls splits into a response and a toolCalls entry; the empty turn without calls still
  // gives a response; the empty one with a call gives only toolCalls. The prompt "now" isn't part
  // of the transcript.
  auto t = Engine::makeTranscript(c, tools);
  using K = FM::TranscriptEntry::Kind;
  ASSERT_EQ(t.size(), 7u);
  std::vector<K> kinds;
  for (const auto& e : t) kinds.push_back(e.kind);
  EXPECT_EQ(kinds, (std::vector<K>{K::instructions, K::prompt, K::response, K::toolCalls, K::toolOutput, K::response,
                                   K::toolCalls}));
  // The conversation has no instructions, but the entry is still needed to carry the tool
  // definitions.
  EXPECT_EQ(t[0].segments[0].text, "");
  ASSERT_EQ(t[0].toolDefinitions.size(), 1u);
  EXPECT_EQ(t[0].toolDefinitions[0].name, "T");
  // Arguments that aren't JSON become an empty object, so one bad call in the history doesn't make
  // the whole transcript fail.
  EXPECT_EQ(t[3].calls, (std::vector<FM::TranscriptToolCall>{{"X", "T", json(R"({"q":"a"})")},
                                                             {"Y", "T", JSONValue(JSONValue::Object{})}}));
  EXPECT_EQ(t[4].toolCallID, "X");
  EXPECT_EQ(t[4].toolName, "T");
  // Segments compare with their ids, which are generated, so the expected one borrows the id and
  // the check is about the count and the text.
  EXPECT_EQ(t[5].segments, (std::vector<FM::Segment>{{t[5].segments[0].id, ""}}));
  EXPECT_NE(t[1].id, t[2].id);
  EXPECT_NE(t[1].segments[0].id, t[1].id);

  // Neither instructions nor tools: no instructions entry.
  EXPECT_EQ(Engine::makeTranscript(Conversation(std::nullopt, {}, "p"), {}).size(), 0u);
}

TEST(AppleFoundationEngine, StreamsTheGrowthOfEachSnapshot) {
  const struct {
    std::vector<std::string> snapshots;
    // A snapshot is compared with the text already sent, not with the snapshot before it. In the
    // second case "abc" has gone out, "abX" and "abXd" don't begin with it and send nothing, and
    // "abcd" does, so "d" follows. The comparison is by whole characters: in the third case a byte
    // comparison would have sent the accent on its own.
    std::vector<std::string> deltas;
  } cases[] = {
      {{"abc", "abc", "abcde"}, {"abc", "de"}},
      {{"abc", "abX", "abXd", "abcd"}, {"abc", "d"}},
      {{"e", "e\xCC\x81", "e\xCC\x81x"}, {"e"}},  // a combining accent changes the sent character
      {{}, {}},
  };
  for (const auto& c : cases) {
    auto script = std::make_shared<Script>();
    script->snapshots = c.snapshots;
    // Of the three numbers, 0.5 and 64 are the ones expected in the generation options below.
    ChatRequest request("ignored", {ChatMessage(ChatRole::user, "hi")}, 0.5, 0.9, 64);
    auto reply = ask(script, request);
    EXPECT_FALSE(reply.error);
    std::vector<ChatChunk> expected;
    for (const auto& d : c.deltas) expected.push_back(content(d));
    // The closing chunk comes even when there were no snapshots.
    expected.push_back(stop());
    EXPECT_EQ(reply.chunks, expected) << c.snapshots.size();
    EXPECT_EQ(script->prompt, "hi");
    EXPECT_EQ(script->options, (FM::GenerationOptions{0.5, 64}));
  }
}

TEST(AppleFoundationEngine, CaughtToolCallsEndTheReply) {
  for (std::size_t count : {1u, 2u}) {
    auto script = std::make_shared<Script>();
    script->snapshots = {"Let me"};
    script->toolCalls = {{"search", json(R"({"q":"a"})")}, {"search", json(R"({"q":"b"})")}};
    // Keeps the first count calls, so the same script covers a single call and two calls.
    script->toolCalls.resize(count);
    ChatRequest request("m", {ChatMessage(ChatRole::user, "find")});
    // The second entry isn't a function definition. It must be left out without failing the
    // request, which the recorded tool names show.
    request.tools = std::vector<JSONValue>{tool("search"), json(R"({"x":1})")};
    auto reply = ask(script, request);
    // An error caused by the engine's own catching tool is the normal way for such a reply to end,
    // so it must not reach the caller.
    EXPECT_FALSE(reply.error);
    EXPECT_EQ(script->toolNames, std::vector<std::string>{"search"});
    // The text comes first, then one chunk with all the calls; its "tool_calls" reason takes the
    // place of the "stop" chunk.
    ASSERT_EQ(reply.chunks.size(), 2u);
    const auto& last = reply.chunks[1];
    EXPECT_EQ(last.finishReason, "tool_calls");
    EXPECT_EQ(last.content, "");
    ASSERT_EQ(last.toolCalls.size(), count);
    for (std::size_t i = 0; i < count; ++i) {
      const auto& d = last.toolCalls[i];
      EXPECT_EQ(d.index, static_cast<std::int64_t>(i));
      ASSERT_TRUE(d.id);
      // The id is made up by the engine, so its form is checked, not its value.
      EXPECT_TRUE(isCallID(*d.id)) << *d.id;
      EXPECT_EQ(d.type, "function");
      ASSERT_TRUE(d.function);
      EXPECT_EQ(d.function->name, "search");
      EXPECT_EQ(d.function->arguments, i == 0 ? R"({"q":"a"})" : R"({"q":"b"})");
    }
  }
}

TEST(AppleFoundationEngine, StructuredPathOnlyWithoutToolsAndWithAConvertibleSchema) {
  auto schema = json(R"({"type":"object","properties":{"a":{"type":"integer"}}})");
  auto base = ChatRequest("m", {ChatMessage(ChatRole::user, "give")});
  base.responseFormat = ChatResponseFormat::jsonSchema("out", schema, true);

  auto script = std::make_shared<Script>();
  script->respondContent = json(R"({"a":1})");
  auto reply = ask(script, base);
  EXPECT_TRUE(script->responded);
  // The structured answer arrives whole, as JSON text in one chunk.
  EXPECT_EQ(reply.chunks, (std::vector<ChatChunk>{content(R"({"a":1})"), stop()}));

  // Offering a tool rules out the structured path, even though the schema could be converted.
  auto withTool = base;
  withTool.tools = std::vector<JSONValue>{tool("T")};
  // A schema with an array at its root isn't converted. The request still succeeds, as a plain
  // streamed reply.
  auto unconvertible = base;
  unconvertible.responseFormat =
      ChatResponseFormat::jsonSchema("out", json(R"({"type":"array","items":{"type":"string"}})"), true);
  for (const auto& request : {withTool, unconvertible}) {
    auto s = std::make_shared<Script>();
    s->snapshots = {"plain"};
    auto r = ask(s, request);
    EXPECT_FALSE(s->responded);
    EXPECT_EQ(r.chunks, (std::vector<ChatChunk>{content("plain"), stop()}));
  }

  auto failing = std::make_shared<Script>();
  failing->respondError =
      std::make_exception_ptr(FM::GenerationError(FM::GenerationError::Kind::exceededContextWindowSize, "too long"));
  auto failed = ask(failing, base);
  EXPECT_TRUE(failed.chunks.empty());
  // The framework's "too long" is replaced by the engine's own wording. This error has no token
  // count, so the message gives none.
  EXPECT_EQ(serverText(failed.error), "The request exceeds the maximum context of the on-device model, 4096 tokens.");
}

TEST(AppleFoundationEngine, FailuresEndTheStream) {
  {  // Nothing to answer: nothing yielded, the engine's own error.
    auto script = std::make_shared<Script>();
    auto reply = ask(script, ChatRequest("m", {ChatMessage(ChatRole::system, "s")}));
    EXPECT_TRUE(reply.chunks.empty());
    EXPECT_EQ(serverText(reply.error), "The on-device model needs a question to answer.");
  }
  {  // A failing snapshot stream keeps what was sent.
    auto script = std::make_shared<Script>();
    script->snapshots = {"par"};
    FM::LanguageModelError overflow;
    overflow.kind = FM::LanguageModelError::Kind::contextSizeExceeded;
    // Unlike GenerationError above, this error carries its counts, and the expected message quotes
    // both.
    overflow.tokenCount = 5000;
    overflow.contextSize = 4096;
    script->streamError = std::make_exception_ptr(overflow);
    auto reply = ask(script, ChatRequest("m", {ChatMessage(ChatRole::user, "q")}));
    // No "stop" chunk follows, so a reply that was cut short can be told from a finished one.
    EXPECT_EQ(reply.chunks, std::vector<ChatChunk>{content("par")});
    EXPECT_EQ(serverText(reply.error),
              "The request (5000 tokens) exceeds the maximum context of the on-device model, 4096 tokens.");
  }
  {  // A tool-call error that a catching tool did not cause is a failure.
    auto script = std::make_shared<Script>();
    script->streamError =
        std::make_exception_ptr(FM::ToolCallError(std::make_exception_ptr(std::runtime_error("tool broke"))));
    auto reply = ask(script, ChatRequest("m", {ChatMessage(ChatRole::user, "q")}));
    EXPECT_TRUE(reply.chunks.empty());
    // The error comes through with its type unchanged, not turned into a server error.
    EXPECT_THROW(std::rethrow_exception(reply.error), FM::ToolCallError);
  }
}

TEST(AppleFoundationEngine, ErrorMapping) {
  auto mapped = [](std::exception_ptr e) { return Engine::mapError(std::move(e)); };
  EXPECT_EQ(serverText(mapped(std::make_exception_ptr(EngineClientError::server("x")))), "x");
  EXPECT_EQ(
      serverText(mapped(std::make_exception_ptr(FM::GenerationError(FM::GenerationError::Kind::other, "guardrail")))),
      "guardrail");
  FM::LanguageModelError other;
  other.localizedDescription = "busy";
  EXPECT_EQ(serverText(mapped(std::make_exception_ptr(other))), "busy");
  // Cancellation must keep its type, so that a caller can tell it from a failure of the model.
  EXPECT_THROW(std::rethrow_exception(mapped(std::make_exception_ptr(conc::CancellationError{}))),
               conc::CancellationError);
  EXPECT_THROW(std::rethrow_exception(mapped(std::make_exception_ptr(std::logic_error("x")))), std::logic_error);
  // Without a context size the message falls back to 4096 tokens.
  EXPECT_EQ(AppleOnDeviceModel::contextOverflowMessage(12, std::nullopt),
            "The request (12 tokens) exceeds the maximum context of the on-device model, 4096 tokens.");
  // The error is built from nothing but the message, so isContextOverflow has to recognise the
  // wording. Change the two together.
  EXPECT_TRUE(EngineClientError::server(AppleOnDeviceModel::contextOverflowMessage({}, {})).isContextOverflow());
}

TEST(AppleOnDeviceModel, AvailabilityAndItsReasons) {
  using U = AppleOnDeviceModel::Unavailable;
  using R = FM::SystemLanguageModel::UnavailableReason;
  conc::ThreadPool pool(1);
  // A null model stands for a system that has none, and availableEngine then gives null as well.
  EXPECT_EQ(AppleOnDeviceModel::availability(nullptr), U::systemTooOld);
  EXPECT_EQ(AppleOnDeviceModel::availableEngine(pool, nullptr), nullptr);
  EXPECT_EQ(AppleOnDeviceModel::message(U::systemTooOld), "The operating system has no on-device model");

  // An unspecified reason is reported as modelNotReady, so Unavailable needs no case of its own
  // for it.
  const struct {
    std::optional<R> reason;
    std::optional<U> expected;
  } cases[] = {{std::nullopt, std::nullopt},
               {R::deviceNotEligible, U::deviceNotEligible},
               {R::appleIntelligenceNotEnabled, U::appleIntelligenceNotEnabled},
               {R::modelNotReady, U::modelNotReady},
               {R::other, U::modelNotReady}};
  for (const auto& c : cases) {
    auto script = std::make_shared<Script>();
    script->unavailable = c.reason;
    auto model = std::make_shared<ScriptedModel>(script);
    EXPECT_EQ(AppleOnDeviceModel::availability(model.get()), c.expected);
    // An engine is handed out exactly when there is no reason against it.
    EXPECT_EQ(AppleOnDeviceModel::availableEngine(pool, model) != nullptr, !c.expected);
  }
}

}  // namespace
}  // namespace EngineKit
