/*
 * Checks the client's chat streaming, health and metrics calls against a fake engine on a local
 * port. A test stores a reply in the fake, makes the call and compares the result; the body of the
 * last chat request is kept as well, so that the encoding of requests can be checked.
 * collectChunks runs a chat stream to its end and returns the chunks together with the error that
 * stopped it, if there was one. Chunk decoding is also tested directly, without a server.
 */
#include <EngineKit/EngineClient.hpp>
#include <EngineKit/EngineClientError.hpp>

#include <conc/TaskHandle.hpp>
#include <conc/ThreadPool.hpp>
#include <http/Server.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace EngineKit {
namespace {

// A fake engine on 127.0.0.1: each route answers with what the test set.
struct FakeEngine {
  struct Reply {
    unsigned status = 200;
    std::string body;
    http::Headers headers;
  };
  // Guards the three replies and lastChatBody, which the handlers share with the test thread.
  std::mutex mutex;
  Reply chat, health, metrics;
  std::string lastChatBody;
  std::unique_ptr<http::Server> server;
  conc::ThreadPool streams{2};  // joined before the test ends, so nothing outlives it

  FakeEngine() {
    http::Router router;
    // Takes a pointer to member, so the handler looks up the reply when a request arrives. That
    // lets a test change replies after the routes are fixed and the server is running.
    auto answer = [this](Reply FakeEngine::*which) {
      return [this, which](http::RequestContext& ctx) {
        std::lock_guard lock(mutex);
        if (which == &FakeEngine::chat) lastChatBody = ctx.body();
        const Reply& r = this->*which;
        auto resp = http::Response::text(r.status, r.body, "text/event-stream");
        // Applied after the response is built, so a reply can add headers such as the engine's
        // version.
        for (const auto& [k, v] : r.headers) resp.headers.set(k, v);
        return resp;
      };
    };
    router.post("/v1/chat/completions", answer(&FakeEngine::chat));
    router.get("/health", answer(&FakeEngine::health));
    router.get("/orvane/metrics", answer(&FakeEngine::metrics));
    server = std::make_unique<http::Server>(std::move(router));
    server->start();
  }
  ~FakeEngine() { server->stop(std::chrono::milliseconds(0)); }
  EngineClient client(bool requestsProgress = true) {
    return EngineClient(EngineClient::baseURL(server->port()), requestsProgress, {}, &streams);
  }
};

// Holds chunks and error side by side, because a stream can deliver text first and fail
// afterwards.
struct ChatOutcome {
  std::vector<ChatChunk> chunks;
  std::optional<EngineClientError> error;
};

ChatOutcome collectChunks(conc::AsyncStream<ChatChunk> stream) {
  conc::ThreadPool pool(1);
  auto task = [](conc::AsyncStream<ChatChunk> s) -> conc::Task<ChatOutcome> {
    ChatOutcome o;
    // Only EngineClientError becomes part of the outcome. Another exception passes through get()
    // and fails the test.
    try {
      while (auto c = co_await s.next()) o.chunks.push_back(*c);
    } catch (const EngineClientError& e) {
      o.error = e;
    }
    co_return o;
  };
  return conc::spawn(pool, task(std::move(stream))).get();
}

std::string contentOf(const ChatOutcome& o) {
  std::string s;
  for (const auto& c : o.chunks) s += c.content;
  return s;
}

// The text is pasted in without escaping, so it must not contain quotes, backslashes or control
// characters.
std::string delta(const std::string& text) {
  return "data: {\"choices\":[{\"index\":0,\"delta\":{\"content\":\"" + text + "\"},\"finish_reason\":null}]}\n\n";
}
// Carries a finish reason and no content, so it adds nothing to the text.
const std::string finish = "data: {\"choices\":[{\"index\":0,\"delta\":{},\"finish_reason\":\"stop\"}]}\n\n";

TEST(EngineClient, StreamedRepliesBecomeChunksOrErrors) {
  FakeEngine engine;
  const std::string truncated(EngineClient::truncatedReplyMessage);
  struct Case {
    const char* name;
    unsigned status;
    std::string body;
    std::string text;
    std::optional<EngineClientError> error;
  };
  // A stream ends well at [DONE] or, without it, once a finish reason has come. With neither, as
  // in "cut short", the text "ab" is still delivered and the truncation error follows. Events
  // after [DONE] are dropped, an error member wins over choices in the same event, and "[DONE] "
  // with a trailing space is read as chunk data and rejected. For a failed status the message
  // comes from the JSON error, or is the body itself if that is plain text.
  const std::vector<Case> cases = {
      {"done mark", 200, delta("Hel") + delta("lo") + finish + "data: [DONE]\n\n", "Hello", {}},
      {"first event done", 200, "data: [DONE]\n\n" + delta("x"), "", {}},
      {"crlf line ends",
       200,
       "data: {\"choices\":[{\"delta\":{\"content\":\"a\"}}]}\r\n\r\ndata: [DONE]\r\n\r\n",
       "a",
       {}},
      {"finish reason without done", 200, delta("a") + finish, "a", {}},
      {"cut short", 200, delta("a") + delta("b"), "ab", EngineClientError::server(truncated)},
      {"last event without blank line or line feed",
       200,
       delta("a") + "data: {\"choices\":[{\"delta\":{},\"finish_reason\":\"stop\"}]}",
       "a",
       {}},
      {"error event mid-stream", 200,
       delta("a") + "data: {\"error\":{\"message\":\"boom\",\"type\":\"server_error\"}}\n\n", "a",
       EngineClientError::server("boom")},
      {"error without message", 200, "data: {\"error\":{},\"choices\":[{\"delta\":{\"content\":\"x\"}}]}\n\n", "",
       EngineClientError::server("unknown error")},
      {"done with a space is not the end", 200, "data: [DONE] \n\n", "", EngineClientError::malformedChunk("[DONE] ")},
      {"status with json error", 404, "{\"error\":{\"message\":\"no such model\",\"type\":\"x\"}}", "",
       EngineClientError::http(404, "no such model")},
      {"status with plain text", 500, "it broke", "", EngineClientError::http(500, "it broke")},
      {"status with empty body", 503, "", "", EngineClientError::http(503, "")},
  };
  for (const auto& c : cases) {
    {
      // The inner block frees the mutex before the call. The handler locks it too, so holding it
      // while waiting for the reply would hang the test.
      std::lock_guard lock(engine.mutex);
      engine.chat = {c.status, c.body, {}};
    }
    auto o = collectChunks(engine.client().streamChat(ChatRequest("m", {ChatMessage(ChatRole::user, "hi")})));
    EXPECT_EQ(contentOf(o), c.text) << c.name;
    EXPECT_EQ(o.error, c.error) << c.name << (o.error ? std::string(": ") + o.error->what() : "");
  }
}

TEST(EngineClient, ChunksCarryFirstChoiceAndSkipEmptyRecords) {
  // A record with nothing to report yields no chunk. Usage or prompt progress is enough to make
  // one, even if choices is empty or absent, as the records further down show.
  EXPECT_EQ(EngineClient::decodeChunk("{\"choices\":[]}"), std::nullopt);
  // The second choice, with "b" and "stop", must leave no trace in the chunk.
  auto two = EngineClient::decodeChunk(
      "{\"choices\":[{\"delta\":{\"content\":\"a\",\"reasoning_content\":\"r\"},\"finish_reason\":\"length\"},"
      "{\"delta\":{\"content\":\"b\"},\"finish_reason\":\"stop\"}]}");
  ASSERT_TRUE(two);
  EXPECT_EQ(two->content, "a");
  EXPECT_EQ(two->reasoning, "r");
  EXPECT_EQ(two->finishReason, "length");
  auto usage =
      EngineClient::decodeChunk("{\"usage\":{\"prompt_tokens\":3,\"completion_tokens\":1,\"total_tokens\":4}}");
  ASSERT_TRUE(usage && usage->usage);
  EXPECT_EQ(usage->usage->totalTokens, 4);
  auto progress = EngineClient::decodeChunk(
      "{\"choices\":[],\"prompt_progress\":{\"total\":10,\"cache\":0,\"processed\":5,\"time_ms\":1.5}}");
  ASSERT_TRUE(progress && progress->promptProgress);
  EXPECT_EQ(progress->promptProgress->processed, 5);
  // Longer than the error will quote: of the 300 characters only the first 200 are kept.
  std::string junk(300, 'z');
  try {
    EngineClient::decodeChunk(junk);
    FAIL();
  } catch (const EngineClientError& e) {
    EXPECT_EQ(e, EngineClientError::malformedChunk(junk.substr(0, 200)));
  }
}

TEST(EngineClient, ReturnProgressIsAskedForOnlyWhenUnset) {
  FakeEngine engine;
  {
    std::lock_guard lock(engine.mutex);
    engine.chat = {200, "data: [DONE]\n\n", {}};
  }
  struct Case {
    bool requestsProgress;
    bool stream;
    std::optional<bool> returnProgress;
    std::optional<bool> sent;
  };
  // The client adds return_progress as true only if it was set up to ask, the request streams and
  // the caller left the value unset. A caller's false is sent as false; in the last two rows the
  // member is left out altogether.
  for (const auto& c : std::vector<Case>{
           {true, true, {}, true}, {true, true, false, false}, {true, false, {}, {}}, {false, true, {}, {}}}) {
    ChatRequest r("m", {ChatMessage(ChatRole::user, "hi")});
    r.stream = c.stream;
    r.returnProgress = c.returnProgress;
    collectChunks(engine.client(c.requestsProgress).streamChat(r));
    std::lock_guard lock(engine.mutex);
    auto j = OrvaneCore::JSON::parse(engine.lastChatBody);
    // Stays empty if the member is missing, which keeps "not sent" apart from "sent as false".
    std::optional<bool> sent;
    if (j.contains("return_progress")) sent = j["return_progress"].get<bool>();
    EXPECT_EQ(sent, c.sent);
  }
}

TEST(EngineClient, RelayedToolSchemaReachesTheEngineInItsAuthorsKeyOrder) {
  FakeEngine engine;
  {
    std::lock_guard lock(engine.mutex);
    engine.chat = {200, "data: [DONE]\n\n", {}};
  }
  // As a caller wrote them: keys neither sorted nor in reverse.
  const std::string tool = R"({"type":"function","function":{"name":"search","description":"Find pages","parameters":)"
                           R"({"type":"object","properties":{"query":{"type":"string"},"limit":{"type":"integer"},)"
                           R"("after":{"type":"string"}},"required":["query"]}}})";
  const std::string schema = R"({"type":"object","properties":{"title":{"type":"string"},"body":{"type":"string"}}})";
  const auto decoder = OrvaneCore::makeSnakeCaseJSONDecoder();
  const auto toolValue = decoder.decode<JSONValue>(tool);
  EXPECT_EQ(OrvaneCore::JSONEncoder{}.encode(toolValue), tool);  // decode, then encode again

  ChatRequest r("m", {ChatMessage(ChatRole::user, "hi")}, {}, {}, {}, {}, std::vector<JSONValue>{toolValue},
                ChatResponseFormat::jsonSchema("Note", decoder.decode<JSONValue>(schema), true));
  // The outer std::map sorts its keys, but the value inside has b before a and must keep that
  // order.
  r.chatTemplateKwargs = std::map<std::string, JSONValue>{{"zeta", decoder.decode<JSONValue>(R"({"b":1,"a":2})")}};
  collectChunks(engine.client().streamChat(r));

  std::lock_guard lock(engine.mutex);
  const auto sent = OrvaneCore::JSON::parse(engine.lastChatBody);  // keeps the order it reads
  // Compares the written text, not parsed values, so a change in key order alone makes the check
  // fail.
  EXPECT_EQ(sent["tools"][0].dump(), tool);
  EXPECT_EQ(sent["response_format"]["json_schema"]["schema"].dump(), schema);
  EXPECT_EQ(sent["chat_template_kwargs"].dump(), R"({"zeta":{"b":1,"a":2}})");
  // The request's own keys stay sorted, as the engines' encoder writes them.
  EXPECT_EQ(sent["response_format"].begin().key(), "json_schema");
  // Looks at the top-level keys only; the nested tool and schema keys are meant to stay unsorted.
  std::vector<std::string> keys;
  for (auto it = sent.begin(); it != sent.end(); ++it) keys.push_back(it.key());
  EXPECT_TRUE(std::is_sorted(keys.begin(), keys.end())) << engine.lastChatBody;
  // What the engine reads back writes out the same again.
  EXPECT_EQ(OrvaneCore::JSONEncoder{}.encode(decoder.decode<JSONValue>(sent["tools"][0].dump())), tool);
}

TEST(EngineClient, HealthFollowsStatusBodyAndVersionHeader) {
  FakeEngine engine;
  using H = EngineClient::Health;
  struct Case {
    unsigned status;
    std::string body;
    std::optional<std::string> version;
    EngineClient::HealthReport report;
  };
  // Status 503 means loading even if the body says ok. With 200 the engine is ok unless the body
  // has loaded as false, and a body that is not JSON does no harm. Status 500 is reported as an
  // error carrying its code. The version must be a whole integer: " 1 " gives 1 despite the
  // spaces, while "1.0" and "v1" give none rather than a partial number.
  const std::vector<Case> cases = {
      {503, "{\"status\":\"ok\"}", " 1 ", {H::loading(), 1}},
      {200, "{\"loaded\":false}", "1", {H::loading(), 1}},
      {200, "{\"loaded\":true}", {}, {H::ok(), {}}},
      {200, "{\"status\":\"ok\"}", "1.0", {H::ok(), {}}},
      {200, "not json", "v1", {H::ok(), {}}},
      {500, "", "", {H::error(500), {}}},
  };
  conc::ThreadPool pool(1);
  for (const auto& c : cases) {
    {
      std::lock_guard lock(engine.mutex);
      // Replaces the whole reply, headers included, so a version from the previous case cannot
      // carry over.
      engine.health = {c.status, c.body, {}};
      if (c.version) engine.health.headers.set("orvane-engine-api", *c.version);
    }
    // get() waits within the same expression, so the temporary client outlives the task that uses
    // it.
    EXPECT_EQ(conc::spawn(pool, engine.client().healthReport()).get(), c.report) << c.status << " " << c.body;
  }
}

TEST(EngineClient, MetricsAreReadOrTheStatusFails) {
  FakeEngine engine;
  conc::ThreadPool pool(1);
  {
    std::lock_guard lock(engine.mutex);
    engine.metrics = {
        200, "{\"tokens_per_second\":12.5,\"context_used\":10,\"context_total\":4096,\"memory_bytes\":99}", {}};
  }
  auto m = conc::spawn(pool, engine.client().metrics()).get();
  // The reply holds four of the six values. The other two must be empty, not zero, so that a
  // missing figure can be told from a real one.
  EXPECT_EQ(m, (EngineMetrics{12.5, std::nullopt, 10, 4096, 99, std::nullopt}));
  {
    std::lock_guard lock(engine.mutex);
    engine.metrics = {500, "{\"error\":{\"message\":\"down\"}}", {}};
  }
  // A failed status must throw, not come back as metrics with nothing in them.
  EXPECT_THROW(conc::spawn(pool, engine.client().metrics()).get(), EngineClientError);
}

}  // namespace
}  // namespace EngineKit
