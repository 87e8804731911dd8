// The Ollama chat and generate routes over real HTTP: through the official
// `ollama` client and as raw lines against the llama-server stand-in (load
// and unload requests, refusals before any load, engine failures before and
// during a reply, slots, keys and rate limits), and one streamed chat and one
// generate against the real helper program on a tiny model.
#include "ClientScripts.hpp"
#include "DialectFixture.hpp"

#include <APIServerKit/keys/APIKeyStore.hpp>

#include <gmock/gmock.h>

#include <tinymodel/TinyModel.hpp>

#include <future>
#include <regex>

namespace DialectTests {
namespace ollama_chat {
namespace {

using testing::HasSubstr;
using testing::StartsWith;

class OllamaChat : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { http::Client warmUp; }
};

// The lines of a streamed reply, each checked to end with one line feed.
std::vector<json> ndjsonLines(const std::string& body) {
  std::vector<json> lines;
  EXPECT_TRUE(body.empty() || body.back() == '\n') << body;
  std::size_t start = 0;
  // Each round takes the text up to the next line feed: "a\nb\n" gives "a" and "b". A last piece
  // without a line feed would be left out here, which is why the check above looks at the final
  // character.
  for (std::size_t end; (end = body.find('\n', start)) != std::string::npos; start = end + 1) {
    const std::string line = body.substr(start, end - start);
    EXPECT_FALSE(line.empty()) << "an empty line in " << body;
    // Parsing with exceptions off turns a malformed line into a discarded value, so the caller's
    // comparison fails instead of the test ending in a parse error.
    lines.push_back(json::parse(line, nullptr, false));
  }
  return lines;
}

// A minimal chat request for "tiny". Top-level keys in extra replace those of the same name, so
// chatBody({{"stream", false}}) asks for one whole reply; with no `stream` key the server streams.
json chatBody(const json& extra = json::object()) {
  json body = {{"model", "tiny"}, {"messages", {{{"role", "user"}, {"content", "hi"}}}}};
  for (auto it = extra.begin(); it != extra.end(); ++it) body[it.key()] = it.value();
  return body;
}

// Returns the newest completion request that the engine recorded, or JSON null if there was none.
// The recorded body may be a string holding JSON, which is parsed so that callers can index into
// it either way.
json lastEngineRequest(DialectServer& server) {
  auto sent = server.recorded("/v1/chat/completions");
  if (sent.empty()) return nullptr;
  auto body = sent.back()["body"];
  return body.is_string() ? json::parse(body.get<std::string>()) : body;
}

// Asks the engine manager itself and not the HTTP API. loadedModels is a coroutine, so it is
// spawned on the global executor and get() waits for its result.
bool isLoaded(DialectServer& server, const std::string& id) {
  for (const auto& m : conc::spawn(conc::globalExecutor(), server.manager->loadedModels()).get())
    if (m.request.modelID.rawValue() == id) return true;
  return false;
}

// One scripted engine reply. With the defaults it makes the text "Hello there" and counts 7 prompt
// and 2 completion tokens. A streamed reply built from it has three lines: two for the content and
// a closing one that gathers the finish reason and the usage.
json textSteps(const std::string& a = "Hello", const std::string& b = " there") {
  return {{"steps",
           {{{"content", a}},
            {{"content", b}},
            {{"finish", "stop"}},
            {{"usage", {{"prompt_tokens", 7}, {"completion_tokens", 2}}}},
            {{"done", true}}}}};
}

// The steps share one server and build on each other: the empty chat loads the model, the chats
// and prompts after it use that loaded model, and the empty generate near the end unloads it
// again.
TEST_F(OllamaChat, ChatAndGenerateThroughTheClient) {
  ORVANE_NEEDS_CLIENT_LIBRARY();
  ORVANE_IN_PID_NAMESPACE();
  DialectServer server;
  auto reasoner = server.libraryModel("lib/reasoner");
  // With this flag `think` reaches the engine as enable_thinking, which is checked below.
  reasoner.capabilities.reasoning = true;
  reasoner.capabilities.toolCalling = true;
  server.catalog->add(reasoner);
  const std::map<std::string, std::string> model = {{"ORVANE_MODEL", "lib/reasoner"}};
  // Runs one call of the client in a script that takes its input from environment variables. The
  // verdict holds `result` on success and `failure` when the client raised an error, so failed
  // checks print the whole verdict.
  auto call = [&](const std::string& method, const json& body) {
    auto extra = model;
    extra["ORVANE_METHOD"] = method;
    extra["ORVANE_BODY"] = body.dump();
    return runOllamaClient(server, "call", extra);
  };

  // An empty chat loads the library model and sets its keep-alive.
  auto verdict = call("chat", {{"messages", json::array()}, {"keep_alive", "10m"}});
  auto loaded = verdict["result"];
  EXPECT_EQ(loaded["done_reason"], "load") << verdict.dump();
  EXPECT_EQ(loaded["model"], "lib/reasoner");
  EXPECT_EQ(loaded["done"], true);
  EXPECT_EQ(loaded["message"], json({{"role", "assistant"}, {"content", ""}}));
  EXPECT_TRUE(std::regex_match(loaded["created_at"].get<std::string>(),
                               std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z)")));
  EXPECT_TRUE(isLoaded(server, "lib/reasoner"));
  // "10m" is 600 seconds; the tolerance covers the time that passes between the load and this
  // request.
  EXPECT_NEAR(server.send("GET", "/health").document()["unload_in_seconds"].get<double>(), 600, 2);
  // An empty message list is purely a load request, so the engine gets no completion to answer.
  EXPECT_TRUE(server.recorded("/v1/chat/completions").empty());

  // Streamed chat with thinking: a thinking line, the content lines, the end.
  const json thinkingSteps = {{"steps",
                               {{{"reasoning", "Let me see."}},
                                {{"content", "Hello"}},
                                {{"content", " there"}},
                                {{"finish", "stop"}},
                                {{"usage", {{"prompt_tokens", 7}, {"completion_tokens", 3}}}},
                                {{"timings", {{"prompt_ms", 12.5}, {"predicted_ms", 2.0}}}},
                                {{"done", true}}}}};
  // Two copies: one for the streamed call and one for the whole reply that repeats it.
  server.script(json::array({thinkingSteps, thinkingSteps}));
  const json question = {{"messages", {{{"role", "user"}, {"content", "hi"}}}}, {"think", true}};
  json streamedBody = question;
  streamedBody["stream"] = true;
  verdict = call("chat", streamedBody);
  const json parts = verdict["result"];
  // Seven steps make four lines: one for the reasoning, two for the content and one at the end
  // that combines finish, usage, timings and done.
  ASSERT_EQ(parts.size(), 4u) << verdict.dump();
  EXPECT_EQ(parts[0]["message"], json({{"role", "assistant"}, {"content", ""}, {"thinking", "Let me see."}}));
  EXPECT_EQ(parts[1]["message"], json({{"role", "assistant"}, {"content", "Hello"}}));
  EXPECT_EQ(parts[2]["message"]["content"], " there");
  EXPECT_EQ(parts[3]["done"], true);
  EXPECT_EQ(parts[3]["done_reason"], "stop");
  EXPECT_EQ(parts[3]["message"], json({{"role", "assistant"}, {"content", ""}}));
  EXPECT_EQ(parts[3]["prompt_eval_count"], 7);
  EXPECT_EQ(parts[3]["eval_count"], 3);
  // Durations are in nanoseconds: the engine's 12.5 ms become 12,500,000.
  EXPECT_EQ(parts[3]["prompt_eval_duration"], 12'500'000);
  EXPECT_EQ(parts[3]["model"], "lib/reasoner");
  // The request log counts prompt and completion tokens together: 7 + 3 = 10.
  EXPECT_EQ(server.lastEntry("/api/chat")->tokens.value_or(-1), 10);
  auto sent = lastEngineRequest(server);
  EXPECT_EQ(sent["chat_template_kwargs"], json({{"enable_thinking", true}}));
  EXPECT_EQ(sent["stream"], true);
  EXPECT_EQ(sent["model"], "lib/reasoner");

  // The same as one reply.
  verdict = call("chat", question);
  // This body has no `stream` key, and through the client that means one object; a raw post
  // without the key gets lines instead. The two content pieces arrive joined, with the thinking
  // text in its own field.
  const json whole = verdict["result"];
  EXPECT_EQ(whole["message"], json({{"role", "assistant"}, {"content", "Hello there"}, {"thinking", "Let me see."}}))
      << verdict.dump();
  EXPECT_EQ(whole["done"], true);
  EXPECT_EQ(whole["eval_count"], 3);
  // Real times vary from run to run, so only their order is checked: the load is part of the
  // total.
  EXPECT_GE(whole["total_duration"].get<std::int64_t>(), whole["load_duration"].get<std::int64_t>());

  // Tool calls with their arguments parsed, in the line before the last.
  const json toolSteps = {{"steps",
                           {{{"tool", {{"index", 0}, {"id", "call_1"}, {"name", "get_weather"}}}},
                            {{"tool", {{"index", 0}, {"arguments", "{\"city\":"}}}},
                            {{"tool", {{"index", 0}, {"arguments", "\"Oslo\"}"}}}},
                            {{"finish", "tool_calls"}},
                            {{"done", true}}}}};
  server.script(json::array({toolSteps, toolSteps}));
  const json tools =
      json::array({{{"type", "function"},
                    {"function",
                     {{"name", "get_weather"},
                      {"parameters", {{"type", "object"}, {"properties", {{"city", {{"type", "string"}}}}}}}}}}});
  json toolBody = {
      {"messages", {{{"role", "user"}, {"content", "Weather in Oslo?"}}}}, {"tools", tools}, {"stream", true}};
  verdict = call("chat", toolBody);
  // No content was sent, so the stream consists of the line with the finished call and the closing
  // line.
  ASSERT_EQ(verdict["result"].size(), 2u) << verdict.dump();
  const json callLine = verdict["result"][0];
  EXPECT_EQ(callLine["done"], false);
  EXPECT_EQ(
      callLine["message"]["tool_calls"],
      json::parse(R"([{"id":"call_1","function":{"index":0,"name":"get_weather","arguments":{"city":"Oslo"}}}])"));
  // The engine finished with "tool_calls", but the reply reports "stop"; a client learns of the
  // call from the message.
  EXPECT_EQ(verdict["result"][1]["done_reason"], "stop");
  EXPECT_EQ(lastEngineRequest(server)["tools"], tools);
  toolBody["stream"] = false;
  verdict = call("chat", toolBody);
  EXPECT_EQ(verdict["result"]["message"]["tool_calls"], callLine["message"]["tool_calls"]) << verdict.dump();
  EXPECT_FALSE(verdict["result"]["message"].contains("thinking"));  // none was received

  // The call answered: the tool message reaches the engine paired with it.
  server.script(json::array({textSteps()}));
  // The assistant's own line goes back into the history as received, followed by the tool's
  // answer, which carries no call id. The server has to take "call_1" from the call before it.
  toolBody["messages"].push_back(callLine["message"]);
  toolBody["messages"].push_back({{"role", "tool"}, {"content", "Sunny"}});
  verdict = call("chat", toolBody);
  EXPECT_EQ(verdict["result"]["message"]["content"], "Hello there");
  sent = lastEngineRequest(server);
  ASSERT_EQ(sent["messages"].size(), 3u) << sent.dump();
  // The client sends the arguments as an object, and the engine has to get them as a JSON string
  // again.
  EXPECT_EQ(sent["messages"][1]["tool_calls"][0]["function"]["arguments"], "{\"city\":\"Oslo\"}");
  EXPECT_EQ(sent["messages"][2], json::parse(R"({"role":"tool","tool_call_id":"call_1","content":"Sunny"})"));

  // Generate, streamed and whole, with a system text and options.
  server.script(json::array({textSteps(), textSteps()}));
  // A generate request is turned into a chat for the engine: `system` and `prompt` become two
  // messages, and `num_predict` becomes `max_tokens`.
  const json prompt = {{"prompt", "Say hello"}, {"system", "Be brief."}, {"options", {{"num_predict", 16}}}};
  json streamedPrompt = prompt;
  streamedPrompt["stream"] = true;
  verdict = call("generate", streamedPrompt);
  ASSERT_EQ(verdict["result"].size(), 3u) << verdict.dump();
  EXPECT_EQ(verdict["result"][0]["response"], "Hello");
  EXPECT_FALSE(verdict["result"][0].contains("message"));
  EXPECT_EQ(verdict["result"][2]["response"], "");
  EXPECT_EQ(verdict["result"][2]["done"], true);
  sent = lastEngineRequest(server);
  EXPECT_EQ(sent["messages"],
            json::parse(R"([{"role":"system","content":"Be brief."},{"role":"user","content":"Say hello"}])"));
  EXPECT_EQ(sent["max_tokens"], 16);
  verdict = call("generate", prompt);
  EXPECT_EQ(verdict["result"]["response"], "Hello there") << verdict.dump();
  EXPECT_FALSE(verdict["result"].contains("thinking"));
  EXPECT_FALSE(verdict["result"].contains("message"));
  EXPECT_EQ(verdict["result"]["prompt_eval_count"], 7);
  EXPECT_EQ(verdict["result"]["eval_count"], 2);

  // An empty generate with keep_alive 0 unloads.
  verdict = call("generate", {{"prompt", ""}, {"keep_alive", 0}});
  EXPECT_EQ(verdict["result"]["done_reason"], "unload") << verdict.dump();
  EXPECT_EQ(verdict["result"]["response"], "");
  EXPECT_FALSE(isLoaded(server, "lib/reasoner"));

  // An unknown model: the client raises the server's message.
  auto unknown = model;
  unknown["ORVANE_MODEL"] = "nobody";
  unknown["ORVANE_BODY"] = question.dump();
  verdict = runOllamaClient(server, "call", unknown);
  EXPECT_EQ(verdict["failure"]["status"], 404) << verdict.dump();
  EXPECT_THAT(verdict["failure"]["message"].get<std::string>(), HasSubstr("The model \"nobody\" isn't downloaded"));
}

TEST_F(OllamaChat, LoadAndUnloadRequestsAnswerWithOneObject) {
  ORVANE_IN_PID_NAMESPACE();
  DialectServer server;
  server.catalog->add(server.libraryModel("lib"));
  auto embedder = server.libraryModel("lib-emb");
  // Marks the model as one that can't write text, which the last entry of the refusals below
  // relies on.
  embedder.capabilities.embeddings = true;
  server.catalog->add(embedder);

  // Unloading a model that is only in the library touches nothing.
  auto reply = server.post("/api/chat", {{"model", "lib"}, {"messages", json::array()}, {"keep_alive", 0}});
  ASSERT_EQ(reply.status, 200) << reply.body;
  auto doc = reply.document();
  // The time differs on each run, so it is taken out before the rest is compared as a whole.
  doc.erase("created_at");
  EXPECT_EQ(doc, json::parse(R"({"model":"lib","done":true,"done_reason":"unload",
      "message":{"role":"assistant","content":""}})"));
  EXPECT_FALSE(isLoaded(server, "lib"));

  struct Case {
    json extra;
    const char* reason;
  };
  // Which zero unloads depends on how it is written: the integer 0 and the string "0" do, while
  // 0.0, "0s" and a `ttl` of 0 still count as load requests. `stream` makes no difference to the
  // form of the answer, whether true or null. The order matters at the end: "10m" leaves the model
  // loaded, so the final 0 has something to unload.
  const Case cases[] = {
      {{{"keep_alive", 0.0}, {"stream", true}}, "load"},
      {{{"keep_alive", "0s"}}, "load"},
      {{{"ttl", 0}}, "load"},
      {{{"keep_alive", "0"}, {"stream", nullptr}}, "unload"},
      {{{"keep_alive", "10m"}}, "load"},
      {{{"keep_alive", 0}}, "unload"},
  };
  for (const auto& c : cases) {
    json body = {{"model", "lib"}};
    for (auto it = c.extra.begin(); it != c.extra.end(); ++it) body[it.key()] = it.value();
    reply = server.post("/api/generate", body);
    ASSERT_EQ(reply.status, 200) << body << reply.body;
    EXPECT_EQ(reply.header("Content-Type"), "application/json") << body;
    EXPECT_EQ(reply.header("Content-Length"), std::to_string(reply.body.size()));
    // A single object ends without a line feed, unlike the lines of a streamed reply.
    EXPECT_NE(reply.body.back(), '\n');
    doc = reply.document();
    EXPECT_EQ(doc["done_reason"], c.reason) << body;
    EXPECT_EQ(doc["response"], "") << body;
    EXPECT_FALSE(doc.contains("message"));
    // (A keep-alive of zero may let the idle sweep unload the model at once.)
    if (std::string(c.reason) == "unload") {
      EXPECT_FALSE(isLoaded(server, "lib")) << body;
    }
    // The `ttl` case has no `keep_alive` key; the null default lets the comparison come out false
    // instead of failing on a missing key.
    if (body.value("keep_alive", json()) == "10m") {
      EXPECT_TRUE(isLoaded(server, "lib"));
      EXPECT_NEAR(server.send("GET", "/health").document()["unload_in_seconds"].get<double>(), 600, 2);
    }
  }
  EXPECT_TRUE(server.recorded("/v1/chat/completions").empty());

  // Each body is refused with 400 and an object whose one key is `error`. `name` isn't accepted in
  // place of `model`, and an empty model name is treated like a missing one.
  const std::pair<json, std::string> refusals[] = {
      {{{"model", "lib"}, {"stream", "yes"}}, "`stream` must be true or false."},
      {{{"model", "lib"}, {"keep_alive", true}},
       "`keep_alive` must be a number of seconds or a duration such as \"5m\"."},
      {{{"name", "lib"}}, "`model` is required."},
      {{{"model", ""}}, "`model` is required."},
      {{{"model", "lib-emb"}},
       "lib-emb is an embedding or reranking model and can't write text. Use /v1/embeddings or /v1/rerank with it, or "
       "name a chat model."},
  };
  for (const auto& [body, message] : refusals) {
    reply = server.post("/api/chat", body);
    EXPECT_EQ(reply.status, 400) << body;
    EXPECT_EQ(reply.document(), json({{"error", message}})) << body;
  }
  EXPECT_EQ(server.send("POST", "/api/chat", "[1]").document(),
            json({{"error", "The request body must be a JSON object."}}));
}

// The refusals have to come before the model is loaded, so the test checks the manager and the
// engine's record as well as the replies.
TEST_F(OllamaChat, RefusedRequestsLoadNothingAndReachNoEngine) {
  ORVANE_IN_PID_NAMESPACE();
  DialectServer server;
  auto blind = server.libraryModel("blind");
  blind.capabilities.chat = true;  // a record without vision
  server.catalog->add(blind);
  const json image = {{"role", "user"}, {"content", "see"}, {"images", {"iVBORw0KGgo"}}};
  struct Case {
    const char* path;
    json body;
    std::string message;
  };
  // The case with `format` "xml" also carries an image that the model can't read. Its expected
  // message is the one about `format`, which fixes the order: the format is checked before the
  // images.
  const Case cases[] = {
      {"/api/chat",
       {{"model", "blind"}, {"messages", {image}}},
       "This model can't read images. Pick a model with vision, or send text only."},
      {"/api/generate",
       {{"model", "blind"}, {"prompt", "p"}, {"images", {"AAAA"}}},
       "This model can't read images. Pick a model with vision, or send text only."},
      {"/api/generate",
       {{"model", "blind"}, {"prompt", "p"}, {"raw", true}},
       "`raw` prompts aren't supported on /api/generate. Use /v1/completions for raw text completion."},
      {"/api/chat",
       {{"model", "blind"}, {"messages", {{{"role", "developer"}}}}},
       R"(messages.0: `role` must be "system", "user", "assistant" or "tool", not "developer".)"},
      {"/api/chat",
       {{"model", "blind"}, {"messages", "hi"}},
       "`messages` must be an array of messages, each with a `role` and `content`."},
      {"/api/chat",
       {{"model", "blind"}, {"format", "xml"}, {"messages", {image}}},
       "`format` must be \"json\" or a JSON schema object."},
      {"/api/generate",
       {{"model", "blind"}, {"prompt", "p"}, {"ttl", "soon"}},
       "`ttl` must be a number of seconds or a duration such as \"5m\"."},
  };
  for (const auto& c : cases) {
    auto reply = server.post(c.path, c.body);
    EXPECT_EQ(reply.status, 400) << c.body;
    EXPECT_EQ(reply.document(), json({{"error", c.message}})) << c.body;
  }
  // With automatic loading off the image text still comes first.
  server.change([](auto& s) { s.autoLoad = false; });
  auto reply = server.post("/api/chat", {{"model", "blind"}, {"messages", {image}}});
  EXPECT_EQ(reply.document()["error"], "This model can't read images. Pick a model with vision, or send text only.");
  EXPECT_FALSE(isLoaded(server, "blind"));
  EXPECT_TRUE(server.recorded("/v1/chat/completions").empty());
  // A file that was never created reads as an empty string too, so this holds whether or not the
  // record exists.
  std::ifstream record(server.folder() / "record.jsonl");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(record), {}), "");

  // A loaded model outside the library: no thinking and no image refusal.
  server.load("loose");
  server.script(json::array({textSteps()}));
  reply = server.post("/api/chat", {{"model", "loose"}, {"think", true}, {"stream", false}, {"messages", {image}}});
  EXPECT_EQ(reply.status, 200) << reply.body;
  const auto sent = lastEngineRequest(server);
  EXPECT_FALSE(sent.contains("chat_template_kwargs"));
  // The request gave bare base64 with no type; the engine gets it as a data URL marked image/png,
  // after the text part of the same message.
  EXPECT_EQ(sent["messages"][0]["content"][1]["image_url"]["url"], "data:image/png;base64,iVBORw0KGgo");
}

TEST_F(OllamaChat, EngineFailuresBeforeAndDuringTheReply) {
  ORVANE_IN_PID_NAMESPACE();
  DialectServer server;
  server.load("tiny");

  // Three content lines, then a failure: three lines and one error line.
  const json failing = {{"steps", {{{"content", "a/"}}, {{"content", "b"}}, {{"content", "c"}}, {{"raw", "{oops"}}}}};
  server.script(json::array({failing, failing}));
  auto reply = server.post("/api/chat", chatBody());
  // The status went out with the first line and can't change any more, so the failure is reported
  // as a last line with `error` and without a closing `done` line.
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.header("Content-Type"), "application/x-ndjson");
  EXPECT_NE(reply.body.find(R"("content":"a/")"), std::string::npos) << reply.body;  // "/" left as it is
  auto lines = ndjsonLines(reply.body);
  ASSERT_EQ(lines.size(), 4u) << reply.body;
  for (int i = 0; i < 3; ++i) EXPECT_EQ(lines[i]["done"], false);
  EXPECT_EQ(lines[3], json({{"error", "The engine sent something unexpected: {oops"}}));

  reply = server.post("/api/chat", chatBody({{"stream", false}}));
  // Nothing has been sent when a whole reply fails, so the same failure can still set the status;
  // the three pieces received are not returned.
  EXPECT_EQ(reply.status, 500);
  EXPECT_EQ(reply.document(), json({{"error", "The engine sent something unexpected: {oops"}}));

  // The engine refusing the request, before any line.
  server.script(json::array({{{"status", 404}, {"body", R"({"error":{"message":"no such thing"}})"}}}));
  reply = server.post("/api/generate", {{"model", "tiny"}, {"prompt", "p"}});
  // The engine's own status is passed on, and its nested error object is reduced to the plain
  // message.
  EXPECT_EQ(reply.status, 404);
  EXPECT_EQ(reply.document(), json({{"error", "no such thing"}}));

  // No chunk at all: one closing line; the whole reply has no line feed.
  server.script(json::array({{{"steps", {{{"done", true}}}}}, {{"steps", {{{"content", "x/y"}}, {{"done", true}}}}}}));
  lines = ndjsonLines(server.post("/api/generate", {{"model", "tiny"}, {"prompt", "p"}}).body);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0]["done"], true);
  EXPECT_EQ(lines[0]["done_reason"], "stop");
  // Without usage from the engine the counts are given as 0 and not left out.
  EXPECT_EQ(lines[0]["prompt_eval_count"], 0);
  EXPECT_EQ(lines[0]["eval_count"], 0);
  reply = server.post("/api/generate", {{"model", "tiny"}, {"prompt", "p"}, {"stream", false}});
  EXPECT_EQ(reply.header("Content-Type"), "application/json");
  EXPECT_EQ(reply.header("Content-Length"), std::to_string(reply.body.size()));
  EXPECT_EQ(reply.body.back(), '}');
  EXPECT_NE(reply.body.find(R"("response":"x/y")"), std::string::npos) << reply.body;

  // A silent engine, and one that is not running.
  server.script(json::array({{{"steps", {{{"content", "a"}}, {{"pause_ms", 2000}}, {{"done", true}}}}}}));
  lines = ndjsonLines(server.post("/api/chat", chatBody()).body);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[1], json({{"error", "tiny sent nothing for 5 minutes, so the request was ended."}}));
  {
    // The mutex guards deadModel, and the block ends before the next post so that the lock isn't
    // held while the server handles that request.
    std::lock_guard lock(server.engines->mutex);
    server.engines->deadModel = "tiny";
  }
  reply = server.post("/api/chat", chatBody());
  // The failure is found before a line is sent, so it can be a 503 with a Retry-After header.
  EXPECT_EQ(reply.status, 503);
  EXPECT_EQ(reply.header("Retry-After"), "5");
  EXPECT_THAT(reply.document()["error"].get<std::string>(), StartsWith("The engine for tiny isn't responding: "));
  EXPECT_EQ(reply.document().size(), 1u);
}

TEST_F(OllamaChat, ABusySlotMakesTheNextRequestWait) {
  ORVANE_IN_PID_NAMESPACE();
  // The longer idle limit keeps the stream that holds the slot from being ended by the timeout,
  // which would free the slot for the wrong reason.
  DialectServer server(5s);
  // One slot, so two requests can't be with the engine at the same time.
  server.load("tiny", 1);
  server.script(json::array({slotHoldingSteps(), textSteps("second", "")}));
  const auto started = std::chrono::steady_clock::now();
  auto first = std::async(std::launch::async, [&] { return server.post("/api/chat", chatBody()); });
  // Gives the first request time to take the slot and the first script entry. If the second
  // overtook it, the replies would be swapped.
  std::this_thread::sleep_for(200ms);
  auto second = server.post("/api/chat", chatBody({{"stream", false}}));
  const auto firstLines = ndjsonLines(first.get().body);
  EXPECT_GE(std::chrono::steady_clock::now() - started, 600ms);
  EXPECT_EQ(second.document()["message"]["content"], "second");
  ASSERT_FALSE(firstLines.empty());
  EXPECT_EQ(firstLines.back()["done"], true);
  bool sawSeven = false;
  // Both requests are logged under the same path, so the whole log is searched. The second one's
  // usage adds up to 7 + 2 = 9, so an entry with 7 tokens belongs to the first.
  for (const auto& e : server.log())
    if (e.path == "/api/chat" && e.tokens.value_or(-1) == 7) sawSeven = true;
  EXPECT_TRUE(sawSeven);
}

// A client that leaves midway while the engine still writes: the relay's next
// write fails, the engine request is dropped and the one slot is free for the
// next request long before the engine would have ended.
TEST_F(OllamaChat, AStreamLeftMidwayFreesTheSlot) {
  ORVANE_NEEDS_CLIENT_LIBRARY();
  ORVANE_IN_PID_NAMESPACE();
  // With a limit this long, it can't be the idle timeout that frees the slot within the two
  // seconds allowed below.
  DialectServer server(10s);
  server.load("tiny", 1);
  server.script(json::array({longWritingSteps(), textSteps()}));
  const auto verdict =
      runOllamaClient(server, "abort", {{"ORVANE_BODY", R"({"messages":[{"role":"user","content":"hi"}]})"}});
  EXPECT_EQ(verdict["first"], "first") << verdict.dump();
  EXPECT_EQ(verdict["aborted"], true);
  EXPECT_EQ(verdict["second"], "Hello there");
  // The second chat needs the only slot, so its quick answer shows that the slot was given back
  // when the client left.
  EXPECT_LT(verdict["secondMs"].get<int>(), 2000);
  EXPECT_EQ(server.abandonedStreams(1, 2s), 1);
}

TEST_F(OllamaChat, WrongKeysAndRateLimitsInTheOllamaShape) {
  ORVANE_NEEDS_CLIENT_LIBRARY();
  ORVANE_IN_PID_NAMESPACE();
  DialectServer server;
  server.load("tiny");
  // The server is given the record, and the client sends the key that belongs to it.
  auto [record, key] = APIServerKit::APIKeyStore::generate("tests");
  server.setKeys({record});
  server.change([](auto& s) { s.requireKeyOnLoopback = true; });
  const std::string question = R"({"messages":[{"role":"user","content":"hi"}]})";

  auto verdict = runOllamaClient(server, "call", {{"ORVANE_API_KEY", "sk-wrong"}, {"ORVANE_BODY", question}});
  EXPECT_EQ(verdict["failure"]["status"], 401) << verdict.dump();
  // The same wrong key without the client shows the raw body, whose `error` has to be the very
  // text that the client raised.
  const auto refused = server.post("/api/chat", chatBody(), {{"Authorization", "Bearer sk-wrong"}});
  EXPECT_EQ(refused.status, 401);
  ASSERT_TRUE(refused.document().is_object());
  EXPECT_EQ(verdict["failure"]["message"], refused.document()["error"]);
  EXPECT_EQ(refused.document().size(), 1u);

  // Set after the wrong-key requests. The next call uses up the one request allowed, and those
  // after it get 429.
  server.change([](auto& s) { s.requestsPerMinute = 1; });
  // One reply is enough, since the requests over the limit don't reach the engine.
  server.script(json::array({textSteps()}));
  verdict = runOllamaClient(server, "call", {{"ORVANE_API_KEY", key}, {"ORVANE_BODY", question}});
  EXPECT_EQ(verdict["result"]["message"]["content"], "Hello there") << verdict.dump();
  verdict = runOllamaClient(server, "call", {{"ORVANE_API_KEY", key}, {"ORVANE_BODY", question}});
  EXPECT_EQ(verdict["failure"]["status"], 429) << verdict.dump();
  EXPECT_THAT(verdict["failure"]["message"].get<std::string>(),
              StartsWith("Too many requests: this server allows 1 a minute per client."));
  const auto limited = server.post("/api/chat", chatBody(), {{"Authorization", "Bearer " + key}});
  EXPECT_EQ(limited.status, 429);
  EXPECT_FALSE(limited.header("Retry-After").empty());
  EXPECT_EQ(limited.document().size(), 1u);
}

// The real helper program on a tiny random-weight model through the client.
TEST_F(OllamaChat, StreamedChatAndGenerateFromTheHelperProgram) {
  ORVANE_NEEDS_CLIENT_LIBRARY();
  ORVANE_IN_PID_NAMESPACE();
  DialectServer server(5s, {}, ORVANE_HELPER_PROGRAM);
  // The folder has to be written before the load below, which reads the model from it.
  tinymodel::writeFolder(server.folder() / "tiny-model", tinymodel::TinyModelOptions{});
  server.load("tiny", 1, true, server.folder() / "tiny-model");

  // Temperature 0 takes chance out of the sampling, and `num_predict` caps the reply at 8 tokens,
  // which bounds the count checked below.
  const json chat = {{"messages", {{{"role", "user"}, {"content", "hi"}}}},
                     {"stream", true},
                     {"options", {{"temperature", 0}, {"num_predict", 8}}}};
  auto verdict = runOllamaClient(server, "call", {{"ORVANE_BODY", chat.dump()}, {"ORVANE_METHOD", "chat"}});
  const json parts = verdict["result"];
  // At least one text line and the closing line are needed; stopping here otherwise keeps
  // parts.back() and the lookups below from running on a wrong value.
  ASSERT_TRUE(parts.is_array() && parts.size() >= 2) << verdict.dump();
  std::string text;
  for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
    EXPECT_EQ(parts[i]["done"], false);
    text += parts[i]["message"]["content"].get<std::string>();
  }
  EXPECT_FALSE(text.empty());
  const auto& last = parts.back();
  EXPECT_EQ(last["done"], true);
  EXPECT_EQ(last["model"], "tiny");
  // With random weights it is open whether the model ends by itself or runs into the cap, so both
  // reasons are accepted.
  EXPECT_THAT(last["done_reason"].get<std::string>(), testing::AnyOf("stop", "length"));
  const auto prompt = last["prompt_eval_count"].get<std::int64_t>();
  const auto generated = last["eval_count"].get<std::int64_t>();
  EXPECT_GT(prompt, 0);
  EXPECT_GE(generated, 1);
  EXPECT_LE(generated, 8);
  // The log has to agree with the counts in the reply, whatever they turn out to be.
  EXPECT_EQ(server.lastEntry("/api/chat")->tokens.value_or(-1), prompt + generated);

  const json generate = {{"prompt", "hello"}, {"options", {{"temperature", 0}, {"num_predict", 4}}}};
  verdict = runOllamaClient(server, "call", {{"ORVANE_BODY", generate.dump()}, {"ORVANE_METHOD", "generate"}});
  const json whole = verdict["result"];
  ASSERT_TRUE(whole.is_object()) << verdict.dump();
  EXPECT_EQ(whole["done"], true);
  EXPECT_FALSE(whole["response"].get<std::string>().empty());
  EXPECT_GT(whole["prompt_eval_count"].get<std::int64_t>(), 0);
  // The text can't be predicted, so the checks are on ranges: at least one token and at most the 4
  // that were asked for.
  EXPECT_GE(whole["eval_count"].get<std::int64_t>(), 1);
  EXPECT_LE(whole["eval_count"].get<std::int64_t>(), 4);
  EXPECT_GT(whole["total_duration"].get<std::int64_t>(), 0);
}

}  // namespace
}  // namespace ollama_chat
}  // namespace DialectTests
