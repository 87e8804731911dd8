// The request messages built from a stored chat: the system text, what is
// never sent, compaction summaries standing in for the messages folded into
// them, the continuation prompt, and the retrieval of earlier messages.
#include <gtest/gtest.h>

#include "TurnFixtures.hpp"

namespace ChatKitTests {
namespace {

using ChatKit::StoredMessage;
using EngineKit::ChatMessage;
using EngineKit::ChatRole;
using Messages = std::vector<ChatMessage>;

// Calls requestMessages directly and compares the whole message list, so order, roles and text are
// all checked and no turn is run. Each test stores a history, adds the reply the turn would write
// to, and hands that reply to build. The session's engine has no scripts, as nothing is asked of
// it here.
class RequestMessagesTest : public TurnTest {
 protected:
  // Without forThread the thread is read from the store. Passing one lets a test try other
  // settings, such as a system prompt, without saving them.
  Messages build(const StoredMessage& assistant, bool continuing = false, std::set<ChatKit::UUID> excluding = {},
                 std::optional<std::string> extra = std::nullopt,
                 std::optional<ChatKit::ChatThread> forThread = std::nullopt, ChatKit::ChatSession::Options o = {}) {
    auto s = session(std::make_shared<ScriptedEngine>(std::vector<ScriptedEngine::Script>{}), std::move(o));
    auto t = forThread ? *forThread : harness->thread(thread.id).value();
    return s.requestMessages(assistant, continuing, excluding, t, extra).messages;
  }
  StoredMessage placeholder() { return add(ChatRole::assistant, ""); }
};

TEST_F(RequestMessagesTest, TheSystemTextJoinsWhatIsThereAndLeavesOutTheEmpty) {
  add(ChatRole::user, "Hi");
  StoredMessage reply = placeholder();
  auto t = harness->thread(thread.id).value();
  EXPECT_EQ(build(reply, false, {}, std::nullopt, t), (Messages{{ChatRole::user, "Hi"}}));

  // Empty strings count like absent ones: with all three sources empty there is no system message,
  // not one with blank text.
  t.systemPrompt = "";
  ChatKit::ChatSession::Options o;
  o.systemAddition = "";
  EXPECT_EQ(build(reply, false, {}, "", t, o), (Messages{{ChatRole::user, "Hi"}}));

  t.systemPrompt = "Be brief.";
  EXPECT_EQ(build(reply, false, {}, "Search the web.", t),
            (Messages{{ChatRole::system, "Be brief.\n\nSearch the web."}, {ChatRole::user, "Hi"}}));
  o.systemAddition = "You remember: the user is Ada.";
  // The order is fixed: the thread's prompt, the session's addition, then the extra text of this
  // call, with a blank line between neighbours.
  EXPECT_EQ(build(reply, false, {}, "Search the web.", t, o),
            (Messages{{ChatRole::system, "Be brief.\n\nYou remember: the user is Ada.\n\nSearch the web."},
                      {ChatRole::user, "Hi"}}));
}

TEST_F(RequestMessagesTest, ThePlaceholderAndOldSystemNotesAreNeverSent) {
  // A system message that no other message was folded into is a note for the reader of the chat,
  // so it is left out of the request.
  add(ChatRole::system, "Model switched to tiny-model");
  add(ChatRole::user, "Hi");
  add(ChatRole::assistant, "Hello!");
  add(ChatRole::user, "More");
  StoredMessage reply = placeholder();
  EXPECT_EQ(build(reply),
            (Messages{{ChatRole::user, "Hi"}, {ChatRole::assistant, "Hello!"}, {ChatRole::user, "More"}}));
}

TEST_F(RequestMessagesTest, AContinuedReplyIsSentAndFollowedByTheContinuationPrompt) {
  add(ChatRole::user, "Tell me");
  StoredMessage partial = add(ChatRole::assistant, "Once");
  // With continuing set, the message passed as the reply is sent instead of being left out, and
  // the prompt follows it as a user message.
  EXPECT_EQ(build(partial, true), (Messages{{ChatRole::user, "Tell me"},
                                            {ChatRole::assistant, "Once"},
                                            {ChatRole::user, std::string(ChatKit::ChatSession::continuationPrompt)}}));
}

TEST_F(RequestMessagesTest, FoldedMessagesAreSentAsTheirSummaryOnceAtTheFirstOnesPlace) {
  add(ChatRole::user, "Before everything");
  add(ChatRole::assistant, "Noted");
  std::vector<ChatKit::UUID> folded;
  for (int i = 0; i < 10; ++i)
    folded.push_back(add(i % 2 ? ChatRole::assistant : ChatRole::user, "old " + std::to_string(i)).id);
  StoredMessage marker = add(ChatRole::system, "[Compacted 10 earlier messages]\n\nThe user is Ada.");
  harness->markCompacted(folded, marker.id, thread.id);
  add(ChatRole::user, "Now");
  StoredMessage reply = placeholder();

  const Messages summarised{{ChatRole::user, "Before everything"},
                            {ChatRole::assistant, "Noted"},
                            {ChatRole::system, marker.content},
                            {ChatRole::user, "Now"}};
  EXPECT_EQ(build(reply), summarised);

  // A turn that replaces the marker sends the folded messages in full again.
  Messages full{{ChatRole::user, "Before everything"}, {ChatRole::assistant, "Noted"}};
  for (int i = 0; i < 10; ++i)
    full.emplace_back(i % 2 ? ChatRole::assistant : ChatRole::user, "old " + std::to_string(i));
  full.emplace_back(ChatRole::user, "Now");
  // Excluding the marker drops its summary, so the ten messages it stood for must come back, or
  // their content would be missing from the request.
  EXPECT_EQ(build(reply, false, {marker.id}), full);

  // A marker folded into a later one is replaced in the same way.
  StoredMessage later = add(ChatRole::system, "[Compacted 13 earlier messages]\n\nAda, and more.");
  // Just the first marker is folded here; the ten old messages were folded into that one before.
  // The later summary still has to cover them, and it appears ahead of "Now" although it was
  // stored last.
  harness->markCompacted({marker.id}, later.id, thread.id);
  EXPECT_EQ(build(reply), (Messages{{ChatRole::user, "Before everything"},
                                    {ChatRole::assistant, "Noted"},
                                    {ChatRole::system, later.content},
                                    {ChatRole::user, "Now"}}));
}

// The budget is half the context's, but no less than 2000: 3000 gives 1500 and is raised to 2000,
// while 10000 gives 5000. The question passed in replaces the context's own "q".
TEST(EarlierRetrieval, HalfTheBudgetAndAtLeastTwoThousand) {
  ChatKit::RetrievalContext small{3000, nullptr, "q"};
  auto a = ChatKit::ChatSession::earlierRetrieval(small, "last question");
  EXPECT_EQ(a.budgetCharacters, 2000);
  EXPECT_EQ(a.question, "last question");
  EXPECT_FALSE(a.embedder);
  ChatKit::RetrievalContext large{10'000, nullptr, std::nullopt};
  EXPECT_EQ(ChatKit::ChatSession::earlierRetrieval(large, std::nullopt).budgetCharacters, 5000);
  // Around the limit, integer division turns 4001 into 2000, and 3999 into 1999, which is raised
  // to 2000.
  EXPECT_EQ(ChatKit::ChatSession::earlierRetrieval({4001, nullptr, {}}, {}).budgetCharacters, 2000);
  EXPECT_EQ(ChatKit::ChatSession::earlierRetrieval({3999, nullptr, {}}, {}).budgetCharacters, 2000);
}

}  // namespace
}  // namespace ChatKitTests
