/*
 * Checks how the messages of a chat thread are appended, changed, cut and compacted, with every
 * test run once against the database backend and once against the in-memory one. The fixture makes
 * one thread of the kind the parameter asks for. Tests act through the store, or straight on the
 * backend when a message needs a fixed date or a compactedInto link, and read the outcome back
 * with messages(). Most checks rest on seq, the position handed out on append: it starts at 0,
 * grows with each message and decides what a cut removes.
 */
#include <filesystem>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <ChatKit/store/ChatStore.hpp>

#include "../ChatStoreHarness.hpp"
#include "../ImageFixtures.hpp"

namespace fs = std::filesystem;
using ChatKit::ChatStore;
using ChatKit::ChatStoreError;
using ChatKit::ChatThread;
using ChatKit::MessagePart;
using ChatKit::StoredMessage;
using ChatKit::UUID;
using EngineKit::ChatRole;

namespace ChatKitTests {
namespace {

// The parameter is the privacy asked for: false places the thread in the database, true keeps it
// in memory.
class ChatStoreMessages : public ::testing::TestWithParam<bool> {
 protected:
  // Must stay declared before thread, because members are initialised in declaration order and
  // thread is created through h.
  StoreHarness h;
  ChatThread thread = h->createThread(GetParam(), std::nullopt, std::nullopt, "t");
  ChatKit::ChatStoreBackend& backend() {
    // The cast gives both arms of the conditional the common base type, so either backend can be
    // returned by reference.
    return GetParam() ? static_cast<ChatKit::ChatStoreBackend&>(*h.ephemeral) : *h.persistent;
  }

  // Appends behind the store's back, with the fixed date 100 and, if given, a link to the summary
  // the message was folded into. The returned copy carries the seq the backend assigned, which the
  // compaction tests use as their cut.
  StoredMessage add(ChatRole role, std::string content, std::optional<UUID> compactedInto = std::nullopt) {
    StoredMessage m = makeMessage(thread.id, std::move(content), 100, role);
    if (compactedInto) m.compactedInto = compactedInto->uuidString();
    return backend().appendMessage(m);
  }
  std::vector<std::string> contents() {
    std::vector<std::string> out;
    for (const auto& m : h->messages(thread.id)) out.push_back(m.content);
    return out;
  }
};

INSTANTIATE_TEST_SUITE_P(SavedAndPrivate, ChatStoreMessages, ::testing::Bool());

// Without the optional arguments the matching fields stay null instead of becoming empty strings.
// With an engine descriptor, its id and version are copied into the message as text.
TEST_P(ChatStoreMessages, AppendFillsTheRecordFromItsArguments) {
  StoredMessage plain = h->appendMessage(ChatRole::user, "hi", thread.id);
  EXPECT_EQ(plain.seq, 0);
  EXPECT_EQ(plain.engineID, std::nullopt);
  EXPECT_EQ(plain.engineVersion, std::nullopt);
  EXPECT_EQ(plain.partsJSON, std::nullopt);

  EngineKit::EngineDescriptor engine;
  engine.id = OrvaneCore::EngineID::mlx;
  engine.version = "0.3.1";
  StoredMessage reply =
      h->appendMessage(ChatRole::assistant, "hello", thread.id, "model-x", engine,
                       {MessagePart::citation({"doc.txt", std::nullopt, "passage"})}, "thinking", 1200);
  EXPECT_EQ(reply.seq, 1);
  EXPECT_EQ(reply.engineID, "mlx");
  EXPECT_EQ(reply.engineVersion, "0.3.1");
  EXPECT_EQ(reply.modelID, "model-x");
  EXPECT_EQ(reply.reasoning, "thinking");
  EXPECT_EQ(reply.reasoningMs, 1200);
  EXPECT_EQ(reply.citations().size(), 1u);
  EXPECT_EQ(h->messages(thread.id).back().id, reply.id);
  // Appending also moves the thread's updatedAt to the date of the new message.
  EXPECT_TRUE(near(h->thread(thread.id)->updatedAt, reply.createdAt));

  UUID missing = UUID::random();
  EXPECT_THROW(h->appendMessage(ChatRole::user, "x", missing), ChatStoreError);
}

// Output is limited in bytes, not characters, and loses its beginning. A text of exactly the limit
// passes unchanged; one byte more costs one byte at the front and adds the notice, which itself
// does not count towards the limit.
TEST_P(ChatStoreMessages, LongToolOutputKeepsItsEnd) {
  std::string exact(ChatStore::maxToolOutputBytes, 'x');
  EXPECT_EQ(h->appendToolResult(exact, "c1", "shell", thread.id).content, exact);

  std::string over = "A" + exact;
  StoredMessage cut = h->appendToolResult(over, "c2", "shell", thread.id);
  EXPECT_EQ(cut.content, "[truncated: the first 1 bytes were dropped]\n" + exact);
  EXPECT_EQ(cut.toolCallID, "c2");
  EXPECT_EQ(cut.toolName, "shell");
  EXPECT_EQ(cut.role, ChatRole::tool);

  // 51201 two-byte characters and one more byte: the cut falls inside the second character.
  std::string accents;
  for (int i = 0; i < 51201; ++i) accents += "é";
  accents += "z";
  // The text has 51201 * 2 + 1 = 102403 bytes and 3 are dropped, so 102400 stay. The cut takes the
  // first character whole and half of the second; the orphaned byte becomes U+FFFD, followed by
  // the 51199 untouched characters and the final z.
  std::string expected = "[truncated: the first 3 bytes were dropped]\n\xEF\xBF\xBD";
  for (int i = 0; i < 51199; ++i) expected += "é";
  expected += "z";
  EXPECT_EQ(h->appendToolResult(accents, "c3", "shell", thread.id).content, expected);
}

// setCitations swaps out the citation parts and leaves the others alone: the tool call, stored
// second, comes first once the old citation is gone. Of 30 new citations the first 24 are kept,
// doc0 to doc23.
TEST_P(ChatStoreMessages, CitationsAreReplacedAndCapped) {
  MessagePart call = MessagePart::toolCall(EngineKit::ChatToolCall("c", {"f", "{}"}));
  StoredMessage m = h->appendMessage(ChatRole::assistant, "a", thread.id, std::nullopt, std::nullopt,
                                     {MessagePart::citation({"old", std::nullopt, "x"}), call});
  std::vector<MessagePart::Citation> many;
  for (int i = 0; i < 30; ++i) many.push_back({"doc" + std::to_string(i), std::nullopt, "t"});
  auto json = h->setCitations(many, m);
  StoredMessage stored = h->messages(thread.id).back();
  EXPECT_EQ(stored.partsJSON, json);
  ASSERT_EQ(stored.citations().size(), 24u);
  EXPECT_EQ(stored.citations().front().document, "doc0");
  EXPECT_EQ(stored.citations().back().document, "doc23");
  EXPECT_EQ(stored.parts().front(), call);

  StoredMessage onlyCitations = h->appendMessage(ChatRole::assistant, "b", thread.id, std::nullopt, std::nullopt,
                                                 {MessagePart::citation(many[0])});
  // With the last part removed, partsJSON becomes null instead of an empty list, both in the
  // returned value and in the stored message.
  EXPECT_EQ(h->setCitations({}, onlyCitations), std::nullopt);
  EXPECT_EQ(h->messages(thread.id).back().partsJSON, std::nullopt);
}

// Selecting a variant exchanges it with the current reply within the same message, so the seq
// stays and the former reply becomes a variant that can be chosen again.
TEST_P(ChatStoreMessages, SelectVariantSwapsTheReply) {
  MessagePart::Variant other(0, "other reply", std::nullopt, std::nullopt, 5, std::nullopt, "m", at(50));
  StoredMessage m = h->appendMessage(ChatRole::assistant, "current reply", thread.id, std::nullopt, std::nullopt,
                                     {MessagePart::variant(other)});
  StoredMessage selected = h->selectVariant(0, m.id, thread.id);
  EXPECT_EQ(selected.content, "other reply");
  EXPECT_EQ(selected.seq, m.seq);
  EXPECT_EQ(h->messages(thread.id).back(), selected);
  EXPECT_EQ(selected.variants().size(), 1u);
  EXPECT_EQ(selected.variants()[0].content, "current reply");

  // The index is read from the variant, since the reply put aside need not have the index of the
  // one that was chosen.
  EXPECT_EQ(h->selectVariant(selected.variants()[0].index, m.id, thread.id).content, "current reply");
  UUID unknown = UUID::random();
  try {
    h->selectVariant(7, m.id, thread.id);
    ADD_FAILURE();
  } catch (const ChatStoreError& e) {
    // An index that matches no variant is reported as a missing message, under the id of the
    // message that was searched.
    EXPECT_EQ(e, ChatStoreError::messageNotFound(m.id));
  }
  EXPECT_THROW(h->selectVariant(0, unknown, thread.id), ChatStoreError);
}

TEST_P(ChatStoreMessages, TruncationDeletesEverythingFromTheCutAndSparesArchivedMessages) {
  add(ChatRole::user, "a");
  add(ChatRole::assistant, "b");
  // Archives from seq 1 on, which is "b" alone at this point. The next two messages get seq 2 and
  // 3, because archived messages still count when a seq is assigned.
  backend().archiveMessages(thread.id, 1, at(300));
  add(ChatRole::user, "c");
  add(ChatRole::assistant, "d");
  h->deleteMessages(thread.id, 0);
  EXPECT_TRUE(contents().empty());
  EXPECT_EQ(h->nextSeq(thread.id), 2);  // the archived message keeps its seq
}

// A summary behind the cut survives if everything folded into it lies before the cut. Here the cut
// is at 2: summary 1 covers only seq 0 and stays, while summary 2 also covers seq 4 and goes.
TEST_P(ChatStoreMessages, TruncationKeepsSummariesOfEarlierMessagesOnly) {
  UUID s1 = UUID::random(), s2 = UUID::random();
  add(ChatRole::user, "early 1", s1);  // seq 0
  add(ChatRole::user, "early 2", s2);  // seq 1
  StoredMessage summary1 = makeMessage(thread.id, "summary 1", 100, ChatRole::system);
  summary1.id = s1;
  backend().appendMessage(summary1);  // seq 2
  StoredMessage summary2 = makeMessage(thread.id, "summary 2", 100, ChatRole::system);
  summary2.id = s2;
  backend().appendMessage(summary2);  // seq 3
  add(ChatRole::user, "late", s2);    // seq 4: folded into summary 2 as well

  h->deleteMessages(thread.id, 2);
  EXPECT_THAT(contents(), testing::ElementsAre("early 1", "early 2", "summary 1"));
  auto live = h->messages(thread.id);
  EXPECT_EQ(live[0].compactedInto, s1.uuidString());
  EXPECT_EQ(live[1].compactedInto, std::nullopt);  // its summary is gone
}

TEST_P(ChatStoreMessages, DeletingAMessageTakesItsAttachmentsAlong) {
  fs::path src = h.dir.path / "src" / "pic.png";
  fs::create_directories(src.parent_path());
  writePNG(src, 4, 4);
  // The same source is imported twice to get two separate records and files, so that deleting one
  // can be told apart from deleting both.
  auto picture = h->importAttachment(src, thread.id).attachment;
  auto kept = h->importAttachment(src, thread.id).attachment;
  StoredMessage m =
      h->appendMessage(ChatRole::user, "look", thread.id, std::nullopt, std::nullopt, {MessagePart(picture)});
  add(ChatRole::assistant, "seen");

  h->deleteMessages(std::vector<UUID>{UUID::random()}, thread.id);  // no live message: nothing happens
  EXPECT_EQ(h->attachments(thread.id).size(), 2u);

  h->deleteMessages(std::vector<UUID>{m.id}, thread.id);
  EXPECT_THAT(contents(), testing::ElementsAre("seen"));
  EXPECT_EQ(h->attachments(thread.id), std::vector{kept});
  EXPECT_FALSE(fs::exists(h->files().root(GetParam()) / picture.path));
  EXPECT_TRUE(fs::exists(h->files().root(GetParam()) / kept.path));
}

TEST_P(ChatStoreMessages, BackendFailuresReachTheCaller) {
  UUID unknown = UUID::random();
  try {
    h->finishMessage(unknown, thread.id, "x", std::nullopt);
    ADD_FAILURE();
  } catch (const ChatStoreError& e) {
    EXPECT_EQ(e, ChatStoreError::messageNotFound(unknown));
  }
  EXPECT_THROW(h->moveMessageToEnd(unknown, thread.id), ChatStoreError);
  StoredMessage m = h->appendMessage(ChatRole::assistant, "", thread.id);
  add(ChatRole::user, "after");
  h->finishMessage(m.id, thread.id, "done", std::nullopt);
  // "after" holds seq 1, so the moved message must get at least 2.
  EXPECT_EQ(h->moveMessageToEnd(m.id, thread.id) > 1, true);
  EXPECT_THAT(contents(), testing::ElementsAre("after", "done"));
}

TEST_P(ChatStoreMessages, ACompactionIsStoredAsOneStep) {
  StoredMessage question = add(ChatRole::user, "question");
  StoredMessage answer = add(ChatRole::assistant, "answer");
  StoredMessage now = add(ChatRole::user, "now");
  StoredMessage placeholder = add(ChatRole::assistant, "");
  StoredMessage marker = makeMessage(thread.id, "[Compacted 2 earlier messages]\n\nS.", 300, ChatRole::system);
  StoredMessage reply = makeMessage(thread.id, "", 300, ChatRole::assistant);

  // The ids in braces are the messages to mark as folded into the marker. After them come a new
  // reply to append and the id of an existing reply to move; this write uses the first of the two.
  ChatKit::CompactionWrite write{thread.id, {}, {}, marker, {question.id, answer.id}, reply, std::nullopt};
  // The cut is the placeholder's seq, 3, so the empty placeholder is deleted before the marker and
  // the reply are added at the end. The folded messages stay stored and merely point to the
  // marker.
  auto result = h->compact(write, placeholder.seq);
  EXPECT_EQ(result.marker.id, marker.id);
  ASSERT_TRUE(result.reply);
  EXPECT_GT(result.reply->seq, result.marker.seq);

  auto stored = h->messages(thread.id);
  std::vector<UUID> order;
  for (const auto& m : stored) order.push_back(m.id);
  EXPECT_EQ(order, (std::vector<UUID>{question.id, answer.id, now.id, marker.id, reply.id}));
  EXPECT_EQ(stored[0].compactedInto, marker.id.uuidString());
  EXPECT_EQ(stored[1].compactedInto, marker.id.uuidString());
  EXPECT_FALSE(stored[2].compactedInto);

  // A continued reply moves behind a newer marker; nothing is deleted.
  StoredMessage second = makeMessage(thread.id, "[Compacted 1 earlier messages]\n\nT.", 400, ChatRole::system);
  // Passing no cut skips the deletion. The five stored messages plus the second marker make six.
  auto moved = h->compact({thread.id, {}, {}, second, {now.id}, std::nullopt, result.reply->id}, std::nullopt);
  ASSERT_TRUE(moved.movedSeq);
  EXPECT_GT(*moved.movedSeq, moved.marker.seq);
  EXPECT_EQ(h->messages(thread.id).back().id, result.reply->id);
  EXPECT_EQ(h->messages(thread.id).size(), 6u);
}

// The steps of a compaction must be undone together, on the in-memory backend as well as in the
// database.
TEST_P(ChatStoreMessages, ACompactionThatFailsMidwayLeavesTheStoreAsItWas) {
  StoredMessage question = add(ChatRole::user, "question");
  StoredMessage answer = add(ChatRole::assistant, "answer");
  StoredMessage placeholder = add(ChatRole::assistant, "");
  const auto before = h->messages(thread.id);
  StoredMessage marker = makeMessage(thread.id, "[Compacted 2 earlier messages]\n\nS.", 300, ChatRole::system);

  // The last step (moving a reply that is not there) fails after the delete,
  // the marker and the marks.
  ChatKit::CompactionWrite write{thread.id, {}, {}, marker, {question.id, answer.id}, std::nullopt, UUID::random()};
  EXPECT_THROW(h->compact(write, placeholder.seq), ChatStoreError);
  EXPECT_EQ(h->messages(thread.id), before);
  // The seq given to the undone marker must be released too: the placeholder has 2, so the next
  // one is 3 again.
  EXPECT_EQ(h->nextSeq(thread.id), placeholder.seq + 1);
}

}  // namespace
}  // namespace ChatKitTests
