// Forking a chat or a coding session at a message into a new chat, and the
// refusal while a reply streams or the session's agent runs.
#include <gtest/gtest.h>

#include "SlashCommandFixture.hpp"

namespace forkingtest {

using slashcommandtest::SlashFixture;

// Forks and waits until the new chat is shown; its id.
OrvaneCore::UUID forkShown(SlashFixture& f, const ChatKit::StoredMessage& at) {
  // The selection is remembered first because the fork is noticed by its change. It must not be
  // empty afterwards, as the new id is read from it.
  const auto before = f.state->chats.selectedChatID();
  f.state->flows().chat.forkChat(at);
  EXPECT_TRUE(f.pumpUntil([&] { return f.state->chats.selectedChatID() != before; }));
  return *f.state->chats.selectedChatID();
}

TEST(Forking, CopiesUpToTheMessageAndShowsTheNewChat) {
  SlashFixture f;
  auto& s = *f.state;
  f.store->renameThread(f.chat.id, "Plan");
  // The fixture's chat holds two messages, so forking at the first and at the last one gives
  // different copies.
  const auto shown = f.store->messages(f.chat.id);
  ASSERT_EQ(shown.size(), 2u);

  const auto first = forkShown(f, shown.front());
  const auto copied = f.store->messages(first);
  // The chosen message is itself copied and what follows it is left out: one of two messages here.
  ASSERT_EQ(copied.size(), 1u);
  EXPECT_EQ(copied[0].content, "Hello");
  EXPECT_EQ(f.storedThread(first)->title, "Plan (fork)");

  const auto whole = forkShown(f, shown.back());
  ASSERT_EQ(f.store->messages(whole).size(), 2u);
  EXPECT_EQ(f.store->messages(f.chat.id).size(), 2u) << "the source stays as it was";
  EXPECT_EQ(s.chats.screen(), std::nullopt);

  // The fork of a fork.
  const auto again = forkShown(f, f.store->messages(first).front());
  // The suffix is added to the source's title as it stands, so it piles up with repeated forks.
  EXPECT_EQ(f.storedThread(again)->title, "Plan (fork) (fork)");
  EXPECT_TRUE(std::ranges::any_of(s.chats.threads(), [&](const auto& t) { return t.id == again; }));
}

TEST(Forking, ASessionsMessageGivesAPlainChat) {
  SlashFixture f;
  auto& s = *f.state;
  f.store->appendMessage(EngineKit::ChatRole::user, "Fix the build", f.session);
  f.inCode();
  const auto at = f.store->messages(f.session).back();
  const auto forked = forkShown(f, at);
  EXPECT_EQ(s.chats.workMode(), Orvane::WorkMode::chat);
  // The copy drops the session's project; together with the switch of work mode this makes it an
  // ordinary chat.
  EXPECT_EQ(f.storedThread(forked)->projectID, std::nullopt);
  EXPECT_EQ(f.store->messages(forked).back().content, "Fix the build");
}

TEST(Forking, WaitsForAStreamingReplyOrARunningAgent) {
  SlashFixture f;
  auto& s = *f.state;
  const auto threads = f.store->threads(ChatKit::ThreadScope::all(), true).size();
  const auto wait = "Wait for the reply to finish, then fork the chat.";

  // The task does no work; having it set is enough to count as a streaming reply.
  s.tasks.generationTask.set(conc::spawn(f.main, []() -> conc::Task<void> { co_return; }()));
  s.flows().chat.forkChat(f.store->messages(f.chat.id).back());
  EXPECT_EQ(f.statusText(), wait);
  s.tasks.generationTask.set(std::nullopt);
  // Cleared so that the second check cannot pass on the first refusal's text.
  s.status.status.set(std::nullopt);

  f.store->appendMessage(EngineKit::ChatRole::user, "Fix the build", f.session);
  f.inCode();
  f.agent->isRunning.set(true);
  // The command counts as handled even though the fork is refused.
  EXPECT_TRUE(s.flows().chat.handleSlashCommand("/fork"));
  EXPECT_EQ(f.statusText(), wait);
  f.agent->isRunning.set(false);

  // Lets pending work run first, so a fork started by mistake would show up in the count.
  f.settle();
  EXPECT_EQ(f.store->threads(ChatKit::ThreadScope::all(), true).size(), threads);
  EXPECT_EQ(s.chats.selectedSessionID(), f.session);
}

}  // namespace forkingtest
