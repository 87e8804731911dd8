// The history switch and deleting all history over the real chat and memory
// stores: the switch deletes nothing; deleting keeps private chats with their
// waiting messages and the memories not learned from chats, answers what
// agents wait for, and wipes only after every stopped agent has wound down.
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include <conc/Sleep.hpp>

#include <Orvane/agent/AgentController.hpp>
#include <Orvane/launch/AppFlows.hpp>

#include "MemoryFlowFixture.hpp"
#include "SlowStoppingTurn.hpp"

namespace memoryflowtest {
namespace {

namespace fs = std::filesystem;
using EngineKit::ChatRole;

// Turning history off affects chats made from then on. The message and the memory saved before it
// must both still be there, and the new chat is private although it was asked for as a normal one.
TEST(ChatHistorySwitch, TurningItOffDeletesNothing) {
  MemoryFlowFixture f;
  auto& s = *f.state;
  const auto saved = f.selectNewChat();
  f.store->appendMessage(ChatRole::user, "hello", saved.id);
  f.remember(MemoryScope::global(), MemoryKind::fact, "The user lives in Lyon.", saved.id);

  // Runs the flow to its end before going on, so the checks can follow directly.
  f.run(s.flows().memory.setHistoryEnabled(false));
  EXPECT_FALSE(f.store->historyEnabled());
  EXPECT_EQ(f.store->messages(saved.id).size(), 1u);
  EXPECT_EQ(f.memories->items().size(), 1u);
  EXPECT_TRUE(f.store->createThread(false, std::nullopt, std::nullopt, "Later").isPrivate)
      << "new chats are kept in memory only";
  f.run(s.flows().memory.setHistoryEnabled(true));
  EXPECT_TRUE(f.store->historyEnabled());
}

// Sets up one saved and one private chat, with something in each place that may refer to the saved
// one: both queues, the idle extraction and the memory counters. The call clears these at once,
// and the stores follow while the executor is pumped.
TEST(DeletingAllHistory, PrivateChatsAndTheMemoriesNotLearnedFromChatsStay) {
  MemoryFlowFixture f;
  auto& s = *f.state;
  const auto saved = f.store->createThread(false, std::nullopt, std::nullopt, "Saved");
  f.store->appendMessage(ChatRole::user, "I live in Lyon.", saved.id);
  const auto hidden = f.selectNewChat(true);
  s.queues.chatQueue.modify([&](ChatKit::ChatQueue& q) {
    q.add("for the saved chat", {}, saved.id);
    q.add("for the private chat", {}, hidden.id);
  });
  s.queues.agentQueue.setTexts({"later"}, saved.id);
  s.queues.agentQueueKept.insert(saved.id);
  s.memory.memoryTries[saved.id] = 2;
  s.memory.memoryUsed.set({{UUID::random(), {}}});
  // Leaves an idle task waiting for the saved chat. If it outlived the wipe, it would later run
  // for a chat that is gone, so the task list must be empty below.
  s.flows().memory.scheduleMemoryExtraction(saved.id, Orvane::MemoryFlow::memoryIdleDelay, false);
  // The three memories cover the cases: learned from a chat, learned but pinned, and added with no
  // source chat. Only the first may go, as the pin outweighs the source.
  const auto learned = f.remember(MemoryScope::global(), MemoryKind::fact, "The user lives in Lyon.", saved.id);
  const auto pinned =
      f.remember(MemoryScope::global(), MemoryKind::fact, "The user has a cat.", saved.id, 0h, std::nullopt, true);
  const auto byHand = f.remember(MemoryScope::global(), MemoryKind::fact, "The user likes tea.");
  std::ofstream(s.chatQueueURL()) << "{}";

  s.flows().memory.deleteAllHistory();
  // These checks come before any pumping, so they hold for what the call does by itself, before
  // the stores are wiped.
  EXPECT_EQ(s.queues.chatQueue().threads(), std::set<UUID>{hidden.id});
  EXPECT_EQ(s.queues.chatQueue().items(hidden.id).front().text, "for the private chat");
  EXPECT_FALSE(fs::exists(s.chatQueueURL())) << "a queue file never read is deleted";
  EXPECT_TRUE(s.queues.agentQueue.threads().empty());
  EXPECT_TRUE(s.queues.agentQueueKept.empty());
  EXPECT_TRUE(s.tasks.memoryIdleTasks.empty());
  EXPECT_TRUE(s.memory.memoryTries.empty());
  EXPECT_TRUE(s.memory.memoryUsed().empty());

  // The version goes up once for the whole wipe and serves as the sign that the memories are done.
  // The thread list is waited for separately.
  ASSERT_TRUE(f.pumpUntil([&] { return s.memory.memoryVersion() == 1; }));
  ASSERT_TRUE(f.pumpUntil([&] { return s.chats.threads().size() == 1; }));
  EXPECT_FALSE(f.store->thread(saved.id));
  EXPECT_EQ(s.chats.threads().front().id, hidden.id);
  EXPECT_EQ(s.chats.selectedChatID(), hidden.id) << "the private chat stays selected";
  EXPECT_FALSE(f.memories->item(learned.id));
  EXPECT_TRUE(f.memories->item(pinned.id));
  EXPECT_TRUE(f.memories->item(byHand.id));
  EXPECT_FALSE(f.statusText());
}

// The wipe is tried twice on the same data, first with the database refusing and then without. The
// chats are deleted before the memories, so a refusal leaves both in place and the version at 0.
TEST(DeletingAllHistory, ASelectedSavedChatIsDeselectedAndAStoreFailureIsShown) {
  MemoryFlowFixture f;
  auto& s = *f.state;
  const auto saved = f.selectNewChat();
  f.remember(MemoryScope::global(), MemoryKind::fact, "The user lives in Lyon.", saved.id);
  // The trigger aborts any delete of a row in the thread table. Its text "refused" travels with
  // the store's error, which is how the status check below recognises it.
  f.sql("CREATE TRIGGER refuse_wipe BEFORE DELETE ON thread BEGIN SELECT RAISE(ABORT, 'refused'); END;");
  s.flows().memory.deleteAllHistory();
  ASSERT_TRUE(f.pumpUntil([&] { return f.statusText().has_value(); }));
  EXPECT_NE(f.statusText()->find("refused"), std::string::npos);
  EXPECT_EQ(f.memories->items().size(), 1u) << "memories stay when the chats could not be deleted";
  EXPECT_EQ(s.memory.memoryVersion(), 0);

  f.sql("DROP TRIGGER refuse_wipe;");
  // Cleared so that the old failure does not linger in the status during the second try.
  s.status.status.set(std::nullopt);
  s.flows().memory.deleteAllHistory();
  ASSERT_TRUE(f.pumpUntil([&] { return !s.chats.selectedChatID(); }));
  EXPECT_TRUE(f.memories->items().empty());
}

// Three agents are caught in different states: one waits for an approval, one for an answer, and
// one is in a turn that is slow to stop. The first two are answered so that they can end, and the
// wipe holds off until the third has finished writing.
TEST(DeletingAllHistory, WaitingAgentsAreAnsweredAndARunningTurnWindsDownBeforeTheWipe) {
  MemoryFlowFixture f;
  auto& s = *f.state;
  const auto approving = f.store->createThread(false, std::nullopt, std::nullopt, "Approval");
  const auto asking = f.store->createThread(false, std::nullopt, std::nullopt, "Question");
  const auto coding = f.store->createThread(false, std::nullopt, std::nullopt, "Coding");
  f.run(s.flows().chat.reloadThreads());
  const auto approver = f.makeAgent(approving.id);
  const auto questioner = f.makeAgent(asking.id);
  const auto coder = f.makeAgent(coding.id);
  s.agents.agents.set({{approving.id, approver}, {asking.id, questioner}, {coding.id, coder}});

  AgentKit::PendingAction action;
  action.kind = AgentKit::PendingAction::Command{"rm -rf build", "."};
  // Set by hand, since no turn is started for this agent and its question is asked directly.
  questioner->isRunning.set(true);
  // Both requests wait for a user, so they are spawned and the test goes on. Deleting before they
  // are pending would leave nothing to answer, hence the wait that follows.
  auto approval = conc::spawn(f.main, approver->requestApproval(action));
  auto answer = conc::spawn(f.main, questioner->ask("Which branch?", {"main", "dev"}, true));
  ASSERT_TRUE(
      f.pumpUntil([&] { return approver->pending().has_value() && questioner->pendingQuestion().has_value(); }));

  // The coding turn takes its time to wind down, then writes its last
  // message and a checkpoint file.
  const fs::path checkpoint = f.state->locations().checkpoints() / coding.id.uuidString() / "1" / "main.c";
  bool storedWhenStopped = false;
  TestSupport::SlowStoppingTurn codingTurn;
  // The callback captures the flag and the path by reference, so both are declared before the
  // turn. It records whether the chat still existed at the turn's last write.
  codingTurn.start(*coder, [&] {
    storedWhenStopped = f.store->thread(coding.id).has_value();
    f.store->appendMessage(ChatRole::assistant, "Done editing.", coding.id);
    fs::create_directories(checkpoint.parent_path());
    std::ofstream(checkpoint) << "int main() {}";
  });
  ASSERT_TRUE(f.pumpUntil([&] { return codingTurn.working(); }));

  s.flows().memory.deleteAllHistory();
  // The agents leave the state within the call, even though the coding turn is still winding down.
  EXPECT_TRUE(s.agents.agents().empty());
  ASSERT_TRUE(f.pumpUntil([&] { return approval.isDone() && answer.isDone(); }));
  // The waiting command gets "skip", not an approval, and the question ends without an answer.
  EXPECT_EQ(approval.get(), AgentKit::ApprovalAnswer::skip);
  EXPECT_EQ(answer.get(), std::nullopt);

  // Pumps for the full 50 ms, as the condition can't be met. A wipe that didn't wait for the turn
  // would have time to show itself.
  f.pumpUntil([] { return false; }, 50ms);
  EXPECT_TRUE(f.store->thread(coding.id)) << "nothing is wiped while the turn winds down";
  codingTurn.letGo();
  ASSERT_TRUE(f.pumpUntil([&] { return s.memory.memoryVersion() == 1; }));
  // Together these show the order: the chat was there for the last message, and the chat and the
  // checkpoint written in that same step were then removed. Wiping earlier would have left the
  // checkpoint file behind.
  EXPECT_TRUE(storedWhenStopped);
  EXPECT_FALSE(f.store->thread(coding.id));
  EXPECT_FALSE(fs::exists(checkpoint));
  ASSERT_TRUE(f.pumpUntil([&] { return s.chats.threads().empty(); }));
}

}  // namespace
}  // namespace memoryflowtest
