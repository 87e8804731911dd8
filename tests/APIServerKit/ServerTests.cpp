// The assembled server: start, stop, restart and their states, and the
// connection time limits, on 127.0.0.1.
#include <APIServerKit/keys/APIKeyStore.hpp>
#include <APIServerKit/server/APIServer.hpp>

#include <http/Client.hpp>
#include <http/RequestContext.hpp>

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

using namespace APIServerKit;
using namespace std::chrono_literals;

namespace {

// Stands in for the application that owns the settings, keys and log. The mutex is needed because
// the server calls the readers and the observer while the test changes the settings. The callbacks
// capture `this`, so an Owner must outlive its servers; each test declares it first, so it is
// destroyed last.
struct Owner {
  std::mutex mutex;
  ServerSettings settings;
  std::vector<APIKeyRecord> keys;
  std::vector<RequestLogEntry> entries;

  RouteEnvironment environment() {
    RouteEnvironment e;
    // Returns a copy made under the lock, so a caller never holds a reference into settings that
    // `change` may be rewriting.
    e.settings = [this] {
      std::lock_guard lock(mutex);
      return settings;
    };
    e.keys = [this] {
      std::lock_guard lock(mutex);
      return keys;
    };
    return e;
  }
  // Only the request log is observed; the second observer stays empty.
  ServerObservers observers() {
    return {[this](const RequestLogEntry& entry) {
              std::lock_guard lock(mutex);
              entries.push_back(entry);
            },
            {}};
  }
  // `f` runs with the lock held, so it must not call the readers above: std::mutex can't be locked
  // twice by one thread.
  void change(const std::function<void(ServerSettings&)>& f) {
    std::lock_guard lock(mutex);
    f(settings);
  }
};

// Only the hash goes into the record, not the key itself. The id is the same for every record, so
// one test shouldn't tell two of them apart by it.
APIKeyRecord keyRecord(const std::string& key) {
  APIKeyRecord r;
  r.id = "K";
  r.hash = APIKeyStore::hashKey(key);
  return r;
}

// The timeout keeps a server that never answers from hanging the whole test run.
http::ClientResponse get(std::int64_t port, const std::string& path, http::Headers headers = {}) {
  http::ClientRequest request;
  request.url = "http://127.0.0.1:" + std::to_string(port) + path;
  request.headers = std::move(headers);
  request.timeout = 10s;
  return http::Client().send(request);
}

// A raw socket, because the time limit tests must send incomplete requests. The caller closes the
// descriptor; -1 means the connection failed.
int connectTo(std::int64_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Reads until the server closes the connection; returns what came and how
// long it took, or nothing if it stayed open for `limit`.
std::optional<std::pair<std::string, std::chrono::milliseconds>> readUntilClosed(int fd,
                                                                                 std::chrono::milliseconds limit) {
  auto start = std::chrono::steady_clock::now();
  std::string got;
  while (std::chrono::steady_clock::now() - start < limit) {
    // Polls in steps of 50 ms, so `limit` is checked again even when the server sends nothing. The
    // wait can overrun it by about one step.
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 50) <= 0) continue;
    char buffer[4096];
    ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    // Zero is an orderly close and a negative result an error such as a reset. Both count as
    // closed.
    if (n <= 0)
      return std::pair{got,
                       std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start)};
    got.append(buffer, static_cast<std::size_t>(n));
  }
  return std::nullopt;
}

}  // namespace

TEST(APIServer, AllInterfacesNeedsAKeyAndBindsNothingWithoutOne) {
  Owner owner;
  owner.change([](ServerSettings& s) {
    s.bind = BindMode::allInterfaces;
    // Port 0 lets the system pick a free port, so tests don't collide with each other or with a
    // running server.
    s.port = 0;
  });
  APIServer server(owner.environment(), owner.observers(), std::nullopt);
  try {
    server.start();
    FAIL() << "started without a key";
  } catch (const APIServerError& e) {
    EXPECT_EQ(e, APIServerError::keyRequired());
    EXPECT_EQ(e.description(), "Create an API key before allowing other devices on the network to connect.");
  }
  // A failed start is kept as the server's state, holding the error, until `stop` clears it.
  EXPECT_EQ(server.state(), APIServer::State(APIServerError::keyRequired()));
  server.stop();
  EXPECT_EQ(server.state(), APIServer::State(APIServer::Stopped{}));

  // With a key the listener would take every interface; tests listen on
  // 127.0.0.1 only, so the choice is checked without binding it.
  ServerSettings all;
  all.bind = BindMode::allInterfaces;
  // `listenHost` is static and only chooses the address, so it can be checked without a server.
  EXPECT_EQ(APIServer::listenHost(all, {keyRecord("orvane-k")}), "0.0.0.0");
  EXPECT_THROW(APIServer::listenHost(all, {}), APIServerError);
  all.bind = BindMode::loopback;
  EXPECT_EQ(APIServer::listenHost(all, {}), "127.0.0.1");
}

TEST(APIServer, PortInUseStartTwiceRestartAndServerName) {
  Owner owner;
  owner.change([](ServerSettings& s) { s.port = 0; });
  APIServer first(owner.environment(), owner.observers(), std::nullopt);
  // With port 0 configured, the return value is the only way the test learns the real port.
  auto port = first.start();
  EXPECT_EQ(first.start(), port);  // no second listener

  // Writing the real port back does two jobs: the second server collides with the first, and the
  // later restart returns to the same port.
  owner.change([&](ServerSettings& s) { s.port = port; });
  APIServer second(owner.environment(), owner.observers(), std::nullopt);
  try {
    second.start();
    FAIL() << "bound a taken port";
  } catch (const APIServerError& e) {
    EXPECT_EQ(e, APIServerError::portInUse(port));
    EXPECT_EQ(e.description(), "Port " + std::to_string(port) +
                                   " is already in use by another app. Quit it or choose another port in Settings → "
                                   "Developer.");
  }
  EXPECT_EQ(second.state(), APIServer::State(APIServerError::portInUse(port)));
  second.stop();
  EXPECT_EQ(second.state(), APIServer::State(APIServer::Stopped{}));
  // The cause is recognised from the exception's text, since both calls pass a plain
  // runtime_error. Text that isn't recognised is appended to the general message.
  EXPECT_EQ(mapStartError(std::runtime_error("bind: Address already in use"), 1234).description(),
            "Port 1234 is already in use by another app. Quit it or choose another port in Settings → Developer.");
  EXPECT_EQ(mapStartError(std::runtime_error("boom"), 1234).description(), "The API server couldn't start: boom");

  // Every reply carries the server name, errors included.
  auto missing = get(port, "/v1/nothing");
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.header("Server"), "ORVANE");
  EXPECT_EQ(get(port, "/v1/nothing", {{"Host", "evil.example"}}).header("Server"), "ORVANE");

  // Key and rate-limit settings apply at the next request; origins need a restart.
  owner.change([](ServerSettings& s) {
    s.requestsPerMinute = 1;
    s.corsOrigins = {"https://app.example"};
  });
  http::Headers fromApp{{"Origin", "https://app.example"}};
  auto before = get(port, "/v1/nothing", fromApp);
  EXPECT_EQ(before.status, 404);
  // The new limit already applies to this request, but the origins are still those from the start.
  EXPECT_FALSE(before.header("Access-Control-Allow-Origin"));
  // The request before this one used up the single request allowed per minute.
  EXPECT_EQ(get(port, "/v1/nothing").status, 429);
  owner.change([](ServerSettings& s) { s.requestsPerMinute = 0; });
  EXPECT_EQ(first.restart(), port);
  auto after = get(port, "/v1/nothing", fromApp);
  EXPECT_EQ(after.header("Access-Control-Allow-Origin"), "https://app.example");
  first.stop();
  EXPECT_EQ(first.state(), APIServer::State(APIServer::Stopped{}));
  // The five `get` calls above, with the one refused for its rate included, each leave an entry.
  EXPECT_GE(owner.entries.size(), 5u);
}

TEST(APIServer, ConnectionTimeLimits) {
  Owner owner;
  owner.change([](ServerSettings& s) { s.port = 0; });
  // The first value limits the wait for a request head, the second the wait for its body.
  APIServer server(owner.environment(), owner.observers(), std::nullopt, APIServer::Timeouts{300ms, 600ms});
  // Set before `start`, so the route is there when the server begins to listen.
  server.extraRoutes = [](http::Router& router, const RouteEnvironment&) {
    router.post("/slow", [](http::RequestContext&) {
      std::this_thread::sleep_for(800ms);  // longer than both limits: no timer runs while answering
      return http::Response::text(200, "done");
    });
  };
  auto port = server.start();

  // No head: closed after the head limit, with nothing written.
  int fd = connectTo(port);
  auto silent = readUntilClosed(fd, 3s);
  ::close(fd);
  ASSERT_TRUE(silent);
  EXPECT_EQ(silent->first, "");
  // The bound sits a little under the 300 ms limit to allow for timer differences.
  EXPECT_GE(silent->second, 250ms);

  // A head whose body never completes: closed after the body limit.
  fd = connectTo(port);
  // Ten bytes are announced and one is sent, so the head is complete and the body limit takes
  // over.
  std::string head =
      "POST /slow HTTP/1.1\r\nHost: localhost\r\nContent-Type: application/json\r\nContent-Length: 10\r\n\r\n{";
  ::send(fd, head.data(), head.size(), MSG_NOSIGNAL);
  auto partial = readUntilClosed(fd, 3s);
  ::close(fd);
  ASSERT_TRUE(partial);
  EXPECT_EQ(partial->first, "");
  // 500 ms is well above the 300 ms head limit, which shows that the longer body limit was the one
  // that ended the connection.
  EXPECT_GE(partial->second, 500ms);

  // A slow answer is not cut off; the next head must come within the head limit.
  fd = connectTo(port);
  // HTTP/1.1 keeps the connection open by default, so after the answer the server waits for
  // another head that never comes.
  std::string whole =
      "POST /slow HTTP/1.1\r\nHost: localhost\r\nContent-Type: application/json\r\nContent-Length: 2\r\n\r\n{}";
  ::send(fd, whole.data(), whole.size(), MSG_NOSIGNAL);
  auto answered = readUntilClosed(fd, 4s);
  ::close(fd);
  ASSERT_TRUE(answered);
  EXPECT_TRUE(answered->first.starts_with("HTTP/1.1 200")) << answered->first;
  EXPECT_NE(answered->first.find("done"), std::string::npos);
  EXPECT_GE(answered->second, 1000ms);  // 800 ms answering + about 300 ms waiting for the next head
}

TEST(RouteEnvironment, ReadersAreLiveAndEnvironmentsShareNothing) {
  Owner owner;
  RouteEnvironment a = owner.environment(), b = owner.environment();
  // Limits and failed attempts are counted per environment, so two of them built from one owner
  // must not share these objects.
  EXPECT_NE(a.rateLimiter, b.rateLimiter);
  EXPECT_NE(a.authFailures, b.authFailures);
  EXPECT_NE(a.rateLimiter, a.authFailures);
  EXPECT_EQ(a.streamIdleTimeout, std::chrono::seconds(300));

  EXPECT_FALSE(a.authenticator().required);
  // The environment `a` was built before this change. Every check below therefore passes only if
  // it reads the settings at the time of the call and not at construction.
  owner.change([](ServerSettings& s) {
    s.requireKeyOnLoopback = true;
    s.requestsPerMinute = 7;
    s.autoLoad = false;
    s.aliases = {{"fast", "m"}};
  });
  // Assigned without the lock, which works because no server or other thread is running in this
  // test.
  owner.keys = {keyRecord("orvane-k")};
  EXPECT_TRUE(a.authenticator().required);
  EXPECT_EQ(a.authenticator().records.size(), 1u);
  EXPECT_EQ(a.requestLimit(), 7);
  EXPECT_FALSE(a.autoLoad());
  EXPECT_EQ(a.aliases().at("fast"), "m");
}
