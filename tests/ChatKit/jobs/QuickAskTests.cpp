// Quick Ask's chat-side rules: the model picked for the panel, the clipped
// selection, the prompt, the request and the answer as shown while it
// streams.
#include <chrono>

#include <gtest/gtest.h>

#include <ChatKit/jobs/QuickAsk.hpp>

#include "../SmallJobFixtures.hpp"

namespace ChatKitTests {
namespace {

namespace QuickAsk = ChatKit::QuickAsk;
using QuickAsk::Candidate;
using namespace std::chrono_literals;

// A fixed instant keeps the expectations off the running clock. At 1000 hours past the epoch, even
// the largest age used below, 900h, stays above zero.
const auto quickAskNow = std::chrono::system_clock::time_point{} + 1000h;

// Ages count back from quickAskNow, so a larger number means longer ago and 0h means this very
// moment. An empty usedAgo stays empty and marks a model that was never used.
Candidate model(std::string id, bool chat, bool available, std::optional<std::chrono::hours> usedAgo,
                std::chrono::hours addedAgo) {
  std::optional<std::chrono::system_clock::time_point> used;
  if (usedAgo) used = quickAskNow - *usedAgo;
  return {std::move(id), chat, available, used, quickAskNow - addedAgo};
}

TEST(QuickAskPickModel, TheLastUsedAvailableChatModelElseTheNewest) {
  // Last use outranks the date of adding: "an hour ago" was added 600h back, the earliest of the
  // three, and still beats "never used", added 168h back.
  EXPECT_EQ(QuickAsk::pickModel({model("unavailable", true, false, 24h, 500h),
                                 model("never used", true, true, std::nullopt, 168h),
                                 model("an hour ago", true, true, 1h, 600h)}),
            "an hour ago");
  EXPECT_EQ(QuickAsk::pickModel(
                {model("older", true, true, std::nullopt, 48h), model("newer", true, true, std::nullopt, 24h)}),
            "newer");
  // The embedder would win on both times, so only its missing chat flag can rule it out.
  EXPECT_EQ(QuickAsk::pickModel({model("embedder", false, true, 0h, 0h), model("chat", true, true, 900h, 900h)}),
            "chat");
  // Both were used 5h ago. The later addition of "same" (1h against 9h) does not break the tie;
  // the earlier place in the list does.
  EXPECT_EQ(QuickAsk::pickModel({model("first", true, true, 5h, 9h), model("same", true, true, 5h, 1h)}), "first");
  // A single use, however old, beats a model added this moment but never used.
  EXPECT_EQ(QuickAsk::pickModel({model("used", true, true, 900h, 900h), model("fresh", true, true, std::nullopt, 0h)}),
            "used");
  EXPECT_EQ(QuickAsk::pickModel({model("embedder", false, true, 0h, 0h)}), std::nullopt);
  EXPECT_EQ(QuickAsk::pickModel({}), std::nullopt);
}

TEST(QuickAskSelection, TrimmedAndCutAtTwelveThousandCharacters) {
  EXPECT_EQ(QuickAsk::clipSelection(std::nullopt), std::nullopt);
  EXPECT_EQ(QuickAsk::clipSelection(" \n\t \n"), std::nullopt);
  EXPECT_EQ(QuickAsk::clipSelection("\n  some text \n"), "some text");
  // Exactly at the limit the text comes back whole and without the marker.
  const std::string whole(12000, 'a');
  EXPECT_EQ(QuickAsk::clipSelection(whole), whole);
  // Characters, not bytes: 12001 two-byte letters.
  std::string longer;
  // Each letter takes two bytes in UTF-8, so this is 24002 bytes; a limit in bytes would stop
  // after 6000 letters.
  for (int i = 0; i < 12001; ++i) longer += "\u00E9";
  std::string kept;
  for (int i = 0; i < 12000; ++i) kept += "\u00E9";
  EXPECT_EQ(QuickAsk::clipSelection(longer), kept + "\n[\u2026 cut: the selection was longer]");
}

TEST(QuickAskPrompt, SelectionAndQuestionBecomeOneMessage) {
  EXPECT_EQ(QuickAsk::prompt("  What does it mean? ", "  Carpe diem \n"),
            "<selection>\nCarpe diem\n</selection>\n\nWhat does it mean?");
  // A blank question is replaced by a default one, but only when there is a selection for it to
  // refer to.
  EXPECT_EQ(QuickAsk::prompt(" \n", "Carpe diem"), "<selection>\nCarpe diem\n</selection>\n\nExplain this.");
  EXPECT_EQ(QuickAsk::prompt("  Why? ", " \n "), "Why?");
  EXPECT_EQ(QuickAsk::prompt("", " \n "), std::nullopt);
  EXPECT_EQ(QuickAsk::prompt("", std::nullopt), std::nullopt);
  // An overlong question is cut to 8000 characters without the marker that a cut selection gets.
  EXPECT_EQ(QuickAsk::prompt(std::string(8001, 'q'), std::nullopt), std::string(8000, 'q'));
}

TEST(QuickAskRequest, SystemPromptAndPromptWithTheSettingsAndNoThinking) {
  auto r = QuickAsk::request("loaded", "Why?", 0.6, 512);
  ASSERT_EQ(r.messages.size(), 2u);
  EXPECT_EQ(r.messages[0], EngineKit::ChatMessage(EngineKit::ChatRole::system,
                                                  "You are answering a quick question from a small floating window "
                                                  "on the user's computer. Answer directly and briefly, in the user's "
                                                  "language. Use Markdown only when it helps. If text is given "
                                                  "between <selection> tags, the question is about that text."));
  EXPECT_EQ(r.messages[1], EngineKit::ChatMessage(EngineKit::ChatRole::user, "Why?"));
  expectSmallJobRequest(r, "loaded", 0.6, 512);
  EXPECT_FALSE(QuickAsk::request("loaded", "Why?", 0.6, std::nullopt).maxTokens);
}

TEST(QuickAskClean, AnOpenReasoningBlockHidesTheRestWhileItStreams) {
  // The lengths below stand for moments in the stream. At 3 the opening tag is incomplete and
  // shows as plain text; 20 falls inside the reasoning; 39 is just past the closing tag (7 + 24 +
  // 8); 44 adds a line break, two spaces and "It".
  const std::string answer = "<think>They mean seize the day.</think>\n  It means seize the day. ";
  std::vector<std::string> shown;
  for (std::size_t end : {std::size_t{3}, std::size_t{20}, std::size_t{39}, std::size_t{44}, answer.size()})
    shown.push_back(QuickAsk::clean(answer.substr(0, end)));
  EXPECT_EQ(shown, (std::vector<std::string>{"<th", "", "", "It", "It means seize the day."}));
  EXPECT_EQ(QuickAsk::clean("Before <think>after"), "Before");
}

TEST(QuickAskCandidate, EqualAndHashedByAllFields) {
  const Candidate a = model("m", true, true, 1h, 2h);
  Candidate b = a;
  EXPECT_EQ(std::hash<Candidate>{}(a), std::hash<Candidate>{}(b));
  // Clearing this one field must change both equality and hash, which shows that lastUsedAt feeds
  // each of them.
  b.lastUsedAt.reset();
  EXPECT_NE(a, b);
  EXPECT_NE(std::hash<Candidate>{}(a), std::hash<Candidate>{}(b));
}

}  // namespace
}  // namespace ChatKitTests
