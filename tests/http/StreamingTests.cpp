#include "Loopback.hpp"

#include <http/Client.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <set>
#include <thread>

using namespace http;
using namespace http::test;
using namespace std::chrono_literals;

namespace {

// A one-shot signal between a test and a handler, with a time-out so that a
// broken server fails the test instead of hanging it.
class Signal {
 public:
  void set() {
    std::lock_guard lock(mutex_);
    set_ = true;
    cv_.notify_all();
  }
  bool wait(std::chrono::milliseconds timeout = 10s) {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, timeout, [&] { return set_; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  bool set_ = false;
};

}  // namespace

TEST(Streaming, ClientReadsEventsAsTheyAreSent) {
  Signal firstSeen;
  std::atomic<bool> waitedForClient{false};
  Router r;
  r.get("/events", [&](RequestContext&) {
    return eventStream([&](BodyWriter& w) {
      w.write(sseEvent(R"({"i":0})"));
      // The next event goes out only once the client has the first: a
      // server or client that buffered the stream would stall here.
      waitedForClient = firstSeen.wait();
      w.write(sseEvent(R"({"i":1})"));
      w.write(sseEvent("two\nlines", "note"));
      w.write("data: [DONE]\n\n");
    });
  });
  auto server = startServer(std::move(r));

  Client client;
  std::vector<std::string> lines;
  ClientResponse head;
  auto reply =
      client.streamLines({.url = urlFor(*server, "/events")}, [&](const ClientResponse& h, std::string_view line) {
        head = h;
        lines.emplace_back(line);
        if (line == R"(data: {"i":0})") firstSeen.set();
        return true;
      });
  EXPECT_TRUE(waitedForClient);
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.header("Content-Type"), "text/event-stream");
  EXPECT_EQ(head.header("Cache-Control"), "no-cache");
  EXPECT_EQ(head.header("Transfer-Encoding"), "chunked");
  EXPECT_FALSE(head.header("Content-Length"));
  EXPECT_EQ(head.header("Server"), "test-server");
  const std::vector<std::string> expected = {R"(data: {"i":0})", "", R"(data: {"i":1})", "", "event: note", "data: two",
                                             "data: lines",      "", "data: [DONE]",     ""};
  EXPECT_EQ(lines, expected);
}

TEST(Streaming, ConnectionIsReusedAfterAStream) {
  std::set<std::uint16_t> ports;
  std::mutex mutex;
  Router r;
  r.get("/events", [&](RequestContext& c) {
    std::lock_guard lock(mutex);
    ports.insert(c.remotePort);
    return eventStream([](BodyWriter& w) { w.write(sseEvent("x")); });
  });
  auto server = startServer(std::move(r));
  Client client;
  for (int i = 0; i < 3; ++i) {
    int n = 0;
    client.streamLines({.url = urlFor(*server, "/events")}, [&](auto&, std::string_view) { return ++n, true; });
    EXPECT_EQ(n, 2);
  }
  EXPECT_EQ(ports.size(), 1u);
}

// How a client leaves: a reset, an orderly close, or a close of its sending
// side only (`curl -m`, an SDK's abort and `nc -N` all end the input).
namespace {

enum class Leaving { reset, close, halfClose };

void leaveBy(RawConnection& conn, Leaving how) {
  switch (how) {
    case Leaving::reset:
      conn.resetOnClose();
      conn.close();
      break;
    case Leaving::close: conn.close(); break;
    case Leaving::halfClose: conn.shutdownSend(); break;
  }
}

const char* leavingName(Leaving how) {
  return how == Leaving::reset ? "reset" : how == Leaving::close ? "close" : "half-close";
}

}  // namespace

// The client reads the first event and leaves: the connection itself tells,
// before any further write, and every write from then on fails.
TEST(Streaming, ClientDisconnectIsNoticedByTheConnection) {
  for (Leaving how : {Leaving::reset, Leaving::close, Leaving::halfClose}) {
    SCOPED_TRACE(leavingName(how));
    Signal clientClosed, handlerDone;
    std::atomic<bool> cancelledBeforeWriting{false};
    std::vector<bool> results;
    Router r;
    r.get("/events", [&](RequestContext& c) {
      auto cancellation = c.cancellation();
      return eventStream([&, cancellation](BodyWriter& w) {
        w.write(sseEvent("first"));
        clientClosed.wait();
        Signal seen;
        cancellation->onCancel([&] { seen.set(); });
        cancelledBeforeWriting = seen.wait();
        for (int i = 0; i < 2; ++i) results.push_back(w.write(sseEvent("more")));
        handlerDone.set();
      });
    });
    auto server = startServer(std::move(r));

    RawConnection conn(server->port());
    conn.send("GET /events HTTP/1.1\r\nHost: x\r\n\r\n");
    conn.readUntil("data: first");
    leaveBy(conn, how);
    clientClosed.set();
    ASSERT_TRUE(handlerDone.wait());
    EXPECT_TRUE(cancelledBeforeWriting);
    EXPECT_EQ(results, (std::vector<bool>{false, false}));
  }
}

// A stream that writes nothing after its head (a producer still waiting
// for its first piece) learns that its client left without writing itself.
TEST(Streaming, ASilentStreamIsCancelledWhenItsClientLeaves) {
  for (Leaving how : {Leaving::reset, Leaving::close, Leaving::halfClose}) {
    SCOPED_TRACE(leavingName(how));
    Signal cancelled, handlerDone;
    std::atomic<bool> writerSawIt{false};
    Router r;
    r.get("/silent", [&](RequestContext& c) {
      auto cancellation = c.cancellation();
      return eventStream([&, cancellation](BodyWriter& w) {
        cancellation->onCancel([&] { cancelled.set(); });
        cancelled.wait();
        writerSawIt = w.cancelled() && !w.write(sseEvent("late"));
        handlerDone.set();
      });
    });
    auto server = startServer(std::move(r));

    RawConnection conn(server->port());
    conn.send("GET /silent HTTP/1.1\r\nHost: x\r\n\r\n");
    ASSERT_NE(conn.readUntil("\r\n\r\n").find("text/event-stream"), std::string::npos);
    leaveBy(conn, how);
    ASSERT_TRUE(cancelled.wait());
    ASSERT_TRUE(handlerDone.wait());
    EXPECT_TRUE(writerSawIt);
  }
}

// A whole reply has nothing to write until its handler returns: the end of
// the client's input cancels it at once, however the client left, and the
// reply that comes later is not written. The server goes on serving others.
TEST(Streaming, AWholeReplysClientThatLeavesCancelsItsRequest) {
  for (Leaving how : {Leaving::reset, Leaving::close, Leaving::halfClose}) {
    SCOPED_TRACE(leavingName(how));
    Signal cancelled;
    Router r;
    r.get("/slow", [&](RequestContext& c) {
      c.onCancel([&] { cancelled.set(); });
      cancelled.wait();
      return Response::text(200, "late");
    });
    r.get("/hello", [](RequestContext&) { return Response::text(200, "hello"); });
    auto server = startServer(std::move(r));
    RawConnection conn(server->port());
    conn.send("GET /slow HTTP/1.1\r\nHost: x\r\n\r\n");
    leaveBy(conn, how);
    EXPECT_TRUE(cancelled.wait());
    if (how == Leaving::halfClose) {
      // This side can still read: the connection ends with no reply on it.
      EXPECT_TRUE(conn.readUntilClosed(10s));
      EXPECT_EQ(conn.received(), "");
    }
    Client other;
    EXPECT_EQ(other.send({.url = urlFor(*server, "/hello"), .timeout = 5s}).body, "hello");
  }
}

// A client that stops reading: writes block (the writer goes no faster than
// the reader), the event loop keeps serving others, and after the write
// time-out the write fails and the request is cancelled.
TEST(Streaming, SlowReaderBlocksTheWriterThenTimesOut) {
  std::promise<std::pair<std::size_t, bool>> outcome;
  Router r;
  r.get("/hello", [](RequestContext&) { return Response::text(200, "hello"); });
  r.get("/flood", [&](RequestContext& c) {
    return eventStream([&, cancellation = c.cancellation()](BodyWriter& w) {
      const std::string piece(64 * 1024, 'x');
      std::size_t written = 0;
      while (written < (256u << 20) && w.write(piece)) written += piece.size();
      outcome.set_value({written, cancellation->cancelled()});
    });
  });
  ServerConfig config;
  config.writeTimeout = 300ms;
  auto server = startServer(std::move(r), config);

  RawConnection reader(server->port(), 4096);
  reader.send("GET /flood HTTP/1.1\r\nHost: x\r\n\r\n");
  reader.readUntil("\r\n\r\n");

  Client other;
  EXPECT_EQ(other.send({.url = urlFor(*server, "/hello"), .timeout = 5s}).body, "hello");

  auto result = outcome.get_future();
  ASSERT_EQ(result.wait_for(20s), std::future_status::ready);
  auto [written, cancelled] = result.get();
  EXPECT_LT(written, std::size_t(64u << 20));  // held back, not buffered without end
  EXPECT_TRUE(cancelled);
}

TEST(Streaming, BodyFunctionThatThrowsCutsTheReplyShort) {
  Router r;
  r.get("/broken", [](RequestContext&) {
    return eventStream([](BodyWriter& w) {
      w.write(sseEvent("partial"));
      throw std::runtime_error("generation failed");
    });
  });
  auto server = startServer(std::move(r));
  Client client;
  std::vector<std::string> lines;
  try {
    client.streamLines({.url = urlFor(*server, "/broken")}, [&](auto&, std::string_view line) {
      lines.emplace_back(line);
      return true;
    });
    ADD_FAILURE() << "an incomplete chunked body must be an error";
  } catch (const ClientError& e) {
    EXPECT_EQ(e.kind, ClientError::Kind::Transport);
  }
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines[0], "data: partial");
}

TEST(Streaming, Http10ClientGetsTheStreamUntilClose) {
  Router r;
  r.get("/events", [](RequestContext&) {
    return eventStream([](BodyWriter& w) {
      w.write(sseEvent("a"));
      w.write(sseEvent("b"));
    });
  });
  auto server = startServer(std::move(r));
  RawConnection conn(server->port());
  conn.send("GET /events HTTP/1.0\r\n\r\n");
  ASSERT_TRUE(conn.readUntilClosed());
  const auto& raw = conn.received();
  EXPECT_TRUE(raw.starts_with("HTTP/1.0 200")) << raw;
  EXPECT_EQ(raw.find("chunked"), std::string::npos) << raw;
  EXPECT_TRUE(raw.ends_with("\r\n\r\ndata: a\n\ndata: b\n\n")) << raw;
}

// stop() while a stream is in flight: new connections are refused at once, the
// stream runs to its proper end, and stop returns after it.
TEST(Streaming, GracefulStopLetsAStreamInFlightFinish) {
  Signal go;
  Router r;
  r.get("/events", [&](RequestContext&) {
    return eventStream([&](BodyWriter& w) {
      w.write(sseEvent("1"));
      go.wait();
      w.write(sseEvent("2"));
      w.write("data: [DONE]\n\n");
    });
  });
  auto server = startServer(std::move(r));
  const auto port = server->port();

  Signal firstEvent;
  auto client = std::async(std::launch::async, [&] {
    Client c;
    std::vector<std::string> lines;
    c.streamLines({.url = urlFor(*server, "/events")}, [&](auto&, std::string_view line) {
      lines.emplace_back(line);
      if (line == "data: 1") firstEvent.set();
      return true;
    });
    return lines;
  });
  ASSERT_TRUE(firstEvent.wait());

  auto stopping = std::async(std::launch::async, [&] { server->stop(10s); });
  bool refused = false;
  for (int i = 0; i < 200 && !refused; ++i) {
    RawConnection probe(port);
    refused = !probe.connected();
    if (!refused) std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(refused);
  EXPECT_EQ(client.wait_for(0s), std::future_status::timeout);
  EXPECT_EQ(stopping.wait_for(0s), std::future_status::timeout);

  go.set();
  auto lines = client.get();  // a clean end, or it would throw
  EXPECT_EQ(lines, (std::vector<std::string>{"data: 1", "", "data: 2", "", "data: [DONE]", ""}));
  ASSERT_EQ(stopping.wait_for(10s), std::future_status::ready);
}

// A stream that would not end by itself is cancelled when the grace time has
// passed; the client sees a reply cut short.
TEST(Streaming, GracefulStopCancelsWhatOutlivesTheGraceTime) {
  std::atomic<bool> sawCancel{false};
  Signal started;
  Router r;
  r.get("/forever", [&](RequestContext& c) {
    return eventStream([&, cancellation = c.cancellation()](BodyWriter& w) {
      w.write(sseEvent("tick"));
      started.set();
      Signal cancelled;
      cancellation->onCancel([&] { cancelled.set(); });
      sawCancel = cancelled.wait(30s);
    });
  });
  auto server = startServer(std::move(r));

  auto client = std::async(std::launch::async, [&] {
    Client c;
    try {
      c.streamLines({.url = urlFor(*server, "/forever")}, [](auto&, std::string_view) { return true; });
      return false;
    } catch (const ClientError&) {
      return true;
    }
  });
  ASSERT_TRUE(started.wait());
  server->stop(200ms);
  EXPECT_TRUE(sawCancel);
  EXPECT_TRUE(client.get());
}

TEST(Streaming, GracefulStopClosesIdleKeepAliveConnectionsAtOnce) {
  Router r;
  r.get("/hello", [](RequestContext&) { return Response::text(200, "hello"); });
  auto server = startServer(std::move(r));
  RawConnection idle(server->port());
  idle.send("GET /hello HTTP/1.1\r\nHost: x\r\n\r\n");
  idle.readUntil("hello");
  auto before = std::chrono::steady_clock::now();
  server->stop(30s);
  EXPECT_LT(std::chrono::steady_clock::now() - before, 10s);
  EXPECT_TRUE(idle.readUntilClosed(1s));
}
