/*
 * Runs the HTTP client against servers started inside the test process and checks replies, error
 * kinds and how quickly an abandoned request ends. Most tests build a router, start a server from
 * it and send requests to the address urlFor gives. Routes echo what arrived, redirect, or stall
 * until the server learns that the client has gone, so a client-side time-out or cancellation is
 * what releases a stalled handler. Failures arrive as ClientError and several are then mapped
 * through networkErrorKind. The error table and the reference resolution are checked without a
 * server.
 */
#include "Loopback.hpp"

#include <http/Client.hpp>
#include <http/NetworkError.hpp>

#include <cerrno>

#include <gtest/gtest.h>

#include <cstdlib>
#include <future>
#include <thread>

using namespace http;
using namespace http::test;
using namespace std::chrono_literals;

namespace {

// Waits until the request is cancelled (the client went away) or 10 s pass.
void waitForCancel(RequestContext& c) {
  // The callback shares ownership of the promise, so it can still fire after the 10 s wait has
  // given up and this function has returned. It must run at most once, because a second set_value
  // would throw.
  auto done = std::make_shared<std::promise<void>>();
  auto f = done->get_future();
  c.onCancel([done] { done->set_value(); });
  f.wait_for(10s);
}

Router clientRouter() {
  Router r;
  r.add("PUT", "/echo", [](RequestContext& c) {
    Response res = Response::text(201, c.method + " " + c.body());
    // The "-" lets a test tell a missing header from one that arrived.
    res.headers.set("x-seen", c.header("x-custom").value_or("-"));
    return res;
  });
  r.get("/missing-on-purpose", [](RequestContext&) { return Response::text(404, "nothing here"); });
  r.get("/stall", [](RequestContext& c) {
    waitForCancel(c);
    return Response::text(200, "late");
  });
  r.get("/stall-stream", [](RequestContext& c) {
    // The body callback holds c by reference, so the request context has to stay alive until the
    // stream's body has finished, not just until this handler returns.
    return eventStream([&c](BodyWriter& w) {
      w.write(sseEvent("first"));
      waitForCancel(c);
    });
  });
  r.get("/lines", [](RequestContext&) {
    return eventStream([](BodyWriter& w) {
      // The writes cut "two" in half, mix both line endings and leave "three" without one, so a
      // reader must carry a partial line over and hand out the remainder at the end.
      w.write("one\r\ntw");
      w.write("o\nthree");
    });
  });
  return r;
}

}  // namespace

// A 404 comes back as an ordinary response, not as an exception. The header is set as "x-seen" and
// read as "X-Seen", so lookup has to ignore case.
TEST(Client, SendsMethodHeadersAndBodyAndReturnsAnyStatus) {
  auto server = startServer(clientRouter());
  Client client;
  auto r = client.send({.method = "PUT", .url = urlFor(*server, "/echo"), .headers = {{"x-custom", "v"}}, .body = "b"});
  EXPECT_EQ(r.status, 201);
  EXPECT_EQ(r.body, "PUT b");
  EXPECT_EQ(r.header("X-Seen"), "v");

  auto missing = client.send({.url = urlFor(*server, "/missing-on-purpose")});
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.body, "nothing here");
}

TEST(Client, LinesAreSplitOnEitherLineEndAcrossPieces) {
  auto server = startServer(clientRouter());
  Client client;
  std::vector<std::string> lines;
  client.streamLines({.url = urlFor(*server, "/lines")}, [&](auto&, std::string_view line) {
    lines.emplace_back(line);
    return true;
  });
  EXPECT_EQ(lines, (std::vector<std::string>{"one", "two", "three"}));
}

// Returning false is a normal end: no ClientError is thrown and the status already received is
// returned. The count stays at 1 although the event's closing blank line follows the first line.
TEST(Client, LineHandlerMayEndTheStreamEarly) {
  auto server = startServer(clientRouter());
  Client client;
  int seen = 0;
  auto r = client.streamLines({.url = urlFor(*server, "/stall-stream")}, [&](auto&, std::string_view) {
    ++seen;
    return false;
  });
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(seen, 1);
}

// Covers two limits: timeout on a request that gets no reply, and idleTimeout on a stream that
// delivers one event and then falls silent.
TEST(Client, TimeoutsEndStalledRequests) {
  auto server = startServer(clientRouter());
  Client client;
  try {
    client.send({.url = urlFor(*server, "/stall"), .timeout = 200ms});
    // Reached when the call returns normally; without it, a missing exception would let the test
    // pass.
    ADD_FAILURE() << "expected a time-out";
  } catch (const ClientError& e) {
    EXPECT_EQ(e.kind, ClientError::Kind::Timeout);
  }

  std::vector<std::string> lines;
  try {
    client.streamLines({.url = urlFor(*server, "/stall-stream"), .idleTimeout = 200ms},
                       [&](auto&, std::string_view line) {
                         lines.emplace_back(line);
                         return true;
                       });
    ADD_FAILURE() << "expected an idle time-out";
  } catch (const ClientError& e) {
    EXPECT_EQ(e.kind, ClientError::Kind::Timeout);
  }
  // Lines delivered before the time-out are kept. The empty one is the blank line that ends the
  // event.
  EXPECT_EQ(lines, (std::vector<std::string>{"data: first", ""}));

  // The client is still usable afterwards.
  EXPECT_EQ(client.send({.method = "PUT", .url = urlFor(*server, "/echo"), .body = "x"}).status, 201);
}

TEST(Client, CancellationFromAnotherThreadEndsAStreamPromptly) {
  auto server = startServer(clientRouter());
  CancelToken token;
  std::promise<void> firstLine;
  Client client;
  // streamLines blocks until the stream ends, so it runs on its own thread while this one cancels
  // it. The result is true just for an error of kind Cancelled.
  auto cancelled = std::async(std::launch::async, [&] {
    try {
      client.streamLines(
          {.url = urlFor(*server, "/stall-stream")},
          [&](auto&, std::string_view line) {
            // Signals that the stream is really under way, so the cancellation hits an open
            // transfer. The event's blank line does not match, which keeps set_value to a single
            // call.
            if (line == "data: first") firstLine.set_value();
            return true;
          },
          &token);
      return false;
    } catch (const ClientError& e) {
      return e.kind == ClientError::Kind::Cancelled;
    }
  });
  ASSERT_EQ(firstLine.get_future().wait_for(5s), std::future_status::ready);
  token.cancel();
  // The 5 s limit is shorter than the 10 s after which the stalled route gives up by itself, so
  // passing means the token ended the stream.
  ASSERT_EQ(cancelled.wait_for(5s), std::future_status::ready);
  EXPECT_TRUE(cancelled.get());

  // A token cancelled before the call must also stop the request.
  CancelToken early;
  early.cancel();
  try {
    client.send({.url = urlFor(*server, "/stall")}, &early);
    ADD_FAILURE() << "expected a cancellation";
  } catch (const ClientError& e) {
    EXPECT_EQ(e.kind, ClientError::Kind::Cancelled);
  }
}

// A transfer given up half-way (cancelled, or stopped by its line handler)
// closes its connection with a reset, which the server takes at once for a
// client that has gone.
TEST(Client, AnAbandonedTransferIsCancelledOnTheServerAtOnce) {
  for (bool byToken : {true, false}) {
    SCOPED_TRACE(byToken ? "cancel token" : "line handler");
    auto serverSawCancel = std::make_shared<std::promise<void>>();
    Router r;
    r.get("/wait", [serverSawCancel, byToken](RequestContext& c) {
      auto cancelled = std::make_shared<std::promise<void>>();
      // A shared future can be copied, which lets the wait lambda be copied into the stream's
      // callback; a plain future would make it move-only.
      auto seen = cancelled->get_future().share();
      c.onCancel([cancelled] { cancelled->set_value(); });
      auto wait = [seen, serverSawCancel] {
        // The outer promise is set just when the cancel callback fired. Running out the 10 s
        // leaves it unset, and the final check then fails.
        if (seen.wait_for(10s) == std::future_status::ready) serverSawCancel->set_value();
      };
      // With the token, the client is still waiting for a response when it is cancelled. In the
      // other case an event has to be sent first, because the client's line handler needs a line
      // before it can refuse more.
      if (byToken) {
        wait();
        return Response::text(200, "late");
      }
      return eventStream([wait](BodyWriter& w) {
        w.write(sseEvent("first"));
        wait();
      });
    });
    auto server = startServer(std::move(r));
    Client client;
    CancelToken token;
    auto request = std::async(std::launch::async, [&] {
      try {
        if (byToken)
          client.send({.url = urlFor(*server, "/wait")}, &token);
        else
          client.streamLines({.url = urlFor(*server, "/wait")}, [](auto&, std::string_view) { return false; });
      } catch (const ClientError&) {}
    });
    if (byToken) {
      // Gives the request time to reach the route and register its callback. Cancelled sooner, it
      // might not arrive at all, and the server would have nothing to notice.
      std::this_thread::sleep_for(100ms);
      token.cancel();
    }
    request.get();
    EXPECT_EQ(serverSawCancel->get_future().wait_for(5s), std::future_status::ready);
  }
}

TEST(Client, LoopbackNeverGoesThroughAProxy) {
  auto server = startServer(clientRouter());
  // A proxy that refuses every connection: a request sent through it fails.
  const char* old = std::getenv("http_proxy");
  // The value is copied because the pointer from getenv may become invalid once setenv changes the
  // variable.
  std::string saved = old ? old : "";
  setenv("http_proxy", "http://127.0.0.1:9", 1);
  // Created after the variable is set, so the proxy setting is in place whether the environment is
  // read at construction or on sending.
  Client client;
  auto r = client.send({.method = "PUT", .url = urlFor(*server, "/echo"), .body = "direct"});
  // The variable belongs to the whole process and must be put back for later tests. One that was
  // not set before is removed, not left empty.
  if (old)
    setenv("http_proxy", saved.c_str(), 1);
  else
    unsetenv("http_proxy");
  EXPECT_EQ(r.status, 201);
  EXPECT_EQ(r.body, "PUT direct");
}

TEST(Client, UnreachableServerIsATransportError) {
  std::uint16_t port;
  {
    // Starting and stopping a server yields a port that was just in use and now has no listener,
    // so the connection is refused.
    auto server = startServer(clientRouter());
    port = server->port();
    server->stop(0ms);
  }
  Client client;
  try {
    client.send({.url = "http://127.0.0.1:" + std::to_string(port) + "/echo"});
    ADD_FAILURE() << "expected a transport error";
  } catch (const ClientError& e) {
    EXPECT_EQ(e.kind, ClientError::Kind::Transport);
    EXPECT_EQ(e.curlCode, 7);  // could not connect
    EXPECT_EQ(e.osErrno, ECONNREFUSED);
    // Code 7 alone does not settle the kind. The saved errno does: ECONNREFUSED gives
    // cannotConnectToHost, while ENETUNREACH would give notConnectedToInternet.
    EXPECT_EQ(networkErrorKind(e), NetworkErrorKind::cannotConnectToHost);
  }
}

namespace {

// Two servers on two ports: "/hop/N" on the first redirects N more times to
// itself, then to the second server's "/seen", which echoes what it got.
struct RedirectPair {
  // Declared ahead of first because members are built in this order and destroyed in reverse: the
  // hop route reads second, which therefore outlives the server using it. That route also captures
  // this, so a RedirectPair must stay where it was created.
  std::unique_ptr<Server> second = startServer([] {
    Router r;
    r.get("/seen", [](RequestContext& c) { return Response::text(200, c.header("Authorization").value_or("-")); });
    return r;
  }());
  std::unique_ptr<Server> first = startServer([this] {
    Router r;
    r.get("/hop/:n", [this](RequestContext& c) {
      int n = std::stoi(c.param("n"));
      Response res = Response::text(n == 0 ? 307 : 302, "moved");
      // "/hop/3" goes to 2, 1 and 0 and then to "/seen", four redirects in all. The steps on the
      // same server use a relative Location, the last one an absolute URL. Its status 307 differs
      // from the 302 of the others.
      res.headers.set("Location", n == 0 ? urlFor(*second, "/seen") : "/hop/" + std::to_string(n - 1));
      return res;
    });
    r.get("/same", [](RequestContext&) {
      Response res = Response::text(301, "");
      res.headers.set("Location", "/auth");
      return res;
    });
    r.get("/auth", [](RequestContext& c) { return Response::text(200, c.header("Authorization").value_or("-")); });
    r.get("/big", [](RequestContext&) { return Response::text(200, std::string(100000, 'x')); });
    return r;
  }());
};

}  // namespace

// "/hop/N" costs N + 1 redirects, so "/hop/9" uses exactly ten and "/hop/10" needs eleven. The
// request that leaves maxRedirects out gets the 307 itself, so following has to be asked for.
TEST(Client, RedirectsAreFollowedUpToTheLimitAndCredentialsStayWithTheFirstOrigin) {
  RedirectPair pair;
  Client client;
  const Headers auth{{"Authorization", "Bearer secret"}};
  // Same origin: the header goes along.
  auto same = client.send({.url = urlFor(*pair.first, "/same"), .headers = auth, .maxRedirects = 10});
  EXPECT_EQ(same.status, 200);
  EXPECT_EQ(same.body, "Bearer secret");
  // Another port is another origin: the header is dropped.
  auto other = client.send({.url = urlFor(*pair.first, "/hop/3"), .headers = auth, .maxRedirects = 10});
  EXPECT_EQ(other.status, 200);
  EXPECT_EQ(other.body, "-");
  // Without following, the redirect is the answer.
  EXPECT_EQ(client.send({.url = urlFor(*pair.first, "/hop/0")}).status, 307);
  // Ten redirects are allowed, the eleventh is not.
  EXPECT_EQ(client.send({.url = urlFor(*pair.first, "/hop/9"), .maxRedirects = 10}).status, 200);
  try {
    client.send({.url = urlFor(*pair.first, "/hop/10"), .maxRedirects = 10});
    ADD_FAILURE() << "expected too many redirects";
  } catch (const ClientError& e) {
    EXPECT_EQ(e.kind, ClientError::Kind::Transport);
    // Running out of redirects must map to other, a kind that does not count as being offline.
    EXPECT_EQ(networkErrorKind(e), NetworkErrorKind::other);
  }
}

TEST(Client, BodyOverTheCapIsATransportError) {
  RedirectPair pair;
  Client client;
  // The cap is inclusive: a body of 100000 bytes passes with a cap of 100000 and fails with 99999.
  EXPECT_EQ(client.send({.url = urlFor(*pair.first, "/big"), .maxBodyBytes = 100000}).body.size(), 100000u);
  try {
    client.send({.url = urlFor(*pair.first, "/big"), .maxBodyBytes = 99999});
    ADD_FAILURE() << "expected the cap to stop the body";
  } catch (const ClientError& e) {
    EXPECT_EQ(e.kind, ClientError::Kind::Transport);
    EXPECT_EQ(networkErrorKind(e), NetworkErrorKind::other);
  }
}

// Checks the mapping from a transfer code and errno to a kind. Among these rows code 7 is the one
// whose result changes with errno.
TEST(NetworkError, TableOfCodesAndErrnos) {
  struct Case {
    int code, osErrno;
    NetworkErrorKind kind;
  };
  using K = NetworkErrorKind;
  const Case cases[] = {
      {7, ENETUNREACH, K::notConnectedToInternet},
      {7, ENETDOWN, K::notConnectedToInternet},
      {7, ECONNREFUSED, K::cannotConnectToHost},
      {7, EHOSTUNREACH, K::cannotConnectToHost},
      {6, 0, K::cannotFindHost},
      {5, 0, K::dnsLookupFailed},
      {28, 0, K::timedOut},
      {55, EPIPE, K::networkConnectionLost},
      {56, ECONNRESET, K::networkConnectionLost},
      {52, 0, K::networkConnectionLost},
      {18, 0, K::networkConnectionLost},
      {92, 0, K::networkConnectionLost},
      {16, 0, K::networkConnectionLost},
      {35, 0, K::secureConnectionFailed},
      {8, 0, K::badServerResponse},
      {42, 0, K::cancelled},
      {3, 0, K::other},
      {47, 0, K::other},
      {63, 0, K::other},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(networkErrorKind(c.code, c.osErrno), c.kind) << c.code << "/" << c.osErrno;
    // Lists the kinds that do not mean offline; the rest do, time-outs and lost connections
    // included. A kind added to the table is expected to mean offline unless it is named here.
    bool offline = c.kind != K::secureConnectionFailed && c.kind != K::badServerResponse && c.kind != K::cancelled &&
                   c.kind != K::other;
    EXPECT_EQ(meansOffline(c.kind), offline) << name(c.kind);
  }
  // Our own cancellation and time-outs count whatever code they carry.
  EXPECT_EQ(networkErrorKind(ClientError(ClientError::Kind::Cancelled, "x")), K::cancelled);
  EXPECT_EQ(networkErrorKind(ClientError(ClientError::Kind::Timeout, "x")), K::timedOut);
}

// Names under ".invalid" are reserved and do not resolve, so a reply shows that the pinned address
// was used.
TEST(Client, ConnectionsGoWhereTheRequestPinsThem) {
  RedirectPair pair;
  Client client;
  const auto port = std::to_string(pair.first->port());
  // The name is never looked up: every host and port goes to the address
  // given, the URL's port kept when none is given.
  auto pinned = client.send({.url = "http://pinned.invalid:" + port + "/auth",
                             .headers = {{"Authorization", "name kept"}},
                             .connectTo = {"::127.0.0.1:"}});
  EXPECT_EQ(pinned.status, 200);
  EXPECT_EQ(pinned.body, "name kept");
  // This URL has no port, so the entry's last field supplies the server's; otherwise the request
  // would go to port 80.
  EXPECT_EQ(client.send({.url = "http://pinned.invalid/auth", .connectTo = {"::127.0.0.1:" + port}}).status, 200);
}

// "../z" first drops "y" and the query, then steps up from "/x/" to the root, giving "/z". A
// reference starting with "//" keeps just the base's scheme, and one with its own scheme replaces
// the base entirely. A base that is not a URL yields no result.
TEST(Client, ReferencesResolveAgainstTheirBase) {
  EXPECT_EQ(resolveReference("http://a.example/x/y?q=1", "../z"), "http://a.example/z");
  EXPECT_EQ(resolveReference("http://a.example/x", "//b.example/p"), "http://b.example/p");
  EXPECT_EQ(resolveReference("http://a.example/x", "ftp://files.example/f"), "ftp://files.example/f");
  EXPECT_FALSE(resolveReference("not a url", "/p"));
}
