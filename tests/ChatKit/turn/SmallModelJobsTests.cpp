// The small model jobs a chat session runs after a reply: writing the chat's
// title on its own model or a helper model, and suggesting follow-up
// questions from the last exchange.
#include <chrono>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <EngineKit/EngineClientError.hpp>
#include <conc/TaskHandle.hpp>

#include <ChatKit/jobs/FollowUpSuggester.hpp>
#include <EngineKit/EngineClientError.hpp>

#include "../SmallJobFixtures.hpp"
#include "TurnFixtures.hpp"

namespace ChatKitTests {
namespace {

using ChatKit::FollowUpSuggester::parse;
using EngineKit::ChatRole;
using Script = ScriptedEngine::Script;
namespace FollowUps = ChatKit::FollowUpSuggester;

// Runs the title and follow-up jobs against scripted engines and checks the result, the stored
// title and which engine was asked for what. Each answer is split into two chunks, so a job has to
// join the stream before it reads the text. Every request uses up one script, and many cases
// assert that no request was made, because a job that does not apply should stop before it reaches
// a model.
std::shared_ptr<ScriptedEngine> answers(std::vector<std::string> texts) {
  std::vector<Script> scripts;
  for (auto& t : texts) scripts.push_back({Step::text(t.substr(0, t.size() / 2)), Step::text(t.substr(t.size() / 2))});
  return std::make_shared<ScriptedEngine>(std::move(scripts));
}

// The helpers run a job on the pool and block on get(), which returns its result or throws its
// error in the test's own thread.
class SmallJobsTest : public TurnTest {
 protected:
  std::optional<std::string> ownTitle(std::shared_ptr<ScriptedEngine> engine) {
    return conc::spawn(pool, session(engine).writeTitle()).get();
  }
  std::optional<std::string> helperTitle(std::shared_ptr<ScriptedEngine> own, std::shared_ptr<ScriptedEngine> helper) {
    return conc::spawn(pool, session(own).writeTitle(helper, "helper-model", false)).get();
  }
  // The session's own engine has no answers, so suggestions can come from the helper engine alone.
  std::vector<std::string> followUps(std::shared_ptr<ScriptedEngine> engine) {
    return conc::spawn(pool, session(answers({})).suggestFollowUps(engine, "helper-model")).get();
  }
  // Replaces the fixture's thread, so the steps that follow work on an empty chat with its first
  // title.
  void newThread() { thread = harness->createThread(false, std::nullopt, std::nullopt, "New chat"); }
};

TEST_F(SmallJobsTest, TheOwnModelTitlesOnlyAShortFirstExchangeAndAHelperTitlesAnyFirstExchange) {
  add(ChatRole::user, "What should I pack for Rome?");
  add(ChatRole::assistant, "Light clothes.");
  // The label, the asterisks, the curly quotes and the full stop all have to be stripped to leave
  // the bare title.
  auto own = answers({"**Title:** \u201CPacking for Rome\u201D."});
  EXPECT_EQ(ownTitle(own), "Packing for Rome");
  EXPECT_EQ(harness->thread(thread.id)->title, "Packing for Rome");
  ASSERT_EQ(own->requests().size(), 1u);
  EXPECT_EQ(own->requests()[0].model, "tiny-model");
  EXPECT_THAT(own->requests()[0].messages[0].content,
              testing::EndsWith("User: What should I pack for Rome?\n\nAssistant: Light clothes."));

  // 3500 + 2600 characters is more than the own model is asked to read.
  newThread();
  add(ChatRole::user, std::string(3500, 'q'));
  add(ChatRole::assistant, std::string(2600, 'a'));
  own = answers({"Long one"});
  EXPECT_EQ(ownTitle(own), std::nullopt);
  // The length is judged before anything is sent, so the own model is not asked even once.
  EXPECT_TRUE(own->requests().empty());
  auto helper = answers({"Long one"});
  EXPECT_EQ(helperTitle(own, helper), "Long one");
  EXPECT_EQ(helper->requests().at(0).model, "helper-model");
  EXPECT_TRUE(own->requests().empty());

  // A second question: the own model leaves it, a helper titles the first exchange.
  newThread();
  add(ChatRole::user, "First question");
  add(ChatRole::assistant, "First answer");
  add(ChatRole::user, "Second question");
  own = answers({"Never asked"});
  EXPECT_EQ(ownTitle(own), std::nullopt);
  EXPECT_TRUE(own->requests().empty());
  helper = answers({"Two questions"});
  EXPECT_EQ(helperTitle(own, helper), "Two questions");
  // Ending on the first answer shows that the second question was left out of the text to be
  // titled.
  EXPECT_THAT(helper->requests().at(0).messages[0].content,
              testing::EndsWith("User: First question\n\nAssistant: First answer"));
}

TEST_F(SmallJobsTest, AnEngineFailureReachesTheCaller) {
  add(ChatRole::user, "q");
  add(ChatRole::assistant, "a");
  // The script fails before its first chunk. The error must come out of the job rather than turn
  // into an empty result, and the old title must stay.
  auto failing = std::make_shared<ScriptedEngine>(
      std::vector<Script>{{Step::failure(EngineKit::EngineClientError::server("gone"))}});
  EXPECT_THROW(ownTitle(failing), EngineKit::EngineClientError);
  EXPECT_EQ(harness->thread(thread.id)->title, "New chat");
}

struct ParseCase {
  const char* name;
  std::string answer;
  std::vector<std::string> suggestions;
};

class FollowUpParsing : public ::testing::TestWithParam<ParseCase> {};

TEST_P(FollowUpParsing, KeepsOnlyUsableQuestions) {
  // The second argument is the question the user has just asked. Its spaces, line break and
  // capitals differ from the suggestion in the second case, which must still be recognised as the
  // same.
  EXPECT_EQ(parse(GetParam().answer, "  What is a Kettle?\n"), GetParam().suggestions) << GetParam().name;
}

// Seventeen words in just 33 characters, so the word count alone can rule the line out. Cutting at
// the last space leaves sixteen.
const std::string seventeenWords = "a b c d e f g h i j k l m n o p q";
// A line may have up to 16 words and 90 characters and needs no question mark. Repeats are found
// regardless of case, and at most three suggestions are kept, which is why "Last one" is missing
// as the fourth. Text in a closed think block is ignored. An unclosed one leaves at most the
// single line before it, and a single suggestion counts as none, as the last case shows.
INSTANTIATE_TEST_SUITE_P(
    Answers, FollowUpParsing,
    ::testing::Values(
        ParseCase{"heading and repeat",
                  "Here Are three questions:\n1. How hot does it get?\n2. Is steel better?\n"
                  "3. how hot does it get?",
                  {"How hot does it get?", "Is steel better?"}},
        ParseCase{"the user's own question",
                  "1. what is a kettle?\n2. Who invented it?\n3. Is it safe?",
                  {"Who invented it?", "Is it safe?"}},
        ParseCase{"list markers",
                  "12) \"Why boil?\"\n\u2022 **Is tea better?**\n\u2013 Where from?\n- Last one",
                  {"Why boil?", "Is tea better?", "Where from?"}},
        ParseCase{"17 words and 91 characters",
                  seventeenWords + "\n" + std::string(91, 'x') + "\nShort one?\nAnd two?",
                  {"Short one?", "And two?"}},
        ParseCase{"16 words and 90 characters",
                  std::string(90, 'y') + "\n" + seventeenWords.substr(0, seventeenWords.rfind(' ')),
                  {std::string(90, 'y'), seventeenWords.substr(0, seventeenWords.rfind(' '))}},
        ParseCase{"placeholders and openers", "1. <first>\nSure, here they are\nFollow-up ideas\nA?\nB?", {"A?", "B?"}},
        ParseCase{"closed think block",
                  "<think>1. hidden?\n2. also hidden?</think>1. Shown?\n2. Also shown?",
                  {"Shown?", "Also shown?"}},
        ParseCase{"unclosed think block", "1. Shown?\n<think>2. hidden?\n3. hidden too?", {}},
        ParseCase{"fewer than two lines", "Only one?", {}}));

TEST(FollowUpRequest, AsksForThreeLinesFromTheEndOfTheReply) {
  // Ten "h" in front of 1500 "t": the prompt keeps the last 1500 characters of the reply, so no
  // "h" may appear. The question is cut from 1300 to 1200.
  const std::string reply = std::string(10, 'h') + std::string(1500, 't');
  auto r = FollowUps::request("m", std::string(1300, 'u'), reply);
  ASSERT_EQ(r.messages.size(), 1u);
  EXPECT_EQ(r.messages[0].role, ChatRole::user);
  EXPECT_EQ(r.messages[0].content,
            "Below is the end of a conversation. Write 3 short questions or requests the user might send next to go "
            "further into the topic, each under 12 words, in the conversation's language. Write them as the user "
            "would type them to the assistant: no thanks, no greetings, no replies the assistant would give.\n\n"
            "User: " +
                std::string(1200, 'u') + "\n\nAssistant: " + std::string(1500, 't') +
                "\n\nReply with exactly 3 lines and nothing else:\n1. <first>\n2. <second>\n3. <third>");
  expectSmallJobRequest(r, "m", 0.5, 120);
}

TEST(FollowUpTimeLimit, TenSecondsWhenItApplies) {
  using namespace std::chrono;
  EXPECT_TRUE(FollowUps::isWithinTimeLimit(true, seconds(10)));
  // Half a second over the limit already fails; counted in whole seconds it would be 10 and pass.
  // With the flag off, even an hour is accepted.
  EXPECT_FALSE(FollowUps::isWithinTimeLimit(true, milliseconds(10500)));
  EXPECT_TRUE(FollowUps::isWithinTimeLimit(false, hours(1)));
}

TEST_F(SmallJobsTest, FollowUpsComeFromThePlainReplyAfterTheLastUnfoldedQuestion) {
  // Folded messages and the marker standing for them are left out.
  auto oldQ = add(ChatRole::user, "Old question");
  auto oldA = add(ChatRole::assistant, "Old answer");
  auto marker = add(ChatRole::system, "[Compacted 2 earlier messages]\n\nsummary");
  harness->markCompacted({oldQ.id, oldA.id}, marker.id, thread.id);
  add(ChatRole::user, "New question");
  add(ChatRole::assistant, "New answer");
  auto engine = answers({"1. One more?\n2. Two more?"});
  EXPECT_EQ(followUps(engine), (std::vector<std::string>{"One more?", "Two more?"}));
  ASSERT_EQ(engine->requests().size(), 1u);
  EXPECT_EQ(engine->requests()[0].model, "helper-model");
  EXPECT_THAT(engine->requests()[0].messages[0].content,
              testing::HasSubstr("User: New question\n\nAssistant: New answer\n\n"));

  // The reply after the last question is folded: nothing to follow up.
  newThread();
  add(ChatRole::user, "Question");
  auto folded = add(ChatRole::assistant, "Folded answer");
  auto later = add(ChatRole::system, "[Compacted 1 earlier messages]\n\nsummary");
  // The question stays unfolded while its reply is folded, so there is a last question but no
  // reply to go with it, and the job must not fall back on the summary.
  harness->markCompacted({folded.id}, later.id, thread.id);
  engine = answers({"1. A?\n2. B?"});
  EXPECT_TRUE(followUps(engine).empty());
  EXPECT_TRUE(engine->requests().empty());
}

TEST_F(SmallJobsTest, NoFollowUpRequestAfterAToolCallOrAnEmptyReply) {
  add(ChatRole::user, "Look it up");
  auto call = add(ChatRole::assistant, "Calling");
  harness.persistent->setParts(
      ChatKit::StoredMessage::encodeParts({ChatKit::MessagePart::toolCall(EngineKit::ChatToolCall("c1", {"s", "{}"}))}),
      call.id);
  add(ChatRole::tool, "result");
  // A plain reply does end the chat, but a tool call lies between it and the question, which is
  // enough to skip the suggestions.
  add(ChatRole::assistant, "Here it is");
  auto engine = answers({"1. A?\n2. B?"});
  EXPECT_TRUE(followUps(engine).empty());

  newThread();
  add(ChatRole::user, "Hello");
  add(ChatRole::assistant, "");
  EXPECT_TRUE(followUps(engine).empty());
  // Both halves of the test share this engine, so the check covers the tool exchange and the empty
  // reply.
  EXPECT_TRUE(engine->requests().empty());
}

}  // namespace
}  // namespace ChatKitTests
