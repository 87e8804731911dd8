// Compaction of a chat's history: the estimates, the threshold, the plan of
// what is folded and kept, transcripts, the summary request and the notices;
// then compaction inside turns, ahead of time and after overflows, and a
// store failure midway that must leave the chat and the reply intact.
#include <gtest/gtest.h>

#include <EngineKit/EngineClientError.hpp>
#include <OrvaneCore/text/TextUnits.hpp>

#include <ChatKit/turn/ChatOverflow.hpp>

#include "TurnFixtures.hpp"

namespace ChatKitTests {
namespace {

namespace CO = ChatKit::ChatOverflow;
using ChatKit::GenerationSettings;
using ChatKit::StoredMessage;
using ChatKit::TurnUpdate;
using EngineKit::ChatRole;
using EngineKit::EngineClientError;
using Script = ScriptedEngine::Script;

// Gives each message a fresh random ID, so two with the same text remain distinct, while copies of
// one message share its ID. The seq is set by hand to fix the message's place in the history.
StoredMessage compactionMessage(ChatRole role, std::string content, std::int64_t seq) {
  StoredMessage m = makeMessage(ChatKit::UUID::random(), std::move(content), 100, role);
  m.seq = seq;
  return m;
}

// Reduces messages to their texts, so that lists can be compared without regard to the random IDs.
std::vector<std::string> compactionContents(const std::vector<StoredMessage>& list) {
  std::vector<std::string> out;
  for (const auto& m : list) out.push_back(m.content);
  return out;
}

TEST(CompactionRules, EstimatesAndTheThreshold) {
  // A message counts a quarter of its characters plus 4: 8 / 4 + 4 = 6 for the first and 4 / 4 + 4
  // = 5 for the second. Counted in bytes, the accented text would be 8 long and give 6.
  std::vector<EngineKit::ChatMessage> request{EngineKit::ChatMessage(ChatRole::user, "abcdefgh"),
                                              EngineKit::ChatMessage(ChatRole::assistant, "\u00e9\u00e9\u00e9\u00e9")};
  EXPECT_EQ(CO::estimatedTokens(request), 6 + 5);  // characters, not bytes
  request.emplace_back(ChatRole::user,
                       std::vector<EngineKit::ChatContentPart>{EngineKit::ChatContentPart::text("look"),
                                                               EngineKit::ChatContentPart::imageURL("data:,a"),
                                                               EngineKit::ChatContentPart::imageURL("data:,b")});
  // The text "look" adds 1, the message itself 4 and the two images 256 each, so the total is 528.
  // An image's cost is the same whatever the length of its URL.
  EXPECT_EQ(CO::estimatedTokens(request), 11 + 1 + 4 + 512);

  // The engine's counts of the last reply raise the estimate, unless a
  // marker came after that reply.
  std::vector<StoredMessage> stored{compactionMessage(ChatRole::user, "q", 0),
                                    compactionMessage(ChatRole::assistant, "a", 1),
                                    compactionMessage(ChatRole::user, std::string(40, 'x'), 2)};
  stored[1].tokensIn = 1000;
  stored[1].tokensOut = 200;
  // The 14 is the message after the reply, 40 / 4 + 4. The counted 1214 is above the 528 estimated
  // from the request, so it wins.
  EXPECT_EQ(CO::estimatedTokens(stored, request), 1000 + 200 + 14);
  // The counts of 1000 and 200 describe a prompt that held the messages since folded. Behind a
  // marker they would overstate the new, shorter request and could set off another compaction, so
  // the estimate falls back to 528.
  stored.push_back(compactionMessage(ChatRole::system, "[Compacted 2 earlier messages]\n\nS", 3));
  EXPECT_EQ(CO::estimatedTokens(stored, request), CO::estimatedTokens(request));

  struct Case {
    std::int64_t estimate, context;
    std::optional<std::int64_t> maxTokens;
    bool expected;
  };
  // The cases fit a reserve for the reply of a fifth of the context, raised to maxTokens but held
  // to half the context. For 8192 that is 1638, and only estimates above 8192 - 1638 = 6554 ask
  // for a summary. A maxTokens of 500 changes nothing, while 100,000 is held to 4096. A context of
  // 0 asks for none, even at an estimate of 100,000.
  const Case cases[] = {
      {100'000, 0, std::nullopt, false}, {6554, 8192, std::nullopt, false}, {6555, 8192, std::nullopt, true},
      {4096, 8192, 100'000, false},      {4097, 8192, 100'000, true},       {6554, 8192, 500, false},
      {6555, 8192, 500, true},
  };
  for (const auto& c : cases)
    EXPECT_EQ(CO::shouldSummarise(c.estimate, c.context, c.maxTokens), c.expected) << c.estimate << "/" << c.context;
}

TEST(CompactionRules, PlansFoldTheOlderMessagesAndKeepTheLastExchange) {
  const StoredMessage current = compactionMessage(ChatRole::user, "now", 10);
  auto u = [](std::string c, std::int64_t seq) { return compactionMessage(ChatRole::user, std::move(c), seq); };
  auto a = [](std::string c, std::int64_t seq) { return compactionMessage(ChatRole::assistant, std::move(c), seq); };
  auto marker = [](std::int64_t seq) {
    return compactionMessage(ChatRole::system, "[Compacted 2 earlier messages]\n\nS", seq);
  };
  // The lists hold the texts expected on each side of the plan. The current message is part of
  // every input but belongs in neither list.
  struct Case {
    const char* name;
    std::vector<StoredMessage> messages;
    std::vector<std::string> older, kept;
  };
  StoredMessage toolResult = compactionMessage(ChatRole::tool, "result", 3);
  // Two messages are to be kept, but only as an exchange that opens with a user message and leaves
  // something to fold. A single exchange is therefore folded whole. In the tool case the last two
  // are "calls" and "result", which can't stand without their question, so all four are folded.
  // Empty replies are dropped before counting and show up on neither side.
  const Case cases[] = {
      {"one exchange", {u("q", 0), a("r", 1), current}, {"q", "r"}, {}},
      {"two exchanges", {u("q1", 0), a("r1", 1), u("q2", 2), a("r2", 3), current}, {"q1", "r1"}, {"q2", "r2"}},
      {"reply and tool result",
       {u("q", 0), a("r", 1), a("calls", 2), toolResult, current},
       {"q", "r", "calls", "result"},
       {}},
      {"empty replies", {u("q1", 0), a("", 1), u("q2", 2), a("r2", 3), a("", 4), current}, {"q1"}, {"q2", "r2"}},
      {"markers only", {marker(0), current}, {"[Compacted 2 earlier messages]\n\nS"}, {}},
  };
  for (const auto& c : cases) {
    auto plan = CO::plan(c.messages, current, 2);
    ASSERT_TRUE(plan) << c.name;
    EXPECT_EQ(compactionContents(plan->older), c.older) << c.name;
    EXPECT_EQ(compactionContents(plan->kept), c.kept) << c.name;
  }
  EXPECT_FALSE(CO::plan({current}, current, 2));
  // A marker alone doesn't count as older messages here, although plan() above still folds it. The
  // two answer different questions and can't stand in for each other.
  EXPECT_FALSE(CO::hasOlderMessages({marker(0), current}, current));
  EXPECT_TRUE(CO::hasOlderMessages({u("q", 0), a("r", 1), current}, current));
  // Folded messages are no candidates; keep 0 folds everything.
  StoredMessage folded = u("gone", 0);
  // Any value here marks the message as already folded, so it is left out of the plan even though
  // all the others are folded.
  folded.compactedInto = "X";
  auto all = CO::plan({folded, u("q1", 1), a("r1", 2), u("q2", 3), a("r2", 4), current}, current, 0);
  EXPECT_EQ(compactionContents(all->older), (std::vector<std::string>{"q1", "r1", "q2", "r2"}));
}

TEST(CompactionRules, TranscriptsKeepTheNewestAndSayWhatWasLeftOut) {
  auto u = [](std::string c) { return compactionMessage(ChatRole::user, std::move(c), 0); };
  const std::string as(600, 'a'), bs(600, 'b');
  // The budget is 800 characters, and each message costs its length plus 20. Counting from the
  // newest, "c" takes 21 and the b's 620, which makes 641, so the a's no longer fit. What remains
  // is written oldest first, with texts trimmed.
  EXPECT_EQ(CO::transcript({u(as), u(bs), u("  c \n")}, 0),
            "(1 older messages are left out.)\n[user] " + bs + "\n[user] c");
  // A user message is cut at 600 characters even though the budget would hold all 700.
  EXPECT_EQ(CO::transcript({u(std::string(700, 'z'))}, 0), "[user] " + std::string(600, 'z') + "\u2026");
  // A long reply shares what the user messages leave: (800 - 22) - 20 = 758.
  const std::string long_(5000, 'r');
  EXPECT_EQ(CO::transcript({u("hi"), compactionMessage(ChatRole::assistant, long_, 1)}, 0),
            "[user] hi\n[assistant] " + std::string(758, 'r') + "\u2026");
  // A marker from an earlier compaction is labelled as a summary, so that the next summary can
  // build on it and what was folded before isn't lost.
  EXPECT_EQ(
      CO::transcript({compactionMessage(ChatRole::system, "[Compacted 3 earlier messages]\n\nSum.", 0), u("hi")}, 0),
      "[earlier summary] [Compacted 3 earlier messages]\n\nSum.\n[user] hi");
}

TEST(CompactionRules, TheSummaryRequestAndTheTextsAroundIt) {
  // Pins the length of the instruction in characters, so even a small change to its wording shows
  // up here.
  EXPECT_EQ(OrvaneCore::TextUnits::characters(CO::summaryInstruction).size(), 522u);
  const std::vector<StoredMessage> older{compactionMessage(ChatRole::user, "My name is Ada.", 0)};
  // The limit is a fifth of the context, rounded down and held between 96 and 400. So 479 gives 95
  // and is raised to 96, 1999 gives 399, and 32768 gives 6553 and is cut to 400.
  const std::pair<std::int64_t, std::int64_t> limits[] = {{479, 96}, {480, 96}, {1999, 399}, {2000, 400}, {32768, 400}};
  for (auto [context, limit] : limits) {
    auto request = CO::summaryRequest("m", older, context);
    EXPECT_EQ(request.maxTokens, limit) << context;
    EXPECT_EQ(request.temperature, 0.2);
    EXPECT_EQ(request.model, "m");
    // Thinking is turned off through the chat template because it would use up the few tokens
    // allowed for the summary. A model may think regardless, which is why strippingThinking() is
    // still needed.
    EXPECT_EQ(request.chatTemplateKwargs,
              (std::map<std::string, EngineKit::JSONValue>{{"enable_thinking", EngineKit::JSONValue(false)}}));
    ASSERT_EQ(request.messages.size(), 2u);
    EXPECT_EQ(request.messages[0].content, CO::summarySystemPrompt);
    EXPECT_EQ(request.messages[1].content, std::string(CO::summaryInstruction) + "[user] My name is Ada.");
  }

  EXPECT_EQ(CO::strippingThinking("<think>Let me see</think>\n\nAda likes tea."), "Ada likes tea.");
  // A block that is never closed takes everything after it along, so a summary cut off while
  // thinking comes out empty rather than as stray thoughts.
  EXPECT_EQ(CO::strippingThinking("<think>never closed\nstill thinking"), "");
  EXPECT_EQ(CO::strippingThinking("a<think>x</think>b <think>y"), "ab");
  EXPECT_EQ(CO::markerText("<think>x</think> Sum.", 4), "[Compacted 4 earlier messages]\n\nSum.");
  // The fallback opens with the same bracketed line as a real summary, then quotes the messages in
  // the transcript's form.
  EXPECT_EQ(CO::excerptsText(older, 100),
            "[Compacted 1 earlier messages]\n\nNo summary could be written, so these are excerpts of the earlier "
            "messages.\n[user] My name is Ada.");

  EXPECT_EQ(CO::summarisingNotice(5, true),
            "This chat has nearly filled the model's memory. Summarising 5 earlier messages\u2026");
  EXPECT_EQ(CO::summarisingNotice(5, false),
            "This chat no longer fits the model's memory. Summarising 5 earlier messages\u2026");
  EXPECT_EQ(CO::excerptsNotice(3),
            "This chat no longer fit the model's memory and no summary could be written, so the oldest 3 messages "
            "are now sent only in short excerpts. They are still shown here.");
  // With a context of 0 the notice leaves out the size instead of naming zero tokens.
  EXPECT_EQ(CO::tooLongNotice(0),
            "This message doesn't fit in the model's context, even with the earlier conversation left out. Shorten "
            "it, or reload the model with a larger context.");
  // Only the text behind the number is checked here. How the digits are grouped depends on the
  // locale, which the next lines cover by naming one.
  EXPECT_NE(CO::tooLongNotice(8192).find(" tokens), even with"), std::string::npos);
  EXPECT_EQ(CO::groupedNumber(8192, "en_US"), "8,192");
  EXPECT_EQ(CO::groupedNumber(8192, "de_DE"), "8.192");
  // The "C" locale has no digit grouping of its own, yet the number still gets commas.
  EXPECT_EQ(CO::groupedNumber(1234567, "C"), "1,234,567");
}

// ---- compaction in turns

class CompactionTurnTest : public TurnTest {
 protected:
  // Summaries after an overflow are on in both cases; the argument only decides whether a turn
  // also compacts before its first request for a reply.
  ChatKit::ChatSession::Options compacting(bool ahead) {
    ChatKit::ChatSession::Options o;
    o.summarisesOnOverflow = true;
    o.summarisesAhead = ahead;
    return o;
  }
  // Two exchanges, long enough to overflow a small context.
  void twoExchanges() {
    add(ChatRole::user, "First question " + std::string(400, 'q'));
    add(ChatRole::assistant, "First answer " + std::string(400, 'a'));
    add(ChatRole::user, "Second question");
    add(ChatRole::assistant, "Second answer");
  }
  // A last chunk that brings text and the finish reason together, so that the reply ends normally
  // instead of just stopping.
  static EngineKit::ChatChunk ended(std::string content) {
    EngineKit::ChatChunk c;
    c.content = std::move(content);
    c.finishReason = "stop";
    return c;
  }
  // A request that fails before any text arrives. The turn takes this status and message as a
  // prompt too long for the context, not as an ordinary failure.
  static Script overflow() { return {Step::failure(EngineClientError::http(400, "context length exceeded"))}; }
};

TEST_F(CompactionTurnTest, AheadOfTimeTheOlderExchangeIsSummarisedAndTheReplyFollowsTheMarker) {
  // The two long messages alone come to about 107 tokens each by the estimate, which is past 200.
  // The turn must therefore compact before it asks for a reply.
  model.request.contextLength = 200;
  twoExchanges();
  // Each request to the engine uses up one script, in order: first the summary, then the reply. An
  // extra or missing request would shift the scripts and hand the reply's text to the wrong step.
  auto engine = std::make_shared<ScriptedEngine>(std::vector<Script>{
      {Step::text("<think>hmm</think>"), Step::text("The user asked twice.")},
      {Step::of(ended("Third answer"))},
  });
  auto outcome = run(session(engine, compacting(true)).send("Third question", {}, GenerationSettings(0.7)));
  ASSERT_FALSE(outcome.error) << outcome.errorText();

  // Started comes twice because the reply gets a new placeholder behind the marker. Whoever
  // follows the updates has to switch to the message in the second one.
  EXPECT_EQ(outcome.kinds(), (std::vector<std::size_t>{started, summarising, compacted, started, content, finished}));
  EXPECT_EQ(*outcome.updates[1].get<TurnUpdate::Summarising>(), (TurnUpdate::Summarising{2, true}));
  const auto& outcomeRecord = outcome.updates[2].get<TurnUpdate::Compacted>()->outcome;
  EXPECT_EQ(outcomeRecord.covered, 2);
  EXPECT_EQ(outcomeRecord.kept, 2);
  EXPECT_TRUE(outcomeRecord.summarised);
  // The reported size is that of the rebuilt request, with the marker in place of the folded
  // messages, not of the one that was too large.
  EXPECT_EQ(outcomeRecord.tokens, CO::estimatedTokens(engine->requests().at(1).messages));

  auto stored = messages();
  ASSERT_EQ(stored.size(), 7u);  // four, the new question, the marker, the reply
  // Folded messages stay in the store and point to their marker by its ID. The second exchange has
  // no such link and is still sent in full.
  EXPECT_EQ(stored[0].compactedInto, stored[5].id.uuidString());
  EXPECT_EQ(stored[1].compactedInto, stored[5].id.uuidString());
  EXPECT_FALSE(stored[2].compactedInto);
  EXPECT_EQ(stored[5].content, "[Compacted 2 earlier messages]\n\nThe user asked twice.");
  EXPECT_EQ(stored[6].content, "Third answer");
  EXPECT_EQ(stored[6].engineID, "mlx");
  EXPECT_EQ(outcome.updates[3].get<TurnUpdate::Started>()->assistant.id, stored[6].id);
  // The first placeholder stood before the marker, so it was deleted and a new one with its own ID
  // took over.
  EXPECT_NE(outcome.updates[0].get<TurnUpdate::Started>()->assistant.id, stored[6].id);

  const auto summaryRequest = engine->requests().at(0);
  // A fifth of 200 is only 40, so the lower bound of 96 applies.
  EXPECT_EQ(summaryRequest.maxTokens, 96);
  EXPECT_EQ(summaryRequest.messages[0].content, CO::summarySystemPrompt);
  const auto sent = engine->requests().at(1).messages;
  ASSERT_EQ(sent.size(), 4u);
  EXPECT_EQ(sent[0], EngineKit::ChatMessage(ChatRole::system, stored[5].content));
  EXPECT_EQ(sent[1].content, "Second question");
  EXPECT_EQ(sent[3].content, "Third question");
}

TEST_F(CompactionTurnTest, OverflowsGetASummaryThenExcerptsAndTheThirdEndsTheTurn) {
  twoExchanges();
  // Four requests: the reply overflows, the summary succeeds, the retry overflows, and so does the
  // try after the excerpts. Excerpts are made without the engine and have no script of their own.
  auto engine = std::make_shared<ScriptedEngine>(std::vector<Script>{
      overflow(),
      {Step::text("Summary.")},
      overflow(),
      overflow(),
  });
  auto outcome = run(session(engine, compacting(false)).send("Third question", {}, GenerationSettings(0.7)));
  ASSERT_TRUE(outcome.failedWith<EngineClientError>()) << outcome.errorText();
  EXPECT_EQ(engine->requests().size(), 4u);  // no summary for the excerpts
  EXPECT_EQ(outcome.count<TurnUpdate::Compacted>(), 2u);
  // Overflows are answered by compacting, so they aren't announced as ordinary retries.
  EXPECT_EQ(outcome.count<TurnUpdate::Retrying>(), 0u);

  auto stored = messages();
  std::vector<const StoredMessage*> markers;
  for (const auto& m : stored)
    if (CO::isCompactionMarker(m)) markers.push_back(&m);
  ASSERT_EQ(markers.size(), 2u);
  EXPECT_EQ(markers[0]->content, "[Compacted 2 earlier messages]\n\nSummary.");
  EXPECT_EQ(markers[0]->compactedInto, markers[1]->id.uuidString());  // folded into the second
  // The second compaction covers three messages: the first marker and the two of the exchange that
  // was kept the first time. Nothing is kept now, so the new marker stands for the whole history
  // before the question.
  EXPECT_TRUE(markers[1]->content.starts_with("[Compacted 3 earlier messages]\n\nNo summary could be written"));
  EXPECT_FALSE(outcome.last<TurnUpdate::Compacted>()->outcome.summarised);
  EXPECT_EQ(outcome.last<TurnUpdate::Compacted>()->outcome.kept, 0);
  // The turn's reply placeholder stands last, behind the newest marker.
  EXPECT_EQ(stored.back().role, ChatRole::assistant);
  EXPECT_EQ(stored.back().id, outcome.last<TurnUpdate::Started>()->assistant.id);
}

TEST_F(CompactionTurnTest, AFailedSummaryLeavesExcerptsAndNoOverflowCompactsWithoutTheSetting) {
  twoExchanges();
  // The summary breaks off after some text. "half a sum" must not be used as a summary; the turn
  // falls back to excerpts and goes on to the reply without asking for the summary again.
  auto engine = std::make_shared<ScriptedEngine>(std::vector<Script>{
      overflow(),
      {Step::text("half a sum"), Step::failure(EngineClientError::server("gone"))},
      {Step::of(ended("Fits now"))},
  });
  auto outcome = run(session(engine, compacting(false)).send("Third question", {}, GenerationSettings(0.7)));
  ASSERT_FALSE(outcome.error) << outcome.errorText();
  EXPECT_FALSE(outcome.last<TurnUpdate::Compacted>()->outcome.summarised);
  EXPECT_EQ(messages().back().content, "Fits now");

  // The helpers work on the current thread, so replacing it gives the second half an empty chat
  // without the marker from the first.
  thread = harness->createThread(false, std::nullopt, std::nullopt, "New chat");
  twoExchanges();
  // A single script is enough: without the setting, the first overflow ends the turn and no
  // summary is requested.
  auto plain = std::make_shared<ScriptedEngine>(std::vector<Script>{overflow()});
  auto failed = run(session(plain).send("Third question", {}, GenerationSettings(0.7)));
  EXPECT_TRUE(failed.failedWith<EngineClientError>());
  EXPECT_EQ(failed.count<TurnUpdate::Summarising>(), 0u);
}

TEST_F(CompactionTurnTest, AStoreFailureMidwayLeavesTheStoreAsItWasAndTheReplyIntact) {
  model.request.contextLength = 200;
  twoExchanges();
  // Folding the older messages fails after the placeholder was deleted and
  // the marker appended.
  sql("CREATE TRIGGER no_folding BEFORE UPDATE OF compacted_into ON message WHEN NEW.compacted_into IS NOT NULL "
      "BEGIN SELECT RAISE(ABORT, 'disk trouble'); END;");
  // The engine works as normal in this test. Its summary arrives, and only storing the compaction
  // fails, so the second script answers the request for the reply.
  auto engine = std::make_shared<ScriptedEngine>(std::vector<Script>{
      {Step::text("A summary.")},
      {Step::text("The"), Step::of(ended(" answer"))},
  });
  auto outcome = run(session(engine, compacting(true)).send("Third question", {}, GenerationSettings(0.7)));
  ASSERT_FALSE(outcome.error) << outcome.errorText();
  // The summary was announced but no compaction reported, since Compacted may follow only once the
  // store has taken all of its changes.
  EXPECT_EQ(outcome.count<TurnUpdate::Summarising>(), 1u);
  EXPECT_EQ(outcome.count<TurnUpdate::Compacted>(), 0u);

  auto stored = messages();
  // Four old messages, the question and the placeholder. A seventh would be a marker left behind
  // by the undone change, and five would mean that the deleted placeholder didn't come back.
  ASSERT_EQ(stored.size(), 6u);
  for (const auto& m : stored) {
    EXPECT_FALSE(CO::isCompactionMarker(m));
    EXPECT_FALSE(m.compactedInto);
  }
  // The reply is written to the placeholder announced at the start, under the same ID, so the
  // deletion must have been undone along with the rest.
  EXPECT_EQ(stored.back().id, outcome.updates[0].get<TurnUpdate::Started>()->assistant.id);
  EXPECT_EQ(stored.back().content, "The answer");
  // The request went as first built.
  EXPECT_EQ(engine->requests().at(1).messages.size(), 5u);
}

TEST_F(CompactionTurnTest, AContinuedReplyMovesBehindTheMarkerAndKeepsItsText) {
  twoExchanges();
  // The turn continues a reply that already has text, so both messages are stored beforehand and
  // passed to runTurn() instead of sending a new question.
  StoredMessage user = add(ChatRole::user, "Third question");
  StoredMessage partial = add(ChatRole::assistant, "Third answer,");
  auto engine = std::make_shared<ScriptedEngine>(std::vector<Script>{
      overflow(),
      {Step::text("Summary.")},
      {Step::of(ended("continued"))},
  });
  auto outcome = run(runTurn(session(engine, compacting(false)), user, partial));
  ASSERT_FALSE(outcome.error) << outcome.errorText();

  auto stored = messages();
  ASSERT_EQ(stored.size(), 7u);  // nothing deleted, one marker added
  EXPECT_TRUE(CO::isCompactionMarker(stored[5]));
  // Unlike an empty placeholder, a reply with text is not deleted and replaced. It keeps its ID
  // and text and gets a new place behind the marker.
  EXPECT_EQ(stored[6].id, partial.id);
  // The engine sent "continued" without a leading space, so the space after the comma is added
  // when the two parts are joined.
  EXPECT_EQ(stored[6].content, "Third answer, continued");
  // The last Started update must carry the new seq, or a listener would go on showing the reply in
  // its old place before the marker.
  EXPECT_EQ(outcome.last<TurnUpdate::Started>()->assistant.seq, stored[6].seq);
  // The rebuilt request: marker, kept exchange, question, the reply, the prompt.
  const auto sent = engine->requests().at(2).messages;
  ASSERT_EQ(sent.size(), 6u);
  EXPECT_EQ(sent[4], EngineKit::ChatMessage(ChatRole::assistant, "Third answer,"));
  EXPECT_EQ(sent[5].content, ChatKit::ChatSession::continuationPrompt);
}

}  // namespace
}  // namespace ChatKitTests
