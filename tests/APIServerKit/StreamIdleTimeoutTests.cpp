/*
 * Exercises a relay that hands an upstream's chunks to a consumer calling next(), and throws
 * Expired there when no chunk arrives within the limit. Scripted upstreams push text through yield
 * and watch a cancellation, while the tests read the other end and then look at shared flags to
 * learn whether the upstream was stopped. All timing uses real sleeps, so gaps and limits have to
 * stay well apart.
 */
#include <APIServerKit/streaming/StreamIdleTimeout.hpp>

#include <http/Client.hpp>
#include <http/Server.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

using namespace APIServerKit;
using namespace std::chrono_literals;

namespace {

// Yields `count` chunks `gap` apart, then ends; remembers whether it saw the
// relay cancelled.
struct PacedUpstream {
  int count;
  std::chrono::milliseconds gap;
  // Shared, because upstream() captures a copy of the struct: the copy running inside the relay
  // and the one the test holds must see the same flags.
  std::shared_ptr<std::atomic<bool>> sawCancel = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<std::atomic<int>> sent = std::make_shared<std::atomic<int>>(0);

  StreamIdleTimeout::Upstream upstream() const {
    return [*this](const std::function<bool(std::string)>& yield, http::Cancellation& cancellation) {
      for (int i = 0; i < count; ++i) {
        const auto due = std::chrono::steady_clock::now() + gap;
        while (std::chrono::steady_clock::now() < due && !cancellation.cancelled()) std::this_thread::sleep_for(5ms);
        std::this_thread::sleep_for(5ms);
        // A refused yield is what sets sawCancel. A cancellation merely cuts the wait above short,
        // and the loop still goes on to call yield.
        if (!yield("chunk " + std::to_string(i))) {
          *sawCancel = true;
          return;
        }
        ++*sent;
      }
    };
  }
};

}  // namespace

TEST(StreamIdleTimeout, ChunksInsideTheLimitKeepTheStreamOpen) {
  // Eight chunks 150 ms apart outlast the 600 ms limit several times over.
  PacedUpstream source{8, 150ms};
  // The run takes at least 8 x 155 ms = 1240 ms, so it passes only if each chunk restarts the 600
  // ms limit.
  auto stream = StreamIdleTimeout::relay(source.upstream(), 600ms);
  std::vector<std::string> got;
  while (auto chunk = stream->next()) got.push_back(*chunk);
  EXPECT_EQ(got.size(), 8u);
  EXPECT_EQ(got.back(), "chunk 7");
  EXPECT_FALSE(*source.sawCancel);
}

TEST(StreamIdleTimeout, SilencePastTheLimitExpiresAndStopsTheUpstream) {
  PacedUpstream source{3, 100ms};
  // The second gap is long: after the first chunk nothing comes in time.
  auto slow = [source](const std::function<bool(std::string)>& yield, http::Cancellation& cancellation) {
    if (!yield("first")) return;
    for (int i = 0; i < 200 && !cancellation.cancelled(); ++i) std::this_thread::sleep_for(5ms);
    *source.sawCancel = cancellation.cancelled();
  };
  auto start = std::chrono::steady_clock::now();
  auto stream = StreamIdleTimeout::relay(slow, 300ms);
  EXPECT_EQ(stream->next(), "first");
  EXPECT_THROW(stream->next(), StreamIdleTimeout::Expired);
  EXPECT_GE(std::chrono::steady_clock::now() - start, 280ms);
  // The flag is written on the upstream's last line and read right after this without any wait, so
  // reset() must not return before the upstream has finished.
  stream.reset();
  EXPECT_TRUE(*source.sawCancel);

  // The start counts as the first sign of life.
  PacedUpstream late{1, 500ms};
  auto lateStream = StreamIdleTimeout::relay(late.upstream(), 200ms);
  EXPECT_THROW(lateStream->next(), StreamIdleTimeout::Expired);
}

TEST(StreamIdleTimeout, UpstreamErrorsPassThroughAfterTheirChunks) {
  auto failing = [](const std::function<bool(std::string)>& yield, http::Cancellation&) {
    yield("a");
    // The chunk was accepted before the error, so the consumer must get "a" first and meet the
    // error, message intact, on the following next().
    throw std::runtime_error("engine broke");
  };
  auto stream = StreamIdleTimeout::relay(failing, 1s);
  EXPECT_EQ(stream->next(), "a");
  try {
    stream->next();
    FAIL();
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "engine broke");
  }
}

TEST(StreamIdleTimeout, ConsumerGoingAwayStopsTheRelay) {
  PacedUpstream source{1000, 20ms};
  http::Router router;
  router.get("/relay", [source](http::RequestContext&) {
    return http::eventStream([source](http::BodyWriter& writer) {
      auto stream = StreamIdleTimeout::relay(source.upstream(), 1s);
      while (auto chunk = stream->next())
        if (!writer.write(http::sseEvent(*chunk))) return;  // the stream's end cancels the upstream
    });
  });
  http::Server server(std::move(router));
  server.start();

  http::ClientRequest request;
  request.url = "http://127.0.0.1:" + std::to_string(server.port()) + "/relay";
  int lines = 0;
  http::Client().streamLines(request, [&](const http::ClientResponse&, std::string_view line) {
    return !line.starts_with("data: chunk 3") && ++lines < 1000;
  });
  for (int i = 0; i < 200 && !*source.sawCancel; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(*source.sawCancel);
  int sentAtCancel = *source.sent;
  // The flag is set after the last increment, so the count is final by now. An upstream still
  // running would add about four chunks in 100 ms.
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(*source.sent, sentAtCancel);
  EXPECT_LT(sentAtCancel, 100);
  server.stop(1s);
}
