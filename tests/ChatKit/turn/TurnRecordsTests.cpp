// The records around a chat turn: the stream that carries a turn's updates
// with its task, the updates' equality, the generation settings and their
// construction, and the document budget and framing.
#include <atomic>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include <conc/Sleep.hpp>
#include <OrvaneCore/UserFacingError.hpp>

#include <ChatKit/retrieval/DocumentBudget.hpp>
#include <ChatKit/retrieval/DocumentFraming.hpp>
#include <ChatKit/settings/GenerationSettings.hpp>
#include <ChatKit/turn/TurnStream.hpp>

#include "TurnFixtures.hpp"

namespace ChatKitTests {
namespace {

using namespace std::chrono_literals;
using ChatKit::GenerationSettings;
using ChatKit::ReasoningLevel;
using ChatKit::TurnStream;
using ChatKit::TurnUpdate;

// ---- TurnStream

struct StreamTest : ::testing::Test {
  template <class T>
  T await(conc::Task<T> task) {
    return conc::spawn(pool, std::move(task)).get();
  }
  conc::ThreadPool pool{3};
};

TEST_F(StreamTest, AFailureBeforeAnyUpdateIsToldOnceTheTaskHasEndedAndThenTheEnd) {
  std::atomic<bool> wound{false};
  auto turn = TurnStream::start(
      [&](TurnStream::Continuation) -> conc::Task<void> {
        struct Last {
          std::atomic<bool>& flag;
          ~Last() { flag = true; }
        } last{wound};
        throw std::runtime_error("no engine");
        co_return;
      },
      pool);
  auto outcome = await(consume(std::move(turn)));
  EXPECT_TRUE(outcome.updates.empty());
  EXPECT_EQ(outcome.errorText(), "no engine");
  EXPECT_TRUE(wound);
}

TEST_F(StreamTest, UpdatesArriveInOrderAndTheEndOnlyAfterTheTaskHasDoneItsWork) {
  std::atomic<bool> lastWrite{false};
  auto turn = TurnStream::start(
      [&](TurnStream::Continuation c) -> conc::Task<void> {
        c.yield(TurnUpdate::content("He", ""));
        c.yield(TurnUpdate::content("Hello", ""));
        c.finish();  // the consumer may see the stream end now ...
        std::this_thread::sleep_for(50ms);
        lastWrite = true;  // ... but must not be told before this
        co_return;
      },
      pool);
  auto readAll = [](TurnStream turn, std::atomic<bool>& flag) -> conc::Task<std::pair<std::vector<TurnUpdate>, bool>> {
    std::vector<TurnUpdate> got;
    while (auto u = co_await turn.next()) got.push_back(*u);
    const bool afterWork = flag;
    // Later reads keep reporting the end.
    EXPECT_FALSE(co_await turn.next());
    co_return std::pair{got, afterWork};
  };
  auto [updates, afterWork] = await(readAll(std::move(turn), lastWrite));
  EXPECT_EQ(updates, (std::vector<TurnUpdate>{TurnUpdate::content("He", ""), TurnUpdate::content("Hello", "")}));
  EXPECT_TRUE(afterWork);
}

TEST_F(StreamTest, DroppingTheStreamCancelsTheTurn) {
  std::promise<bool> cancelled;
  std::promise<void> running;
  {
    auto turn = TurnStream::start(
        [&](TurnStream::Continuation) -> conc::Task<void> {
          running.set_value();
          try {
            co_await conc::sleepFor(1h);
          } catch (const conc::CancellationError&) {
            cancelled.set_value(true);
            throw;
          }
          cancelled.set_value(false);
        },
        pool);
    running.get_future().get();
  }
  EXPECT_TRUE(cancelled.get_future().get());
}

TEST_F(StreamTest, AReaderCancelledWhileWaitingSeesTheEndOnceTheTurnHasWoundDown) {
  std::atomic<bool> woundDown{false};
  auto turn = TurnStream::start(
      [&](TurnStream::Continuation c) -> conc::Task<void> {
        c.yield(TurnUpdate::replaced());
        try {
          co_await conc::sleepFor(1h);
        } catch (const conc::CancellationError&) {}
        std::this_thread::sleep_for(30ms);  // the last writes of a stopped turn
        woundDown = true;
        throw conc::CancellationError{};
      },
      pool);
  std::promise<void> read;
  auto reader = conc::spawn(pool, consume(std::move(turn), [&](const TurnUpdate&) { read.set_value(); }));
  read.get_future().get();
  reader.cancel();
  auto outcome = reader.get();
  EXPECT_FALSE(outcome.error);
  EXPECT_TRUE(woundDown);
  EXPECT_EQ(outcome.updates, std::vector<TurnUpdate>{TurnUpdate::replaced()});
}

TEST(TurnUpdateEquality, CasesAndEveryValueCount) {
  EXPECT_NE(TurnUpdate::summarising(3, true), TurnUpdate::summarising(3, false));
  EXPECT_EQ(TurnUpdate::summarising(3, true), TurnUpdate::summarising(3, true));
  EXPECT_NE(TurnUpdate::progress({10, 0, 5, std::nullopt}), TurnUpdate::progress({10, 0, 5, 0.0}));
  EXPECT_NE(TurnUpdate::retrying(1), TurnUpdate::summarising(1, false));
  EXPECT_NE(TurnUpdate::compacted({4, 2, 900, true}), TurnUpdate::compacted({4, 2, 900, false}));
  EXPECT_EQ(TurnUpdate::content("a", "b"), TurnUpdate::content("a", "b"));
  EXPECT_NE(TurnUpdate::content("a", "b"), TurnUpdate::content("ab", ""));

  std::hash<TurnUpdate> hash;
  EXPECT_EQ(hash(TurnUpdate::progress({10, 0, 5, 0.0})), hash(TurnUpdate::progress({10, 0, 5, -0.0})));
  EXPECT_EQ(hash(TurnUpdate::searching("oslo")), hash(TurnUpdate::searching("oslo")));
  // The case number is fed first: equal payloads of different cases differ.
  EXPECT_NE(hash(TurnUpdate::retrying(2)), hash(TurnUpdate::searching("")));
}

// ---- GenerationSettings

TEST(GenerationSettingsRecord, TheInitialiserLeavesTheRestUnsetAndAbsentDiffersFromOne) {
  GenerationSettings s(0.7, std::nullopt, 512, std::nullopt, ReasoningLevel::low);
  EXPECT_EQ(s.temperature, 0.7);
  EXPECT_EQ(s.maxTokens, 512);
  EXPECT_EQ(s.reasoningLevel, ReasoningLevel::low);
  EXPECT_FALSE(s.topP || s.topK || s.minP || s.presencePenalty || s.repeatPenalty || s.thinkingBudget ||
               s.responseFormat);
  GenerationSettings one = s;
  one.topP = 1.0;
  EXPECT_NE(s, one);
  GenerationSettings negativeZero = s;
  negativeZero.temperature = -0.0;
  GenerationSettings zero = s;
  zero.temperature = 0.0;
  EXPECT_EQ(std::hash<GenerationSettings>{}(negativeZero), std::hash<GenerationSettings>{}(zero));
}

TEST(GenerationSettingsBudget, FollowsTheLevelAndStaysWithinTheReplyLimit) {
  using L = std::optional<ReasoningLevel>;
  const L off = ReasoningLevel::off, low = ReasoningLevel::low, medium = ReasoningLevel::medium,
          high = ReasoningLevel::high, none = std::nullopt;
  struct Case {
    L level;
    std::optional<std::int64_t> maxTokens;
    std::optional<std::int64_t> budget;
  };
  const Case cases[] = {
      {off, std::nullopt, std::nullopt},
      {low, std::nullopt, 1024},
      {medium, std::nullopt, 4096},
      {high, std::nullopt, 12288},
      {none, std::nullopt, 4096},
      {low, 100, 128},
      {medium, 100, 128},
      {high, 100, 128},
      {none, 100, 128},
      {off, 100, std::nullopt},
      {low, 171, 128},
      {high, 171, 128},
      {low, 1000, 750},
      {medium, 1000, 750},
      {high, 1000, 750},
      {low, 2000, 1024},
      {medium, 2000, 1500},
      {high, 2000, 1500},
      {low, 20000, 1024},
      {medium, 20000, 4096},
      {high, 20000, 12288},
      {medium, 0, 4096},
      {high, -5, 12288},
      {high, 172, 129},
  };
  for (const auto& c : cases)
    EXPECT_EQ(GenerationSettings::defaultThinkingBudget(c.level, c.maxTokens), c.budget)
        << (c.level ? OrvaneCore::rawValue(*c.level) : "none") << " " << c.maxTokens.value_or(-999);
}

TEST(GenerationSettingsPreset, ThePresetReplacesWhatItHasAndATopPOfOneRemovesIt) {
  GenerationSettings base(0.7, 0.9, 400, std::nullopt, ReasoningLevel::high);
  base.topK = 40;
  base.thinkingBudget = 300;

  OrvaneCore::SamplingPreset full;
  full.temperature = 0.6;
  full.topP = 0.95;
  full.topK = 20;
  full.minP = 0.0;
  full.presencePenalty = 1.5;
  full.repeatPenalty = 1.05;
  GenerationSettings taken = base;
  taken.apply(full, false, false);
  GenerationSettings expected = base;
  expected.temperature = 0.6;
  expected.topP = 0.95;
  expected.topK = 20;
  expected.minP = 0.0;
  expected.presencePenalty = 1.5;
  expected.repeatPenalty = 1.05;
  EXPECT_EQ(taken, expected);

  GenerationSettings kept = base;
  kept.apply(full, true, true);
  expected.temperature = 0.7;
  expected.topP = 0.9;
  EXPECT_EQ(kept, expected);

  for (double unlimited : {1.0, 1.2, std::nan("")}) {
    OrvaneCore::SamplingPreset p;
    p.topP = unlimited;
    GenerationSettings s = base;
    s.apply(p, false, false);
    EXPECT_FALSE(s.topP) << unlimited;
    s = base;
    s.apply(p, false, true);
    EXPECT_EQ(s.topP, 0.9);
  }

  GenerationSettings same = base;
  same.apply(std::nullopt, false, false);
  EXPECT_EQ(same, base);
  same.apply(OrvaneCore::SamplingPreset{}, false, false);
  EXPECT_EQ(same, base);
}

// ---- documents

TEST(DocumentBudgetEstimate, CharactersOverThreeAndAHalfRoundedUp) {
  using ChatKit::DocumentBudget::estimatedTokens;
  EXPECT_EQ(estimatedTokens("1234567"), 2);
  EXPECT_EQ(estimatedTokens("12345678"), 3);
  EXPECT_EQ(estimatedTokens(""), 0);
  EXPECT_EQ(estimatedTokens("a"), 1);
  // Characters as a reader sees them: seven accented letters and seven flags.
  EXPECT_EQ(estimatedTokens("e\u0301e\u0301e\u0301e\u0301e\u0301e\u0301e\u0301"), 2);
  EXPECT_EQ(estimatedTokens("\U0001F1F3\U0001F1F4\U0001F1F3\U0001F1F4\U0001F1F3\U0001F1F4\U0001F1F3\U0001F1F4"
                            "\U0001F1F3\U0001F1F4\U0001F1F3\U0001F1F4\U0001F1F3\U0001F1F4"),
            2);
}

TEST(DocumentBudgetCheck, SixTenthsOfTheContextFit) {
  namespace DB = ChatKit::DocumentBudget;
  EXPECT_TRUE(DB::fits(600, 1000));
  EXPECT_FALSE(DB::fits(601, 1000));
  EXPECT_NO_THROW(DB::check(600, 1000));
  try {
    DB::check(601, 1000);
    ADD_FAILURE() << "601 of 1000 should not fit";
  } catch (const OrvaneCore::UserFacingError& e) {
    EXPECT_EQ(e.kind(), OrvaneCore::UserFacingError::Case::attachmentTooLong);
  }
}

TEST(DocumentBudgetCount, AnExactCountWhenTheCounterWorksElseTheEstimate) {
  namespace DB = ChatKit::DocumentBudget;
  conc::ThreadPool pool(2);
  auto count = [&](DB::TokenCounter counter) {
    return conc::spawn(pool, DB::tokens("12345678", std::move(counter))).get();
  };
  EXPECT_EQ(count({}), 3);
  EXPECT_EQ(count([](std::string) -> conc::Task<std::int64_t> { co_return 5; }), 5);
  EXPECT_EQ(count([](std::string) -> conc::Task<std::int64_t> { co_return 0; }), 0);
  EXPECT_EQ(count([](std::string) -> conc::Task<std::int64_t> { co_return -1; }), 3);
  EXPECT_EQ(count([](std::string) -> conc::Task<std::int64_t> {
              throw std::runtime_error("tokenizer gone");
              co_return 0;
            }),
            3);

  auto check = [&](std::int64_t tokens, std::int64_t context) {
    return conc::spawn(pool, DB::check("text", context,
                                       [tokens](std::string) -> conc::Task<std::int64_t> { co_return tokens; }))
        .get();
  };
  EXPECT_EQ(check(600, 1000), 600);
  EXPECT_THROW(check(601, 1000), OrvaneCore::UserFacingError);
}

TEST(DocumentFramingFrame, TheNameIsEscapedAndTheTextLeftAlone) {
  using ChatKit::DocumentFraming::frame;
  EXPECT_EQ(frame("a&b \"c\" <d>\ne.txt", "x < y & \"z\"\n"),
            "<document name=\"a&amp;b &quot;c&quot; &lt;d&gt; e.txt\">\nx < y & \"z\"\n\n</document>");
  EXPECT_EQ(frame("&lt;", ""), "<document name=\"&amp;lt;\">\n\n</document>");
}

TEST(DocumentFramingFrame, SeveralDocumentsGoAheadOfTheMessage) {
  using ChatKit::DocumentFraming::frame;
  EXPECT_EQ(frame(std::vector<std::pair<std::string, std::string>>{}, "Question?"), "Question?");
  EXPECT_EQ(frame({{"a.txt", "one"}, {"b.txt", "two"}}, "Question?"),
            "<document name=\"a.txt\">\none\n</document>\n\n<document name=\"b.txt\">\ntwo\n</document>\n\nQuestion?");
}

}  // namespace
}  // namespace ChatKitTests
