// Retries of a chat turn's engine requests: which failures are retried, the
// waits on the turn's clock, a partial reply kept and continued, and the
// notice shown while a retry waits.
#include <gtest/gtest.h>

#include <EngineKit/EngineClientError.hpp>
#include <http/Client.hpp>

#include <ChatKit/store/ChatStoreError.hpp>
#include <ChatKit/turn/ChatRetry.hpp>

#include "TurnFixtures.hpp"

namespace ChatKitTests {
namespace {

using namespace std::chrono_literals;
using ChatKit::ChatRetry;
using ChatKit::GenerationSettings;
using ChatKit::TurnUpdate;
using EngineKit::ChatRole;
using EngineKit::EngineClientError;
using Script = ScriptedEngine::Script;

// libcurl's codes for a refused connection and a malformed address.
constexpr int curlCouldNotConnect = 7;
constexpr int curlMalformedURL = 3;

TEST(ChatRetryPolicy, PassingTroubleIsRetriedAndNothingElse) {
  struct Case {
    const char* name;
    std::exception_ptr error;
    bool retryable;
  };
  auto e = [](auto error) { return std::make_exception_ptr(error); };
  const Case cases[] = {
      {"408", e(EngineClientError::http(408)), true},
      {"429", e(EngineClientError::http(429)), true},
      {"500", e(EngineClientError::http(500, "internal")), true},
      {"503", e(EngineClientError::http(503)), true},
      {"400", e(EngineClientError::http(400)), false},
      {"404", e(EngineClientError::http(404)), false},
      {"499", e(EngineClientError::http(499)), false},
      {"500 overflow", e(EngineClientError::http(500, "the prompt exceeds the maximum context")), false},
      {"server", e(EngineClientError::server("model crashed")), true},
      {"server overflow", e(EngineClientError::server("request (9000 tokens) exceeds the available context")), false},
      {"malformed chunk", e(EngineClientError::malformedChunk("context length {")), true},
      {"timed out", e(http::ClientError(http::ClientError::Kind::Timeout, "slow")), true},
      {"cancelled", e(http::ClientError(http::ClientError::Kind::Cancelled, "stop")), false},
      {"refused", e(http::ClientError(http::ClientError::Kind::Transport, "refused", curlCouldNotConnect)), true},
      {"bad address", e(http::ClientError(http::ClientError::Kind::Transport, "url", curlMalformedURL)), false},
      {"store error", e(ChatKit::ChatStoreError::messageNotFound(ChatKit::UUID::random())), false},
      {"other", e(std::runtime_error("no")), false},
      {"none", nullptr, false},
  };
  for (const auto& c : cases) EXPECT_EQ(ChatRetry::isRetryable(c.error), c.retryable) << c.name;
}

TEST(ChatRetryPolicy, TwoDelaysAndANoticeThatNamesTheComingAttempt) {
  EXPECT_EQ(ChatRetry::delays(), (std::vector<conc::Duration>{1s, 4s}));
  EXPECT_EQ(ChatRetry::notice(1), "The engine didn't answer. Trying again (attempt 2)\u2026");
  EXPECT_EQ(ChatRetry::notice(0), "The engine didn't answer. Trying again (attempt 1)\u2026");
}

class TurnRetryTest : public TurnTest {
 protected:
  ChatKit::ChatSession::Options withRetries(std::vector<conc::Duration> delays = ChatRetry::delays()) {
    ChatKit::ChatSession::Options o;
    o.retryDelays = std::move(delays);
    return o;
  }
  std::vector<std::int64_t> attempts(const TurnOutcome& outcome) {
    std::vector<std::int64_t> out;
    for (const auto& u : outcome.updates)
      if (auto r = u.get<TurnUpdate::Retrying>()) out.push_back(r->attempt);
    return out;
  }
  // Runs the turn while this thread plays the clock: each wait must last
  // exactly its delay.
  TurnOutcome runWaiting(ChatKit::TurnStream turn, const std::vector<conc::Duration>& waits) {
    auto outcome = conc::spawn(pool, consume(std::move(turn)));
    for (auto wait : waits) {
      clock.waitForPendingTimers(1);
      clock.advance(wait - 1ms);
      EXPECT_EQ(clock.pendingTimers(), 1u) << "the wait ended early";
      clock.advance(1ms);
    }
    return outcome.get();
  }
};

TEST_F(TurnRetryTest, AFailingRequestIsSentThreeTimesWithWaitsOfOneAndFourSeconds) {
  auto failing = [] { return Script{Step::failure(EngineClientError::http(503))}; };
  auto engine = std::make_shared<ScriptedEngine>(std::vector<Script>{failing(), failing(), failing()});
  auto outcome = runWaiting(session(engine, withRetries()).send("hi", {}, GenerationSettings(0.7)), {1s, 4s});

  ASSERT_TRUE(outcome.failedWith<EngineClientError>());
  EXPECT_EQ(outcome.errorText(), EngineClientError::http(503).what());
  EXPECT_EQ(engine->requests().size(), 3u);
  EXPECT_EQ(engine->requests()[0], engine->requests()[2]);  // the same request each time
  EXPECT_EQ(attempts(outcome), (std::vector<std::int64_t>{1, 2}));
  EXPECT_EQ(outcome.kinds(), (std::vector<std::size_t>{started, retrying, retrying}));
}

TEST_F(TurnRetryTest, ARetryBeforeAnyTextStartsTheReplyAgain) {
  auto engine = std::make_shared<ScriptedEngine>(std::vector<Script>{
      {Step::thinking("hmm"), Step::failure(EngineClientError::server("lost"))},
      {Step::thinking("ok"), Step::text("Fine."), Step::of(EngineKit::ChatChunk{})},
  });
  auto outcome = runWaiting(session(engine, withRetries()).send("hi", {}, GenerationSettings(0.7)), {1s});
  ASSERT_FALSE(outcome.error) << outcome.errorText();
  EXPECT_EQ(attempts(outcome), (std::vector<std::int64_t>{1}));
  EXPECT_EQ(outcome.last<TurnUpdate::Finished>()->message.content, "Fine.");
  EXPECT_EQ(outcome.last<TurnUpdate::Finished>()->stats.reasoning, "ok");
  EXPECT_EQ(engine->requests()[0], engine->requests()[1]);
}

TEST_F(TurnRetryTest, APartialReplyIsStoredAndContinuedWithTheSeparatorRule) {
  struct Case {
    const char *partial, *next, *joined;
  };
  const Case cases[] = {
      {"Hello,", "world", "Hello, world"},
      {"It costs 3.", "5 euros", "It costs 3.5 euros"},
      {"Hello,", " world", "Hello, world"},
      {"Hello", "world", "Helloworld"},
  };
  for (const auto& c : cases) {
    thread = harness->createThread(false, std::nullopt, std::nullopt, "New chat");
    auto engine = std::make_shared<ScriptedEngine>(std::vector<Script>{
        {Step::text(c.partial), Step::failure(EngineClientError::http(502))},
        {Step::text(c.next), Step::of(EngineKit::ChatChunk{})},
    });
    auto turn = conc::spawn(pool, consume(session(engine, withRetries()).send("q", {}, GenerationSettings(0.7))));
    clock.waitForPendingTimers(1);
    EXPECT_EQ(messages().back().content, c.partial);  // stored before the wait
    clock.advance(1s);
    auto outcome = turn.get();
    ASSERT_FALSE(outcome.error) << outcome.errorText();
    EXPECT_EQ(messages().back().content, c.joined);
    EXPECT_EQ(outcome.kinds(), (std::vector<std::size_t>{started, content, retrying, content, content, finished}));
    EXPECT_EQ(*outcome.updates[3].get<TurnUpdate::Content>(), (TurnUpdate::Content{c.partial, ""}));

    auto second = engine->requests().at(1).messages;
    ASSERT_GE(second.size(), 2u);
    EXPECT_EQ(second[second.size() - 2], EngineKit::ChatMessage(ChatRole::assistant, c.partial));
    EXPECT_EQ(second.back().content, ChatKit::ChatSession::continuationPrompt);
  }
}

TEST_F(TurnRetryTest, OverflowsCancellationsAndEmptyDelaysAreNeverRetried) {
  struct Case {
    const char* name;
    std::exception_ptr error;
    std::vector<conc::Duration> delays;
  };
  const Case cases[] = {
      {"overflow", std::make_exception_ptr(EngineClientError::http(500, "context length exceeded")),
       ChatRetry::delays()},
      {"cancelled request", std::make_exception_ptr(http::ClientError(http::ClientError::Kind::Cancelled, "x")),
       ChatRetry::delays()},
      {"no delays", std::make_exception_ptr(EngineClientError::http(503)), {}},
  };
  for (const auto& c : cases) {
    Script script;
    script.push_back(Step::text("Part"));
    Step failing;
    failing.kind = Step::Kind::fail;
    failing.error = c.error;
    script.push_back(failing);
    auto engine = std::make_shared<ScriptedEngine>(std::vector<Script>{script});
    auto outcome = run(session(engine, withRetries(c.delays)).send("hi", {}, GenerationSettings(0.7)));
    EXPECT_TRUE(outcome.error) << c.name;
    EXPECT_EQ(engine->requests().size(), 1u) << c.name;
    EXPECT_EQ(outcome.count<TurnUpdate::Retrying>(), 0u) << c.name;
    EXPECT_EQ(messages().back().content, "Part") << c.name;
  }
}

TEST_F(TurnRetryTest, CancellingDuringTheWaitEndsTheTurnWithoutAnotherRequest) {
  auto engine = std::make_shared<ScriptedEngine>(std::vector<Script>{
      {Step::text("Half"), Step::failure(EngineClientError::http(503))},
      {Step::text(" more")},
  });
  auto turn = session(engine, withRetries()).send("hi", {}, GenerationSettings(0.7));
  auto task = turn.task();
  auto outcome = conc::spawn(pool, consume(std::move(turn)));
  clock.waitForPendingTimers(1);
  task.cancel();
  auto result = outcome.get();
  EXPECT_TRUE(result.failedWith<conc::CancellationError>()) << result.errorText();
  EXPECT_EQ(engine->requests().size(), 1u);
  EXPECT_EQ(messages().back().content, "Half");
}

}  // namespace
}  // namespace ChatKitTests
