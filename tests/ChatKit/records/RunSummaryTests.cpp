// Run summaries (display line, stored text, JSON form), the finish notes of
// turn stats, and the identity of search hits.
#include <ChatKit/records/RunSummary.hpp>
#include <ChatKit/store/SearchHit.hpp>
#include <ChatKit/records/TurnStats.hpp>

#include <limits>
#include <unordered_set>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "../RecordFixtures.hpp"

using namespace ChatKit;
using namespace ChatKitTests;

namespace {

// The start time is fixed because the display line depends only on the duration and the two
// counts.
RunSummary summary(std::int64_t durationMs, std::int64_t reasoningSteps, std::int64_t toolCalls) {
  return RunSummary{at(1'700'000'000), durationMs, reasoningSteps, toolCalls};
}

TEST(RunSummaryText, TimeParts) {
  struct Case {
    std::int64_t durationMs;
    const char* time;
  };
  // The duration is rounded to whole seconds and raised to at least 1 s. So 1499 gives 1 s, 1500
  // gives 2 s, and 59500 rounds to 60 s, which is shown as "1 min" without a zero seconds part.
  // Minutes are not turned into hours: 7199499 ms is 7199 s, or 119 min 59 s. Negative durations,
  // down to the smallest 64-bit value, also give 1 s.
  const Case cases[] = {
      {0, "1 s"},
      {499, "1 s"},
      {1'499, "1 s"},
      {-1, "1 s"},
      {-90'000, "1 s"},
      {1'500, "2 s"},
      {59'499, "59 s"},
      {59'500, "1 min"},
      {60'000, "1 min"},
      {61'000, "1 min 1 s"},
      {3'600'000, "60 min"},
      {7'199'499, "119 min 59 s"},
      {std::numeric_limits<std::int64_t>::min(), "1 s"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(summary(c.durationMs, 0, 2).text(), std::string("Worked for ") + c.time + " \u00B7 2 steps")
        << c.durationMs;
}

TEST(RunSummaryText, StepParts) {
  struct Case {
    std::int64_t reasoningSteps, toolCalls;
    const char* steps;
  };
  // The number shown is the sum of both counts, as 10 + 15 gives 25. The singular is used for 1
  // alone, so 0 reads "0 steps".
  const Case cases[] = {{0, 1, "1 step"}, {1, 0, "1 step"}, {0, 0, "0 steps"}, {2, 1, "3 steps"}, {10, 15, "25 steps"}};
  for (const auto& c : cases)
    EXPECT_EQ(summary(5'000, c.reasoningSteps, c.toolCalls).text(), std::string("Worked for 5 s \u00B7 ") + c.steps);
  EXPECT_EQ(summary(13'000, 1, 2).text(), "Worked for 13 s · 3 steps");
  EXPECT_EQ(summary(0, 2, 3).stepCount(), 5);
}

TEST(RunSummaryStoredText, ListsTheKeysSortedWithMillisecondDates) {
  struct Case {
    RunSummary summary;
    const char* text;
  };
  // `startedAt` is milliseconds since 1970 written as a floating-point number, so 1700000000.25 s
  // becomes 1700000000250.0 and 500 extra microseconds become .5. The negative duration is stored
  // as it is; only the display line raises it.
  const Case cases[] = {
      {RunSummary{at(1'700'000'000.25), 13'000, 2, 1},
       R"({"durationMs":13000,"reasoningSteps":2,"startedAt":1700000000250.0,"toolCalls":1})"},
      {RunSummary{at(0), 0, 0, 0}, R"({"durationMs":0,"reasoningSteps":0,"startedAt":0.0,"toolCalls":0})"},
      {RunSummary{Date(std::chrono::microseconds(1'700'000'000'000'500)), -1, 0, 0},
       R"({"durationMs":-1,"reasoningSteps":0,"startedAt":1700000000000.5,"toolCalls":0})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.summary.storedText(), c.text);
    EXPECT_EQ(RunSummary::fromStoredText(c.text), c.summary);
  }
}

TEST(RunSummaryStoredText, ReadingNeedsAllFourKeysOfTheRightType) {
  // Nothing is filled in or converted: a missing or null member, an ISO date string in place of
  // the number, or a time too large for a date (1e300) makes the whole read throw.
  const char* faults[] = {
      "",
      "{",
      R"({"durationMs":1,"reasoningSteps":2,"toolCalls":3})",
      R"({"durationMs":1,"reasoningSteps":2,"startedAt":"2023-11-14T22:13:20Z","toolCalls":3})",
      R"({"durationMs":1,"reasoningSteps":null,"startedAt":0,"toolCalls":3})",
      R"({"durationMs":1,"reasoningSteps":2,"startedAt":1e300,"toolCalls":3})",
  };
  for (const char* text : faults) EXPECT_THROW(RunSummary::fromStoredText(text), OrvaneCore::DecodingError) << text;
}

TEST(RunSummaryJSON, UsesTheSameKeysWithTheCodersDateForm) {
  // The keys of a run summary stay camelCase even with the snake-case encoder. Only the date
  // differs from the stored text: an ISO-8601 string instead of milliseconds.
  auto encoder = OrvaneCore::makeSnakeCaseJSONEncoder();
  RunSummary s = summary(13'000, 2, 1);
  EXPECT_EQ(encoder.encode(s),
            R"({"durationMs":13000,"reasoningSteps":2,"startedAt":"2023-11-14T22:13:20Z","toolCalls":1})");
  // A default decoder reads that date form back as well.
  EXPECT_EQ(JSONDecoder().decode<RunSummary>(encoder.encode(s)), s);
  EXPECT_THROW(JSONDecoder().decode<RunSummary>(R"({"durationMs":1,"reasoningSteps":2,"toolCalls":3})"),
               OrvaneCore::DecodingError);
}

TEST(TurnStatsFinishNote, DependsOnTheReasonAndAnEmptyReply) {
  // Stands for an unset note, so a case without a note can be compared as a string like the
  // others.
  const std::string none = "<none>";
  const std::string longReply(5000, 'x');
  struct Case {
    std::optional<std::string> reason;
    std::string reply;
    std::string note;
  };
  // A reply of whitespace counts as empty, including the no-break space U+00A0 and the ideographic
  // space U+3000. "length" gives a note only for an empty reply, the two thinking reasons choose
  // between two notes by it, and "reply_loop" ignores the reply. Reasons are matched exactly, so
  // "LENGTH" gives none.
  const Case cases[] = {
      {"length", " \n\t\u00A0\u3000\r\n", std::string(TurnStats::replyLimitNote)},
      {"length", "a", none},
      {"length", "  a  ", none},
      {"thinking_budget", "", std::string(TurnStats::thinkingStoppedNote)},
      {"thinking_budget", "Answer", std::string(TurnStats::thinkingCutNote)},
      {"thinking_loop", "\n\n", std::string(TurnStats::thinkingStoppedNote)},
      {"thinking_loop", "Answer", std::string(TurnStats::thinkingCutNote)},
      {"reply_loop", "", std::string(TurnStats::replyLoopNote)},
      {"reply_loop", longReply, std::string(TurnStats::replyLoopNote)},
      {"stop", "", none},
      {"LENGTH", "", none},
      {std::nullopt, "", none},
  };
  for (const auto& c : cases) {
    TurnStats stats;
    stats.finishReason = c.reason;
    EXPECT_EQ(stats.finishNote(c.reply).value_or(none), c.note) << c.reason.value_or("<unset>") << " / " << c.reply;
  }
  // Ties the constants to the literal reasons used in the table above.
  EXPECT_EQ(TurnStats::thinkingBudgetReason, "thinking_budget");
  EXPECT_EQ(TurnStats::thinkingLoopReason, "thinking_loop");
  EXPECT_EQ(TurnStats::replyLoopReason, "reply_loop");
}

TEST(TurnStatsValue, UnsetNeverEqualsSet) {
  TurnStats a, b;
  // A count of 0 is a known value and must stay distinct from an unset one.
  b.tokensIn = 0;
  EXPECT_NE(a, b);
  // The second `a` is a duplicate, so two elements remain.
  std::unordered_set<TurnStats> set{a, b, a};
  EXPECT_EQ(set.size(), 2u);
}

TEST(SearchHitValue, HitsForOneMessageShareTheirIdentityButNotEquality) {
  SearchHit a{threadA, threadB, "Title", "one <b>match</b>", std::nullopt, false};
  SearchHit b = a;
  b.snippet = "another <b>match</b>";
  EXPECT_NE(a, b);
  // The snippet is part of equality but not of `id()`. Code that tells hits apart by id treats
  // these two as one, while the set below keeps both.
  EXPECT_EQ(a.id(), b.id());
  std::unordered_set<SearchHit> set{a, b, a};
  EXPECT_EQ(set.size(), 2u);
}

}  // namespace
