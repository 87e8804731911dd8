/*
 * Checks how a chat gets its name from a model: the cleaning of the reply, the request that is
 * sent, the placeholder titles, and writeTitle as a whole. The first groups call plain functions
 * on strings. The TitleWriting tests store messages through a harness, run writeTitle on a thread
 * pool with an engine that gives a fixed answer, and compare the returned title with the stored
 * one. The engine records its requests, which lets a test tell a chat refused up front from an
 * answer that was thrown away.
 */
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <conc/ProducerStream.hpp>
#include <conc/TaskHandle.hpp>
#include <conc/ThreadPool.hpp>

#include <ChatKit/store/ChatStore.hpp>
#include <ChatKit/jobs/ChatTitler.hpp>

#include "../ChatStoreHarness.hpp"
#include "../SmallJobFixtures.hpp"

using ChatKit::ChatThread;
using ChatKit::UUID;
using EngineKit::ChatRole;
namespace ChatTitler = ChatKit::ChatTitler;

namespace ChatKitTests {
namespace {

// An empty title means the reply holds nothing usable as one.
struct CleanCase {
  std::string reply;
  std::optional<std::string> title;
};

class TitleCleaning : public ::testing::TestWithParam<CleanCase> {};

TEST_P(TitleCleaning, FindsTheBareTitle) { EXPECT_EQ(ChatTitler::clean(GetParam().reply), GetParam().title); }

// Up to "of" the text has 52 characters and "northern" would end at 61, one past the limit of 60,
// so the cut falls after "of".
const std::string seventySpaced = "Planning a long walking holiday through the hills of northern Wales now";  // 71
// The last cases mark the limits. 60 characters pass whole, 70 without a space are cut at 60 with
// an ellipsis added, and 81 are refused as no title at all; likewise 12 words pass and 13 do not.
// A thinking block is removed with its tags, and one that is left open takes the rest of the reply
// with it.
INSTANTIATE_TEST_SUITE_P(
    Replies, TitleCleaning,
    ::testing::Values(
        CleanCase{"<think>they want a title</think>\n\n  \"Trip to Rome\" . ", "Trip to Rome"},
        CleanCase{"Before <think>never closed", "Before"}, CleanCase{"<think>only thinking", std::nullopt},
        CleanCase{"<think>a</think>X<think>b</think>Y", "XY"}, CleanCase{"TiTlE: Garden plans", "Garden plans"},
        CleanCase{"**Title:** Garden plans", "Garden plans"}, CleanCase{"**title**: Garden plans", "Garden plans"},
        CleanCase{"# Garden plans", "Garden plans"}, CleanCase{"**Garden plans**", "Garden plans"},
        CleanCase{"\u00ABVoyage \u00E0 Rome\u00BB", "Voyage \u00E0 Rome"},
        CleanCase{"\u65C5\u884C\u8BA1\u5212\u3002", "\u65C5\u884C\u8BA1\u5212"},
        CleanCase{"\n\r\n  \nFirst line\nSecond line", "First line"}, CleanCase{"\u2028Para\u2029next", "Para"},
        CleanCase{"Title;:,.", "Title"}, CleanCase{"\n \n\t\n", std::nullopt}, CleanCase{"\"\"...", std::nullopt},
        CleanCase{"title:", std::nullopt}, CleanCase{std::string(60, 'a'), std::string(60, 'a')},
        CleanCase{seventySpaced, "Planning a long walking holiday through the hills of\u2026"},
        CleanCase{std::string(70, 'b'), std::string(60, 'b') + "\u2026"}, CleanCase{std::string(81, 'c'), std::nullopt},
        CleanCase{"a b c d e f g h i j k l", "a b c d e f g h i j k l"},
        CleanCase{"a b c d e f g h i j k l m", std::nullopt}));

TEST(ChatTitlerRequest, AsksForAShortTitleWithoutThinking) {
  // Both texts exceed their share by 100 characters, so the expected prompt shows the cuts at
  // 1,200 and 600.
  auto r = ChatTitler::request("qwen", std::string(1300, 'u'), std::string(700, 'a'));
  ASSERT_EQ(r.messages.size(), 1u);
  EXPECT_EQ(r.messages[0].role, ChatRole::user);
  EXPECT_EQ(r.messages[0].content,
            "Write a title of 3 to 6 words for the conversation below. Use the conversation's language. Reply with "
            "the title only: no quotes, no full stop, no explanation.\n\nUser: " +
                std::string(1200, 'u') + "\n\nAssistant: " + std::string(600, 'a'));
  EXPECT_FALSE(r.messages[0].parts || r.messages[0].toolCalls || r.messages[0].toolCallID || r.messages[0].name);
  expectSmallJobRequest(r, "qwen", 0.2, 48);
}

TEST(ChatTitlerPlaceholder, NewChatAndTheProvisionalTitleAreUnnamed) {
  // Uses the first line that has text, trimmed; a message of blanks alone gives the placeholder.
  EXPECT_EQ(ChatTitler::provisionalTitle("\n  Hello there  \nmore"), "Hello there");
  EXPECT_EQ(ChatTitler::provisionalTitle("   "), "New chat");
  EXPECT_EQ(ChatTitler::provisionalTitle(seventySpaced), "Planning a long walking holiday through the hills of\u2026");
  // "New chat" counts as provisional whatever the first message says. Another title does so only
  // if it equals what provisionalTitle makes of that message.
  EXPECT_TRUE(ChatTitler::isProvisional("New chat", "anything"));
  EXPECT_TRUE(ChatTitler::isProvisional("Hello there", "Hello there\nmore"));
  EXPECT_FALSE(ChatTitler::isProvisional("My trip", "Hello there"));
}

// An engine that answers with fixed text after running `beforeAnswer`, and
// keeps the requests it got.
class TitleEngine : public EngineKit::ChatEngine {
 public:
  // Keeps only a pointer to the executor, which must therefore outlive the engine.
  TitleEngine(conc::Executor& executor, std::string answer) : executor_(&executor), answer_(std::move(answer)) {}
  std::function<void()> beforeAnswer;
  // Mutable because streamChat is const. There is no lock, so read it only after the title task
  // has finished.
  mutable std::vector<EngineKit::ChatRequest> requests;

  conc::AsyncStream<EngineKit::ChatChunk> streamChat(EngineKit::ChatRequest request) const override {
    requests.push_back(request);
    return conc::producerStream<EngineKit::ChatChunk>(
        *executor_,
        [answer = answer_,
         before = beforeAnswer](conc::AsyncStream<EngineKit::ChatChunk>::Continuation out) -> conc::Task<void> {
          // Runs once the request has been made but before the first chunk, so a test can change
          // the store while writeTitle is waiting. The hook is copied when the stream is created,
          // so it must be set before that.
          if (before) before();
          EngineKit::ChatChunk thinking;
          // Reasoning comes ahead of the answer and must not end up in the title.
          thinking.reasoning = "hmm";
          out.yield(thinking);
          // Pieces of four bytes split the "Title:" label into "Titl" and "e: ", so cleaning has
          // to work on the joined text and not on single chunks.
          for (std::size_t i = 0; i < answer.size(); i += 4) {
            EngineKit::ChatChunk c;
            c.content = answer.substr(i, 4);
            out.yield(c);
          }
          co_return;
        });
  }

 private:
  conc::Executor* executor_;
  std::string answer_;
};

// The order of the members matters: the thread is created through the harness, and the engine
// takes the pool's address, so both must come after what they use.
class TitleWriting : public ::testing::Test {
 protected:
  conc::ThreadPool pool{2};
  StoreHarness h;
  ChatThread thread = h->createThread(false, std::nullopt, std::nullopt, "New chat");
  TitleEngine engine{pool, "Title: \"Packing for Rome\"."};

  void say(ChatRole role, const std::string& text) { h->appendMessage(role, text, thread.id); }
  std::optional<std::string> write(bool shares) {
    // Blocks until the task is done, after which the store and the recorded requests can be read.
    return conc::spawn(pool, ChatTitler::writeTitle(*h, thread.id, engine, "m", shares)).get();
  }
  // Reads the store again, since the fixture's thread is a copy from when it was created.
  std::string title() { return h->thread(thread.id)->title; }
};

TEST_F(TitleWriting, TitlesTheFirstExchangeWithTheSharedModel) {
  say(ChatRole::user, "What should I pack for Rome?");
  say(ChatRole::assistant, "Light clothes.");
  EXPECT_EQ(write(true), "Packing for Rome");
  EXPECT_EQ(title(), "Packing for Rome");
  ASSERT_EQ(engine.requests.size(), 1u);
  EXPECT_THAT(engine.requests[0].messages[0].content,
              testing::EndsWith("What should I pack for Rome?\n\nAssistant: Light clothes."));
  EXPECT_EQ(write(true), std::nullopt);  // named now
}

TEST_F(TitleWriting, TheSharedModelTitlesOnlyAShortFirstExchange) {
  // One character decides: 6,001 in the exchange are refused for the shared model, while the 6,000
  // of the next chat are accepted.
  say(ChatRole::user, std::string(4000, 'u'));
  say(ChatRole::assistant, std::string(2001, 'a'));
  EXPECT_EQ(write(true), std::nullopt);
  // The refusal comes before the engine is asked, so no request is recorded.
  EXPECT_TRUE(engine.requests.empty());
  EXPECT_EQ(write(false), "Packing for Rome");  // a separate title model may

  // A new chat is needed because the first one has a title by now.
  TitleWriting::thread = h->createThread(false, std::nullopt, std::nullopt, "New chat");
  say(ChatRole::user, std::string(4000, 'u'));
  say(ChatRole::assistant, std::string(2000, 'a'));
  EXPECT_EQ(write(true), "Packing for Rome");

  TitleWriting::thread = h->createThread(false, std::nullopt, std::nullopt, "New chat");
  say(ChatRole::user, "q");
  say(ChatRole::assistant, "a");
  // A third message means the chat has moved on from its first exchange, so the shared model is
  // not asked however short the texts are.
  say(ChatRole::user, "q2");
  EXPECT_EQ(write(true), std::nullopt);
}

TEST_F(TitleWriting, ASeparateModelTitlesALongChatFromItsFirstExchange) {
  // A system message ahead of the exchange does not count as its start.
  say(ChatRole::system, "be brief");
  for (int i = 0; i < 5; ++i) {
    say(ChatRole::user, "question " + std::to_string(i));
    say(ChatRole::assistant, "answer " + std::to_string(i));
  }
  EXPECT_EQ(write(false), "Packing for Rome");
  // The prompt ends with answer 0, so the four later exchanges are not sent.
  EXPECT_THAT(engine.requests[0].messages[0].content, testing::EndsWith("question 0\n\nAssistant: answer 0"));
}

TEST_F(TitleWriting, RefusesChatsThatDoNotStartWithAnExchange) {
  say(ChatRole::assistant, "Welcome!");
  say(ChatRole::user, "hi");
  EXPECT_EQ(write(false), std::nullopt);

  TitleWriting::thread = h->createThread(false, std::nullopt, std::nullopt, "New chat");
  say(ChatRole::user, "hi");
  // An empty reply does not complete an exchange, so this chat is refused like the one the
  // assistant opened.
  say(ChatRole::assistant, "");
  EXPECT_EQ(write(false), std::nullopt);
  EXPECT_TRUE(engine.requests.empty());
}

TEST_F(TitleWriting, KeepsATitleTheUserGave) {
  say(ChatRole::user, "What should I pack?\nDetails follow");
  say(ChatRole::assistant, "Light clothes.");
  // The name equals the first line of the user's message, so it counts as provisional and may be
  // replaced, unlike "Mine" below.
  h->renameThread(thread.id, "What should I pack?");  // the provisional title
  EXPECT_EQ(write(false), "Packing for Rome");

  h->renameThread(thread.id, "Mine");
  EXPECT_EQ(write(false), std::nullopt);
  EXPECT_EQ(title(), "Mine");
}

TEST_F(TitleWriting, ARenameOrDeletionWhileTheModelAnswersWins) {
  say(ChatRole::user, "q");
  say(ChatRole::assistant, "a");
  // The title is still provisional when writeTitle begins and changes while it waits, so it has to
  // be looked at again before the answer is stored.
  engine.beforeAnswer = [&] { h->renameThread(thread.id, "User's own"); };
  EXPECT_EQ(write(false), std::nullopt);
  EXPECT_EQ(title(), "User's own");

  ChatThread other = h->createThread(false, std::nullopt, std::nullopt, "New chat");
  h->appendMessage(ChatRole::user, "q", other.id);
  h->appendMessage(ChatRole::assistant, "a", other.id);
  // The thread is gone by the time the answer arrives; the result is no title, not an exception.
  engine.beforeAnswer = [&] { h->deleteThread(other.id); };
  EXPECT_EQ(conc::spawn(pool, ChatTitler::writeTitle(*h, other.id, engine, "m", false)).get(), std::nullopt);
}

TEST_F(TitleWriting, AnUnusableAnswerLeavesTheTitle) {
  // The thinking block stays open, so cleaning leaves nothing and the placeholder is kept.
  TitleEngine thinking(pool, "<think>no idea");
  say(ChatRole::user, "q");
  say(ChatRole::assistant, "a");
  EXPECT_EQ(conc::spawn(pool, ChatTitler::writeTitle(*h, thread.id, thinking, "m", false)).get(), std::nullopt);
  EXPECT_EQ(title(), "New chat");
}

}  // namespace
}  // namespace ChatKitTests
