// The updates of a chat turn turned into the streaming state, on the manual
// clock: how often the reply text is rewritten, the live speed, the notes of
// retries, summaries and web searches, and the notices of a finished reply.
#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <ChatKit/turn/TurnUpdate.hpp>

#include <Orvane/chat/TurnProgress.hpp>

#include "ChatFlowFixture.hpp"

namespace chatflowtest {
namespace {

using ChatKit::TurnUpdate;

// Hands turn updates to the chat flow one at a time and reads the streaming state after each. The
// progress record lives as long as the fixture and carries what one update leaves for the next,
// such as whether a summary was made, the refusal note and the outcome. Time stands still unless
// `after` moves the manual clock, which it does before delivering its update, so the gaps between
// updates are exact. The chat is created first, because the messages of later updates are stored
// under its id.
struct StreamingFixture : ChatFlowFixture {
  Orvane::ChatFlow::TurnProgress progress;
  StreamingFixture() { progress.thread = selectNewChat().id; }
  void apply(TurnUpdate update) { run(state->flows().chat.applyTurnUpdate(update, progress)); }
  void after(std::chrono::milliseconds elapsed, TurnUpdate update) {
    clock.advance(elapsed);
    apply(std::move(update));
  }
};

TEST(ChatStreaming, TheReplyTextIsRewrittenAtMostOncePerIntervalAndTheFirstPieceAlways) {
  StreamingFixture f;
  auto& t = f.state->turn;
  f.apply(TurnUpdate::content("He", ""));
  EXPECT_EQ(t.streamingText(), "He") << "the first piece is always shown";
  // Held back: 39 ms have passed since "He" was written.
  f.after(39ms, TurnUpdate::content("Hel", "r"));
  EXPECT_EQ(t.streamingText(), "He");
  // The interval runs from the last rewrite, not from the last update: 39 + 1 = 40 ms. Nothing is
  // lost by holding a piece back, because each update carries the whole text so far.
  f.after(1ms, TurnUpdate::content("Hell", "r"));
  EXPECT_EQ(t.streamingText(), "Hell");
  EXPECT_EQ(t.streamingReasoning(), "r");

  // A reply of 220,000 bytes: at most every 150 ms.
  const std::string big(220'000, 'x');
  f.after(150ms, TurnUpdate::content(big, ""));
  EXPECT_EQ(t.streamingText(), big);
  f.after(149ms, TurnUpdate::content(big + "y", ""));
  EXPECT_EQ(t.streamingText(), big);
  // 149 + 1 = 150 ms since the big text was written. The "y" that was held back appears together
  // with the "z".
  f.after(1ms, TurnUpdate::content(big + "yz", ""));
  EXPECT_EQ(t.streamingText(), big + "yz");
}

TEST(ChatStreaming, TheLiveSpeedStaysNoneForAQuarterSecondAndSearchingRestartsIt) {
  StreamingFixture f;
  auto& t = f.state->turn;
  f.apply(TurnUpdate::content("a", ""));
  f.after(100ms, TurnUpdate::content("ab", ""));
  // Exactly 250 ms after the first piece, which started the clock. The limit itself does not count
  // as past.
  f.after(150ms, TurnUpdate::content("abc", ""));
  EXPECT_EQ(t.liveTokensPerSecond(), std::nullopt) << "0.25 s is not past a quarter second";
  // Now 500 ms in. Four pieces have come, and the first just starts the clock, so 3 are counted
  // over 0.5 s, giving 6 per second.
  f.after(250ms, TurnUpdate::content("abcd", "why"));
  EXPECT_EQ(t.liveTokensPerSecond(), 3 / 0.5);

  // A search clears the reply but keeps the reasoning, and restarts the speed's clock.
  f.after(1000ms, TurnUpdate::searching("weather"));
  EXPECT_EQ(t.streamingText(), "");
  EXPECT_EQ(t.streamingReasoning(), "why");
  EXPECT_EQ(t.chatRetryNote(), "Searching the web for \u201cweather\u201d\u2026");
  // The clock starts again at this piece and not at the search itself, and the arriving text
  // removes the search note.
  f.after(100ms, TurnUpdate::content("x", "why"));
  EXPECT_EQ(t.chatRetryNote(), std::nullopt);
  f.after(100ms, TurnUpdate::content("xy", "why"));
  EXPECT_EQ(t.liveTokensPerSecond(), 3 / 0.5) << "unchanged until a quarter second after the search";
  // 100 + 200 = 300 ms after the first new piece, with 2 pieces since then. Counting from the
  // search would give 0.4 s instead.
  f.after(200ms, TurnUpdate::content("xyz", "why"));
  EXPECT_EQ(t.liveTokensPerSecond(), 2 / 0.3);
}

TEST(ChatStreaming, NotesOfRetriesSummariesAndExcerpts) {
  StreamingFixture f;
  auto& s = *f.state;
  f.apply(TurnUpdate::content("partial", "thinking"));
  // Unlike a search, a retry drops the reasoning too, since the answer begins again from nothing.
  // The note counts the first try, so retry 1 is attempt 2.
  f.apply(TurnUpdate::retrying(1));
  EXPECT_EQ(s.turn.streamingText(), "");
  EXPECT_EQ(s.turn.streamingReasoning(), "");
  EXPECT_EQ(s.turn.chatRetryNote(), "The engine didn't answer. Trying again (attempt 2)\u2026");

  f.apply(TurnUpdate::summarising(12, true));
  EXPECT_EQ(s.turn.chatRetryNote(),
            "This chat has nearly filled the model's memory. Summarising 12 earlier messages\u2026");
  // Stays set through the `started` update below, where it is checked again.
  EXPECT_TRUE(f.progress.afterSummary);

  // `started` after a summary only reads the messages back and names the reply.
  const auto user = f.store->appendMessage(EngineKit::ChatRole::user, "hi", f.progress.thread);
  const auto reply = f.store->appendMessage(EngineKit::ChatRole::assistant, "", f.progress.thread);
  f.apply(TurnUpdate::started(user, reply));
  EXPECT_EQ(s.turn.streamingMessageID(), reply.id);
  EXPECT_EQ(s.turn.chatRetryNote(), std::nullopt);
  EXPECT_EQ(s.chats.messages().size(), 2u);
  EXPECT_TRUE(f.progress.afterSummary);

  // The last flag decides: with true no notice appears, with false the person is told. Of the
  // figures, the 5 alone shows up in the text.
  f.apply(TurnUpdate::compacted({5, 2, 900, true}));
  EXPECT_EQ(s.agents.agentNotice(), std::nullopt);
  f.apply(TurnUpdate::compacted({5, 2, 900, false}));
  EXPECT_EQ(s.agents.agentNotice(),
            "This chat no longer fit the model's memory and no summary could be written, so the oldest 5 messages "
            "are now sent only in short excerpts. They are still shown here.");
}

TEST(ChatStreaming, AFinishedReplyShowsTheRefusalAndReplyLimitNotesAndIsReported) {
  for (const bool withRefusal : {false, true}) {
    SCOPED_TRACE(withRefusal);
    StreamingFixture f;
    auto& s = *f.state;
    // Stored in the progress before the turn starts and shown when it finishes, ahead of the reply
    // limit note and joined to it by one space.
    if (withRefusal) f.progress.refusalNote = "Tiny can't call tools, so it can't search the web.";
    const auto user = f.store->appendMessage(EngineKit::ChatRole::user, "hi", f.progress.thread);
    auto reply = f.store->appendMessage(EngineKit::ChatRole::assistant, "", f.progress.thread);
    f.apply(TurnUpdate::started(user, reply));
    EXPECT_EQ(s.chats.messages().size(), 2u);
    ChatKit::TurnStats stats;
    stats.finishReason = "length";
    stats.tokPerS = 12.5;
    // Changed after `started` has shown the reply, so the comparison with the last message proves
    // that `finished` replaces the shown copy.
    reply.reasoning = "long thoughts";
    f.apply(TurnUpdate::finished(reply, stats));
    const std::string limit(ChatKit::TurnStats::replyLimitNote);
    EXPECT_EQ(s.agents.agentNotice(), withRefusal ? *f.progress.refusalNote + " " + limit : limit);
    EXPECT_EQ(s.chats.messages().back(), reply);
    // Comes from the finished statistics. The clock has not moved in this test, so no live speed
    // could have been measured.
    EXPECT_EQ(s.turn.liveTokensPerSecond(), 12.5);
    EXPECT_EQ(s.turn.lastTurnStats, stats);
    EXPECT_EQ(f.progress.outcome, Orvane::TurnOutcome::finished);
    ASSERT_EQ(f.telemetry->chatTurns.size(), 1u);
    EXPECT_EQ(f.telemetry->chatTurns[0].tokensPerSecond, 12.5);
  }
}

TEST(ChatStreaming, AStartedUpdateWhoseStoreReadFailsShowsTheTwoMessagesAfterTheEarlierOnes) {
  StreamingFixture f;
  auto& s = *f.state;
  // Renaming the table makes reads of messages fail while the database itself stays open.
  f.sql("ALTER TABLE message RENAME TO message_gone;");
  using R = EngineKit::ChatRole;
  const auto earlier = shownMessage(R::user, "earlier", 1);
  // Has the same number, 3, as the new user message and is therefore dropped, while the one
  // numbered 1 stays. Numbers 1 and 3 followed by the new 3 and 4 end up as 1, 3, 4.
  const auto later = shownMessage(R::assistant, "replaced", 3);
  const auto user = shownMessage(R::user, "again", 3);
  const auto reply = shownMessage(R::assistant, "", 4);
  s.chats.messages.set({earlier, later});
  f.apply(TurnUpdate::started(user, reply));
  EXPECT_EQ(s.chats.messages(), (std::vector{earlier, user, reply}));
  EXPECT_EQ(s.turn.streamingMessageID(), reply.id);
}

}  // namespace
}  // namespace chatflowtest
