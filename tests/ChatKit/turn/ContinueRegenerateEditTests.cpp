// Continuing, regenerating and editing: which messages each one picks, what
// it carries over or deletes, the compaction markers it must spare, and the
// errors for a chat that has nothing to work on.
#include <gtest/gtest.h>

#include <ChatKit/store/ChatStoreError.hpp>
#include <ChatKit/turn/ChatOverflow.hpp>

#include "TurnFixtures.hpp"

namespace ChatKitTests {
namespace {

using ChatKit::ChatStoreError;
using ChatKit::GenerationSettings;
using ChatKit::MessagePart;
using ChatKit::StoredMessage;
using ChatKit::TurnUpdate;
using ChatKit::UUID;
using EngineKit::ChatRole;
using Script = ScriptedEngine::Script;

// Runs continue, regenerate and edit on a stored chat with a scripted engine, and checks each
// through the updates in the outcome, the messages left in the store and the request the engine
// recorded. A test first lays down a history in stored order with add, marker and withParts, then
// runs one operation on a session. The StoredMessage copies it holds are not refreshed by later
// changes, so results are read again through messages() before they are compared.
class ReplyOperationsTest : public TurnTest {
 protected:
  std::shared_ptr<ScriptedEngine> answering(std::string text) {
    EngineKit::ChatChunk c;
    c.content = std::move(text);
    c.finishReason = "stop";
    return std::make_shared<ScriptedEngine>(std::vector<Script>{{Step::of(c)}});
  }
  // Stores the summary first, because the folded messages need its id to point to. Its place in
  // the chat is after whatever was added before this call, which the tests use to put one behind a
  // question or a reply.
  StoredMessage marker(const std::vector<StoredMessage>& folded) {
    StoredMessage m = add(ChatRole::system, "[Compacted " + std::to_string(folded.size()) + " earlier messages]\n\nS.");
    std::vector<UUID> ids;
    for (const auto& f : folded) ids.push_back(f.id);
    harness->markCompacted(ids, m.id, thread.id);
    return m;
  }
  void withParts(const StoredMessage& m, const std::vector<MessagePart>& parts) {
    harness.persistent->setParts(StoredMessage::encodeParts(parts), m.id);
  }
  std::vector<UUID> ids() {
    std::vector<UUID> out;
    for (const auto& m : messages()) out.push_back(m.id);
    return out;
  }
  // Throws the stored error again so that it can be caught by type. Another exception type gives
  // false, as does the right type with another kind or id.
  static bool notFound(const TurnOutcome& outcome, const UUID& id, ChatStoreError::Kind kind) {
    try {
      std::rethrow_exception(outcome.error);
    } catch (const ChatStoreError& e) {
      return e.kind() == kind && e.id() == id;
    } catch (...) {}
    return false;
  }
};

// The id in the error tells what could not be found: the chat's id when it has no fitting last
// message, the message's id when an edit names an unsuitable one, and the session's own thread id
// when the chat itself does not exist.
TEST_F(ReplyOperationsTest, NothingToWorkOnFailsWithTheRightIdAndChangesNothing) {
  auto engine = answering("never");
  auto s = session(engine);
  const auto kind = ChatStoreError::Kind::messageNotFound;
  // An empty chat.
  EXPECT_TRUE(notFound(run(s.continueReply(GenerationSettings(0.7))), thread.id, kind));
  EXPECT_TRUE(notFound(run(s.regenerate(GenerationSettings(0.7))), thread.id, kind));

  // Last messages that cannot be continued.
  StoredMessage user = add(ChatRole::user, "Q");
  EXPECT_TRUE(notFound(run(s.continueReply(GenerationSettings(0.7))), thread.id, kind)) << "a user message";
  StoredMessage empty = add(ChatRole::assistant, "");
  EXPECT_TRUE(notFound(run(s.continueReply(GenerationSettings(0.7))), thread.id, kind)) << "an empty reply";
  // The empty reply gets its text here, so that the tool call added next is what rules out
  // continuing it, not missing content.
  harness->finishMessage(empty.id, thread.id, "Calling", std::nullopt);
  withParts(empty, {MessagePart::toolCall(EngineKit::ChatToolCall("c1", {"search", "{}"}))});
  EXPECT_TRUE(notFound(run(s.continueReply(GenerationSettings(0.7))), thread.id, kind)) << "a reply with tool calls";
  add(ChatRole::tool, "result");
  EXPECT_TRUE(notFound(run(s.continueReply(GenerationSettings(0.7))), thread.id, kind)) << "a tool result";

  // Edits of what is no user message.
  const UUID missing = UUID::random();
  EXPECT_TRUE(notFound(run(s.edit(missing, "x", GenerationSettings(0.7))), missing, kind));
  EXPECT_TRUE(notFound(run(s.edit(empty.id, "x", GenerationSettings(0.7))), empty.id, kind));

  const auto before = messages();
  // A session on a random thread id that was not created, sharing the engine so that the last
  // check covers its requests too.
  ChatKit::ChatSession elsewhere(UUID::random(), model, *harness, engine);
  const auto threadKind = ChatStoreError::Kind::threadNotFound;
  EXPECT_TRUE(notFound(run(elsewhere.continueReply(GenerationSettings(0.7))), elsewhere.threadID(), threadKind));
  EXPECT_TRUE(notFound(run(elsewhere.regenerate(GenerationSettings(0.7))), elsewhere.threadID(), threadKind));
  // The message exists in the other chat, yet the error names the thread: the missing chat is
  // reported ahead of the message.
  EXPECT_TRUE(notFound(run(elsewhere.edit(user.id, "x", GenerationSettings(0.7))), elsewhere.threadID(), threadKind));
  EXPECT_EQ(messages(), before);
  EXPECT_TRUE(engine->requests().empty());
}

TEST_F(ReplyOperationsTest, ContinuingSkipsAMarkerStoredAfterTheReply) {
  StoredMessage first = add(ChatRole::user, "Count");
  StoredMessage reply = add(ChatRole::assistant, "One, two,");
  // The marker is now the last stored message, so the reply has to be found by looking back past
  // it.
  marker({first});
  auto engine = answering("three");
  auto outcome = run(session(engine).continueReply(GenerationSettings(0.7)));
  ASSERT_FALSE(outcome.error) << outcome.errorText();
  EXPECT_EQ(outcome.updates[0].get<TurnUpdate::Started>()->assistant.id, reply.id);
  EXPECT_EQ(outcome.updates[0].get<TurnUpdate::Started>()->user.id, first.id);
  auto stored = messages();
  ASSERT_EQ(stored.size(), 3u);
  // The stored text ends in a comma and the chunk starts with a letter, so the space between them
  // was added when the two were joined.
  EXPECT_EQ(stored[1].content, "One, two, three");
  EXPECT_EQ(engine->requests().at(0).messages.back().content, ChatKit::ChatSession::continuationPrompt);
}

TEST_F(ReplyOperationsTest, RegeneratingKeepsAtMostNineVariantsAndReplacesTheOldReply) {
  StoredMessage user = add(ChatRole::user, "Q");
  StoredMessage old = add(ChatRole::assistant, "Answer 10");
  std::vector<MessagePart> parts;
  // Variants 0 to 8 hold Answer 1 to Answer 9. The current text, Answer 10, would make ten, so one
  // has to go to stay at nine.
  for (int i = 0; i < 9; ++i)
    parts.push_back(MessagePart::variant(MessagePart::Variant(i, "Answer " + std::to_string(i + 1), std::nullopt,
                                                              std::nullopt, std::nullopt, std::nullopt, "m", {})));
  withParts(old, parts);
  auto engine = answering("Answer 11");
  auto outcome = run(session(engine).regenerate(GenerationSettings(0.7)));
  ASSERT_FALSE(outcome.error) << outcome.errorText();
  EXPECT_EQ(outcome.count<TurnUpdate::Replaced>(), 1u);

  auto stored = messages();
  ASSERT_EQ(stored.size(), 2u);
  EXPECT_NE(stored[1].id, old.id);
  EXPECT_EQ(stored[1].content, "Answer 11");
  auto variants = stored[1].variants();
  ASSERT_EQ(variants.size(), 9u);
  EXPECT_EQ(variants.front().content, "Answer 2");  // the oldest went
  EXPECT_EQ(variants.back().content, "Answer 10");
  // The old reply is not sent with the new request.
  const auto sent = engine->requests().at(0).messages;
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].content, "Q");
}

TEST_F(ReplyOperationsTest, RegeneratingSparesMarkersForEarlierMessagesAndReplacesAToolExchangeWithoutVariants) {
  StoredMessage q0 = add(ChatRole::user, "Q0");
  StoredMessage a0 = add(ChatRole::assistant, "A0");
  StoredMessage user = add(ChatRole::user, "Q1");
  // Stored after Q1 although it stands for messages before it, so deleting everything behind the
  // question would take it along.
  StoredMessage kept = marker({q0, a0});  // written by the last turn's compaction
  StoredMessage calls = add(ChatRole::assistant, "Looking");
  withParts(calls, {MessagePart::toolCall(EngineKit::ChatToolCall("c1", {"search", "{}"}))});
  StoredMessage result = add(ChatRole::tool, "hits");
  StoredMessage final = add(ChatRole::assistant, "Found it");

  auto engine = answering("Fresh");
  auto outcome = run(session(engine).regenerate(GenerationSettings(0.7)));
  ASSERT_FALSE(outcome.error) << outcome.errorText();
  auto stored = messages();
  // Seven messages were stored. The tool call, its result and the final answer go and one new
  // reply comes: 7 - 3 + 1 = 5.
  ASSERT_EQ(stored.size(), 5u);
  EXPECT_EQ((std::vector<UUID>{stored[0].id, stored[1].id, stored[2].id, stored[3].id}),
            (std::vector<UUID>{q0.id, a0.id, user.id, kept.id}));
  // The link has to survive together with the marker, or Q0 and A0 would be sent in full again.
  EXPECT_EQ(stored[0].compactedInto, kept.id.uuidString());
  EXPECT_EQ(stored[4].content, "Fresh");
  EXPECT_TRUE(stored[4].variants().empty());
  // The marker stands for the folded messages; the replaced ones are not sent.
  const auto sent = engine->requests().at(0).messages;
  ASSERT_EQ(sent.size(), 2u);
  // Sent ahead of Q1 although stored after it, because it takes the place of the messages it
  // stands for.
  EXPECT_EQ(sent[0].content, kept.content);
  EXPECT_EQ(sent[1].content, "Q1");
}

TEST_F(ReplyOperationsTest, EditingDeletesLaterMessagesButSparesMarkersAndRunsAgain) {
  StoredMessage q0 = add(ChatRole::user, "Q0");
  StoredMessage a0 = add(ChatRole::assistant, "A0");
  StoredMessage q1 = add(ChatRole::user, "Q1");
  StoredMessage kept = marker({q0, a0});
  add(ChatRole::assistant, "A1");
  add(ChatRole::user, "Q2");
  add(ChatRole::assistant, "A2");

  auto engine = answering("New A1");
  auto outcome = run(session(engine).edit(q1.id, "Q1, better", GenerationSettings(0.7)));
  ASSERT_FALSE(outcome.error) << outcome.errorText();
  auto stored = messages();
  // Of the seven stored messages A1, Q2 and A2 are deleted, and one new reply is added.
  ASSERT_EQ(stored.size(), 5u);
  EXPECT_EQ((std::vector<UUID>{stored[0].id, stored[1].id, stored[2].id, stored[3].id}),
            (std::vector<UUID>{q0.id, a0.id, q1.id, kept.id}));
  EXPECT_EQ(stored[2].content, "Q1, better");
  EXPECT_TRUE(near(stored[2].createdAt, q1.createdAt));
  EXPECT_EQ(stored[4].content, "New A1");
  EXPECT_EQ(outcome.updates[0].get<TurnUpdate::Started>()->user.content, "Q1, better");
  const auto sent = engine->requests().at(0).messages;
  // Five stored messages without the two folded ones and the new reply leave the marker and the
  // edited question.
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[1].content, "Q1, better");
}

}  // namespace
}  // namespace ChatKitTests
