// The thinking budget and the runaway stops of a chat turn: the budget
// fields sent, the turn's own reasoning check, the one answer-now request,
// and the finish reason a stop leaves on the reply.
#include <gtest/gtest.h>

#include <ChatKit/turn/TurnRunner.hpp>

#include "../ImageFixtures.hpp"
#include "TurnFixtures.hpp"

namespace ChatKitTests {
namespace {

using ChatKit::GenerationSettings;
using ChatKit::ReasoningLevel;
using ChatKit::StoredMessage;
using ChatKit::TurnRunner;
using ChatKit::TurnUpdate;
using EngineKit::ChatRole;
using Script = ScriptedEngine::Script;

// Expected tail of the last message in the answer-now request when that message is plain text. The
// blank line parts it from the user's words; the test with message parts expects the same sentence
// without it.
constexpr std::string_view answerNowSuffix = "\n\nAnswer now, directly and concisely. Do not think out loud.";

// Letters that repeat no short stretch, so no runaway guard trips on them.
std::string stopsNoise(std::size_t bytes, std::uint32_t seed) {
  // A linear congruential generator on 32-bit unsigned arithmetic, where overflow wraps by
  // definition. The letter comes from the top byte because the low bits of such a generator repeat
  // after short periods, which a loop guard could notice. The same seed gives the same letters on
  // every run.
  std::string out;
  for (std::size_t i = 0; i < bytes; ++i) {
    seed = seed * 1664525u + 1013904223u;
    out += static_cast<char>('a' + (seed >> 24) % 26);
  }
  return out;
}

// `count` reasoning pieces of `size` bytes each.
Script thinkingPieces(std::size_t count, std::size_t size, std::uint32_t seed = 5) {
  // All pieces are cut from one long run of noise, so no piece is a copy of the one before it.
  // Separately seeded pieces could repeat each other and set off the loop guard instead of the
  // budget check.
  const std::string text = stopsNoise(count * size, seed);
  Script script;
  for (std::size_t i = 0; i < count; ++i) script.push_back(Step::thinking(text.substr(i * size, size)));
  return script;
}

// A chunk that carries the engine's own finish reason. Tests that expect another reason show that
// the turn replaced it, and tests that expect "stop" show that the stream was read to its end.
EngineKit::ChatChunk stoppedChunk(std::string content = "") {
  EngineKit::ChatChunk c;
  c.content = std::move(content);
  c.finishReason = "stop";
  return c;
}

GenerationSettings budgeted(std::optional<std::int64_t> budget, std::optional<ReasoningLevel> level = std::nullopt) {
  GenerationSettings s(0.7, std::nullopt, std::nullopt, std::nullopt, level);
  s.thinkingBudget = budget;
  return s;
}

TEST(ThinkingBudget, HalfTheRoomLeftAtLeast128AndMoreForLlamaCpp) {
  // Half the room is (8192 - 1000) / 2 = 3596, less than the 4096 asked for. With 8000 tokens used
  // it would be 96, and with 9000 it would be negative, so both come out at the floor of 128. A
  // context length of 0 sets no cap and the 4096 passes through.
  EXPECT_EQ(TurnRunner::thinkingBudgetTokens(4096, 8192, 1000), 3596);
  EXPECT_EQ(TurnRunner::thinkingBudgetTokens(4096, 8192, 8000), 128);
  EXPECT_EQ(TurnRunner::thinkingBudgetTokens(4096, 8192, 9000), 128);
  EXPECT_EQ(TurnRunner::thinkingBudgetTokens(4096, 0, 1000), 4096);
  // The turn's own check for llamaCpp sits 963 tokens above the budget of 3596, while for mlx the
  // two are equal.
  EXPECT_EQ(TurnRunner::localReasoningLimit(3596, OrvaneCore::EngineID::llamaCpp), 4559);
  EXPECT_EQ(TurnRunner::localReasoningLimit(3596, OrvaneCore::EngineID::mlx), 3596);
}

TEST_F(TurnTest, TheBudgetFieldsAreSentUnlessReasoningIsOff) {
  model.request.contextLength = 8192;
  // `sent` is the expected request field. 4096 is cut to the room's half, 1000 is below that and
  // goes out unchanged, and either a level of off or a missing budget leaves the field empty.
  struct Case {
    std::optional<std::int64_t> budget;
    std::optional<ReasoningLevel> level;
    std::optional<std::int64_t> sent;
  };
  // "hi" estimates at 4 tokens: (8192 - 4) / 2 = 4094.
  const Case cases[] = {{4096, std::nullopt, 4094},
                        {1000, ReasoningLevel::high, 1000},
                        {4096, ReasoningLevel::off, std::nullopt},
                        {std::nullopt, ReasoningLevel::high, std::nullopt}};
  for (const auto& c : cases) {
    // A fresh engine for each case, so the request at index 0 belongs to this case.
    auto engine = std::make_shared<ScriptedEngine>(std::vector<Script>{{Step::of(stoppedChunk("ok"))}});
    auto outcome = run(session(engine).send("hi", {}, budgeted(c.budget, c.level)));
    ASSERT_FALSE(outcome.error) << outcome.errorText();
    const auto request = engine->requests().at(0);
    EXPECT_EQ(request.thinkingBudgetTokens, c.sent);
    if (c.sent)
      EXPECT_EQ(request.reasoningBudgetMessage, std::string(TurnRunner::budgetMessage));
    else
      EXPECT_FALSE(request.reasoningBudgetMessage);
  }
}

TEST_F(TurnTest, ThePieceCountOrTheByteCountTripsTheCheckAndTheAnswerNowRequestFollows) {
  model.request.contextLength = 0;  // the budget of 500 stays as it is
  struct Case {
    std::size_t pieces, size, reasoningBytes;
  };
  // The limit is 500 tokens, reached by 500 pieces or by 500 * 4 = 2000 bytes, whichever comes
  // first. Pieces of 2 bytes trip at the 500th piece, with 1000 bytes; pieces of 10 bytes trip at
  // the 200th, with 2000 bytes; a single piece of 4000 bytes trips at once and is kept whole.
  const Case cases[] = {{600, 2, 1000}, {300, 10, 2000}, {3, 4000, 4000}};
  for (const auto& c : cases) {
    // A new thread for each case keeps the previous case's question and reply out of this one's
    // history.
    thread = harness->createThread(false, std::nullopt, std::nullopt, "New chat");
    // The first script answers the turn's normal request and the second answers the answer-now
    // request, so the order of the scripts matters.
    auto engine = std::make_shared<ScriptedEngine>(
        std::vector<Script>{thinkingPieces(c.pieces, c.size), {Step::text("Forty-two."), Step::of(stoppedChunk())}});
    auto outcome = run(session(engine).send("Think hard", {}, budgeted(500, ReasoningLevel::medium)));
    ASSERT_FALSE(outcome.error) << outcome.errorText();

    const auto& finished = *outcome.last<TurnUpdate::Finished>();
    EXPECT_EQ(finished.message.content, "Forty-two.");
    EXPECT_EQ(finished.stats.reasoning->size(), c.reasoningBytes) << "the stream was left at the tripping piece";
    // The second stream ends with "stop", yet the reply keeps the reason of the stop that cut the
    // first one.
    EXPECT_EQ(finished.stats.finishReason, "thinking_budget");

    ASSERT_EQ(engine->requests().size(), 2u);
    const auto answerNow = engine->requests()[1];
    // Comparing the whole map also proves that no other template argument is sent.
    EXPECT_EQ(answerNow.chatTemplateKwargs,
              (std::map<std::string, EngineKit::JSONValue>{{"enable_thinking", EngineKit::JSONValue(false)}}));
    // Zero is a value that is sent, unlike an empty field. The effort and the budget message are
    // left out even though the settings ask for medium reasoning under a budget of 500.
    EXPECT_EQ(answerNow.thinkingBudgetTokens, 0);
    EXPECT_FALSE(answerNow.reasoningEffort);
    EXPECT_FALSE(answerNow.reasoningBudgetMessage);
    // The instruction is added to the user's text in the second request only; the first request
    // carries the question as typed.
    EXPECT_EQ(answerNow.messages.back().content, "Think hard" + std::string(answerNowSuffix));
    EXPECT_EQ(engine->requests()[0].messages.back().content, "Think hard");
  }
}

TEST_F(TurnTest, NoBudgetStopOnceReplyTextExistsOrWithReasoningOff) {
  model.request.contextLength = 0;
  struct Case {
    const char* name;
    GenerationSettings settings;
    bool textFirst;
  };
  // Both cases stream 600 pieces, 100 past the limit that would trip under a budget of 500. In the
  // first, reply text comes ahead of the reasoning; in the second, the level is off, so the budget
  // does not count.
  const Case cases[] = {{"reply text first", budgeted(500), true},
                        {"reasoning off", budgeted(500, ReasoningLevel::off), false}};
  for (const auto& c : cases) {
    Script script;
    if (c.textFirst) script.push_back(Step::text("Sure: "));
    for (auto& s : thinkingPieces(600, 2)) script.push_back(s);
    script.push_back(Step::of(stoppedChunk("done")));
    auto engine = std::make_shared<ScriptedEngine>(std::vector<Script>{script});
    auto outcome = run(session(engine).send("hi", {}, c.settings));
    ASSERT_FALSE(outcome.error) << outcome.errorText();
    // A budget stop would have brought a second request. The reason "stop" is on the very last
    // chunk, so finding it on the reply shows that the whole script was read.
    EXPECT_EQ(engine->requests().size(), 1u) << c.name;
    EXPECT_EQ(outcome.last<TurnUpdate::Finished>()->stats.finishReason, "stop") << c.name;
  }
}

TEST_F(TurnTest, AReasoningLoopIsCaughtEvenWithReasoningOffAndTrimmedFromTheReasoning) {
  // The loop stays under the size limits on purpose: 301 pieces, and 14 + 300 * 6 = 1814 bytes,
  // against 500 and 2000. Only the repetition can stop this stream.
  Script looping{Step::thinking("Let me think.\n")};
  for (int i = 0; i < 300; ++i) looping.push_back(Step::thinking("wait, "));
  auto engine =
      std::make_shared<ScriptedEngine>(std::vector<Script>{looping, {Step::text("Yes."), Step::of(stoppedChunk())}});
  auto outcome = run(session(engine).send("Q", {}, budgeted(500, ReasoningLevel::off)));
  ASSERT_FALSE(outcome.error) << outcome.errorText();
  const auto& finished = *outcome.last<TurnUpdate::Finished>();
  EXPECT_EQ(finished.stats.finishReason, "thinking_loop");
  // The repeated words are cut away completely, along with the line break before them, and the
  // stored message has the same trimmed reasoning.
  EXPECT_EQ(finished.stats.reasoning, "Let me think.");
  EXPECT_EQ(finished.message.content, "Yes.");
  EXPECT_EQ(engine->requests().size(), 2u);
  EXPECT_EQ(messages().back().reasoning, "Let me think.");
}

TEST_F(TurnTest, ASecondStopEndsTheReplyWithItsOwnReason) {
  model.request.contextLength = 0;
  Script loopingAgain;
  // 300 pieces and 1800 bytes stay below the limit of 512 tokens that holds after the answer-now
  // request, so the loop guard has to make this second stop.
  for (int i = 0; i < 300; ++i) loopingAgain.push_back(Step::thinking("again "));
  loopingAgain.push_back(Step::text("never read"));
  auto engine = std::make_shared<ScriptedEngine>(std::vector<Script>{thinkingPieces(600, 2), loopingAgain});
  auto outcome = run(session(engine).send("Q", {}, budgeted(500)));
  ASSERT_FALSE(outcome.error) << outcome.errorText();
  // One answer-now request is the most a turn makes here: the second stop ends the reply, and its
  // reason replaces the first one's. The empty content shows that the text after the loop was not
  // taken in.
  EXPECT_EQ(engine->requests().size(), 2u);
  const auto& finished = *outcome.last<TurnUpdate::Finished>();
  EXPECT_EQ(finished.stats.finishReason, "thinking_loop");
  EXPECT_EQ(finished.message.content, "");

  // After the answer-now request 512 pieces are the limit.
  auto budgetAgain =
      std::make_shared<ScriptedEngine>(std::vector<Script>{thinkingPieces(600, 2), thinkingPieces(520, 2, 9)});
  thread = harness->createThread(false, std::nullopt, std::nullopt, "New chat");
  auto second = run(session(budgetAgain).send("Q", {}, budgeted(500)));
  ASSERT_FALSE(second.error) << second.errorText();
  EXPECT_EQ(second.last<TurnUpdate::Finished>()->stats.finishReason, "thinking_budget");
  // The reasoning of both streams is joined with nothing between: 500 pieces of 2 bytes from the
  // first, then 512 of the 520 pieces from the second. The second script has its own seed, so its
  // letters are not a repeat of the first's.
  EXPECT_EQ(second.last<TurnUpdate::Finished>()->stats.reasoning->size(), 1000u + 1024u);
}

TEST_F(TurnTest, TheAnswerNowRequestLeavesAToolMessageAtTheEndAlone) {
  model.request.contextLength = 0;
  StoredMessage user = add(ChatRole::user, "Look it up");
  // The tool result is stored after the user's message, which makes it the last message of the
  // request.
  add(ChatRole::tool, "result text");
  auto engine = std::make_shared<ScriptedEngine>(
      std::vector<Script>{thinkingPieces(600, 2), {Step::text("Found."), Step::of(stoppedChunk())}});
  auto outcome = run(runTurn(session(engine), user, std::nullopt, {}, budgeted(500)));
  ASSERT_FALSE(outcome.error) << outcome.errorText();
  ASSERT_EQ(engine->requests().size(), 2u);
  // The full lists are compared, so the instruction may not be put on the earlier user message or
  // added as a new message either.
  EXPECT_EQ(engine->requests()[1].messages, engine->requests()[0].messages);
  EXPECT_EQ(engine->requests()[1].messages.back().role, ChatRole::tool);
}

TEST_F(TurnTest, TheAnswerNowInstructionJoinsTheLastMessagesPartsAsAText) {
  model.request.contextLength = 0;
  std::filesystem::path picture = harness.dir.path / "in" / "pic.png";
  std::filesystem::create_directories(picture.parent_path());
  writePNG(picture, 4, 4);
  auto attachment = harness->importAttachment(picture, thread.id).attachment;
  auto engine = std::make_shared<ScriptedEngine>(
      std::vector<Script>{thinkingPieces(600, 2), {Step::text("A cat."), Step::of(stoppedChunk())}});
  auto outcome = run(session(engine).send("What is this?", {attachment}, budgeted(500)));
  ASSERT_FALSE(outcome.error) << outcome.errorText();
  ASSERT_EQ(engine->requests().size(), 2u);
  const auto before = engine->requests()[0].messages.back();
  const auto after = engine->requests()[1].messages.back();
  // An image turns the message's content into parts, and both must exist before the lines below
  // dereference them.
  ASSERT_TRUE(before.parts && after.parts);
  // The instruction is one more part at the end. As a part of its own it needs no blank line in
  // front, and the picture is still sent exactly once.
  ASSERT_EQ(after.parts->size(), before.parts->size() + 1);
  EXPECT_EQ(after.parts->back(),
            EngineKit::ChatContentPart::text("Answer now, directly and concisely. Do not think out loud."));
  EXPECT_EQ(after.imageCount(), 1u);
}

TEST_F(TurnTest, ALoopingContinuationTrimsOnlyTheNewText) {
  add(ChatRole::user, "Sing");
  StoredMessage user = messages().back();
  StoredMessage partial = add(ChatRole::assistant, "Verse one,");
  // New text that is worth keeping, followed by 600 repeats that are not. The cut has to fall
  // between the two.
  Script script{Step::text("then it went on: ")};
  for (int i = 0; i < 600; ++i) script.push_back(Step::text("la "));
  auto engine = std::make_shared<ScriptedEngine>(std::vector<Script>{script});
  auto outcome = run(runTurn(session(engine), user, partial));
  ASSERT_FALSE(outcome.error) << outcome.errorText();
  EXPECT_EQ(outcome.last<TurnUpdate::Finished>()->stats.finishReason, "reply_loop");
  // The stored "Verse one," is untouched and the new text is joined straight to it. The repeats
  // and the space before them are gone. A loop in reply text ends the turn without an answer-now
  // request.
  EXPECT_EQ(messages().back().content, "Verse one,then it went on:");
  EXPECT_EQ(engine->requests().size(), 1u);
}

TEST_F(TurnTest, TheBudgetSentenceInTheReasoningEndsWithThinkingBudgetOnlyUnderABudget) {
  for (bool withBudget : {true, false}) {
    // The stream is the same in both rounds and ends normally with "stop"; only the settings
    // differ. The sentence in the reasoning changes the finish reason just when a budget was set,
    // since a model could also write it unprompted.
    auto engine = std::make_shared<ScriptedEngine>(
        std::vector<Script>{{Step::thinking("Plan.\n\nI have thought about this enough. Time to write the answer.\n"),
                             Step::text("A."), Step::of(stoppedChunk())}});
    auto outcome =
        run(session(engine).send("Q", {}, budgeted(withBudget ? std::optional<std::int64_t>(4096) : std::nullopt)));
    ASSERT_FALSE(outcome.error) << outcome.errorText();
    EXPECT_EQ(outcome.last<TurnUpdate::Finished>()->stats.finishReason, withBudget ? "thinking_budget" : "stop");
  }
}

}  // namespace
}  // namespace ChatKitTests
