// The middleware chain on a real server on 127.0.0.1, driven by real HTTP
// requests through libcurl (and a raw socket where curl would rewrite the
// request).
#include <APIServerKit/core/APIError.hpp>
#include <APIServerKit/core/APIRequestContext.hpp>
#include <APIServerKit/core/ServerSettings.hpp>
#include <APIServerKit/keys/APIKeyStore.hpp>
#include <APIServerKit/middleware/AuthMiddleware.hpp>
#include <APIServerKit/middleware/CORSMiddleware.hpp>
#include <APIServerKit/middleware/ErrorShapeMiddleware.hpp>
#include <APIServerKit/middleware/RateLimiter.hpp>
#include <APIServerKit/middleware/RequestGuards.hpp>
#include <APIServerKit/middleware/RequestLogMiddleware.hpp>

#include <conc/CancellationToken.hpp>
#include <http/Client.hpp>
#include <http/HttpError.hpp>
#include <http/RequestContext.hpp>
#include <http/Server.hpp>

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <set>
#include <thread>

using namespace APIServerKit;

// True when `text` is `prefix` followed by exactly `count` characters of `digits`.
inline bool matchesDigits(std::string_view text, std::string_view prefix, std::size_t count, std::string_view digits) {
  // Testing the prefix and the exact length first keeps substr() in range and refuses longer or
  // shorter tails. With prefix "req_" and count 24 the text has to be 28 characters long.
  if (!text.starts_with(prefix) || text.size() != prefix.size() + count) return false;
  return text.substr(prefix.size()).find_first_not_of(digits) == std::string_view::npos;
}
using namespace std::chrono_literals;

namespace {

// Runs the middleware chain on a real server and gives the tests handles on what drives it:
// settings, keys and a clock that stands still until advance() is called. Server threads read
// these while the test thread changes them, so they share one mutex, as do the recorded log
// entries and key uses. Settings, keys and time may change after start(). The list of origins for
// the CORS headers is the exception, since start() reads it once.
class ChainServer {
 public:
  explicit ChainServer(ServerSettings initial = {}) : settings_(std::move(initial)) {
    // Both limiters measure time by the fixture's clock, so a test can pass a minute without
    // waiting. now() locks mutex_, which is not recursive, so a limiter must not be called while
    // that lock is held.
    limiter = std::make_shared<RateLimiter>([this] { return now(); });
    failures = std::make_shared<RateLimiter>([this] { return now(); });
  }
  // The server stops while the members that its handlers and callbacks reach through the captured
  // pointer still exist. The check covers a fixture that was never started.
  ~ChainServer() {
    if (server_) server_->stop(1s);
  }

  // The chain in the server's order, around a small route group.
  void start() {
    http::Router router;
    // The log goes in ahead of the CORS step, so a preflight answered there still gets its request
    // id.
    router.use(RequestLogMiddleware{std::nullopt, [this](const RequestLogEntry& e) {
                                      std::lock_guard lock(mutex_);
                                      entries_.push_back(e);
                                    }});
    // This copy is taken once. With an empty list the CORS step is left out of the chain, and a
    // later update() of corsOrigins then reaches the origin guard alone. A test that wants CORS
    // headers has to set the list before start().
    auto origins = settings().corsOrigins;
    if (!origins.empty()) router.use(AllowListCORSMiddleware(origins));
    // Placed inside the CORS step and around the guards, so a refusal by the key check or the
    // limiter is already a shaped reply when the CORS headers are added.
    router.use(ErrorShapeMiddleware{});
    auto provider = [this] { return settings(); };
    router.use(RequestGuardMiddleware{provider});
    // Keys and the requirement are read under one lock, so an Authenticator never mixes an old
    // list with a new rule. It reads settings_ directly because settings() would lock the same
    // mutex a second time and deadlock.
    router.use(AuthMiddleware{[this] {
                                std::lock_guard lock(mutex_);
                                return Authenticator{keys_, settings_.requiresKey()};
                              },
                              [this](const std::string& id) {
                                // Records the id of an accepted key, also when the settings do not
                                // ask for a key.
                                std::lock_guard lock(mutex_);
                                keyUses_.push_back(id);
                              },
                              failures});
    // Comes after the key check, because a valid key lets a page from an unlisted origin through.
    router.use(OriginGuardMiddleware{provider});
    // Comes after the key check as well, so a request with a valid key is counted under that key
    // and not under its address. The limit is read through the callback, so a changed setting
    // applies without a restart.
    router.use(RateLimitMiddleware{limiter, [this] { return settings().requestsPerMinute; }});

    router.get("/v1/models", behave);
    router.post("/v1/chat/completions", behave);
    router.post("/api/chat", behave);
    router.post("/v1/messages", behave);
    router.get("/stream", [](http::RequestContext& request) {
      // The body writer captures the annotations by value and not the request, which is a
      // reference belonging to the handler's own call.
      auto annotations = APIRequestContext::of(request).annotations;
      return http::eventStream([annotations](http::BodyWriter& writer) {
        // Four rounds of 250 ms and 5 tokens make a reply of at least 1000 ms and 20 tokens, which
        // the log test relies on.
        for (int i = 0; i < 4; ++i) {
          std::this_thread::sleep_for(250ms);
          annotations->addTokens(5);
          // A failed write ends the stream early. The tokens of that round have been added by
          // then.
          if (!writer.write(http::sseEvent("tick"))) return;
        }
      });
    });
    // The return type is spelled out because the body has no return statement and would otherwise
    // be deduced as void.
    router.get("/wait", [this](http::RequestContext& request) -> http::Response {
      // Ends at the cancellation, or after 1000 rounds of 10 ms, about 10 s, so that the handler
      // cannot hang the server for good.
      for (int i = 0; i < 1000 && !request.cancelled(); ++i) std::this_thread::sleep_for(10ms);
      // Set before the throw, so the waiting test learns that the handler has left its loop,
      // whichever way it ended.
      waitEnded_ = true;
      throw conc::CancellationError();
    });

    // The router is moved into the server, so its routes and middleware must be complete here.
    // send(), raw() and port() use server_ and therefore need start() to have run.
    server_ = std::make_unique<http::Server>(std::move(router));
    server_->start();
  }

  // Makes a new client for each call. The 10 s default is too tight for the upload of 32 MiB,
  // which passes its own timeout.
  http::ClientResponse send(const std::string& method, const std::string& path, http::Headers headers = {},
                            std::string body = {}, std::chrono::milliseconds timeout = 10s) {
    http::ClientRequest request;
    request.method = method;
    request.url = "http://127.0.0.1:" + std::to_string(server_->port()) + path;
    request.headers = std::move(headers);
    request.body = std::move(body);
    request.timeout = timeout;
    return http::Client().send(request);
  }

  // The whole reply to a request written by hand; the connection closes after.
  std::string raw(const std::string& text) {
    // The text goes out exactly as given, which lets a test send a malformed Host or a length that
    // does not match the body.
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(server_->port());
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // A failed connection gives an empty reply, which rawStatus() turns into 0, so the caller's
    // expectation fails on a plain number.
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
      ::close(fd);
      return {};
    }
    ::send(fd, text.data(), text.size(), MSG_NOSIGNAL);
    std::string reply;
    char buffer[4096];
    // Reads until the server closes the connection. The request must therefore ask for that with
    // "Connection: close" or be HTTP/1.0, or this loop waits as long as the server keeps the
    // connection open.
    for (ssize_t n; (n = ::recv(fd, buffer, sizeof buffer, 0)) > 0;) reply.append(buffer, static_cast<std::size_t>(n));
    ::close(fd);
    return reply;
  }
  int rawStatus(const std::string& text) {
    auto reply = raw(text);
    // In "HTTP/1.1 200 OK" the version and the space fill positions 0 to 8, so the status is the
    // three characters from 9. The length check keeps std::stoi away from an empty or cut reply.
    return reply.size() > 12 ? std::stoi(reply.substr(9, 3)) : 0;
  }

  std::uint16_t port() const { return server_->port(); }

  // Returns a copy, so the caller can go on using it while another thread changes the settings.
  ServerSettings settings() {
    std::lock_guard lock(mutex_);
    return settings_;
  }
  // The change runs with mutex_ held, so it must work on its argument and not call the fixture's
  // other locking methods.
  void update(const std::function<void(ServerSettings&)>& change) {
    std::lock_guard lock(mutex_);
    change(settings_);
  }
  // Replaces the whole list. The chain builds its Authenticator from the current list, so this
  // also works after start().
  void setKeys(std::vector<APIKeyRecord> keys) {
    std::lock_guard lock(mutex_);
    keys_ = std::move(keys);
  }
  // A copy again, since server threads may append while the test looks at the entries.
  std::vector<RequestLogEntry> entries() {
    std::lock_guard lock(mutex_);
    return entries_;
  }
  std::vector<std::string> keyUses() {
    std::lock_guard lock(mutex_);
    return keyUses_;
  }
  std::chrono::system_clock::time_point now() {
    std::lock_guard lock(mutex_);
    return now_;
  }
  // The one place where the clock moves. Without a call here, all requests of a test fall on the
  // same instant for both limiters.
  void advance(std::chrono::milliseconds by) {
    std::lock_guard lock(mutex_);
    now_ += by;
  }

  // Public so that tests can look at the counted clients. This one counts requests, while failures
  // counts refused keys.
  std::shared_ptr<RateLimiter> limiter;
  std::shared_ptr<RateLimiter> failures;
  std::atomic<bool> waitEnded_{false};

 private:
  // Answers 200, or fails as its "x-test" header asks.
  static http::Response behave(http::RequestContext& request) {
    (void)request.body();  // a body over the limit fails here
    // A request without the header falls through every case below to the 200 reply.
    auto test = request.header("x-test").value_or("");
    // The 7 is the delay in seconds that the reply must show as Retry-After.
    if (test == "rate") throw APIError::rateLimited("slow down", 7);
    if (test == "invalid") throw APIError::invalidRequest("bad input");
    if (test == "plain") throw std::runtime_error("plain failure");
    // Carries a status and no message, so the text in the shaped body, such as "Bad Gateway", has
    // to come from the status.
    if (test == "502" || test == "503") throw http::HttpError(static_cast<unsigned>(std::stoi(test)));
    // Returned and not thrown, to show that a finished reply keeps its own body and is not
    // reshaped.
    if (test == "return404") return http::Response::text(404, "nope");
    if (test == "model") {
      APIRequestContext::of(request).annotations->setModelID("org/m");
      APIRequestContext::of(request).annotations->setTokens(12);
    }
    auto r = http::Response::text(200, "{\"ok\":true}", "application/json");
    // Gives the CORS step a Vary value to replace, which a cross-origin test checks.
    r.headers.set("Vary", "Accept");
    return r;
  }

  // Guards the settings, keys, entries, key uses and clock below. server_ is not covered: the test
  // thread sets it in start().
  std::mutex mutex_;
  ServerSettings settings_;
  std::vector<APIKeyRecord> keys_;
  std::vector<RequestLogEntry> entries_;
  std::vector<std::string> keyUses_;
  // A fixed start makes the delays in the replies independent of the real time.
  std::chrono::system_clock::time_point now_ = std::chrono::system_clock::time_point{} + std::chrono::hours(100000);
  // Declared last and so destroyed first, before the members that its callbacks use.
  std::unique_ptr<http::Server> server_;
};

// Gives the index of the first field with this name, ignoring case, or -1 when there is none. A
// missing header therefore sorts before any present one, so an order check needs a separate check
// that the header exists.
std::ptrdiff_t position(const http::ClientResponse& r, std::string_view name) {
  const auto& fields = r.headers.fields();
  for (std::size_t i = 0; i < fields.size(); ++i)
    if (http::equalsIgnoreCase(fields[i].first, name)) return static_cast<std::ptrdiff_t>(i);
  return -1;
}

// Matches by prefix, so a CORS header that no test names is found too. "Access-Control-" is 15
// characters long.
bool hasCORSHeader(const http::ClientResponse& r) {
  for (const auto& [name, value] : r.headers)
    if (name.size() >= 15 && http::equalsIgnoreCase(name.substr(0, 15), "Access-Control-")) return true;
  return false;
}

}  // namespace

// The table shows how the dialect is chosen. /api/chat keeps its plain error string even with an
// anthropic-version header, /v1/messages has the Anthropic shape without it, and /v1/models
// changes shape with the header. Bodies are compared as bytes, so the sorted keys and the escaped
// slashes count as well.
TEST(ErrorShapes, BodiesByteForByteInEachDialect) {
  ChainServer s;
  s.start();
  struct Case {
    std::string method, path;
    http::Headers headers;
    int status;
    std::string body;
  };
  const std::string anthropicRate = R"({"error":{"message":"slow down","type":"rate_limit_error"},"type":"error"})";
  const std::vector<Case> cases = {
      {"POST", "/api/chat", {{"x-test", "rate"}}, 429, R"({"error":"slow down"})"},
      {"POST", "/api/chat", {{"x-test", "rate"}, {"anthropic-version", "1"}}, 429, R"({"error":"slow down"})"},
      {"POST",
       "/v1/chat/completions",
       {{"x-test", "rate"}},
       429,
       R"({"error":{"code":"rate_limit_exceeded","message":"slow down","type":"rate_limit_error"}})"},
      {"POST", "/v1/messages", {{"x-test", "rate"}}, 429, anthropicRate},
      {"GET", "/v1/models", {{"x-test", "rate"}, {"anthropic-version", "2023-06-01"}}, 429, anthropicRate},
      {"GET",
       "/v1/models",
       {{"x-test", "invalid"}},
       400,
       R"({"error":{"code":null,"message":"bad input","type":"invalid_request_error"}})"},
      {"GET",
       "/v1/nothing",
       {},
       404,
       R"({"error":{"code":null,"message":"Unknown route GET \/v1\/nothing.","type":"invalid_request_error"}})"},
      {"GET",
       "/v1/nothing",
       {{"anthropic-version", "1"}},
       404,
       R"({"error":{"message":"Unknown route GET \/v1\/nothing.","type":"not_found_error"},"type":"error"})"},
      {"DELETE",
       "/v1/models",
       {},
       405,
       R"({"error":{"code":null,"message":"Method Not Allowed","type":"invalid_request_error"}})"},
      {"GET",
       "/v1/models",
       {{"x-test", "502"}},
       502,
       R"({"error":{"code":null,"message":"Bad Gateway","type":"server_error"}})"},
      {"GET",
       "/v1/models",
       {{"x-test", "502"}, {"anthropic-version", "1"}},
       502,
       R"({"error":{"message":"Bad Gateway","type":"api_error"},"type":"error"})"},
      {"GET",
       "/v1/models",
       {{"x-test", "503"}},
       503,
       R"({"error":{"code":null,"message":"Service Unavailable","type":"server_unavailable"}})"},
      {"GET",
       "/v1/models",
       {{"x-test", "503"}, {"anthropic-version", "1"}},
       503,
       R"({"error":{"message":"Service Unavailable","type":"overloaded_error"},"type":"error"})"},
      {"GET",
       "/v1/models",
       {{"x-test", "plain"}},
       500,
       R"({"error":{"code":null,"message":"plain failure","type":"server_error"}})"},
      {"GET", "/v1/models", {{"x-test", "return404"}}, 404, "nope"},
  };
  for (const auto& c : cases) {
    auto r = s.send(c.method, c.path, c.headers);
    // Names the case in a failure message, since the expectations below are shared by the whole
    // table.
    SCOPED_TRACE(c.method + " " + c.path + " " + c.body);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, c.body);
    // The reply that the route returned itself is plain text, so the rules for shaped errors do
    // not apply to it.
    if (c.body == "nope") continue;
    EXPECT_EQ(r.header("Content-Type"), "application/json");
    EXPECT_EQ(r.header("Content-Length"), std::to_string(c.body.size()));
    // Holds for the 405 case too, which carries no Allow header.
    EXPECT_FALSE(r.header("Allow"));
    // The order of the headers is part of the check: Content-Type, then Retry-After on a 429, then
    // Content-Length.
    EXPECT_LT(position(r, "Content-Type"), position(r, "Content-Length"));
    if (c.status == 429) {
      EXPECT_EQ(r.header("Retry-After"), "7");
      EXPECT_LT(position(r, "Content-Type"), position(r, "Retry-After"));
      EXPECT_LT(position(r, "Retry-After"), position(r, "Content-Length"));
    } else {
      EXPECT_FALSE(r.header("Retry-After"));
    }
  }
}

TEST(ErrorShapes, BodyLimitIsThirtyTwoMebibytesWithContentTooLarge) {
  ChainServer s;
  s.start();
  http::Headers json{{"Content-Type", "application/json"}};
  // A body of exactly the limit still passes. It can be all spaces because the route reads the
  // body without parsing it.
  auto exact = s.send("POST", "/v1/chat/completions", json, std::string(APIRequestContext::maxUploadBytes, ' '), 120s);
  EXPECT_EQ(exact.status, 200);
  // 33554433 is 32 × 1024 × 1024 + 1, one byte over the limit. The request is written by hand so
  // that it can declare this length and send four bytes.
  auto reply = s.raw(
      "POST /v1/messages HTTP/1.1\r\nHost: localhost\r\nContent-Type: application/json\r\n"
      "Content-Length: 33554433\r\nConnection: close\r\n\r\n    ");  // the declared length alone is refused
  EXPECT_TRUE(reply.starts_with("HTTP/1.1 413 Content Too Large\r\n")) << reply.substr(0, 60);
  EXPECT_NE(reply.find(R"({"error":{"message":"Content Too Large","type":"request_too_large"},"type":"error"})"),
            std::string::npos);
}

TEST(RequestLog, OneEntryPerAnsweredRequestWithUniqueIDs) {
  ChainServer s;
  s.start();
  std::set<std::string> ids;
  for (int i = 0; i < 20; ++i) {
    // The differing query also shows that the logged path leaves the query out, since the entries
    // are expected to hold "/v1/models".
    auto r = s.send("GET", "/v1/models?page=" + std::to_string(i));
    auto id = r.header("x-request-id").value_or("");
    EXPECT_TRUE(matchesDigits(id, "req_", 24, "0123456789abcdef")) << id;
    ids.insert(id);
  }
  // A set drops duplicates, so 20 ids left from 20 requests means that no id was repeated.
  EXPECT_EQ(ids.size(), 20u);
  auto error = s.send("GET", "/v1/nothing");
  EXPECT_TRUE(error.header("x-request-id"));
  s.send("GET", "/v1/models", {{"x-test", "model"}});

  auto entries = s.entries();
  // The 20 plain requests, the unknown route and the annotated one make 22, in the order in which
  // they were sent.
  ASSERT_EQ(entries.size(), 22u);
  for (int i = 0; i < 20; ++i) {
    EXPECT_TRUE(ids.contains(entries[i].id));
    EXPECT_EQ(entries[i].path, "/v1/models");
    EXPECT_EQ(entries[i].client, "127.0.0.1");
    EXPECT_EQ(entries[i].method, "GET");
    EXPECT_EQ(entries[i].status, 200);
    // Nothing set these fields: no key was sent and the route annotates its request only for the
    // "model" case.
    EXPECT_FALSE(entries[i].modelID || entries[i].apiKeyID || entries[i].tokens);
  }
  EXPECT_EQ(entries[20].status, 404);
  EXPECT_EQ(entries[20].id, error.header("x-request-id"));
  EXPECT_EQ(entries[21].modelID, "org/m");
  EXPECT_EQ(entries[21].tokens, 12);
}

TEST(RequestLog, StreamedReplyIsTimedToItsEndWithItsTokens) {
  ChainServer s;
  s.start();
  auto r = s.send("GET", "/stream");
  EXPECT_EQ(r.status, 200);
  EXPECT_TRUE(r.header("x-request-id"));
  std::vector<RequestLogEntry> entries;
  // The entry is written at the end of the stream, and the client may have the whole reply
  // slightly earlier. The loop allows about 1 s for it.
  for (int i = 0; i < 100 && entries.empty(); ++i) {
    entries = s.entries();
    if (entries.empty()) std::this_thread::sleep_for(10ms);
  }
  ASSERT_EQ(entries.size(), 1u);
  // The stream sleeps for 4 × 250 = 1000 ms. A log that stopped timing at the headers would show
  // far less than 900 ms.
  EXPECT_GE(entries[0].latency, 900ms);
  EXPECT_EQ(entries[0].tokens, 20);
  EXPECT_EQ(entries[0].id, r.header("x-request-id"));
}

TEST(RequestLog, CancelledRequestGetsNoReplyAndNoEntry) {
  ChainServer s;
  s.start();
  // The client gives up after 300 ms; the handler sees the cancellation and
  // throws it, which passes the error shapes and the log untouched.
  http::ClientRequest request;
  request.url = "http://127.0.0.1:" + std::to_string(s.port()) + "/wait";
  request.timeout = 300ms;
  EXPECT_THROW(http::Client().send(request), http::ClientError);
  // A loaded machine may start the handler late: wait as long as it may run.
  for (int i = 0; i < 1100 && !s.waitEnded_; ++i) std::this_thread::sleep_for(10ms);
  // Must hold before the log is judged, since an empty log proves nothing while the handler is
  // still running.
  ASSERT_TRUE(s.waitEnded_);
  // The flag is set before the handler throws, so this leaves time for an unwanted entry to turn
  // up.
  std::this_thread::sleep_for(100ms);
  EXPECT_TRUE(s.entries().empty());
}

namespace {

// Builds the record as the store keeps it, with a hash and a prefix in place of the key itself.
// The prefix is cut at 11 characters, the full length of "orvane-good".
APIKeyRecord storedKey(const std::string& id, const std::string& key) {
  APIKeyRecord r;
  r.id = id;
  r.name = id;
  r.hash = APIKeyStore::hashKey(key);
  r.prefix = key.substr(0, 11);
  return r;
}

}  // namespace

TEST(Authentication, RequiredKeysThroughTheChain) {
  ChainServer s;
  // Needed because a server on loopback does not ask for a key by default, as the next test relies
  // on.
  s.update([](ServerSettings& v) { v.requireKeyOnLoopback = true; });
  s.setKeys({storedKey("K1", "orvane-good")});
  s.start();

  auto missing = s.send("GET", "/v1/models");
  EXPECT_EQ(missing.status, 401);
  EXPECT_EQ(
      missing.body,
      R"({"error":{"code":"invalid_api_key","message":"Missing API key. Send it as \"Authorization: Bearer <key>\" or \"x-api-key: <key>\".","type":"authentication_error"}})");
  auto wrong = s.send("POST", "/api/chat", {{"x-api-key", "orvane-bad"}});
  EXPECT_EQ(wrong.status, 401);
  EXPECT_EQ(wrong.body, R"({"error":"Invalid API key."})");

  // The scheme is written in lower case on purpose: "bearer" must work like "Bearer".
  auto good = s.send("GET", "/v1/models", {{"Authorization", "bearer orvane-good"}});
  EXPECT_EQ(good.status, 200);
  auto preflight = s.send("OPTIONS", "/v1/models");
  EXPECT_EQ(preflight.status, 405);  // no key asked: the router answers
  // One use for four requests: the two refusals and the OPTIONS request report none.
  EXPECT_EQ(s.keyUses(), std::vector<std::string>{"K1"});
  auto entries = s.entries();
  ASSERT_EQ(entries.size(), 4u);
  // Entries follow the order of sending, so index 2 is the request with the valid key and index 3
  // the OPTIONS request.
  EXPECT_EQ(entries[2].apiKeyID, "K1");
  EXPECT_FALSE(entries[0].apiKeyID || entries[3].apiKeyID);
  EXPECT_EQ(s.failures->keyCount(), 1u);  // the two refusals, one address
}

TEST(Authentication, NotRequiredIgnoresWrongKeysAndCountsNothing) {
  ChainServer s;
  s.setKeys({storedKey("K1", "orvane-good")});
  s.start();
  EXPECT_EQ(s.send("GET", "/v1/models", {{"x-api-key", "orvane-bad"}}).status, 200);
  EXPECT_EQ(s.send("GET", "/v1/models").status, 200);
  EXPECT_EQ(s.failures->keyCount(), 0u);
  EXPECT_TRUE(s.keyUses().empty());
  // A valid key is still recognised when none is required, so its use is reported and logged.
  EXPECT_EQ(s.send("GET", "/v1/models", {{"x-api-key", "orvane-good"}}).status, 200);
  EXPECT_EQ(s.keyUses(), std::vector<std::string>{"K1"});
  EXPECT_EQ(s.entries().back().apiKeyID, "K1");
}

TEST(Authentication, ThirtyFailuresThenTooManyButValidKeysStillPass) {
  ChainServer s;
  s.update([](ServerSettings& v) { v.requireKeyOnLoopback = true; });
  s.setKeys({storedKey("K1", "orvane-good")});
  s.start();
  // All 30 failures fall on the same instant of the fixture's clock and are still answered with
  // 401.
  for (int i = 0; i < 30; ++i) ASSERT_EQ(s.send("GET", "/v1/models", {{"x-api-key", "nope"}}).status, 401);
  s.advance(20s);
  auto locked = s.send("GET", "/v1/models", {{"x-api-key", "nope"}});
  EXPECT_EQ(locked.status, 429);
  // The failures count for 60 s and the clock has moved by 20 s, which leaves 40.
  EXPECT_EQ(locked.header("Retry-After"), "40");
  EXPECT_EQ(
      locked.body,
      R"({"error":{"code":"rate_limit_exceeded","message":"Too many requests with a missing or wrong API key from this address. Try again in 40 s.","type":"rate_limit_error"}})");
  // The lock concerns refused keys only. The same address gets through at once with a valid key.
  EXPECT_EQ(s.send("GET", "/v1/models", {{"x-api-key", "orvane-good"}}).status, 200);
}

TEST(RateLimits, FourthRequestInAMinuteIsRefusedWithItsDelay) {
  ChainServer s;
  s.update([](ServerSettings& v) { v.requestsPerMinute = 3; });
  s.setKeys({storedKey("K1", "orvane-good")});
  s.start();
  // The counted requests fall at 0, 1 and 2 s. If OPTIONS were counted too, the limit of 3 would
  // be used up in the second round.
  for (int i = 0; i < 3; ++i) {
    ASSERT_EQ(s.send("GET", "/v1/models").status, 200);
    ASSERT_EQ(s.send("OPTIONS", "/v1/models").status, 405);  // never counted
    s.advance(1s);
  }
  auto refused = s.send("POST", "/api/chat");
  EXPECT_EQ(refused.status, 429);
  // The clock stands at 3 s and the first request was counted at 0 s, so 60 - 3 = 57 s remain.
  EXPECT_EQ(refused.header("Retry-After"), "57");
  EXPECT_EQ(refused.body,
            R"({"error":"Too many requests: this server allows 3 a minute per client. Try again in 57 s."})");

  // A key has its own budget.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(s.send("GET", "/v1/models", {{"x-api-key", "orvane-good"}}).status, 200);
  EXPECT_EQ(s.send("GET", "/v1/models", {{"x-api-key", "orvane-good"}}).status, 429);
  // The prefixes keep the counts of keys and of addresses apart.
  EXPECT_TRUE(s.limiter->contains("key:K1") && s.limiter->contains("ip:127.0.0.1"));

  // A changed setting applies to the next request; 0 turns the limit off.
  s.update([](ServerSettings& v) { v.requestsPerMinute = 0; });
  EXPECT_EQ(s.send("GET", "/v1/models").status, 200);
  // Brings the clock to 60 s, which is when the delay of 57 s announced above has run out.
  s.advance(57s);
  s.update([](ServerSettings& v) { v.requestsPerMinute = 3; });
  EXPECT_EQ(s.send("GET", "/v1/models").status, 200);
}

TEST(RequestGuards, HostAndMediaTypeThroughTheChain) {
  ChainServer s;
  s.start();
  auto get = [&](const std::string& host) {
    return s.rawStatus("GET /v1/models HTTP/1.1\r\nHost: " + host + "\r\nConnection: close\r\n\r\n");
  };
  // Case does not matter, a port may follow, and the IPv6 loopback address has to stand in
  // brackets.
  for (const char* host : {"localhost", "LOCALHOST:1234", "[::1]:1234", "127.0.0.1:8080"})
    EXPECT_EQ(get(host), 200) << host;
  // Close misses: another loopback address, a trailing dot, IPv6 without brackets, an empty port,
  // a port with a letter, text after the bracket and a bracket left open.
  for (const char* host : {"127.0.0.2", "localhost.", "::1", "localhost:", "localhost:80a", "[::1]x", "[::1"})
    EXPECT_EQ(get(host), 403) << host;
  auto refused = s.send("GET", "/v1/models", {{"Host", "evil.example:1234"}});
  EXPECT_EQ(
      refused.body,
      R"({"error":{"code":"host_not_allowed","message":"This server only answers requests addressed to localhost or 127.0.0.1.","type":"invalid_request_error"}})");
  EXPECT_EQ(s.rawStatus("GET /v1/models HTTP/1.0\r\n\r\n"), 200);  // no Host at all

  // The headers argument must end each line with CRLF, because the helper adds just the empty line
  // that closes the header block.
  auto post = [&](const std::string& headers, const std::string& body = {}) {
    return s.rawStatus("POST /v1/chat/completions HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n" + headers +
                       "\r\n" + body);
  };
  // An empty body needs no media type.
  EXPECT_EQ(post("Content-Length: 0\r\n"), 200);
  // Twelve bytes of valid JSON are refused because no Content-Type was sent. The rule looks at the
  // header and not at the content.
  EXPECT_EQ(post("Content-Length: 12\r\n", "{\"a\":\"1234\"}"), 415);
  // A chunked body has no declared length, yet it must count as a body.
  EXPECT_EQ(post("Transfer-Encoding: chunked\r\nContent-Type: text/plain\r\n", "2\r\n{}\r\n0\r\n\r\n"), 415);
  // The media type is compared without regard to case, and parameters after the semicolon are
  // ignored.
  EXPECT_EQ(post("Content-Length: 2\r\nContent-Type: Application/JSON; charset=utf-8\r\n", "{}"), 200);
  // A type that merely begins with "application/json" does not pass.
  EXPECT_EQ(post("Content-Length: 2\r\nContent-Type: application/json-seq\r\n", "{}"), 415);
  EXPECT_EQ(s.rawStatus("DELETE /v1/models HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n"
                        "Content-Type: text/plain\r\nContent-Length: 2\r\n\r\nab"),
            405);  // past the media-type rule: the router answers

  // Changes the rule that the guards read. The running server keeps listening where it did, since
  // start() passes it no bind setting. The key below keeps the key check from deciding the status.
  s.update([](ServerSettings& v) { v.bind = BindMode::allInterfaces; });
  s.setKeys({storedKey("K1", "orvane-good")});
  EXPECT_EQ(s.rawStatus("GET /v1/models HTTP/1.1\r\nHost: 192.168.1.20\r\nx-api-key: orvane-good\r\n"
                        "Connection: close\r\n\r\n"),
            200);
}

TEST(RequestGuards, OriginsThroughTheChain) {
  ChainServer s;
  s.setKeys({storedKey("K1", "orvane-good")});
  s.start();
  // Takes the extra headers by value, so adding Origin does not touch the caller's list.
  auto withOrigin = [&](const std::string& origin, http::Headers more = {}) {
    more.add("Origin", origin);
    return s.send("GET", "/v1/models", more);
  };
  EXPECT_EQ(withOrigin("http://localhost:5173").status, 200);
  EXPECT_EQ(withOrigin("http://127.0.0.1").status, 200);
  // The loopback exception covers http origins with or without a port, but not https, a trailing
  // slash or the "null" origin.
  for (const char* origin : {"https://localhost", "http://localhost/", "null"})
    EXPECT_EQ(withOrigin(origin).status, 403) << origin;
  auto refused = withOrigin("https://app.example");
  EXPECT_EQ(
      refused.body,
      R"({"error":{"code":"origin_not_allowed","message":"Web pages from https:\/\/app.example may not use this server without an API key. Add the origin under Allowed web origins in Orvane Settings → Developer.","type":"authentication_error"}})");
  EXPECT_EQ(withOrigin("https://app.example", {{"x-api-key", "orvane-good"}}).status, 200);

  // The listed origin is compared exactly, upper case included. The list was empty at start(), so
  // these replies come from the origin guard without the CORS step.
  s.update([](ServerSettings& v) { v.corsOrigins = {"https://App.example"}; });
  EXPECT_EQ(withOrigin("https://app.example").status, 403);
  EXPECT_EQ(withOrigin("https://App.example").status, 200);
  s.update([](ServerSettings& v) { v.corsOrigins = {"*"}; });
  EXPECT_EQ(withOrigin("https://anything.example").status, 200);
}

TEST(CrossOrigin, NoListNoHeaders) {
  ChainServer s;
  s.start();
  auto preflight =
      s.send("OPTIONS", "/v1/models", {{"Origin", "https://app.example"}, {"Access-Control-Request-Method", "POST"}});
  // The origin is not listed, yet the answer is 405 and not 403, so the origin guard lets OPTIONS
  // requests pass.
  EXPECT_EQ(preflight.status, 405);  // reaches the chain like any OPTIONS request
  EXPECT_FALSE(hasCORSHeader(preflight));
  EXPECT_FALSE(hasCORSHeader(s.send("GET", "/v1/models", {{"Origin", "http://localhost"}})));
}

TEST(CrossOrigin, ListedOriginsGetPreflightsAndMarkedReplies) {
  ServerSettings settings;
  // The settings go in through the constructor because start() decides there whether the CORS step
  // exists.
  settings.corsOrigins = {"https://app.example"};
  settings.requireKeyOnLoopback = true;
  settings.requestsPerMinute = 1;
  ChainServer s(settings);
  s.setKeys({storedKey("K1", "orvane-good")});
  s.start();

  auto preflight = s.send("OPTIONS", "/v1/chat/completions",
                          {{"Origin", "https://app.example"}, {"Access-Control-Request-Method", "POST"}});
  // Answered by the CORS step ahead of the key check, so no key is needed although the settings
  // require one.
  EXPECT_EQ(preflight.status, 204);
  EXPECT_EQ(preflight.body, "");
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"Access-Control-Allow-Origin", "https://app.example"},
      {"Access-Control-Allow-Methods", "GET, POST, DELETE, OPTIONS"},
      {"Access-Control-Allow-Headers",
       "accept, authorization, content-type, origin, x-api-key, anthropic-version, anthropic-beta"},
      {"Access-Control-Max-Age", "600"},
      {"Vary", "Origin"}};
  // Starting at -1 makes the first comparison demand that the header exists. Each later one must
  // then stand after the one before.
  std::ptrdiff_t last = -1;
  for (const auto& [name, value] : expected) {
    EXPECT_EQ(preflight.header(name), value) << name;
    EXPECT_GT(position(preflight, name), last) << name;
    last = position(preflight, name);
  }
  EXPECT_TRUE(preflight.header("x-request-id"));  // still logged

  http::Headers fromApp{{"Origin", "https://app.example"}};
  auto unauthorised = s.send("GET", "/v1/models", fromApp);
  // The browser needs the CORS headers on a refusal too, or the page could not read the error.
  EXPECT_EQ(unauthorised.status, 401);
  EXPECT_EQ(unauthorised.header("Access-Control-Allow-Origin"), "https://app.example");
  EXPECT_EQ(unauthorised.header("Access-Control-Expose-Headers"), "x-request-id, retry-after");

  fromApp.add("x-api-key", "orvane-good");
  // The first request with this key, which uses up its limit of one a minute. The refusal before
  // it did not count against the key.
  auto ok = s.send("GET", "/v1/models", fromApp);
  EXPECT_EQ(ok.status, 200);
  EXPECT_EQ(ok.header("Vary"), "Origin");  // the route's "Vary: Accept" replaced
  // The clock has not moved, so the same key is now over its limit.
  auto limited = s.send("GET", "/v1/models", fromApp);
  EXPECT_EQ(limited.status, 429);
  EXPECT_EQ(limited.header("Access-Control-Allow-Origin"), "https://app.example");

  // Another case, a trailing slash or a port makes a different origin. The replies are 401 because
  // the key check comes before the origin guard.
  for (const char* other : {"https://APP.example", "https://app.example/", "https://app.example:8443"}) {
    auto r = s.send("GET", "/v1/models", {{"Origin", other}});
    EXPECT_EQ(r.status, 401) << other;
    EXPECT_FALSE(hasCORSHeader(r)) << other;
  }
  auto plain = s.send("GET", "/v1/models", {{"x-api-key", "orvane-good"}});
  // Without an Origin header there is nothing to mark. The 429 follows from the limit that this
  // key has already used up.
  EXPECT_EQ(plain.status, 429);
  EXPECT_FALSE(hasCORSHeader(plain));
}

TEST(CrossOrigin, WildcardEchoesTheOrigin) {
  ServerSettings settings;
  settings.corsOrigins = {"*"};
  ChainServer s(settings);
  s.start();
  // The request-method header is present but empty: its presence is what makes this a preflight.
  auto preflight =
      s.send("OPTIONS", "/v1/models", {{"Origin", "https://x.example"}, {"Access-Control-Request-Method", ""}});
  EXPECT_EQ(preflight.status, 204);
  EXPECT_EQ(preflight.header("Access-Control-Allow-Origin"), "https://x.example");
  // An OPTIONS request without the request-method header is no preflight.
  auto options = s.send("OPTIONS", "/v1/models", {{"Origin", "https://x.example"}});
  // The request goes on to the router, which has no OPTIONS route, but its reply is still marked
  // for the origin.
  EXPECT_EQ(options.status, 405);
  EXPECT_EQ(options.header("Access-Control-Allow-Origin"), "https://x.example");
}
