/*
 * Drives EngineClient against an HTTP server on a local port and checks both what it sends and
 * what it makes of the reply. A test sets the answer, runs the client's task to its end and then
 * reads back the last request the server saw. The final two tests turn to EngineSession, which
 * caps the requests in flight to one engine and makes further callers wait until a slot is free.
 */
#include <EngineKit/EngineClient.hpp>
#include <EngineKit/EngineClientError.hpp>

#include <OrvaneCore/coding/JSONCoding.hpp>
#include <conc/TaskHandle.hpp>
#include <conc/ThreadPool.hpp>
#include <http/Server.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <thread>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace EngineKit {
namespace {

using namespace std::chrono_literals;

// A fake engine on 127.0.0.1 answering every route with one handler the test
// sets, and remembering the last request it saw.
struct FakeRoutesEngine {
  struct Seen {
    std::string method, path, query, body;
    http::Headers headers;
  };
  // Guards answer and last, which the server's handler uses while the test thread sets replies and
  // reads requests.
  std::mutex mutex;
  std::function<http::Response(const Seen&)> answer;
  Seen last;
  std::unique_ptr<http::Server> server;
  conc::ThreadPool streams{2};

  FakeRoutesEngine() {
    http::Router router;
    // The mutex is held while answer runs, so last always belongs to the reply being made. A test
    // must set answer before the first request, because calling an empty std::function throws.
    auto handle = [this](http::RequestContext& ctx) {
      std::lock_guard lock(mutex);
      last = {ctx.method, ctx.path, ctx.query, ctx.body(), ctx.headers};
      return answer(last);
    };
    // Each path takes GET and POST, so a wrong method shows up in seen().method instead of as a
    // missing route.
    for (const char* path : {"/slots", "/tokenize", "/v1/messages/count_tokens", "/apply-template", "/v1/embeddings",
                             "/v1/relay", "/v1/relay/:rest"}) {
      router.get(path, handle);
      router.post(path, handle);
    }
    server = std::make_unique<http::Server>(std::move(router));
    server->start();
  }
  ~FakeRoutesEngine() { server->stop(std::chrono::milliseconds(0)); }

  // The lambda keeps its own copies, so the same reply serves each request until the next call.
  void reply(unsigned status, std::string body) {
    std::lock_guard lock(mutex);
    answer = [status, body](const Seen&) { return http::Response::text(status, body, "application/json"); };
  }
  Seen seen() {
    std::lock_guard lock(mutex);
    return last;
  }
  // The client gets a pointer to streams, so it must not be used once this engine is destroyed.
  EngineClient client(std::map<std::string, std::string> headers = {}) {
    return EngineClient(EngineClient::baseURL(server->port()), true, std::move(headers), &streams);
  }
};

// Runs a task on a pool of its own and blocks until it ends. get() hands back the value or
// rethrows what the task threw, which the EXPECT_THROW checks rely on.
template <class T>
T run(conc::Task<T> task) {
  conc::ThreadPool pool(1);
  return conc::spawn(pool, std::move(task)).get();
}

TEST(EngineClientRoutes, TokenizeTakesIntegersAndIntegerIdsAndSkipsEverythingElse) {
  FakeRoutesEngine engine;
  struct Case {
    const char* reply;
    std::vector<std::int64_t> ids;
  };
  // In the third row 4 and 9 are plain integers and 5 comes from an integer id. The fraction, the
  // strings, the string id "6", null, true and the object without an id are dropped without an
  // error, leaving 4, 5, 9.
  const std::vector<Case> cases = {
      {R"({"tokens":[1,2,3]})", {1, 2, 3}},
      {R"({"tokens":[{"id":7,"piece":"a"},{"id":8,"piece":"b"}]})", {7, 8}},
      {R"({"tokens":[4,{"id":5},2.5,"x",{"id":"6"},null,{"piece":"p"},true,9]})", {4, 5, 9}},
      {R"({"tokens":[]})", {}},
  };
  for (const auto& c : cases) {
    engine.reply(200, c.reply);
    // The client is given a Content-Type of text/plain on purpose: application/json must still be
    // what arrives.
    EXPECT_EQ(run(engine.client({{"Content-Type", "text/plain"}}).tokenize("hé", true)), c.ids) << c.reply;
  }
  auto seen = engine.seen();
  EXPECT_EQ(seen.method, "POST");
  EXPECT_EQ(seen.body, R"({"content":"hé","add_special":true})");
  EXPECT_EQ(seen.headers.get("Content-Type"), "application/json");

  // Unusable items inside the array are skipped, but a reply without the tokens member fails as a
  // whole.
  engine.reply(200, R"({"ids":[1]})");
  EXPECT_THROW(run(engine.client().tokenize("x", false)), OrvaneCore::DecodingError);
  engine.reply(500, R"({"error":{"message":"tokenizer broke"}})");
  // Caught by hand rather than with EXPECT_THROW, so that the status and the message taken from
  // the JSON body can be compared too.
  try {
    run(engine.client().tokenize("x", false));
    FAIL() << "a 500 reply must fail";
  } catch (const EngineClientError& e) {
    EXPECT_EQ(e, EngineClientError::http(500, "tokenizer broke"));
  }
}

TEST(EngineClientRoutes, EmbeddingsAreOrderedByIndexOrPositionStably) {
  FakeRoutesEngine engine;
  struct Case {
    const char* reply;
    std::vector<std::vector<double>> vectors;
    std::optional<std::int64_t> promptTokens;
  };
  // An item's sort key is its index, or its position in the reply if it has none. In the last row
  // the keys are 1, 1 and 0, so 7 moves to the front while 9 stays ahead of 8. An empty usage
  // object gives no token count rather than zero.
  const std::vector<Case> cases = {
      {R"({"data":[{"index":1,"embedding":[1]},{"index":0,"embedding":[0,0.5]}],"usage":{"prompt_tokens":12}})",
       {{0, 0.5}, {1}},
       12},
      {R"({"data":[{"embedding":[0]},{"embedding":[1]}]})", {{0}, {1}}, std::nullopt},
      // Key 1 twice: the item with "index" 1 comes first in the reply and stays first.
      {R"({"data":[{"index":1,"embedding":[9]},{"embedding":[8]},{"index":0,"embedding":[7]}],"usage":{}})",
       {{7}, {9}, {8}},
       std::nullopt},
  };
  for (const auto& c : cases) {
    engine.reply(200, c.reply);
    auto result = run(engine.client().embeddings({"a", "b"}));
    EXPECT_EQ(result.vectors, c.vectors) << c.reply;
    EXPECT_EQ(result.promptTokens, c.promptTokens) << c.reply;
  }
  EXPECT_EQ(engine.seen().body, R"({"input":["a","b"]})");
  // Empty input still sends the input member, as an empty array, and a reply without vectors is
  // accepted.
  engine.reply(200, R"({"data":[]})");
  run(engine.client().embeddings({}));
  EXPECT_EQ(engine.seen().body, R"({"input":[]})");
  // An item without its embedding fails the call instead of being skipped.
  engine.reply(200, R"({"data":[{"index":0}]})");
  EXPECT_THROW(run(engine.client().embeddings({"a"})), OrvaneCore::DecodingError);
}

TEST(EngineClientRoutes, SlotsCountsAndTemplatesReadTheirMembers) {
  FakeRoutesEngine engine;
  // Only id is required of a slot: the second one leaves the other two values empty, and the
  // unknown member extra is ignored.
  engine.reply(200, R"([{"id":0,"n_ctx":4096,"is_processing":true,"extra":1},{"id":1}])");
  auto slots = run(engine.client().slots());
  ASSERT_EQ(slots.size(), 2u);
  EXPECT_EQ(slots[0], (EngineClient::Slot{0, 4096, true}));
  EXPECT_EQ(slots[1], (EngineClient::Slot{1, std::nullopt, std::nullopt}));
  EXPECT_EQ(engine.seen().method, "GET");
  engine.reply(200, R"([{"n_ctx":4096}])");
  EXPECT_THROW(run(engine.client().slots()), OrvaneCore::DecodingError);

  engine.reply(200, R"({"input_tokens":42})");
  EXPECT_EQ(run(engine.client().countTokens(R"({"messages":[]})")), 42);
  EXPECT_EQ(engine.seen().path, "/v1/messages/count_tokens");
  // The caller's JSON text must reach the engine unchanged.
  EXPECT_EQ(engine.seen().body, R"({"messages":[]})");
  engine.reply(200, R"({"prompt":"<s>hi"})");
  EXPECT_EQ(run(engine.client().applyTemplate("{}")), "<s>hi");
  // A 200 reply without the member is a decoding failure, not an engine error.
  engine.reply(200, R"({"other":1})");
  EXPECT_THROW(run(engine.client().countTokens("{}")), OrvaneCore::DecodingError);
  EXPECT_THROW(run(engine.client().applyTemplate("{}")), OrvaneCore::DecodingError);
}

std::vector<std::string> drain(conc::AsyncStream<std::string> stream) {
  // The stream is a parameter, not a capture, so the coroutine frame owns it. Captures would live
  // in the lambda object, which the frame does not keep alive.
  auto task = [](conc::AsyncStream<std::string> s) -> conc::Task<std::vector<std::string>> {
    std::vector<std::string> chunks;
    while (auto c = co_await s.next()) chunks.push_back(*c);
    co_return chunks;
  };
  return run(task(std::move(stream)));
}

TEST(EngineClientRoutes, ProxyStreamRelaysAnyReplyToTheEnginesPathInLineOrSizeChunks) {
  FakeRoutesEngine engine;
  const std::string big(20000, 'x');
  {
    // Set by hand because reply() can only make plain text answers, and this one needs a streamed
    // body.
    std::lock_guard lock(engine.mutex);
    engine.answer = [big](const FakeRoutesEngine::Seen&) {
      // The writer has its own copy of big, so it does not depend on the handler's lambda when the
      // body is written.
      auto r = http::Response::streamed(201, "text/event-stream", [big](http::BodyWriter& w) {
        w.write("data: a\n\nda");
        w.write("ta: b\n");
        w.write(big);
      });
      r.headers.set("X-Engine", "yes");
      return r;
    };
  }
  http::ClientRequest request;
  request.method = "POST";
  // The host cannot resolve, so the request arrives only if the client swaps in its own engine's
  // address. Path and query are kept, the fragment is not sent.
  request.url = "http://example.invalid:9/v1/relay?x=1&y=2#frag";
  // The client has an Authorization of its own, which must replace this one. X-Kept has no rival
  // and passes through.
  request.headers.set("Authorization", "caller");
  request.headers.set("X-Kept", "1");
  request.body = "{}";
  auto reply = run(engine.client({{"Authorization", "engine"}}).proxyStream(request));
  EXPECT_EQ(reply.head.status, 201);  // returned, not thrown
  EXPECT_EQ(reply.head.header("X-Engine"), "yes");
  // The client was a temporary and is already gone here, so the body stream must work without it.
  auto chunks = drain(std::move(reply.body));
  // Chunks end at a line feed or at 16384 bytes, however the engine split its writes. "data: b" is
  // joined from two writes, and the 20000 bytes without a line feed come as 16384 and 3616.
  std::vector<std::string> expected = {"data: a\n", "\n", "data: b\n", big.substr(0, 16384), big.substr(16384)};
  EXPECT_EQ(chunks, expected);
  auto seen = engine.seen();
  EXPECT_EQ(seen.path, "/v1/relay");
  EXPECT_EQ(seen.query, "x=1&y=2");
  EXPECT_EQ(seen.headers.get("Authorization"), "engine");
  EXPECT_EQ(seen.headers.get("X-Kept"), "1");
  EXPECT_EQ(seen.body, "{}");

  // An error status is also relayed as it is, body included, where tokenize would throw. The URL
  // may be just a path.
  engine.reply(404, R"({"error":{"message":"no"}})");
  request.url = "/v1/relay/z";
  reply = run(engine.client().proxyStream(request));
  EXPECT_EQ(reply.head.status, 404);
  EXPECT_EQ(drain(std::move(reply.body)), std::vector<std::string>{R"({"error":{"message":"no"}})"});
  EXPECT_EQ(engine.seen().path, "/v1/relay/z");
}

TEST(EngineClientRoutes, ProxyStreamToAnEngineThatIsGoneFailsWithTheTransportError) {
  // Kept outside the block, because leaving the block destroys the engine and stops its server
  // while the port number is still needed.
  int port;
  {
    FakeRoutesEngine engine;
    port = engine.server->port();
  }
  conc::ThreadPool streams(1);
  EngineClient client(EngineClient::baseURL(port), true, {}, &streams);
  http::ClientRequest request;
  request.url = "/v1/relay";
  EXPECT_THROW(run(client.proxyStream(request)), http::ClientError);
}

TEST(EngineSession, AtMostEightRequestsToOneEngineAreInFlightAndTheRestWait) {
  std::atomic<int> inside{0}, most{0};
  http::Router router;
  router.post("/tokenize", [&](http::RequestContext&) {
    const int now = ++inside;
    int seen = most.load();
    // Raises most to now unless another request has already stored a higher value. A failed
    // exchange reloads seen, so with now at 5 and most just set to 6 the loop ends.
    while (now > seen && !most.compare_exchange_weak(seen, now)) {}
    // Keeps each request open long enough for others to overlap with it; otherwise the peak might
    // never reach the limit.
    std::this_thread::sleep_for(50ms);
    --inside;
    return http::Response::text(200, R"({"tokens":[1]})", "application/json");
  });
  http::Server server(std::move(router));
  server.start();
  EngineSession session;
  conc::ThreadPool streams(1);
  EngineClient client(EngineClient::baseURL(server.port()), true, {}, &streams, &session);

  // One thread for each of the twelve calls, so it is the session and not this pool that holds
  // calls back.
  conc::ThreadPool callers(12);
  std::vector<conc::TaskHandle<std::vector<std::int64_t>>> calls;
  for (int i = 0; i < 12; ++i) calls.push_back(conc::spawn(callers, client.tokenize("x", false)));
  for (auto& call : calls) EXPECT_EQ(call.get(), std::vector<std::int64_t>{1});
  // Equality checks both sides: the limit is never passed, and it is really reached.
  EXPECT_EQ(most, EngineSession::maxConnectionsPerHost);
  // Finished calls must have given their slots back.
  EXPECT_EQ(session.inFlight(client.baseURLText()), 0);
  server.stop(std::chrono::milliseconds(0));
}

TEST(EngineSession, AWaiterThatIsCancelledLeavesTheLine) {
  EngineSession session;
  const std::string url = "http://127.0.0.1:9/x";
  // Each element holds one connection. The vector is declared after the session, so the slots go
  // before the session does.
  std::vector<EngineSession::Slot> held;
  for (int i = 0; i < EngineSession::maxConnectionsPerHost; ++i) held.push_back(session.acquire(url));
  // Counts are kept by host and port: the slots were taken with the path /x and are found without
  // it, while port 10 counts separately.
  EXPECT_EQ(session.inFlight("http://127.0.0.1:9"), 8);
  EXPECT_EQ(session.inFlight("http://127.0.0.1:10"), 0);  // another engine has its own budget
  auto other = session.acquire("http://127.0.0.1:10/y");

  http::CancelToken cancel;
  // Has to be another thread, since acquire blocks this one while all eight slots are held.
  std::thread canceller([&] {
    std::this_thread::sleep_for(50ms);
    cancel.cancel();
  });
  EXPECT_THROW(session.acquire(url, &cancel), http::ClientError);
  canceller.join();

  // Until the join only this thread touches held, so the vector needs no lock.
  std::thread releaser([&] {
    std::this_thread::sleep_for(50ms);
    held.pop_back();
  });
  auto slot = session.acquire(url);  // waits for the released connection
  releaser.join();
  // Seven slots remain in held and the new one makes eight. The cancelled waiter must not have
  // used one up.
  EXPECT_EQ(session.inFlight(url), 8);
}

}  // namespace
}  // namespace EngineKit
