// The Engine API over loopback, with the scripted backend in place of a model.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include <http/Client.hpp>
#include <http/Server.hpp>

#include "MLXHelperCore/HelperRouter.hpp"
#include "../http/Loopback.hpp"
#include "MLXHelperCore/RequestError.hpp"
#include "support/FakeGenerationBackend.hpp"

using namespace MLXHelperCore;
using nlohmann::json;
using TestSupport::FakeGenerationBackend;

namespace {

// The model named here differs from the alias the server is given, so replies that show
// `tiny-model` prove that the configured name is used, not the requested one.
constexpr const char* chatBody = R"({"model":"other","messages":[{"role":"user","content":"hi"}]})";
constexpr const char* chatStreamBody = R"({"model":"other","stream":true,"messages":[{"role":"user","content":"hi"}]})";

// Stands in for an embedding model: it returns one fixed vector for each input and counts one
// prompt token per input, or throws when `fail` is set.
class FakeEmbeddingBackend : public EmbeddingBackend {
 public:
  // Atomic because the test sets it while `embed` may run on a server thread.
  std::atomic<bool> fail = false;
  EmbeddingsResult embed(const std::vector<std::string>& input) override {
    if (fail) throw std::runtime_error("embedding failed");
    EmbeddingsResult r;
    for (std::size_t i = 0; i < input.size(); ++i) r.vectors.push_back({1.0f, 0.0f});
    r.promptTokens = static_cast<std::int64_t>(input.size());
    return r;
  }
  std::optional<std::int64_t> memoryBytes() const override { return 4096; }
};

// The prefix and then 24 lower-case hexadecimal digits.
bool isID(const std::string& text, const std::string& prefix) {
  // The exact length is checked first, since an empty tail would otherwise pass the digit search.
  // For `cmpl-` the whole id must be 29 characters long.
  if (!text.starts_with(prefix) || text.size() != prefix.size() + 24) return false;
  return text.find_first_not_of("0123456789abcdef", prefix.size()) == std::string::npos;
}

// A script that sends one piece of content and then keeps running until it is stopped. It holds no
// finished event, so tests must end it by dropping the client.
FakeGenerationBackend::Script endless() {
  FakeGenerationBackend::Script s;
  s.events = {GenerationEvent::content("first")};
  s.untilStopped = true;
  return s;
}

// Runs a real server on a loopback port for each test. The server starts with a state that has no
// model, so tests call `ready()` when they need one; the state is shared with the router, so that
// takes effect without a restart. Replacing the `state` pointer itself, or the host, needs `stop`
// and another `start`.
class EngineAPIServer : public ::testing::Test {
 protected:
  void SetUp() override { start(); }
  void TearDown() override {
    if (server) server->stop(std::chrono::milliseconds(100));
  }

  void start(std::string host = "127.0.0.1") {
    configuration.alias = "tiny-model";
    configuration.contextLength = 4096;
    configuration.created = 1700000000;
    configuration.host = host;
    // The callback holds its own reference to the counter, so it can still count after the
    // fixture's members are gone.
    configuration.shutdown = [calls = shutdownCalls] { ++*calls; };
    // The router receives the state and configuration here, so later changes to `configuration`
    // need another `start`. Assigning also destroys the previous server, which is why tests stop
    // it beforehand.
    server = std::make_unique<http::Server>(HelperRouter::make(state, configuration));
    server->start();
  }

  std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(server->port()) + path; }

  http::ClientResponse get(const std::string& path, http::Headers headers = {}) {
    http::Client client;
    http::ClientRequest request;
    request.url = url(path);
    request.headers = std::move(headers);
    return client.send(request);
  }

  http::ClientResponse post(const std::string& path, std::string body, http::Headers headers = {}) {
    http::Client client;
    http::ClientRequest request;
    request.method = "POST";
    request.url = url(path);
    request.body = std::move(body);
    request.headers = std::move(headers);
    request.headers.set("Content-Type", "application/json");
    return client.send(request);
  }

  // The lines of a streamed reply; `stopAfter` data lines, the client hangs up.
  std::vector<std::string> streamLines(const std::string& path, const std::string& body,
                                       std::size_t stopAfter = SIZE_MAX, http::ClientResponse* head = nullptr,
                                       http::CancelToken* cancel = nullptr,
                                       std::atomic<std::size_t>* received = nullptr) {
    http::Client client;
    http::ClientRequest request;
    request.method = "POST";
    request.url = url(path);
    request.body = body;
    request.headers.set("Content-Type", "application/json");
    std::vector<std::string> lines;
    // Counts the lines that carry data; the blank lines between events are stored but do not count
    // towards `stopAfter`.
    std::size_t data = 0;
    // A cancelled or broken connection throws, and the catch drops that error so that the lines
    // received up to then are still returned.
    try {
      auto response = client.streamLines(
          request,
          [&](const http::ClientResponse&, std::string_view line) {
            // The line is a view, so it is copied into the list to outlive the callback.
            lines.emplace_back(line);
            if (received) ++*received;
            // The line is stored before this test, so the one that reaches the limit is part of
            // the result. Returning false ends the reading.
            if (line.starts_with("data: ") && ++data >= stopAfter) return false;
            return true;
          },
          cancel);
      // Reached only when the stream ended without an exception; after a cancellation `head` keeps
      // what the caller put there.
      if (head) *head = response;
    } catch (const http::ClientError&) {}
    return lines;
  }

  // The cast picks the overload of `setReady` for generation; the embedding tests cast to
  // `EmbeddingBackend` in the same way.
  void ready() { state->setReady(std::static_pointer_cast<GenerationBackend>(backend)); }

  // Checks the common form of an error reply: status, JSON content type, the API version header,
  // and the type and message inside `error`.
  static void expectError(const http::ClientResponse& r, int status, const std::string& type,
                          const std::string& message) {
    EXPECT_EQ(r.status, status) << r.body;
    EXPECT_EQ(r.header("orvane-engine-api"), "1");
    EXPECT_EQ(r.header("Content-Type"), "application/json");
    auto body = json::parse(r.body);
    EXPECT_EQ(body["error"]["type"], type);
    EXPECT_EQ(body["error"]["message"], message);
  }

  // These members are declared before the server, so they are destroyed after it: the server goes
  // first while the state and backend it uses still exist.
  std::shared_ptr<FakeGenerationBackend> backend = std::make_shared<FakeGenerationBackend>();
  std::shared_ptr<HelperState> state = std::make_shared<HelperState>();
  std::shared_ptr<std::atomic<int>> shutdownCalls = std::make_shared<std::atomic<int>>(0);
  HelperConfiguration configuration;
  std::unique_ptr<http::Server> server;
};

// The body `{}` would be refused by the chat route for lacking `messages`, so the 503 shows that
// the loading check comes before decoding.
TEST_F(EngineAPIServer, WhileLoadingHealthAndGenerationRoutesAnswer503AndTheSmallRoutesWork) {
  auto health = get("/health");
  EXPECT_EQ(health.status, 503);
  EXPECT_EQ(health.body, R"({"status":"loading"})");
  EXPECT_EQ(health.header("orvane-engine-api"), "1");
  for (const char* path : {"/v1/chat/completions", "/v1/completions", "/tokenize", "/v1/embeddings"})
    expectError(post(path, "{}"), 503, "unavailable_error", "Loading model");

  auto models = get("/v1/models");
  EXPECT_EQ(models.status, 200);
  EXPECT_EQ(
      models.body,
      R"({"object":"list","data":[{"id":"tiny-model","object":"model","created":1700000000,"owned_by":"orvane"}]})");
  // Before a first generation the metrics hold the context figures alone, with no speed and no
  // memory entry.
  auto metrics = get("/orvane/metrics");
  EXPECT_EQ(metrics.status, 200);
  EXPECT_EQ(metrics.body, R"({"context_used":0,"context_total":4096})");

  ready();
  EXPECT_EQ(get("/health").body, R"({"status":"ok"})");
}

TEST_F(EngineAPIServer, AnEmbeddingModelRefusesGenerationAndAGenerationModelRefusesEmbeddings) {
  ready();
  // The body is not JSON, yet the answer is about the model, so the kind of model is checked
  // before the body is parsed.
  expectError(post("/v1/embeddings", "not even json"), 400, "invalid_request_error", std::string(noEmbeddingsMessage));

  auto embeddingState = std::make_shared<HelperState>();
  embeddingState->setReady(std::static_pointer_cast<EmbeddingBackend>(std::make_shared<FakeEmbeddingBackend>()));
  // The running router still holds the old state, so the server is stopped and started again to
  // use this one.
  state = embeddingState;
  server->stop(std::chrono::milliseconds(100));
  start();
  EXPECT_EQ(get("/health").body, R"({"status":"ok"})");
  // The chat body lacks the `prompt` and `content` that two of these routes need, which again
  // shows that the model check comes first.
  for (const char* path : {"/v1/chat/completions", "/v1/completions", "/tokenize"})
    expectError(post(path, chatBody), 400, "invalid_request_error", std::string(embeddingsOnlyMessage));
  auto reply = post("/v1/embeddings", R"({"input":["a","b"]})");
  EXPECT_EQ(reply.status, 200);
  // Comparing this way also passes when the header is absent; what matters is that an embeddings
  // reply does not ask to close the connection.
  EXPECT_FALSE(reply.header("Connection") == "close");
  EXPECT_EQ(json::parse(reply.body)["data"].size(), 2u);
  EXPECT_EQ(json::parse(get("/orvane/metrics").body)["memory_bytes"], 4096);
}

TEST_F(EngineAPIServer, ValidationErrorsCarryTheirExactStatusTypeAndMessage) {
  ready();
  struct Case {
    const char* path;
    std::string body;
    std::string message;
  };
  // The messages are compared in full. Indexes in a field path count from zero, so the second
  // message is `messages.1`, and when both `temperature` and `top_p` are out of range,
  // `temperature` is the one reported.
  const std::vector<Case> cases = {
      {"/v1/chat/completions", "", "Invalid request: the body must be a JSON object."},
      {"/v1/chat/completions", "{not json", "Invalid request: the body must be a JSON object."},
      {"/v1/chat/completions", "[]", "Invalid request: The request body must be an object."},
      {"/v1/chat/completions", "{}", "Invalid request: `messages` is required."},
      {"/v1/chat/completions", R"({"messages":[]})", "messages must not be empty"},
      {"/v1/chat/completions", R"({"messages":[{"role":"user","content":"a"},{"role":"robot","content":"b"}]})",
       "Invalid request: `messages.1.role` must be \"system\", \"user\", \"assistant\", \"tool\" or \"developer\"."},
      {"/v1/chat/completions", R"({"messages":[{"role":"user","content":"a"}],"max_tokens":"many"})",
       "Invalid request: `max_tokens` must be a whole number."},
      {"/v1/chat/completions", R"({"messages":[{"role":"user","content":"a"}],"temperature":-1})",
       "temperature must be 0 or greater"},
      {"/v1/completions", R"({"prompt":"a","temperature":-1,"top_p":0})", "temperature must be 0 or greater"},
      {"/v1/completions", R"({"prompt":"a","top_p":0})", "top_p must be in (0, 1]"},
      {"/v1/completions", R"({"prompt":"a","max_tokens":0})", "max_tokens must be at least 1"},
      {"/tokenize", R"({"content":5})", "Invalid request: `content` must be a string."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.path) + " " + c.body);
    expectError(post(c.path, c.body), 400, "invalid_request_error", c.message);
  }
  // The upper bound of `top_p` is inclusive, so 1 is accepted. The count of one then proves that
  // none of the refused requests above reached the backend's prepare step.
  EXPECT_EQ(post("/v1/completions", R"({"prompt":"a","top_p":1})").status, 200);
  EXPECT_EQ(backend->prepareCount(), 1);
}

TEST_F(EngineAPIServer, BackendRefusalsAndImagesToATextModelAreAnsweredBeforeTheGate) {
  ready();
  auto withImage =
      R"({"messages":[{"role":"user","content":[{"type":"image_url","image_url":{"url":"data:image/png;base64,AAAA"}}]}]})";
  expectError(post("/v1/chat/completions", withImage), 400, "invalid_request_error",
              "This model does not support images. Choose a vision model or remove the image.");
  // The image was refused from the request alone, before the backend was asked to prepare
  // anything.
  EXPECT_EQ(backend->prepareCount(), 0);
  // The two kinds of prepare failure get different answers: a `RequestError` for an exceeded
  // context is the client's fault and gives 400, while a plain exception gives 500 with its own
  // text as the message.
  backend->prepareError = std::make_exception_ptr(RequestError::contextExceeded(5000, 4096));
  auto refused = post("/v1/chat/completions", chatBody);
  EXPECT_EQ(refused.status, 400);
  backend->prepareError = std::make_exception_ptr(std::runtime_error("runtime broke"));
  expectError(post("/v1/completions", R"({"prompt":"a"})"), 500, "server_error", "runtime broke");
  // A failed prepare must leave the gate free, or the next generation would wait for ever.
  EXPECT_FALSE(state->gate().isBusyNow());
}

TEST_F(EngineAPIServer, TheBodyLimitIs32MiBExactly) {
  ready();
  std::string body = R"({"content":"ab"})";
  body.resize(maxRequestBodyBytes, ' ');  // trailing white space is still JSON
  // A body of exactly the limit is accepted. The fake tokenizer gives one token per character
  // here, so "ab" becomes 97 and 98.
  auto atLimit = post("/tokenize", body);
  EXPECT_EQ(atLimit.status, 200);
  EXPECT_EQ(atLimit.body, R"({"tokens":[97,98]})");
  // One more byte crosses the limit, and the answer is the same 400 as for a malformed body, not a
  // status of its own.
  body.push_back(' ');
  expectError(post("/tokenize", body), 400, "invalid_request_error",
              "Invalid request: the body must be a JSON object.");
}

TEST_F(EngineAPIServer, AWholeChatReplyHasItsHeadersAndUpdatesTheMetrics) {
  ready();
  backend->chatScript = [](const ChatCompletionRequest&) { return FakeGenerationBackend::reply({"Hel", "lo"}); };
  auto reply = post("/v1/chat/completions", chatBody);
  ASSERT_EQ(reply.status, 200) << reply.body;
  EXPECT_EQ(reply.header("Content-Type"), "application/json");
  EXPECT_EQ(reply.header("Content-Length"), std::to_string(reply.body.size()));
  // Generation replies close their connection, unlike the tokenize reply at the end of this test.
  EXPECT_EQ(reply.header("Connection"), "close");
  EXPECT_EQ(reply.header("orvane-engine-api"), "1");
  auto body = json::parse(reply.body);
  EXPECT_TRUE(isID(body["id"], "chatcmpl-"));
  EXPECT_EQ(body["model"], "tiny-model");
  EXPECT_EQ(body["choices"][0]["message"]["content"], "Hello");
  // The metrics come from the statistics of the generation that just finished, so this request
  // must follow the reply.
  auto metrics = json::parse(get("/orvane/metrics").body);
  EXPECT_EQ(metrics["context_used"], 7);
  EXPECT_EQ(metrics["tokens_per_second"], 100.0);

  auto text = post("/v1/completions", R"({"prompt":"a"})");
  EXPECT_EQ(text.header("Connection"), "close");
  EXPECT_TRUE(isID(json::parse(text.body)["id"], "cmpl-"));
  auto tokens = post("/tokenize", R"({"content":"a","add_special":true})");
  // `add_special` puts token 1 in front of 97, the code of "a".
  EXPECT_EQ(tokens.body, R"({"tokens":[1,97]})");
  EXPECT_FALSE(tokens.header("Connection") == "close");
}

TEST_F(EngineAPIServer, AStreamedReplyIsFramedAsServerSentEventsEndingWithDone) {
  ready();
  backend->chatScript = [](const ChatCompletionRequest&) { return FakeGenerationBackend::reply({"Hel", "lo"}); };
  http::ClientResponse head;
  auto lines = streamLines("/v1/chat/completions", chatStreamBody, SIZE_MAX, &head);
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.header("Content-Type"), "text/event-stream");
  EXPECT_EQ(head.header("Cache-Control"), "no-cache");
  EXPECT_EQ(head.header("orvane-engine-api"), "1");
  // The length of a stream is not known when its headers are sent, so no `Content-Length` may
  // appear.
  EXPECT_FALSE(head.header("Content-Length").has_value());
  ASSERT_GE(lines.size(), 4u);
  EXPECT_EQ(lines.back(), "");
  EXPECT_EQ(lines[lines.size() - 2], "data: [DONE]");
  std::string content, id;
  // Lines come in pairs, an event and a blank, and the loop leaves out the last pair, which is
  // `[DONE]`. With six lines it visits 0 and 2, and stops at 4 because 4 + 2 is not below 6.
  for (std::size_t i = 0; i + 2 < lines.size(); i += 2) {
    ASSERT_TRUE(lines[i].starts_with("data: ")) << lines[i];
    EXPECT_EQ(lines[i + 1], "");  // each event ends with a blank line
    // Skips the six characters of `data: `.
    auto chunk = json::parse(lines[i].substr(6));
    // The first chunk sets the id that the following ones must repeat.
    if (id.empty()) id = chunk["id"];
    EXPECT_EQ(chunk["id"], id);
    EXPECT_EQ(chunk["model"], "tiny-model");
    auto delta = chunk["choices"][0]["delta"];
    // Not each delta has to carry content, so those without it are passed over while the text is
    // put together.
    if (delta.contains("content")) content += delta["content"].get<std::string>();
  }
  EXPECT_EQ(content, "Hello");
  EXPECT_TRUE(isID(id, "chatcmpl-"));
  EXPECT_EQ(json::parse(get("/orvane/metrics").body)["context_used"], 7);

  auto text = streamLines("/v1/completions", R"({"prompt":"a","stream":true})");
  EXPECT_EQ(text[text.size() - 2], "data: [DONE]");
  EXPECT_TRUE(isID(json::parse(text[0].substr(6))["id"], "cmpl-"));
}

// A client that gives up on its request closes its connection in an orderly
// way (`curl -m`, an SDK's abort): the generation stops, whole or streamed,
// and the model is free for the next request.
TEST_F(EngineAPIServer, AClientThatClosesAfterItsRequestStopsTheGeneration) {
  ready();
  for (const std::string body : {chatBody, chatStreamBody}) {
    SCOPED_TRACE(body);
    backend->chatScript = [](const ChatCompletionRequest&) { return endless(); };
    // The backend's count runs on over both rounds of the loop, so each round compares with its
    // own starting value.
    const int stopsBefore = backend->stopCount();
    {
      // A raw connection lets the test send a complete request and then close at the end of this
      // block without reading a reply.
      http::test::RawConnection conn(server->port());
      conn.send(
          "POST /v1/chat/completions HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
          "Content-Length: " +
          std::to_string(body.size()) + "\r\n\r\n" + body);
      // Waits until the generation runs; closing earlier could end the request before there was
      // anything to stop.
      backend->waitUntilRunning(1);
    }
    while (state->gate().isBusyNow()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // The gate is free by now, so the generation must have ended, and the higher stop count shows
    // that it was told to stop and did not finish by itself.
    EXPECT_EQ(backend->running(), 0);
    EXPECT_GT(backend->stopCount(), stopsBefore);
    backend->chatScript = [](const ChatCompletionRequest&) { return FakeGenerationBackend::reply({"next"}); };
    EXPECT_EQ(json::parse(post("/v1/chat/completions", chatBody).body)["choices"][0]["message"]["content"], "next");
  }
}

TEST_F(EngineAPIServer, AStreamThatFailsHalfWayEndsWithOneErrorEventAndThenDone) {
  ready();
  backend->chatScript = [](const ChatCompletionRequest&) {
    auto s = FakeGenerationBackend::reply({"partial"});
    // Removes the finished event at the end of the script, so the failure comes after some content
    // but before any statistics.
    s.events.pop_back();
    s.error = std::make_exception_ptr(std::runtime_error("the model ran out of memory"));
    return s;
  };
  auto lines = streamLines("/v1/chat/completions", chatStreamBody);
  ASSERT_GE(lines.size(), 4u);
  // The stream ends with four lines: the error event, a blank, `[DONE]` and a blank. Hence the
  // error is fourth from the end and `[DONE]` second.
  EXPECT_EQ(lines[lines.size() - 4],
            R"(data: {"error":{"message":"the model ran out of memory","type":"server_error"}})");
  EXPECT_EQ(lines[lines.size() - 2], "data: [DONE]");
  // A failed generation records no statistics, and it must still give the gate back.
  EXPECT_FALSE(state->lastStats().has_value());
  EXPECT_FALSE(state->gate().isBusyNow());
}

TEST_F(EngineAPIServer, EventsThatEndWithoutTheirStatisticsAreAnErrorNeverAStopWithZeroUsage) {
  ready();
  // Drops the finished event but sets no error, so the events just run out. The server has to
  // notice this itself, since nothing is thrown.
  auto cutOff = [] {
    auto s = FakeGenerationBackend::reply({"partial"});
    s.events.pop_back();
    return s;
  };
  backend->chatScript = [&](const ChatCompletionRequest&) { return cutOff(); };
  backend->completionScript = [&](const CompletionRequest&) { return cutOff(); };
  const std::string message = "The generation ended before its reply was complete.";

  auto lines = streamLines("/v1/chat/completions", chatStreamBody);
  ASSERT_GE(lines.size(), 4u);
  EXPECT_EQ(lines[lines.size() - 4], R"(data: {"error":{"message":")" + message + R"(","type":"server_error"}})");
  EXPECT_EQ(lines[lines.size() - 2], "data: [DONE]");
  // A client would take this finish reason for a complete reply, so it must not appear in the
  // stream at all.
  for (const auto& line : lines) EXPECT_EQ(line.find("finish_reason\":\"stop"), std::string::npos) << line;

  // A whole reply has not sent its status yet, so the same failure can be a real 500, while the
  // stream above could only report it as an event.
  expectError(post("/v1/chat/completions", R"({"messages":[{"role":"user","content":"hi"}]})"), 500, "server_error",
              message);
  expectError(post("/v1/completions", R"({"prompt":"a"})"), 500, "server_error", message);
  auto text = streamLines("/v1/completions", R"({"prompt":"a","stream":true})");
  ASSERT_GE(text.size(), 4u);
  EXPECT_NE(text[text.size() - 4].find(message), std::string::npos);
  EXPECT_FALSE(state->lastStats().has_value());
  EXPECT_FALSE(state->gate().isBusyNow());
}

TEST_F(EngineAPIServer, TheNoDiskCacheHeaderIsReadAsTheRouteSays) {
  ready();
  // Atomic because the script writes it on a server thread. It starts at -1, a value the script
  // never writes.
  std::atomic<int> usesDiskCache = -1;
  backend->chatScript = [&](const ChatCompletionRequest& r) {
    usesDiskCache = r.usesDiskCache ? 1 : 0;
    return FakeGenerationBackend::reply({"ok"});
  };
  struct Case {
    std::optional<std::string> value;
    bool expected;
  };
  // "0" and "false" keep the disk cache on, whatever the letter case or surrounding blanks. Other
  // values turn it off, and so does an empty one, which therefore differs from an absent header.
  const std::vector<Case> cases = {{std::nullopt, true}, {"0", true},     {" FaLsE\t", true}, {"false", true},
                                   {"1", false},         {"true", false}, {"yes", false},     {"", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value.value_or("(absent)"));
    http::Headers headers;
    if (c.value) headers.set("orvane-no-disk-cache", *c.value);
    ASSERT_EQ(post("/v1/chat/completions", chatBody, headers).status, 200);
    EXPECT_EQ(usesDiskCache, c.expected ? 1 : 0);
  }
}

TEST_F(EngineAPIServer, TheGateIsHeldOnlyWhileGeneratingAndOtherRoutesAnswerMeanwhile) {
  ready();
  backend->chatScript = [](const ChatCompletionRequest&) { return endless(); };
  // The two clients run on their own threads while this one steers them: the first is held open by
  // an endless script, the second queues behind it, and cancelling the first must let the second
  // through.
  http::CancelToken hangUp;
  std::atomic<std::size_t> firstReceived = 0;
  auto first = std::async(std::launch::async, [&] {
    return streamLines("/v1/chat/completions", chatStreamBody, SIZE_MAX, nullptr, &hangUp, &firstReceived);
  });
  // The script is replaced further down, so the first request has to be running with the endless
  // one before that happens.
  backend->waitUntilRunning(1);
  EXPECT_TRUE(state->gate().isBusyNow());

  // A second stream waits for the gate; small routes and tokenize answer
  // at once.
  backend->chatScript = [](const ChatCompletionRequest&) { return FakeGenerationBackend::reply({"second"}); };
  auto second = std::async(std::launch::async, [&] { return streamLines("/v1/chat/completions", chatStreamBody); });
  while (state->gate().waitingNow() != 1) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  // The second request is known to be queued at this point, so these answers show that the small
  // routes do not wait behind it.
  EXPECT_EQ(get("/health").status, 200);
  EXPECT_EQ(post("/tokenize", R"({"content":"x"})").body, R"({"tokens":[120]})");
  EXPECT_TRUE(state->gate().isBusyNow());

  // The first client hangs up, once its first chunk has arrived, while its
  // generation writes nothing more: its generation stops and the second one
  // runs.
  while (firstReceived == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  // Cancelling just after the first chunk makes sure that `firstLines` is not empty, and it
  // happens while the generation has nothing more to write, so a failed write cannot be what
  // reveals the lost client.
  hangUp.cancel();
  auto firstLines = first.get();
  ASSERT_FALSE(firstLines.empty());
  // The first stream was cut off, so its last line is not the closing marker.
  EXPECT_NE(firstLines.back(), "data: [DONE]");
  auto lines = second.get();
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines[lines.size() - 2], "data: [DONE]");
  // A peak of one proves that the two generations never overlapped. The tokenize call does not add
  // to the generate count, which stays at two.
  EXPECT_EQ(backend->mostRunningAtOnce(), 1);
  EXPECT_EQ(backend->running(), 0);
  EXPECT_EQ(backend->generateCount(), 2);
  EXPECT_FALSE(state->gate().isBusyNow());
}

TEST_F(EngineAPIServer, AWholeReplyWhoseClientLeavesFreesTheGate) {
  ready();
  // The reply is not streamed, so nothing has been sent to the client when it leaves.
  backend->completionScript = [](const CompletionRequest&) { return endless(); };
  http::CancelToken cancel;
  auto client = std::async(std::launch::async, [&] {
    http::Client c;
    http::ClientRequest request;
    request.method = "POST";
    request.url = url("/v1/completions");
    request.body = R"({"prompt":"a"})";
    // The cancelled request is expected to throw; catching it here keeps `client.get()` from
    // throwing it again.
    try {
      c.send(request, &cancel);
    } catch (const http::ClientError&) {}
  });
  backend->waitUntilRunning(1);
  cancel.cancel();
  client.get();
  while (state->gate().isBusyNow()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_EQ(backend->running(), 0);
  // Whether the statistics were recorded is left open, but if they are there, they must say that
  // the generation was cancelled.
  EXPECT_FALSE(state->lastStats().has_value() && state->lastStats()->stopReason != StopReason::cancelled);
}

TEST_F(EngineAPIServer, AnEmbeddingWaitsForARunningGenerationAndItsFailureReleasesTheGate) {
  auto embedder = std::make_shared<FakeEmbeddingBackend>();
  ready();
  state->setReady(std::static_pointer_cast<EmbeddingBackend>(embedder));
  // The test takes the gate itself in place of a real generation. The request must then show up as
  // waiting, and is answered after the release.
  state->gate().acquireBlocking();  // a generation in progress
  auto waiting = std::async(std::launch::async, [&] { return post("/v1/embeddings", R"({"input":"a"})"); });
  while (state->gate().waitingNow() != 1) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  state->gate().releaseBlocking();
  EXPECT_EQ(waiting.get().status, 200);

  embedder->fail = true;
  expectError(post("/v1/embeddings", R"({"input":"a"})"), 500, "server_error", "embedding failed");
  embedder->fail = false;
  // This request would hang if the failed one had kept the gate, so its 200 shows that the gate is
  // released on an exception too.
  EXPECT_EQ(post("/v1/embeddings", R"({"input":"a"})").status, 200);
  // The embeddings route words its own decoding failures.
  auto missing = post("/v1/embeddings", R"({"inputs":"a"})");
  // The misspelt key is ignored, which leaves `input` missing. The message comes without the
  // "Invalid request:" that other routes put in front.
  EXPECT_EQ(json::parse(missing.body)["error"]["message"], "input must be a string or a list of strings");
}

// No model is made ready here, so shutdown also works while loading. The callback may run after
// the reply has arrived, so the test polls for it and then checks that it ran exactly once.
TEST_F(EngineAPIServer, ShutdownAnswersFirstAndStopsAMomentLater) {
  auto reply = post("/orvane/shutdown", "");
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.body, R"({"status":"shutting_down"})");
  while (*shutdownCalls == 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_EQ(*shutdownCalls, 1);
}

TEST_F(EngineAPIServer, FrameworkErrorsBecomeErrorBodiesWithTheVersionHeader) {
  // A path without a route must give the same JSON error form and version header as the API's own
  // refusals, which `expectError` checks.
  expectError(get("/nowhere"), 404, "invalid_request_error", "Not Found");
}

TEST_F(EngineAPIServer, BrowserRequestsAndForeignHostNamesAreRefused) {
  ready();
  // The mere presence of an `Origin` header is enough for a refusal, and the value `null` is
  // refused like a real address.
  expectError(post("/orvane/shutdown", "", {{"Origin", "http://evil.example"}}), 403, "invalid_request_error",
              "Requests from web pages are not accepted.");
  expectError(get("/health", {{"Origin", "null"}}), 403, "invalid_request_error",
              "Requests from web pages are not accepted.");
  expectError(get("/health", {{"Host", "evil.example:8080"}}), 403, "invalid_request_error",
              "The Host header must name a loopback address.");
  // The refused shutdown request must not have reached the callback.
  EXPECT_EQ(*shutdownCalls, 0);
  // Loopback names and addresses pass with or without a port, and the port need not be the one the
  // server listens on.
  for (const char* host : {"localhost", "localhost:1234", "127.0.0.1:9", "[::1]:80", "127.1.2.3"}) {
    SCOPED_TRACE(host);
    EXPECT_EQ(get("/health", {{"Host", host}}).status, 200);
  }
}

TEST_F(EngineAPIServer, BoundToAnotherHostTheHostNameIsNotCheckedButOriginsStillAre) {
  // The host is part of the configuration read by `start`, so the server has to be started again
  // with the new one.
  server->stop(std::chrono::milliseconds(100));
  start("0.0.0.0");
  ready();
  // On a server bound beyond loopback, clients may use whatever name the machine has, so this host
  // is accepted, while the `Origin` check stays in force.
  EXPECT_EQ(get("/health", {{"Host", "my-mac.local:8080"}}).status, 200);
  EXPECT_EQ(get("/health", {{"Origin", "http://my-mac.local"}}).status, 403);
}

}  // namespace

TEST(DecodingErrorMessage, NamesTheFieldAndWhatItMustBe) {
  // `decodingErrorMessage` takes an exception pointer, so each error is wrapped first.
  auto msg = [](DecodingError e) { return decodingErrorMessage(std::make_exception_ptr(e)); };
  using P = CodingPath;
  // The path leads to the object that lacks the key, here the body itself, and the key is given
  // separately.
  EXPECT_EQ(msg(DecodingError::keyNotFound({}, "messages")), "Invalid request: `messages` is required.");
  EXPECT_EQ(msg(DecodingError::typeMismatch(P{CodingKey::named("max_tokens")}, ExpectedType::int64)),
            "Invalid request: `max_tokens` must be a whole number.");
  EXPECT_EQ(msg(DecodingError::typeMismatch({}, ExpectedType::object)),
            "Invalid request: The request body must be an object.");
  // An explicit null gets its own wording, unlike the missing key above.
  EXPECT_EQ(msg(DecodingError::valueNotFound(P{CodingKey::named("stream")}, ExpectedType::boolean)),
            "Invalid request: `stream` must be true or false, not null.");
  // The general description is replaced by one that names the field, while the specific one in the
  // next case is kept and just gets the prefix.
  EXPECT_EQ(msg(DecodingError::dataCorrupted(P{CodingKey::named("stop")}, "The given data was not valid.")),
            "Invalid request: `stop` is not valid.");
  EXPECT_EQ(msg(DecodingError::dataCorrupted(P{CodingKey::named("stop")}, "stop must hold at most 4 texts")),
            "Invalid request: stop must hold at most 4 texts");
  // With an empty path there is no field to name, so the message is about the whole body.
  EXPECT_EQ(msg(DecodingError::dataCorrupted({}, "The given data was not valid JSON.")),
            "Invalid request: the body must be a JSON object.");
  // An exception that is not a `DecodingError` gets the same message, and its own text "io" is not
  // passed on.
  EXPECT_EQ(decodingErrorMessage(std::make_exception_ptr(std::runtime_error("io"))),
            "Invalid request: the body must be a JSON object.");
}
