// The local server as other programs meet it: the official `openai` client
// library (npm), run by node as a real subprocess against the server on
// 127.0.0.1, with the llama-server stand-in behind the engine manager. Each
// run prints one JSON verdict, read here. Without node or the package the
// tests are skipped, except under CI, where that is a failure.
#include "ClientScripts.hpp"
#include "DialectFixture.hpp"

#include <gmock/gmock.h>

#include <tinymodel/TinyModel.hpp>

#include <cstdio>
#include <regex>

namespace DialectTests {
namespace {

class OpenAIClientLibrary : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { http::Client warmUp; }
};

TEST_F(OpenAIClientLibrary, ChatToolCallsCompletionsAndModels) {
  // The two checks stand before the server is made, so a skipped test starts nothing.
  ORVANE_NEEDS_CLIENT_LIBRARY();
  ORVANE_IN_PID_NAMESPACE();
  DialectServer server;
  server.load("tiny");
  // Used for the whole reply and for the usage step of the streamed one, so both must report 3 + 2
  // = 5 tokens.
  const json usage = {{"prompt_tokens", 3}, {"completion_tokens", 2}, {"total_tokens", 5}};
  const json whole = {{"id", "chatcmpl-1"},
                      {"object", "chat.completion"},
                      {"created", 0},
                      {"model", "tiny"},
                      {"choices", json::array({{{"index", 0},
                                                {"message", {{"role", "assistant"}, {"content", "Grüß dich"}}},
                                                {"finish_reason", "stop"}}})},
                      {"usage", usage}};
  // "data: {"choices":[{"delta":{"content":"Gr" is 41 bytes: the split
  // falls between the two bytes of "ü".
  server.script(json::array({{{"body", whole.dump()}},
                             {{"steps",
                               {{{"content", "Grüß "}, {"split_at", 42}},
                                {{"content", "dich"}},
                                {{"finish", "stop"}},
                                {{"usage", usage}},
                                {{"done", true}}}}}}));
  // One run makes a whole and a streamed chat, which is why two replies are scripted.
  auto verdict = runOpenAIClient(server, "chat");
  EXPECT_EQ(verdict["whole"], "Grüß dich");
  // Equal texts show that the "ü" cut between two writes was put together again.
  EXPECT_EQ(verdict["streamed"], verdict["whole"]);
  EXPECT_EQ(verdict["wholeFinish"], "stop");
  EXPECT_EQ(verdict["streamedFinish"], "stop");
  EXPECT_EQ(verdict["wholeUsage"]["total_tokens"], 5);
  EXPECT_EQ(verdict["streamedUsage"]["total_tokens"], 5);

  // The first piece carries the id and the name with empty arguments. The later ones carry just
  // the index and more argument text, so index 0 is what ties them together.
  server.script(
      json::array({{{"steps",
                     {{{"role", "assistant"},
                       {"tool", {{"index", 0}, {"id", "call_1"}, {"name", "get_weather"}, {"arguments", ""}}}},
                      {{"tool", {{"index", 0}, {"arguments", "{\"city\":"}}}},
                      {{"tool", {{"index", 0}, {"arguments", "\"Oslo\"}"}}}},
                      {{"finish", "tool_calls"}},
                      {{"done", true}}}}}}));
  verdict = runOpenAIClient(server, "tools");
  EXPECT_EQ(verdict["finish"], "tool_calls");
  // Checked with ASSERT because the lines below index the first call.
  ASSERT_EQ(verdict["toolCalls"].size(), 1u) << verdict.dump();
  EXPECT_EQ(verdict["toolCalls"][0]["id"], "call_1");
  EXPECT_EQ(verdict["toolCalls"][0]["function"]["name"], "get_weather");
  EXPECT_EQ(verdict["toolCalls"][0]["function"]["arguments"], "{\"city\":\"Oslo\"}");

  verdict = runOpenAIClient(server, "completion");
  EXPECT_EQ(verdict["text"], "Hello there");
  EXPECT_EQ(verdict["usage"]["total_tokens"], 5);

  // Adds a model to the catalog without loading it. The list must name it beside the loaded one,
  // and the comparison includes the order.
  server.catalog->add(server.libraryModel("owner/library"));
  verdict = runOpenAIClient(server, "models");
  EXPECT_EQ(verdict["ids"], json::array({"owner/library", "tiny"}));
}

TEST_F(OpenAIClientLibrary, ErrorClassesOfTheLibrary) {
  ORVANE_NEEDS_CLIENT_LIBRARY();
  ORVANE_IN_PID_NAMESPACE();
  DialectServer server;
  server.load("tiny");
  server.load("other");  // two models: an unknown name falls back to neither

  // ORVANE_BODY replaces the whole request body, while ORVANE_MODEL below changes just the model's
  // name.
  auto verdict = runOpenAIClient(server, "failure", {{"ORVANE_BODY", R"({"model":"tiny","messages":[]})"}});
  EXPECT_EQ(verdict["class"], "BadRequestError");
  EXPECT_EQ(verdict["status"], 400);
  EXPECT_EQ(verdict["message"], "`messages` must be a non-empty array.");

  verdict = runOpenAIClient(server, "failure", {{"ORVANE_MODEL", "nope"}});
  EXPECT_EQ(verdict["class"], "NotFoundError");
  EXPECT_EQ(verdict["code"], "model_not_found");

  {
    // The server's threads may read this field, so it is changed under the engines' own mutex.
    std::lock_guard lock(server.engines->mutex);
    server.engines->deadModel = "tiny";
  }
  verdict = runOpenAIClient(server, "failure");
  // The library uses this class for statuses of 500 and above, so the 503 is told apart by its
  // status and code.
  EXPECT_EQ(verdict["class"], "InternalServerError");
  EXPECT_EQ(verdict["status"], 503);
  EXPECT_EQ(verdict["code"], "model_unavailable");
  EXPECT_EQ(verdict["retryAfter"], "5");
  {
    std::lock_guard lock(server.engines->mutex);
    // Cleared again so that the failures below come from their own causes and not from the dead
    // engine.
    server.engines->deadModel.clear();
  }

  // A browser origin that is not allowed (the library's fetch sets the Host
  // header itself, so a foreign host is shown by the server core's tests).
  verdict = runOpenAIClient(server, "failure", {{"ORVANE_HEADERS", R"({"Origin":"https://elsewhere.example"})"}});
  EXPECT_EQ(verdict["status"], 403);
  EXPECT_EQ(verdict["class"], "PermissionDeniedError");
  EXPECT_EQ(verdict["code"], "origin_not_allowed");

  // The server gets the record and the client gets the key itself, which is what a real user would
  // hold.
  auto [record, key] = APIServerKit::APIKeyStore::generate("tests");
  server.setKeys({record});
  server.change([](auto& s) { s.requireKeyOnLoopback = true; });
  verdict = runOpenAIClient(server, "failure", {{"ORVANE_API_KEY", "sk-wrong"}});
  EXPECT_EQ(verdict["class"], "AuthenticationError");
  EXPECT_EQ(verdict["status"], 401);

  server.change([](auto& s) { s.requestsPerMinute = 1; });
  verdict = runOpenAIClient(server, "failure", {{"ORVANE_API_KEY", key}});
  // A null class means that the call succeeded. It uses up the limit of one, so the same call
  // right after it is refused.
  EXPECT_EQ(verdict["class"], nullptr) << verdict.dump();
  verdict = runOpenAIClient(server, "failure", {{"ORVANE_API_KEY", key}});
  EXPECT_EQ(verdict["class"], "RateLimitError");
  EXPECT_EQ(verdict["status"], 429);
  EXPECT_FALSE(verdict["retryAfter"].is_null());
}

TEST_F(OpenAIClientLibrary, AbortedStreamFreesTheSlotAndSilenceBecomesAnError) {
  ORVANE_NEEDS_CLIENT_LIBRARY();
  ORVANE_IN_PID_NAMESPACE();
  DialectServer server(500ms);
  // With a single slot the second chat cannot start until the aborted one has let go of it.
  server.load("tiny", 1);

  server.script(json::array(
      {{{"steps", {{{"content", "first"}}, {{"pause_ms", 4000}}, {{"content", "never"}}, {{"done", true}}}}}}));
  auto verdict = runOpenAIClient(server, "abort");
  EXPECT_EQ(verdict["first"], "first");
  EXPECT_EQ(verdict["aborted"], true);
  EXPECT_EQ(verdict["second"], "Hello from the stand-in.");
  // Well below the scripted pause of 4000 ms, so the second chat did not wait for the first script
  // to run out.
  EXPECT_LT(verdict["secondMs"].get<int>(), 2000);

  // The pause of 2000 ms is longer than the 500 ms given to the server, so the silence is reported
  // during the run. The message speaks of 5 minutes whatever time the test sets.
  server.script(json::array({{{"steps", {{{"content", "a"}}, {{"pause_ms", 2000}}, {{"done", true}}}}}}));
  verdict = runOpenAIClient(server, "failingStream");
  EXPECT_EQ(verdict["message"], "The engine sent nothing for 5 minutes.") << verdict.dump();
  EXPECT_THAT(verdict["class"].get<std::string>(), testing::HasSubstr("Error"));
}

// The real helper program on a tiny random-weight model: its words are
// random, so only the flow is checked, with greedy settings that make the
// streamed chat repeat the whole one.
TEST_F(OpenAIClientLibrary, ChatAgainstTheHelperProgram) {
  ORVANE_NEEDS_CLIENT_LIBRARY();
  ORVANE_IN_PID_NAMESPACE();
  DialectServer server(5s, {}, ORVANE_HELPER_PROGRAM);
  // The model's files must exist before load() is pointed at their folder.
  tinymodel::writeFolder(server.folder() / "tiny-model", tinymodel::TinyModelOptions{});
  server.load("tiny", 1, true, server.folder() / "tiny-model");

  auto verdict = runOpenAIClient(server, "greedy");
  // Checked before the fields are read, so a failed script run ends the test here.
  ASSERT_TRUE(verdict.is_object() && verdict["ok"] == true);
  ASSERT_TRUE(verdict["whole"].is_string()) << verdict.dump();
  EXPECT_FALSE(verdict["whole"].get<std::string>().empty());
  EXPECT_EQ(verdict["streamed"], verdict["whole"]);
  EXPECT_EQ(verdict["streamedFinish"], verdict["wholeFinish"]);
  // The words are random, so the model may stop by itself or run into the token limit.
  EXPECT_THAT(verdict["wholeFinish"].get<std::string>(), testing::AnyOf("stop", "length"));
  for (const char* key : {"wholeUsage", "streamedUsage"}) {
    const auto& usage = verdict[key];
    ASSERT_TRUE(usage.is_object()) << key << ": " << verdict.dump();
    EXPECT_GT(usage["prompt_tokens"].get<std::int64_t>(), 0) << key;
    EXPECT_GE(usage["completion_tokens"].get<std::int64_t>(), 1) << key;
    // At most 8 tokens may come back, which keeps a run with random words short.
    EXPECT_LE(usage["completion_tokens"].get<std::int64_t>(), 8) << key;
    EXPECT_EQ(usage["total_tokens"],
              usage["prompt_tokens"].get<std::int64_t>() + usage["completion_tokens"].get<std::int64_t>())
        << key;
  }
  // The second chat may read its prompt from the engine's cache, which shows
  // in the details only.
  for (const char* count : {"prompt_tokens", "completion_tokens", "total_tokens"})
    EXPECT_EQ(verdict["streamedUsage"][count], verdict["wholeUsage"][count]) << count;

  // The request log counts the reply's tokens.
  const auto entry = server.lastEntry("/v1/chat/completions");
  // The entry is optional, so the test must stop here if there is none.
  ASSERT_TRUE(entry);
  EXPECT_EQ(entry->status, 200);
  // The whole and the streamed chat have the same total, so this holds for the newest entry of the
  // path.
  EXPECT_EQ(entry->tokens, verdict["streamedUsage"]["total_tokens"].get<std::int64_t>());

  // The helper's version line names raw completions among what it can do.
  verdict = runOpenAIClient(server, "completion");
  ASSERT_TRUE(verdict.is_object() && verdict["ok"] == true) << verdict.dump();
  EXPECT_TRUE(verdict["text"].is_string()) << verdict.dump();
  EXPECT_THAT(verdict["finish"].get<std::string>(), testing::AnyOf("stop", "length"));
  ASSERT_TRUE(verdict["usage"].is_object()) << verdict.dump();
  EXPECT_GE(verdict["usage"]["completion_tokens"].get<std::int64_t>(), 1);
  EXPECT_LE(verdict["usage"]["completion_tokens"].get<std::int64_t>(), 8);
  EXPECT_EQ(server.lastEntry("/v1/completions")->status, 200);
}

class AnthropicClientLibrary : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { http::Client warmUp; }
};

// The engine's side of a short reply, in the engine's own terms: two pieces of text, a finish
// reason and 7 + 2 = 9 tokens. The server has to turn this into an Anthropic message, whether the
// client asked for a whole or a streamed one.
json anthropicTextSteps() {
  return {{"steps",
           {{{"content", "Hello"}},
            {{"content", " there"}},
            {{"finish", "stop"}},
            {{"usage", {{"prompt_tokens", 7}, {"completion_tokens", 2}, {"total_tokens", 9}}}},
            {{"done", true}}}}};
}

TEST_F(AnthropicClientLibrary, WholeAndStreamedMessagesAgree) {
  ORVANE_NEEDS_CLIENT_LIBRARY();
  ORVANE_IN_PID_NAMESPACE();
  DialectServer server;
  server.load("tiny");
  // One script for the whole message and an equal one for the streamed message, so the two results
  // can be compared field by field.
  server.script(json::array({anthropicTextSteps(), anthropicTextSteps()}));

  auto whole = runAnthropicClient(server, "create")["message"];
  EXPECT_EQ(whole["content"], json::parse(R"([{"type":"text","text":"Hello there"}])"));
  EXPECT_EQ(whole["model"], "tiny");
  EXPECT_EQ(whole["role"], "assistant");
  // The engine's "stop" becomes "end_turn", and its prompt and completion counts become input and
  // output tokens.
  EXPECT_EQ(whole["stop_reason"], "end_turn");
  EXPECT_EQ(whole["usage"], json::parse(R"({"input_tokens":7,"output_tokens":2})"));
  EXPECT_TRUE(std::regex_match(whole["id"].get<std::string>(), std::regex("msg_[0-9a-f]{24}")));
  auto entry = server.lastEntry("/v1/messages");
  ASSERT_TRUE(entry);
  // The log counts both directions, 7 + 2. The -1 stands for a missing count and can never match.
  EXPECT_EQ(entry->tokens.value_or(-1), 9);

  auto verdict = runAnthropicClient(server, "stream");
  auto streamed = verdict["message"];
  // The id is left out because it belongs to one reply. The fields listed here must not depend on
  // how the message was sent.
  for (const char* key : {"content", "model", "role", "stop_reason", "stop_sequence", "usage", "type"})
    EXPECT_EQ(streamed[key], whole[key]) << key;
  // The library passes every event but "ping" on.
  EXPECT_EQ(verdict["events"], json::parse(R"(["message_start","content_block_start","content_block_delta",
      "content_block_delta","content_block_stop","message_delta","message_stop"])"));

  // What reached the engine: the chat request of the serving model, always streamed.
  auto sent = server.recorded("/v1/chat/completions").back()["body"];
  // The recorded body may be JSON text or already an object, so both forms are accepted.
  if (sent.is_string()) sent = json::parse(sent.get<std::string>());
  EXPECT_EQ(sent["model"], "tiny");
  EXPECT_EQ(sent["max_tokens"], 64);
  // True here although the test also asked for a whole message: the server collects that one from
  // a stream.
  EXPECT_EQ(sent["stream"], true);
  EXPECT_EQ(sent["messages"], json::parse(R"([{"role":"user","content":"hi"}])"));
}

TEST_F(AnthropicClientLibrary, ThinkingToolUseRoundTripAndFailures) {
  ORVANE_NEEDS_CLIENT_LIBRARY();
  ORVANE_IN_PID_NAMESPACE();
  DialectServer server;
  // The model is only put in the catalog, with no load() call, so the first request has to bring
  // it up. The reasoning flag is set because the request below asks for thinking.
  auto reasoner = server.libraryModel("owner/reasoner");
  reasoner.capabilities.reasoning = true;
  server.catalog->add(reasoner);

  server.script(json::array({{{"steps",
                               {{{"reasoning", "Let me see."}},
                                {{"reasoning", " Yes."}},
                                {{"content", "Answer."}},
                                {{"finish", "stop"}},
                                {{"done", true}}}}}}));
  const json thinkingBody = {{"model", "owner/reasoner"},
                             {"max_tokens", 64},
                             {"thinking", {{"type", "enabled"}, {"budget_tokens", 32}}},
                             {"messages", {{{"role", "user"}, {"content", "think"}}}}};
  auto verdict = runAnthropicClient(server, "stream", {{"ORVANE_BODY", thinkingBody.dump()}});
  // Two pieces of reasoning are joined into one thinking block, and the answer follows as a second
  // block.
  ASSERT_EQ(verdict["message"]["content"].size(), 2u) << verdict.dump();
  EXPECT_EQ(verdict["message"]["content"][0]["type"], "thinking");
  EXPECT_EQ(verdict["message"]["content"][0]["thinking"], "Let me see. Yes.");
  EXPECT_EQ(verdict["message"]["content"][1]["text"], "Answer.");
  auto sent = server.recorded("/v1/chat/completions").back()["body"];
  if (sent.is_string()) sent = json::parse(sent.get<std::string>());
  // The client's "thinking" object reaches the engine as a switch for the chat template.
  EXPECT_EQ(sent["chat_template_kwargs"], json::parse(R"({"enable_thinking":true})"));
  EXPECT_EQ(sent["model"], "owner/reasoner");

  // A tool call, then the client's result, which reaches the engine as a tool message.
  server.script(json::array({{{"steps",
                               {{{"tool", {{"index", 0}, {"id", "call_1"}, {"name", "get_weather"}}}},
                                {{"tool", {{"index", 0}, {"arguments", "{\"city\":"}}}},
                                {{"tool", {{"index", 0}, {"arguments", "\"Oslo\"}"}}}},
                                {{"finish", "tool_calls"}},
                                {{"done", true}}}}}}));
  const json tools = {{{"name", "get_weather"},
                       {"description", "Weather of a city"},
                       {"input_schema", {{"type", "object"}, {"properties", {{"city", {{"type", "string"}}}}}}}}};
  // Not const, because the next turn of the conversation is appended to it below.
  json body = {{"model", "owner/reasoner"},
               {"max_tokens", 64},
               {"tools", tools},
               {"messages", {{{"role", "user"}, {"content", "Weather in Oslo?"}}}}};
  verdict = runAnthropicClient(server, "stream", {{"ORVANE_BODY", body.dump()}});
  auto message = verdict["message"];
  // The engine's "tool_calls" becomes "tool_use".
  EXPECT_EQ(message["stop_reason"], "tool_use");
  ASSERT_EQ(message["content"].size(), 1u) << verdict.dump();
  EXPECT_EQ(message["content"][0]["type"], "tool_use");
  EXPECT_EQ(message["content"][0]["id"], "call_1");
  // The argument text came in two pieces, {"city": and "Oslo"}, and has to arrive as a parsed
  // object.
  EXPECT_EQ(message["content"][0]["input"], json::parse(R"({"city":"Oslo"})"));

  // The content is sent back as the client received it, so the id "call_1" links the result to its
  // call.
  body["messages"].push_back({{"role", "assistant"}, {"content", message["content"]}});
  const json result = {{"type", "tool_result"}, {"tool_use_id", "call_1"}, {"content", "Sunny"}};
  body["messages"].push_back({{"role", "user"}, {"content", json::array({result})}});
  server.script(json::array({anthropicTextSteps()}));
  verdict = runAnthropicClient(server, "create", {{"ORVANE_BODY", body.dump()}});
  EXPECT_EQ(verdict["message"]["content"][0]["text"], "Hello there");
  sent = server.recorded("/v1/chat/completions").back()["body"];
  if (sent.is_string()) sent = json::parse(sent.get<std::string>());
  // The question, the assistant's call and the result. The user turn that holds just a tool result
  // becomes a single tool message, with no empty user message beside it.
  ASSERT_EQ(sent["messages"].size(), 3u) << sent.dump();
  // The parsed input is turned back into text, which is the form that the engine's API uses.
  EXPECT_EQ(sent["messages"][1]["tool_calls"][0]["function"]["arguments"], "{\"city\":\"Oslo\"}");
  EXPECT_EQ(sent["messages"][2], json::parse(R"({"role":"tool","tool_call_id":"call_1","content":"Sunny"})"));
  EXPECT_EQ(sent["tools"][0]["function"]["name"], "get_weather");

  // An error in the middle of a stream surfaces as the library's error.
  server.script(json::array({{{"steps", {{{"content", "Hal"}}, {{"error", "the engine broke"}}}}}}));
  // Asks for a stream, so the error arrives after the reply has begun and can no longer change the
  // HTTP status.
  json streamedBody = {{"model", "owner/reasoner"},
                       {"max_tokens", 64},
                       {"stream", true},
                       {"messages", {{{"role", "user"}, {"content", "hi"}}}}};
  verdict = runAnthropicClient(server, "failure", {{"ORVANE_BODY", streamedBody.dump()}});
  EXPECT_NE(verdict["class"], nullptr);
  EXPECT_THAT(verdict["message"].get<std::string>(), testing::HasSubstr("the engine broke")) << verdict.dump();

  // The library's error classes.
  verdict = runAnthropicClient(
      server, "failure", {{"ORVANE_BODY", R"({"model":"owner/reasoner","messages":[{"role":"user","content":"x"}]})"}});
  // The body leaves out max_tokens, which this dialect requires.
  EXPECT_EQ(verdict["class"], "BadRequestError");
  EXPECT_EQ(verdict["type"], "invalid_request_error");
  EXPECT_EQ(verdict["message"], "max_tokens: a positive integer is required.");

  server.load("other");  // two loaded models: an unknown name falls back to neither
  verdict = runAnthropicClient(
      server, "failure",
      {{"ORVANE_BODY", R"({"model":"nope","max_tokens":5,"messages":[{"role":"user","content":"x"}]})"}});
  EXPECT_EQ(verdict["class"], "NotFoundError") << verdict.dump();
  EXPECT_EQ(verdict["type"], "not_found_error");

  // Keys come last, because from here on a request without a valid one is refused.
  auto [record, key] = APIServerKit::APIKeyStore::generate("tests");
  server.setKeys({record});
  server.change([](auto& s) { s.requireKeyOnLoopback = true; });
  verdict = runAnthropicClient(server, "failure", {{"ORVANE_API_KEY", "sk-wrong"}});
  EXPECT_EQ(verdict["class"], "AuthenticationError");
  EXPECT_EQ(verdict["status"], 401);

  server.change([](auto& s) { s.requestsPerMinute = 1; });
  // One reply is enough, since the second request is refused by the limit before it reaches the
  // engine.
  server.script(json::array({anthropicTextSteps()}));
  // Names the model, because with two models loaded an unknown name would end in "not found" and
  // hide the limit.
  const std::string modelBody =
      R"({"model":"owner/reasoner","max_tokens":5,"messages":[{"role":"user","content":"x"}]})";
  verdict = runAnthropicClient(server, "failure", {{"ORVANE_API_KEY", key}, {"ORVANE_BODY", modelBody}});
  EXPECT_EQ(verdict["class"], nullptr) << verdict.dump();
  verdict = runAnthropicClient(server, "failure", {{"ORVANE_API_KEY", key}, {"ORVANE_BODY", modelBody}});
  EXPECT_EQ(verdict["class"], "RateLimitError");
  EXPECT_EQ(verdict["status"], 429);
}

// A client that leaves a stream midway while the engine is still writing:
// the relay's next writes fail, it drops the engine request (the stand-in
// sees its reader go) and the one slot is free for the next request long
// before the engine would have ended. (A client that leaves while the engine
// is silent is noticed at the next write, or by the server's heartbeat.)
TEST_F(AnthropicClientLibrary, AStreamLeftMidwayStopsTheEngineRequestAndFreesTheSlot) {
  ORVANE_NEEDS_CLIENT_LIBRARY();
  ORVANE_IN_PID_NAMESPACE();
  // Ten seconds is far more than the 2000 ms allowed below, so a timeout for silence cannot be
  // what frees the slot.
  DialectServer server(10s);
  server.load("tiny", 1);
  // The long reply is for the stream that gets abandoned and the short one for the request that
  // follows it.
  server.script(json::array({longWritingSteps(), anthropicTextSteps()}));
  const auto verdict = runAnthropicClient(server, "abort");
  EXPECT_EQ(verdict["first"], "first") << verdict.dump();
  EXPECT_EQ(verdict["aborted"], true);
  EXPECT_EQ(verdict["second"], "Hello there");
  EXPECT_LT(verdict["secondMs"].get<int>(), 2000);
  EXPECT_EQ(server.abandonedStreams(1, 2s), 1);
  // Exactly two requests, so the abandoned one was not sent to the engine again.
  EXPECT_EQ(server.recorded("/v1/chat/completions").size(), 2u);
}

// The real helper program on a tiny random-weight model through the client:
// with greedy settings the streamed message repeats the whole one, and the
// request log counts input plus output tokens.
TEST_F(AnthropicClientLibrary, WholeAndStreamedMessagesFromTheHelperProgram) {
  ORVANE_NEEDS_CLIENT_LIBRARY();
  ORVANE_IN_PID_NAMESPACE();
  DialectServer server(5s, {}, ORVANE_HELPER_PROGRAM);
  tinymodel::writeFolder(server.folder() / "tiny-model", tinymodel::TinyModelOptions{});
  server.load("tiny", 1, true, server.folder() / "tiny-model");
  // Temperature 0 makes the reply repeatable, and 8 tokens keep it short.
  const json body = {{"model", "tiny"},
                     {"max_tokens", 8},
                     {"temperature", 0},
                     {"system", "You are a tiny model."},
                     {"messages", {{{"role", "user"}, {"content", "hi"}}}}};

  const auto whole = runAnthropicClient(server, "create", {{"ORVANE_BODY", body.dump()}})["message"];
  ASSERT_TRUE(whole.is_object()) << whole.dump();
  EXPECT_EQ(whole["model"], "tiny");
  EXPECT_EQ(whole["role"], "assistant");
  // Random words may end by themselves or at the limit of 8 tokens.
  EXPECT_THAT(whole["stop_reason"].get<std::string>(), testing::AnyOf("end_turn", "max_tokens"));
  ASSERT_EQ(whole["content"].size(), 1u) << whole.dump();
  EXPECT_EQ(whole["content"][0]["type"], "text");
  EXPECT_FALSE(whole["content"][0]["text"].get<std::string>().empty());
  const auto input = whole["usage"]["input_tokens"].get<std::int64_t>();
  const auto output = whole["usage"]["output_tokens"].get<std::int64_t>();
  // The exact prompt length depends on the model's template, so it is only required to be
  // positive.
  EXPECT_GT(input, 0);
  EXPECT_GE(output, 1);
  EXPECT_LE(output, 8);
  auto entry = server.lastEntry("/v1/messages");
  ASSERT_TRUE(entry);
  EXPECT_EQ(entry->status, 200);
  EXPECT_EQ(entry->tokens.value_or(-1), input + output);

  // Without this, the entry of the whole message could satisfy the last check, as both runs have
  // the same token count.
  server.clearLog();
  const auto verdict = runAnthropicClient(server, "stream", {{"ORVANE_BODY", body.dump()}});
  const auto& streamed = verdict["message"];
  // The id is again left out, as it belongs to one reply.
  for (const char* key : {"content", "model", "role", "stop_reason", "usage"})
    EXPECT_EQ(streamed[key], whole[key]) << key << ": " << verdict.dump();
  // The number of text pieces depends on the random words, so just the first and the last event
  // are fixed.
  EXPECT_EQ(verdict["events"].front(), "message_start");
  EXPECT_EQ(verdict["events"].back(), "message_stop");
  entry = server.lastEntry("/v1/messages");
  ASSERT_TRUE(entry);
  EXPECT_EQ(entry->tokens.value_or(-1), input + output);
}

}  // namespace
}  // namespace DialectTests
