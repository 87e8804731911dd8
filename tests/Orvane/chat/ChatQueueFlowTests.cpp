// The chat queue of waiting messages: off as the application starts, and
// switched on here, with real turns against the llama-server stand-in, the
// real chat store and the queue file.
#include <ChatKit/threads/ChatQueue.hpp>

#include "ChatFlowFixture.hpp"
#include <Orvane/launch/AppFlows.hpp>

namespace {

using namespace chatflowtest;

struct QueueFixture : ChatFlowFixture {
  QueueFixture() { state->flows().chat.installChatTurnCalls(); }
  void switchOn() {
    state->queues.chatQueueOn = true;
    run(state->flows().launch.restoreChatQueue());
  }
  // A reply that takes its time, so that messages can be sent while it runs.
  static nlohmann::json slowReply(const std::string& text, long ms = 600) {
    return streamedReply({{{"pause_ms", ms}}, {{"content", text}}});
  }
  // Starts a turn and returns once its reply is streaming in the shown chat.
  void sendAndWaitForReply(const std::string& text) {
    ASSERT_TRUE(state->flows().chat.send(text));
    ASSERT_TRUE(pumpUntil([&] { return state->turn.generatingThreadID().has_value(); }));
  }
  std::vector<std::string> userTexts(const UUID& thread) {
    std::vector<std::string> out;
    for (const auto& m : store->messages(thread))
      if (m.role == EngineKit::ChatRole::user) out.push_back(m.content);
    return out;
  }
  fs::path queueFile() const { return state->chatQueueURL(); }
};

TEST(ChatQueueFlow, OffAsTheApplicationStarts) {
  QueueFixture f;
  f.useStandIn({QueueFixture::slowReply("One.")});
  f.selectNewChat();
  f.sendAndWaitForReply("first");
  EXPECT_FALSE(f.state->flows().chat.sendWillWait());
  EXPECT_FALSE(f.state->flows().chat.send("second"));  // not queued, not sent
  EXPECT_TRUE(f.state->queues.chatQueue().waiting().empty());
  ASSERT_TRUE(f.waitForTurn());
  f.state->flows().chat.saveChatQueue();
  EXPECT_FALSE(fs::exists(f.queueFile()));
  EXPECT_FALSE(f.state->queues.chatQueueRestored);
}

TEST(ChatQueueFlow, TenWaitTheEleventhIsRefusedAndFinishedRepliesSendTheNext) {
  QueueFixture f;
  f.useStandIn({QueueFixture::slowReply("One.", 1500), streamedReply({{{"content", "Two."}}})});
  f.switchOn();
  const auto thread = f.selectNewChat();
  f.sendAndWaitForReply("first");
  for (int i = 1; i <= 10; ++i) ASSERT_TRUE(f.state->flows().chat.send("waiting " + std::to_string(i))) << i;
  EXPECT_FALSE(f.state->flows().chat.send("eleventh"));
  EXPECT_EQ(f.state->agents.agentNotice(), "10 messages are already waiting. Wait for the reply, or remove one.");
  ASSERT_EQ(f.state->flows().chat.queuedChats().size(), 10u);
  // The file holds the line.
  EXPECT_EQ(ChatKit::ChatQueue::load(f.queueFile()).items(thread.id).size(), 10u);

  // Each finished reply sends the next waiting message by itself, in order,
  // until the line is empty and the file gone.
  ASSERT_TRUE(f.pumpUntil([&] { return f.userTexts(thread.id).size() == 11 && !f.state->tasks.generationTask(); }));
  EXPECT_EQ(f.userTexts(thread.id)[1], "waiting 1");
  EXPECT_EQ(f.userTexts(thread.id)[10], "waiting 10");
  EXPECT_FALSE(fs::exists(f.queueFile()));
}

TEST(ChatQueueFlow, StoppedOrFailedRepliesAndHiddenChatsSendNothing) {
  QueueFixture f;
  f.useStandIn({QueueFixture::slowReply("One.", 3000), failedReply(400, "bad request")});
  f.switchOn();
  const auto thread = f.selectNewChat();
  f.sendAndWaitForReply("first");
  ASSERT_TRUE(f.state->flows().chat.send("waiting"));
  // Stopped once the engine has the request.
  ASSERT_TRUE(f.pumpUntil([&] { return f.standIn->requestBodies().size() == 1; }));
  f.state->flows().chat.stopTurns();
  ASSERT_TRUE(f.waitForTurn());
  EXPECT_EQ(f.state->flows().chat.queuedChats().size(), 1u);

  // "Send Now" sends it; the engine fails, and the next one waits.
  f.state->queues.chatQueue.modify([&](ChatKit::ChatQueue& q) { q.add("after the failure", {}, thread.id); });
  f.state->flows().chat.sendNextQueuedChat();
  ASSERT_TRUE(f.waitForTurn());
  EXPECT_EQ(f.userTexts(thread.id).back(), "waiting");
  EXPECT_EQ(f.state->flows().chat.queuedChats().size(), 1u);

  // A finished reply of a chat that is no longer shown sends nothing.
  const auto other = f.selectNewChat();
  f.state->flows().chat.continueChatQueue(thread.id);
  f.pumpUntil([] { return false; }, 50ms);
  EXPECT_FALSE(f.state->tasks.generationTask());
  EXPECT_TRUE(f.userTexts(other.id).empty());
}

TEST(ChatQueueFlow, EditingHoldsTheLineAndCancellingAnEmptiedMessageRemovesIt) {
  QueueFixture f;
  f.useStandIn({streamedReply({{{"content", "Two."}}})});
  f.switchOn();
  const auto thread = f.selectNewChat();
  f.state->queues.chatQueue.modify([&](ChatKit::ChatQueue& q) {
    q.add("first waiting", {}, thread.id);
    q.add("second waiting", {}, thread.id);
  });
  const auto first = f.state->flows().chat.queuedChats()[0].id;
  f.state->flows().chat.editQueuedChat(first);
  f.state->flows().chat.continueChatQueue(thread.id);  // a reply finished meanwhile
  EXPECT_TRUE(f.state->queues.chatQueueHeldForEdit);
  EXPECT_FALSE(f.state->tasks.generationTask());
  EXPECT_FALSE(f.state->flows().chat.finishEditingQueuedChat(std::string("  ")));  // refused, the edit stays open
  EXPECT_EQ(f.state->queues.editingQueuedChat(), first);
  EXPECT_TRUE(f.state->flows().chat.finishEditingQueuedChat(std::string("first, edited")));
  // The edit's end sends the edited message, and its reply the next one.
  ASSERT_TRUE(f.pumpUntil([&] { return f.userTexts(thread.id).size() == 2 && !f.state->tasks.generationTask(); }));
  EXPECT_EQ(f.userTexts(thread.id), (std::vector<std::string>{"first, edited", "second waiting"}));

  // A message whose only file was taken off during its edit goes when the
  // edit is cancelled.
  ChatKit::StoredAttachment file;
  file.id = UUID::random();
  file.threadID = thread.id;
  f.state->queues.chatQueue.modify([&](ChatKit::ChatQueue& q) {
    q.add("", {file}, thread.id);
    q.add("third waiting", {}, thread.id);
  });
  const auto onlyFile = f.state->flows().chat.queuedChats().front().id;
  f.state->flows().chat.editQueuedChat(onlyFile);
  f.state->queues.chatQueue.modify(
      [&](ChatKit::ChatQueue& q) { ASSERT_TRUE(q.removeAttachment(file.id, onlyFile, thread.id, true)); });
  EXPECT_EQ(f.state->flows().chat.queuedChats().size(), 2u);
  EXPECT_FALSE(f.state->flows().chat.finishEditingQueuedChat(std::nullopt));
  EXPECT_FALSE(f.state->queues.editingQueuedChat());
  ASSERT_EQ(f.state->flows().chat.queuedChats().size(), 1u);
  EXPECT_EQ(f.state->flows().chat.queuedChats()[0].text, "third waiting");
  EXPECT_FALSE(f.state->tasks.generationTask());
}

TEST(ChatQueueFlow, PrivateChatsAreNeverWrittenAndRestoresKeepWhatStillExists) {
  QueueFixture f;
  f.useStandIn({});
  f.switchOn();
  const auto secret = f.selectNewChat(true);
  const auto saved = f.selectNewChat();
  f.state->queues.chatQueue.modify([&](ChatKit::ChatQueue& q) {
    q.add("private words", {}, secret.id);
    q.add("kept words", {}, saved.id);
  });
  auto file = ChatKit::ChatQueue::load(f.queueFile());
  EXPECT_TRUE(file.items(secret.id).empty());
  EXPECT_EQ(file.items(saved.id).size(), 1u);

  // A queue file from the last run: an item whose file is gone comes back
  // without it, one with only a gone file does not come back, and the
  // restored items go before those queued since launch, the line cut to
  // ten and the files of the items cut off deleted.
  const fs::path doc = f.folder.path() / "note.txt";
  std::ofstream(doc) << "a note";
  const auto kept = f.store->importAttachment(doc, saved.id).attachment;
  const auto gone = f.store->importAttachment(doc, saved.id).attachment;
  const auto cut = f.store->importAttachment(doc, saved.id).attachment;
  f.store->deleteAttachment(gone.id, saved.id);
  ChatKit::ChatQueue last;
  last.add("with a gone file", {gone}, saved.id);
  last.add("", {gone}, saved.id);
  last.add("with a kept file", {kept}, saved.id);
  for (int i = 0; i < 7; ++i) last.add("old " + std::to_string(i), {}, saved.id);
  ASSERT_EQ(last.items(saved.id).size(), 10u);
  last.save(f.queueFile(), [](const UUID&, const auto&) { return true; });
  // As at a launch: queued before the restore, so not saved yet.
  f.state->queues.chatQueueRestored = false;
  f.state->queues.chatQueue.modify([&](ChatKit::ChatQueue& q) { q.add("cut with its file", {cut}, saved.id); });
  f.run(f.state->flows().launch.restoreChatQueue());
  const auto line = f.state->queues.chatQueue().items(saved.id);
  ASSERT_EQ(line.size(), 10u);
  EXPECT_EQ(line[0].text, "with a gone file");
  EXPECT_TRUE(line[0].attachments.empty());
  EXPECT_EQ(line[1].text, "with a kept file");
  EXPECT_EQ(line[1].attachments.size(), 1u);
  EXPECT_EQ(line[9].text, "kept words");
  EXPECT_TRUE(f.state->flows().chat.hasKeptQueuedChats());
  EXPECT_EQ(f.state->queues.chatQueueKept().size(), 9u);
  EXPECT_EQ(f.state->queues.chatQueue().items(secret.id).size(), 1u);
  // The cut item's file is deleted; the kept one stays.
  EXPECT_TRUE(f.pumpUntil([&] { return f.store->attachments(saved.id).size() == 1; }, 5s));
  EXPECT_EQ(f.store->attachments(saved.id)[0].id, kept.id);
  EXPECT_EQ(ChatKit::ChatQueue::load(f.queueFile()).items(saved.id).size(), 10u);
}

}  // namespace
