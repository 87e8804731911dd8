/*
 * Runs real servers on loopback ports and checks what travels over the connection: reply headers,
 * limits, time-outs, connection reuse and concurrency. Tests of ordinary exchanges use Client,
 * while those that need exact bytes, pipelining or a view of the closing connection use
 * RawConnection. Most start from the same small set of routes and change one or two settings in
 * ServerConfig. A server lives in its test's scope, so objects its handlers capture by reference
 * are declared before it and outlive it.
 */
#include "Loopback.hpp"

#include <http/Client.hpp>
#include <http/HttpError.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <mutex>
#include <set>
#include <thread>

using namespace http;
using namespace http::test;
using namespace std::chrono_literals;

namespace {

// "Sun, 06 Nov 1994 08:49:37 GMT"
bool isHttpDate(const std::string& s) {
  // In this pattern "0" stands for a digit, "A" for a capital and "a" for a small letter; other
  // characters must match exactly. Only the form is checked, so a nonexistent weekday or an hour
  // of 99 would pass.
  const std::string shape = "Aaa, 00 Aaa 0000 00:00:00 GMT";
  if (s.size() != shape.size()) return false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    char want = shape[i], c = s[i];
    bool ok = want == '0'   ? (c >= '0' && c <= '9')
              : want == 'A' ? (c >= 'A' && c <= 'Z')
              : want == 'a' ? (c >= 'a' && c <= 'z')
                            : c == want;
    if (i >= 26) ok = c == want;
    if (!ok) return false;
  }
  return true;
}

// Routes shared by most tests here. "/echo" returns the body and reports what the context held in
// x- headers, "/length" answers with the body's size in decimal so that large bodies need not be
// sent back, and "/boom" throws an exception that is not an HttpError.
Router basicRouter() {
  Router r;
  r.get("/hello", [](RequestContext&) { return Response::text(200, "hello"); });
  r.post("/echo", [](RequestContext& c) {
    Response res = Response::text(200, c.body());
    res.headers.set("x-method", c.method);
    res.headers.set("x-query-q", c.queryParam("q").value_or("-"));
    res.headers.set("x-peer", c.remoteAddress);
    return res;
  });
  r.post("/length", [](RequestContext& c) { return Response::text(200, std::to_string(c.body().size())); });
  r.get("/boom", [](RequestContext&) -> Response { throw std::runtime_error("secret detail"); });
  r.get("/close", [](RequestContext&) {
    Response res = Response::text(200, "bye");
    res.headers.set("Connection", "close");
    return res;
  });
  return r;
}

}  // namespace

TEST(Server, WholeReplyCarriesServerDateAndLength) {
  auto server = startServer(basicRouter());
  // Port 0 asks the system for a free port, so after start the server must report the one it
  // really got.
  ASSERT_NE(server->port(), 0);
  Client client;
  auto r = client.send({.url = urlFor(*server, "/hello")});
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "hello");
  EXPECT_EQ(r.header("Server"), "test-server");
  EXPECT_EQ(r.header("Content-Length"), "5");
  EXPECT_TRUE(isHttpDate(r.header("Date").value_or(""))) << r.header("Date").value_or("");
}

TEST(Server, RequestContextCarriesMethodQueryBodyAndPeer) {
  auto server = startServer(basicRouter());
  Client client;
  auto r = client.send({.method = "POST", .url = urlFor(*server, "/echo?q=a%20b"), .body = "payload"});
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "payload");
  EXPECT_EQ(r.header("x-method"), "POST");
  EXPECT_EQ(r.header("x-query-q"), "a b");
  EXPECT_EQ(r.header("x-peer"), "127.0.0.1");
}

// An HttpError is turned into a reply with its own status, reason and headers. Another exception
// becomes a plain 500, and its message must not reach the client.
TEST(Server, ErrorsBecomeRepliesWithoutLeakingDetails) {
  auto server = startServer(basicRouter());
  Client client;
  auto notFound = client.send({.url = urlFor(*server, "/nope")});
  EXPECT_EQ(notFound.status, 404);
  EXPECT_EQ(notFound.body, "Not Found");
  EXPECT_EQ(notFound.header("Server"), "test-server");

  auto wrongMethod = client.send({.method = "DELETE", .url = urlFor(*server, "/hello")});
  EXPECT_EQ(wrongMethod.status, 405);
  EXPECT_EQ(wrongMethod.header("Allow"), "GET");

  auto failed = client.send({.url = urlFor(*server, "/boom")});
  EXPECT_EQ(failed.status, 500);
  EXPECT_EQ(failed.body.find("secret"), std::string::npos);
}

// Limit 1024: exactly at the limit is read, one byte past it is refused with
// 413 and the connection closed, for declared and chunked lengths alike.
TEST(Server, BodyLimitExactlyAtAndOnePast) {
  ServerConfig config;
  config.maxBodyBytes = 1024;
  auto server = startServer(basicRouter(), config);

  // Builds a chunked body of n bytes. For 1025 the chunks hold 512 and 513 bytes, written as
  // hexadecimal sizes 200 and 201, so the first chunk fits the limit and the total passes it in
  // the second.
  auto chunked = [](std::size_t n) {
    std::string body(n, 'x');
    // Two chunks, so the overflow happens in the second one.
    std::size_t first = n / 2;
    char buf[64];
    std::string out;
    std::snprintf(buf, sizeof buf, "%zx\r\n", first);
    out += buf + body.substr(0, first) + "\r\n";
    std::snprintf(buf, sizeof buf, "%zx\r\n", n - first);
    out += buf + body.substr(first) + "\r\n0\r\n\r\n";
    return out;
  };
  struct Case {
    std::size_t size;
    bool chunkedBody;
    std::string status;
  };
  const Case cases[] = {{1024, false, "HTTP/1.1 200"},
                        {1025, false, "HTTP/1.1 413"},
                        {0, false, "HTTP/1.1 200"},
                        {1024, true, "HTTP/1.1 200"},
                        {1025, true, "HTTP/1.1 413"}};
  for (const auto& c : cases) {
    // A fresh connection for each case, because a refusal closes the one it came on.
    RawConnection conn(server->port());
    std::string request = "POST /length HTTP/1.1\r\nHost: x\r\n";
    if (c.chunkedBody)
      request += "Transfer-Encoding: chunked\r\n\r\n" + chunked(c.size);
    else
      request += "Content-Length: " + std::to_string(c.size) + "\r\n\r\n" + std::string(c.size, 'x');
    conn.send(request);
    if (c.status.ends_with("413")) {
      EXPECT_TRUE(conn.readUntilClosed()) << c.size << " chunked=" << c.chunkedBody;
      EXPECT_TRUE(conn.received().starts_with(c.status)) << conn.received();
      EXPECT_NE(conn.received().find("Connection: close"), std::string::npos);
    } else {
      // The body of "/length" is the size itself, so the blank line followed by "1024" marks the
      // end of the reply. Waiting for a close would run into the time-out, since an accepted
      // request leaves the connection open.
      auto got = conn.readUntil("\r\n\r\n" + std::to_string(c.size));
      EXPECT_TRUE(got.starts_with(c.status)) << got;
      EXPECT_TRUE(got.ends_with("\r\n\r\n" + std::to_string(c.size))) << got;
    }
  }
}

// The limit of 8 is enforced when the handler calls body(), which throws a 413 that the route may
// catch and answer in its own way. The connection must close even then, since the refused body of
// 9 bytes does not become the start of a next request.
TEST(Server, RouteMayAnswerAnOversizedBodyItself) {
  Router r;
  r.post("/intake", [](RequestContext& c) {
    try {
      return Response::text(200, c.body());
    } catch (const HttpError& e) {
      return Response::text(400, "body refused: " + std::to_string(e.status));
    }
  });
  ServerConfig config;
  config.maxBodyBytes = 8;
  auto server = startServer(std::move(r), config);
  Client client;
  auto reply = client.send({.method = "POST", .url = urlFor(*server, "/intake"), .body = std::string(9, 'a')});
  EXPECT_EQ(reply.status, 400);
  EXPECT_EQ(reply.body, "body refused: 413");
  EXPECT_EQ(reply.header("Connection"), "close");
}

TEST(Server, KeepAliveServesSequentialAndPipelinedRequestsOnOneConnection) {
  auto server = startServer(basicRouter());
  RawConnection conn(server->port());
  const std::string get = "GET /hello HTTP/1.1\r\nHost: x\r\n\r\n";
  conn.send(get);
  conn.readUntil("hello");
  conn.send(get);
  // Received bytes accumulate across reads, so this waits for the second "hello" in total, not for
  // two new ones.
  conn.readUntilCount("hello", 2);
  EXPECT_EQ(countStatusLines(conn.received(), "HTTP/1.1 200 OK"), 2) << conn.received();

  // Without this the two earlier replies would count towards the three expected next.
  conn.clearReceived();
  const std::string post = "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\n\r\none";
  conn.send(get + post + get);  // pipelined in one write
  auto all = conn.readUntilCount("HTTP/1.1 200 OK", 3);
  EXPECT_EQ(countStatusLines(all, "HTTP/1.1 200 OK"), 3) << all;
  // Replies must come in request order. The outer two have the same body, so the first and last
  // "hello" are compared with the "one" between them; a missing "one" gives npos and fails the
  // second comparison.
  auto firstHello = all.find("hello"), one = all.find("one"), secondHello = all.rfind("hello");
  EXPECT_TRUE(firstHello < one && one < secondHello) << all;
}

// Covers three reasons to close: the request asks for it, the request is HTTP/1.0 without
// keep-alive, or the handler sets the header on its reply. In each case the reply must arrive
// before the end.
TEST(Server, ConnectionClosesWhenEitherSideAsks) {
  auto server = startServer(basicRouter());
  {
    RawConnection conn(server->port());
    conn.send("GET /hello HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    EXPECT_TRUE(conn.readUntilClosed());
    EXPECT_NE(conn.received().find("hello"), std::string::npos);
  }
  {
    RawConnection conn(server->port());
    conn.send("GET /hello HTTP/1.0\r\n\r\n");
    EXPECT_TRUE(conn.readUntilClosed());
    EXPECT_TRUE(conn.received().starts_with("HTTP/1.0 200")) << conn.received();
  }
  {
    RawConnection conn(server->port());
    conn.send("GET /close HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_TRUE(conn.readUntilClosed());
    EXPECT_NE(conn.received().find("Connection: close"), std::string::npos);
  }
}

TEST(Server, MalformedOrOversizedHeadsAreRefused) {
  ServerConfig config;
  config.maxHeaderBytes = 2048;
  config.maxHeaderFields = 10;
  auto server = startServer(basicRouter(), config);
  // Exactly the allowed number of fields. The case that sends just these uses HTTP/1.0, so its
  // connection closes after the 200 and the shared wait for a close below holds for it too. One
  // more field, X-10, must give 431.
  std::string tenFields;
  for (int i = 0; i < 10; ++i) tenFields += "X-" + std::to_string(i) + ": v\r\n";
  struct Case {
    std::string request, status;
  };
  const Case cases[] = {
      {"GARBAGE\r\n\r\n", "HTTP/1.1 400"},
      {"GET /hello HTTP/9.9\r\n\r\n", "HTTP/1.1 400"},
      {"GET hello HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 400"},
      {"GET /hello HTTP/1.1\r\nBad Header\r\n\r\n", "HTTP/1.1 400"},
      {"POST /echo HTTP/1.1\r\nContent-Length: 5\r\nContent-Length: 6\r\n\r\nhello", "HTTP/1.1 400"},
      {"POST /echo HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\nhello\r\n0\r\n\r\n", "HTTP/1.1 400"},
      {"GET /hello HTTP/1.1\r\nX-Big: " + std::string(4096, 'a') + "\r\n\r\n", "HTTP/1.1 431"},
      {"GET /hello HTTP/1.0\r\n" + tenFields + "\r\n", "HTTP/1.0 200"},
      {"GET /hello HTTP/1.1\r\n" + tenFields + "X-10: v\r\n\r\n", "HTTP/1.1 431"},
  };
  for (const auto& c : cases) {
    RawConnection conn(server->port());
    conn.send(c.request);
    EXPECT_TRUE(conn.readUntilClosed()) << c.request.substr(0, 40);
    EXPECT_TRUE(conn.received().starts_with(c.status)) << c.request.substr(0, 40) << " -> " << conn.received();
  }
}

TEST(Server, ExpectContinueIsAnsweredBeforeTheBody) {
  auto server = startServer(basicRouter());
  RawConnection conn(server->port());
  // The body is held back here, so a server that waited for it before sending the interim reply
  // would leave both sides waiting until the time-out.
  conn.send("POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 4\r\nExpect: 100-continue\r\n\r\n");
  auto interim = conn.readUntil("\r\n\r\n");
  // Exact equality also shows that no part of the final reply was sent ahead of the body.
  EXPECT_EQ(interim, "HTTP/1.1 100 Continue\r\n\r\n");
  conn.send("data");
  auto all = conn.readUntil("\r\n\r\ndata");
  EXPECT_NE(all.find("HTTP/1.1 200 OK"), std::string::npos) << all;
}

TEST(Server, IdleConnectionIsClosedAfterTheHeaderTimeout) {
  ServerConfig config;
  config.headerTimeout = 200ms;
  auto server = startServer(basicRouter(), config);
  RawConnection conn(server->port());
  // Nothing is sent, so the close can come only from the 200 ms header time-out; 5 s is just the
  // upper bound. The server ends the connection without writing an error reply.
  EXPECT_TRUE(conn.readUntilClosed(5s));
  EXPECT_TRUE(conn.received().empty());
}

TEST(Server, BlockingHandlerDoesNotStallOtherRequests) {
  std::promise<void> release;
  // A shared future can be copied into the handler, which a plain future cannot. The handler's
  // wait is bounded, so a failing test still ends.
  auto released = release.get_future().share();
  Router r = basicRouter();
  r.get("/block", [released](RequestContext&) {
    released.wait_for(10s);
    return Response::text(200, "unblocked");
  });
  ServerConfig config;
  // With a single I/O thread, a handler run on that thread would block the whole server, and
  // "/hello" could not be answered in its 5 s.
  config.ioThreads = 1;
  auto server = startServer(std::move(r), config);

  auto blocked = std::async(std::launch::async, [&] {
    Client c;
    return c.send({.url = urlFor(*server, "/block")}).body;
  });
  // Gives the first request time to reach its handler before the second is sent.
  std::this_thread::sleep_for(50ms);
  Client client;
  EXPECT_EQ(client.send({.url = urlFor(*server, "/hello"), .timeout = 5s}).body, "hello");
  // Proves the overlap: "/hello" has been answered while "/block" is still waiting.
  EXPECT_EQ(blocked.wait_for(0s), std::future_status::timeout);
  release.set_value();
  EXPECT_EQ(blocked.get(), "unblocked");
}

TEST(Server, ManyConcurrentKeepAliveClients) {
  std::mutex mutex;
  std::set<std::uint16_t> peerPorts;
  Router r;
  r.post("/echo", [&](RequestContext& c) {
    {
      // Handlers for different connections can run at the same time, so the shared set needs the
      // lock.
      std::lock_guard lock(mutex);
      peerPorts.insert(c.remotePort);
    }
    return Response::text(200, c.body());
  });
  auto server = startServer(std::move(r));

  constexpr int clients = 32, requestsEach = 25;
  std::atomic<int> ok{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < clients; ++i) {
    threads.emplace_back([&, i] {
      Client client;
      for (int k = 0; k < requestsEach; ++k) {
        // Unique for each request, such as "3:7", so a reply delivered to the wrong client or out
        // of turn is not counted as ok.
        std::string body = std::to_string(i) + ":" + std::to_string(k);
        auto reply = client.send({.method = "POST", .url = urlFor(*server, "/echo"), .body = body, .timeout = 20s});
        if (reply.status == 200 && reply.body == body) ++ok;
      }
    });
  }
  // The totals are final only after the clients have finished: 32 clients with 25 requests make
  // 800 replies. A client that reconnected would normally add another port to the set.
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok.load(), clients * requestsEach);
  // Each client kept its one connection for all its requests.
  EXPECT_EQ(peerPorts.size(), std::size_t(clients));
}

TEST(Server, BindingAPortInUseFails) {
  auto first = startServer(basicRouter());
  ServerConfig config;
  config.port = first->port();
  // Built directly because startServer would replace the port with 0. Construction must succeed
  // here; the bind failure is expected from start().
  Server second(basicRouter(), config);
  EXPECT_THROW(second.start(), std::runtime_error);
}
