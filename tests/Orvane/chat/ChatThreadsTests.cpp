// Threads over the real chat store: reloading, selection, renaming,
// archiving and deleting (with the thread's memories and its agent); new
// chats with their prompts and presets; opening a thread and searching.
#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <ChatKit/store/SearchHit.hpp>
#include <ChatKit/memory/MemoryStore.hpp>

#include "ChatFlowFixture.hpp"
#include <Orvane/launch/AppFlows.hpp>
#include "SlowStoppingTurn.hpp"

namespace chatflowtest {
namespace {

using Orvane::WorkMode;

// Works on threads in a real store and checks that the lists, the selection and the queues in the
// app's state follow. Tests often write to the store directly, and the state knows nothing of that
// until a reload or another flow call brings it in. Some flow calls are awaited with `run` or
// `value`; others return at once and finish on the main loop, so the tests pump until a condition
// holds, or for a fixed time to show that nothing happens. Failures are provoked in the database
// itself, by renaming a table or adding a trigger.
ChatKit::MemoryItem threadMemory(UUID thread, std::string text) {
  return ChatKit::MemoryItem(UUID::random(), ChatKit::MemoryScope::global(), ChatKit::MemoryKind::fact, std::move(text),
                             thread, std::chrono::system_clock::now(), std::nullopt, 0, false, std::nullopt,
                             std::nullopt);
}

// Adds up how often the three sidebar lists were announced. A list that was never announced has no
// entry and counts as 0; `find` is used because the map is const here and must not gain entries.
int listNotices(const ChatFlowFixture& f) {
  const auto count = [&](const char* name) {
    const auto found = f.announced.find(name);
    return found == f.announced.end() ? 0 : found->second;
  };
  return count("threads") + count("archivedThreads") + count("projects");
}

TEST(ChatThreads, AReloadThatChangesNothingNotifiesNobody) {
  ChatFlowFixture f;
  f.store->createThread(false, std::nullopt, std::nullopt, "a");
  f.store->createProject("p", f.folder.path().string());
  f.run(f.state->flows().chat.reloadThreads());
  EXPECT_EQ(f.state->chats.threads().size(), 1u);
  EXPECT_EQ(f.state->chats.projects().size(), 1u);
  const int before = listNotices(f);
  // Without this check the comparison below would also pass if announcements were not counted at
  // all.
  EXPECT_GT(before, 0);
  f.run(f.state->flows().chat.reloadThreads());
  EXPECT_EQ(listNotices(f), before);
}

TEST(ChatThreads, RenamingArchivingAndTheSelection) {
  ChatFlowFixture f;
  auto& s = *f.state;
  const auto thread = f.selectNewChat();
  const auto other = f.store->createThread(false, std::nullopt, std::nullopt, "other");

  // Blanks leave the title alone and reload nothing.
  const int before = listNotices(f);
  s.flows().chat.renameThread(thread.id, " \n ");
  // The condition never holds, so the loop is pumped for the full 30 ms, which gives an unwanted
  // reload time to show itself.
  f.pumpUntil([] { return false; }, 30ms);
  EXPECT_EQ(listNotices(f), before);
  s.flows().chat.renameThread(thread.id, "  Trip plans ");
  // The rename returns nothing to wait for, so the result is polled. The selected thread is tested
  // first because it may be absent.
  ASSERT_TRUE(f.pumpUntil([&] { return s.selectedThread() && s.selectedThread()->title == "Trip plans"; }));

  // An archived chat is still found while selected; unarchiving keeps the selection.
  f.store->setArchived(thread.id, true);
  f.run(s.flows().chat.reloadThreads());
  ASSERT_TRUE(s.selectedThread());
  EXPECT_TRUE(s.selectedThread()->archived);
  f.run(s.flows().chat.setArchived(thread.id, false));
  EXPECT_EQ(s.chats.selectedChatID(), thread.id);
  f.run(s.flows().chat.setArchived(other.id, true));
  EXPECT_EQ(s.chats.selectedChatID(), thread.id) << "archiving another chat leaves the selection";
  f.run(s.flows().chat.setArchived(thread.id, true));
  EXPECT_EQ(s.chats.selectedChatID(), std::nullopt);
  EXPECT_EQ(s.chats.archivedThreads().size(), 2u);
  EXPECT_TRUE(s.chats.threads().empty());
  // In code mode the session selection alone counts.
  s.chats.workMode.set(WorkMode::code);
  // A chat is selected but no session is, so code mode finds no selected thread.
  s.chats.selectedChatID.set(other.id);
  EXPECT_EQ(s.selectedThread(), std::nullopt);
}

// Builds up everything that can hang on a thread: a streaming reply, an agent with an open
// approval and a turn under way, a message in each queue, and a memory. The deletion must then
// undo these in order, with the store's row going after the agent's turn has ended.
TEST(ChatThreads, DeletingStopsItsReplyReleasesItsAgentAndForgetsItsMemoriesOnlyOnceGone) {
  ChatFlowFixture f;
  auto& s = *f.state;
  // The pause of 20 s keeps the reply unfinished, so it is still streaming when the deletion
  // comes.
  f.useStandIn({streamedReply({{{"content", "Partial"}}, {{"pause_ms", 20000}}})});
  const auto thread = f.selectNewChat();
  f.memories->add(threadMemory(thread.id, "The user lives in Lyon."));
  auto agent = f.makeAgent(thread.id);
  s.agents.agents.set({{thread.id, agent}});
  std::vector<std::string> agentCalls;
  AgentKit::PendingAction action;
  action.kind = AgentKit::PendingAction::Command{"make", "."};
  // The lambda captures nothing and takes its values as parameters, which are kept in the
  // coroutine's frame. Captures would live in the temporary lambda and be gone when the coroutine
  // resumes. The list it writes to must outlive the task.
  auto approval = conc::spawn(
      f.main,
      [](std::shared_ptr<Orvane::AgentController> agent, AgentKit::PendingAction action,
         std::vector<std::string>* calls) -> conc::Task<void> {
        const auto answer = co_await agent->requestApproval(std::move(action));
        calls->push_back(answer == AgentKit::ApprovalAnswer::skip ? "release (skip the approval)" : "answered");
      }(agent, action, &agentCalls));
  ASSERT_TRUE(f.pumpUntil([&] { return agent->pending().has_value(); }));
  s.queues.agentQueue.setTexts({"later"}, thread.id);
  s.queues.chatQueue.modify([&](ChatKit::ChatQueue& q) { q.add("waiting", {}, thread.id); });

  EXPECT_TRUE(s.flows().chat.send("hi"));
  ASSERT_TRUE(f.pumpUntil([&] { return s.turn.streamingText() == "Partial"; }));
  // The agent's turn takes its time to wind down.
  TestSupport::SlowStoppingTurn agentTurn;
  // Runs when the agent's turn has wound down and notes whether the thread is still stored, which
  // turns the required order into a line that can be compared.
  agentTurn.start(*agent, [&] {
    agentCalls.push_back(f.store->thread(thread.id) ? "wound down, still stored" : "wound down, already gone");
  });
  ASSERT_TRUE(f.pumpUntil([&] { return agentTurn.working(); }));
  s.flows().chat.deleteThread(thread.id);
  // This and the next three checks come before any pumping, so the reply, the agent and both
  // queues must be dealt with inside the call itself.
  EXPECT_EQ(s.tasks.generationTask(), std::nullopt) << "the streaming reply is stopped first";
  EXPECT_TRUE(s.agents.agents().empty());
  EXPECT_TRUE(s.queues.chatQueue().threads().empty());
  EXPECT_TRUE(s.queues.agentQueue.texts(thread.id).empty());
  f.pumpUntil([] { return false; }, 50ms);
  EXPECT_TRUE(f.store->thread(thread.id)) << "nothing is deleted while the agent's turn winds down";
  agentTurn.letGo();
  ASSERT_TRUE(f.pumpUntil([&] { return !f.store->thread(thread.id); }));
  // Waited for separately, because the row can be gone from the store before the selection is
  // cleared.
  ASSERT_TRUE(f.pumpUntil([&] { return !s.chats.selectedChatID(); }));
  // The approval is released first, as skipped, so that no agent is left waiting for an answer.
  // The turn ends after that, with the thread still in the store.
  EXPECT_EQ(agentCalls, (std::vector<std::string>{"release (skip the approval)", "wound down, still stored"}));
  EXPECT_TRUE(f.memories->items().empty());
  EXPECT_EQ(s.memory.memoryVersion(), 1);

  // A deletion the store refuses keeps the thread and its memories.
  const auto kept = f.store->createThread(false, std::nullopt, std::nullopt, "kept");
  f.memories->add(threadMemory(kept.id, "The user has a cat."));
  // Makes the deletion of any thread fail while reading and adding still work.
  f.sql("CREATE TRIGGER refuse_deletion BEFORE DELETE ON thread BEGIN SELECT RAISE(ABORT, 'refused'); END;");
  s.flows().chat.deleteThread(kept.id);
  // The kept thread was created directly in the store, so its appearance in the list shows that
  // the flow has reloaded after the refusal.
  ASSERT_TRUE(f.pumpUntil([&] { return s.chats.threads().size() == 1; }));
  EXPECT_TRUE(f.store->thread(kept.id));
  EXPECT_EQ(f.memories->items().size(), 1u);
  // Still 1 from the first deletion: a refused one does not count as a change of the memories.
  EXPECT_EQ(s.memory.memoryVersion(), 1);
}

TEST(ChatThreads, NewChatsTakeThePromptOfTheUseCaseOrAPresetInPowerMode) {
  const std::string both =
      "You are a friendly, helpful assistant. Explain things plainly; when asked for code, give working code with "
      "short explanations.";
  ASSERT_EQ(both.size(), 126u);
  struct Case {
    const char* name;
    std::optional<Orvane::AppMode> mode;
    std::optional<CatalogKit::UseCase> useCase;
    bool passPreset;
    bool presetHasPrompt;
    std::optional<std::string> prompt;
    bool sampled;
  };
  // Outside power mode the use case picks the prompt and a preset is ignored, its temperature
  // included. In power mode there is no default prompt, and whatever is set comes from the preset.
  const std::vector<Case> cases{
      {"no use case", std::nullopt, std::nullopt, false, false,
       "You are a friendly, helpful assistant. Explain things plainly and keep answers concise.", false},
      {"coding", Orvane::AppMode::beginner, CatalogKit::UseCase::coding, false, false,
       "You are a helpful coding assistant. Give working code with short, plain explanations.", false},
      {"both, a preset passed in beginner mode", Orvane::AppMode::beginner, CatalogKit::UseCase::both, true, true, both,
       false},
      {"power mode without a preset", Orvane::AppMode::power, CatalogKit::UseCase::both, false, false, std::nullopt,
       false},
      {"power mode with a preset", Orvane::AppMode::power, std::nullopt, true, true, "Be brief.", true},
      {"power mode with a preset without a prompt", Orvane::AppMode::power, std::nullopt, true, false, std::nullopt,
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ChatFlowFixture f;
    auto& s = *f.state;
    f.settings.mode.set(c.mode);
    f.settings.useCase.set(c.useCase);
    std::optional<ChatKit::ChatPreset> preset;
    if (c.passPreset) {
      preset.emplace();
      preset->name = "Brief";
      if (c.presetHasPrompt) preset->systemPrompt = "Be brief.";
      preset->sampling.temperature = 0.2;
    }
    bool shown = false;
    // Starts in code mode so that the check below proves that a new chat switches back to chat
    // mode.
    s.chats.workMode.set(WorkMode::code);
    f.telemetry->features.clear();  // the first entry into code mode is counted
    f.run(s.flows().chat.newChat(false, preset, [&] { shown = true; }));
    EXPECT_TRUE(shown);
    EXPECT_EQ(s.chats.workMode(), WorkMode::chat);
    ASSERT_TRUE(s.chats.selectedChatID());
    const auto thread = f.store->thread(*s.chats.selectedChatID());
    ASSERT_TRUE(thread);
    EXPECT_EQ(thread->title, "New chat");
    EXPECT_EQ(thread->systemPrompt, c.prompt);
    EXPECT_EQ(thread->temperature, c.sampled ? std::optional(0.2) : std::nullopt);
    EXPECT_EQ(thread->modelID, std::nullopt) << "no model loaded";
    EXPECT_EQ(s.chats.threads().size(), 1u);
    EXPECT_TRUE(f.telemetry->features.empty()) << "an ordinary chat records nothing";
  }
}

TEST(ChatThreads, ALinksNewChatIsStoredAndShownBeforeItsPromptGoesOn) {
  ChatFlowFixture f;
  auto& s = *f.state;
  std::optional<UUID> shownChat;
  // The callback reads the selection when it is called, so a value in `shownChat` means that the
  // chat was already selected by then.
  s.flows().links.startNewChat([&] { shownChat = s.chats.selectedChatID(); });
  f.pumpUntil([&] { return shownChat.has_value(); });
  ASSERT_TRUE(shownChat);
  EXPECT_TRUE(f.store->thread(*shownChat));
  EXPECT_EQ(s.chats.threads().size(), 1u);
  EXPECT_EQ(s.chats.workMode(), WorkMode::chat);
}

TEST(ChatThreads, OpeningAThreadDropsALateLoadAndShowsAnUnreadableOneEmpty) {
  ChatFlowFixture f;
  auto& s = *f.state;
  const auto first = f.store->createThread(false, std::nullopt, std::nullopt, "first");
  const auto second = f.store->createThread(false, std::nullopt, std::nullopt, "second");
  f.store->appendMessage(EngineKit::ChatRole::user, "in first", first.id);
  f.store->appendMessage(EngineKit::ChatRole::user, "in second", second.id);
  s.chats.selectedChatID.set(first.id);
  // Nothing is pumped between the two selections, so the messages of the first thread can still be
  // loading when the second is chosen.
  s.chats.selectedChatID.set(second.id);
  // Waits the whole 100 ms instead of stopping at the first match, so that a late result for the
  // first thread would have time to overwrite the second.
  f.pumpUntil([] { return false; }, 100ms);
  ASSERT_EQ(s.chats.messages().size(), 1u);
  EXPECT_EQ(s.chats.messages()[0].content, "in second");

  // A thread whose messages cannot be read shows an empty transcript.
  f.sql("ALTER TABLE message RENAME TO message_gone;");
  // An edit left open in the old thread. Switching threads must end it even when the new thread
  // cannot be read.
  s.chats.editingMessageID.set(UUID::random());
  s.chats.selectedChatID.set(first.id);
  ASSERT_TRUE(f.pumpUntil([&] { return s.chats.messages().empty(); }));
  EXPECT_EQ(s.chats.editingMessageID(), std::nullopt);
}

TEST(ChatThreads, SearchingChatsAndOpeningAHit) {
  ChatFlowFixture f;
  auto& s = *f.state;
  const auto thread = f.store->createThread(false, std::nullopt, std::nullopt, "fruit");
  // More than the 50 hits a search returns, so the limit is what the size check below sees.
  for (int i = 0; i < 60; ++i)
    f.store->appendMessage(EngineKit::ChatRole::user, "apple number " + std::to_string(i), thread.id);
  // A blank search finds nothing rather than everything.
  EXPECT_TRUE(f.value(s.flows().chat.searchChats(" \n ")).empty());
  const auto hits = f.value(s.flows().chat.searchChats("  apple "));
  EXPECT_EQ(hits.size(), 50u);
  EXPECT_TRUE(f.value(s.flows().chat.searchChats("pear")).empty());

  ChatKit::SearchHit hit = hits.front();
  // The thread is an ordinary chat. The project id on the hit is what sends it to code mode, where
  // its id becomes the selected session.
  hit.projectID = UUID::random();
  // Another screen is open, and opening the hit has to close it for the thread to be seen.
  s.chats.screen.set(Orvane::SidebarItem::models());
  s.flows().chat.openSearchHit(hit);
  EXPECT_EQ(s.chats.screen(), std::nullopt);
  EXPECT_EQ(s.chats.workMode(), WorkMode::code);
  EXPECT_EQ(s.chats.selectedSessionID(), hit.threadID);
  EXPECT_EQ(s.chats.scrollTargetMessageID(), hit.messageID);
  // Gives whatever opening the hit has started time to run before the fixture is destroyed.
  f.pumpUntil([] { return false; }, 30ms);
}

}  // namespace
}  // namespace chatflowtest
