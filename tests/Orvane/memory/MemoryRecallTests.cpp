// Recalling memories for a chat turn over the real SQLite memory store: when
// a chat may use memory at all, the scopes an agent persona and a project
// add, the budget, the text a regenerated reply recalls for, the embedder,
// marking what was recalled as used, and the memories of the last reply.
#include <gtest/gtest.h>

#include <AgentKit/agents/AgentPersona.hpp>

#include <Orvane/agent/AgentController.hpp>
#include <Orvane/launch/AppFlows.hpp>

#include "MemoryFlowFixture.hpp"

namespace memoryflowtest {
namespace {

using chatflowtest::streamedReply;
using EngineKit::ChatRole;
using Orvane::AppMode;

// Only the memory mode varies between personas. The name matters too: it has to equal the one in
// MemoryScope::agent("Reviewer") for the persona's own memories to be found.
AgentKit::AgentPersona recallPersona(AgentKit::AgentMemoryMode memory) {
  AgentKit::AgentOptions options;
  options.memory = memory;
  return AgentKit::AgentPersona("Reviewer", "Review.", std::nullopt, "", std::nullopt, AgentKit::ToolRules{},
                                std::nullopt, false, options);
}

// Each case names only what differs from a chat that may use memory. Availability and the recall
// itself are both checked, so the two cannot drift apart.
TEST(MemoryRecall, OnlyChatsThatMayUseMemoryGetAny) {
  struct Case {
    const char* name;
    bool isPrivate = false;
    bool archived = false;
    bool history = true;
    // Three states: on, off, and never set. Unset leaves the answer to the mode, which gives
    // memory in power mode and none in beginner mode.
    std::optional<bool> memory = true;
    AppMode mode = AppMode::power;
    bool withModel = true;
    // False by default, unlike the fields above, so a case has to say outright that it recalls.
    bool recalls = false;
  };
  const std::vector<Case> cases{
      {.name = "a saved chat", .recalls = true},
      {.name = "a private chat", .isPrivate = true},
      {.name = "an archived private chat", .isPrivate = true, .archived = true},
      {.name = "history off", .history = false},
      {.name = "memory off", .memory = false},
      {.name = "beginner, never set", .memory = std::nullopt, .mode = AppMode::beginner},
      {.name = "power, never set", .memory = std::nullopt, .recalls = true},
      {.name = "no chat model", .withModel = false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new fixture for each case keeps settings, chats and memories of one case out of the next.
    MemoryFlowFixture f;
    f.settings.mode.set(c.mode);
    f.settings.memoryEnabled.set(c.memory);
    const auto thread = f.store->createThread(c.isPrivate, std::nullopt, std::nullopt, "Chat");
    if (c.archived) f.store->setArchived(thread.id, true);
    // The chat was created and archived directly in the store, so the app's lists must be reloaded
    // before the flow is asked about it.
    f.run(f.state->flows().chat.reloadThreads());
    f.settings.historyEnabled.set(c.history);
    f.remember(MemoryScope::global(), MemoryKind::profile, "The user lives in Lyon.");

    const auto model = c.withModel ? std::optional(MemoryFlowFixture::someChatModel()) : std::nullopt;
    EXPECT_EQ(f.state->flows().memory.memoryAvailable(thread.id, model), c.recalls);
    const auto result = f.recall("Where do I live?", thread.id, model);
    ASSERT_EQ(result.has_value(), c.recalls);
    if (result) {
      EXPECT_EQ(result->items.front().text, "The user lives in Lyon.");
    }
  }
}

// All four memories are of the profile kind, which is recalled even when the query has nothing to
// do with it: "reviews" still brings back Lyon. What comes back therefore depends on the scopes
// alone.
TEST(MemoryRecall, ThePersonaAndTheProjectChooseTheScopes) {
  MemoryFlowFixture f;
  const auto thread = f.selectNewChat();
  const UUID project = UUID::random();
  f.remember(MemoryScope::global(), MemoryKind::profile, "The user lives in Lyon.");
  f.remember(MemoryScope::agent("Reviewer"), MemoryKind::profile, "The user wants terse reviews.");
  // Belongs to another persona and must not turn up in any result below.
  f.remember(MemoryScope::agent("Planner"), MemoryKind::profile, "The user plans on Mondays.");
  f.remember(MemoryScope::project(project), MemoryKind::profile, "The user deploys with rsync.");
  using Texts = std::vector<std::string>;
  // The order of recalled memories is not under test where several are expected, so they are
  // sorted before comparing.
  const auto sorted = [](Texts texts) {
    std::sort(texts.begin(), texts.end());
    return texts;
  };

  // No agent: global memories only.
  EXPECT_EQ(f.recalledTexts("reviews", thread.id), Texts{"The user lives in Lyon."});

  auto agent = f.makeAgent(thread.id);
  // The flow finds the persona through the agent stored under the chat's ID; until this line the
  // chat has none.
  f.state->agents.agents.set({{thread.id, agent}});
  agent->persona.set(recallPersona(AgentKit::AgentMemoryMode::off));
  EXPECT_FALSE(f.recall("reviews", thread.id)) << "memory off for the persona: not even global memories";
  agent->persona.set(recallPersona(AgentKit::AgentMemoryMode::scope));
  EXPECT_EQ(sorted(f.recalledTexts("reviews", thread.id)),
            (Texts{"The user lives in Lyon.", "The user wants terse reviews."}));
  // The mode on gives global memories only; it is scope that adds the persona's own to them.
  agent->persona.set(recallPersona(AgentKit::AgentMemoryMode::on));
  EXPECT_EQ(f.recalledTexts("reviews", thread.id), Texts{"The user lives in Lyon."});

  // In a project the project's memories join; an archived chat is not
  // looked up for its project.
  auto listed = f.state->chats.threads();
  ASSERT_EQ(listed.size(), 1u);
  // Changed only in the app's list and not in the store, which shows that the recall takes the
  // project from that list.
  listed.front().projectID = project;
  f.state->chats.threads.set(listed);
  EXPECT_EQ(sorted(f.recalledTexts("deploy", thread.id)),
            (Texts{"The user deploys with rsync.", "The user lives in Lyon."}));
  f.state->chats.threads.set({});
  // The archived entry still carries the project, yet the project's memory is gone from the
  // result.
  f.state->chats.archivedThreads.set(listed);
  EXPECT_EQ(f.recalledTexts("deploy", thread.id), Texts{"The user lives in Lyon."});
}

// Twelve memories of 82 tokens would need 984. With the header six come to 38 + 492 = 530, and a
// seventh would make 612, over the 600 allowed.
TEST(MemoryRecall, TheBudgetIs600UnlessSetAndANegativeOneGivesNothing) {
  MemoryFlowFixture f;
  const auto thread = f.selectNewChat();
  EXPECT_EQ(f.settings.memoryBudget(), 600);
  for (int i = 0; i < 12; ++i) {
    // 280 characters: ceil(280 / 3.5) + 2 = 82 estimated tokens each.
    std::string text = "The user collects item " + std::to_string(100 + i) + " ";
    // Pads each text to exactly 280 characters. The number before the padding keeps the texts
    // different, so that they are twelve separate memories.
    text.resize(280, 'x');
    f.remember(MemoryScope::global(), MemoryKind::profile, text);
  }
  auto result = f.recall("collects", thread.id);
  ASSERT_TRUE(result);
  EXPECT_EQ(result->items.size(), 6u) << "38 for the header and six of 82 fit in 600";
  EXPECT_EQ(result->tokens, 38 + 6 * 82);

  f.settings.memoryBudget.set(-5);
  EXPECT_FALSE(f.recall("collects", thread.id));
  // The one recall counted is the successful one above.
  EXPECT_EQ(f.memories->stats().recalls, 1) << "nothing marked for an empty recall";
}

// No text and an empty text both mean a regenerated reply. The query is then the latest message by
// the user, although an assistant message comes after it.
TEST(MemoryRecall, ARegeneratedReplyRecallsForTheLastUserMessage) {
  MemoryFlowFixture f;
  const auto thread = f.selectNewChat();
  EXPECT_EQ(f.value(f.state->flows().memory.recallQuery(thread.id, std::nullopt)), std::nullopt) << "an empty chat";
  f.store->appendMessage(ChatRole::user, "first question", thread.id);
  f.store->appendMessage(ChatRole::assistant, "first answer", thread.id);
  f.store->appendMessage(ChatRole::user, "second question", thread.id);
  f.store->appendMessage(ChatRole::assistant, "second answer", thread.id);
  EXPECT_EQ(f.value(f.state->flows().memory.recallQuery(thread.id, std::nullopt)), "second question");
  EXPECT_EQ(f.value(f.state->flows().memory.recallQuery(thread.id, std::string())), "second question");
  // Text that is not empty is used exactly as given, spaces included.
  EXPECT_EQ(f.value(f.state->flows().memory.recallQuery(thread.id, std::string("  new  "))), "  new  ")
      << "not trimmed";
}

// The chat model is first in the list and two embedding models follow, so the test shows that the
// flag decides before the position does.
TEST(MemoryRecall, TheFirstEmbeddingsOnlyModelIsTheEmbedder) {
  MemoryFlowFixture f;
  EXPECT_FALSE(f.state->flows().memory.memoryEmbedder()) << "this system has no sentence embedding of its own";
  auto chat = MemoryFlowFixture::someChatModel();
  auto first = chat;
  first.request.modelID = OrvaneCore::OrvaneModelID("embed-a");
  first.request.embeddingsOnly = true;
  // Copied after the flag was set, so this one is an embeddings-only model as well.
  auto second = first;
  second.request.modelID = OrvaneCore::OrvaneModelID("embed-b");
  f.state->models.loadedModels.set({chat, first, second});
  const auto embedder = f.state->flows().memory.memoryEmbedder();
  ASSERT_TRUE(embedder);
  EXPECT_EQ(embedder->modelID, "embed-a");
  EXPECT_EQ(embedder->relatedThreshold, 0.5);
}

// A memory of the fact kind, unlike a profile one, comes back only when the query relates to it:
// "sailing" does, "violin lessons" does not.
TEST(MemoryRecall, RecalledMemoriesAreMarkedUsedAndAnEmptyRecallTouchesNothing) {
  MemoryFlowFixture f;
  const auto thread = f.selectNewChat();
  const auto boat = f.remember(MemoryScope::global(), MemoryKind::fact, "The user owns a sailing boat.");
  const auto before = std::chrono::system_clock::now();

  EXPECT_FALSE(f.recall("violin lessons", thread.id));
  EXPECT_EQ(f.memories->stats().recalls, 0);
  EXPECT_EQ(f.memories->item(boat.id)->useCount, 0);

  const auto result = f.recall("sailing", thread.id);
  ASSERT_TRUE(result);
  ASSERT_EQ(result->items.size(), 1u);
  EXPECT_EQ(result->items.front().id, boat.id);
  const auto stored = f.memories->item(boat.id);
  EXPECT_EQ(stored->useCount, 1);
  ASSERT_TRUE(stored->lastUsedAt);
  // The second of slack allows for a stored time that is coarser than the system clock.
  EXPECT_GE(*stored->lastUsedAt, before - 1s);
  EXPECT_EQ(f.memories->stats().recalls, 1);

  // A failing store is logged and the turn goes on without memories.
  f.sql("DROP TABLE memory_item;");
  EXPECT_FALSE(f.recall("sailing", thread.id));
  EXPECT_EQ(f.logCount("memory recall failed: "), 1u);
}

// Follows a whole turn: the recalled memory is written into the system message, and the reply
// shown afterwards is linked to it.
TEST(MemoryRecall, ATurnGetsTheBlockAndTheLastReplyKnowsItsMemories) {
  MemoryFlowFixture f;
  auto& s = *f.state;
  f.useStandIn({streamedReply({{{"content", "In Lyon."}}})});
  f.selectNewChat();
  EXPECT_EQ(s.flows().memory.memoriesUsedByLastReply(), std::nullopt) << "no reply yet";
  const auto lyon = f.remember(MemoryScope::global(), MemoryKind::profile, "The user lives in Lyon.");

  ASSERT_TRUE(s.flows().chat.send("Where do I live?"));
  ASSERT_TRUE(f.waitForTurn());
  const auto body = f.standIn->requestBodies().front();
  // The memory block is looked for in the first message of the request, ahead of the conversation
  // itself.
  const std::string system = body["messages"][0]["content"];
  EXPECT_NE(system.find("## What you know about the user\nThe following are saved notes about the user."),
            std::string::npos);
  EXPECT_NE(system.find("\n- The user lives in Lyon."), std::string::npos);
  // The link between reply and memories may appear a little after the turn ends, so it is waited
  // for.
  ASSERT_TRUE(f.pumpUntil([&] { return s.flows().memory.memoriesUsedByLastReply().has_value(); }));
  ASSERT_EQ(s.flows().memory.memoriesUsedByLastReply()->size(), 1u);
  EXPECT_EQ(s.flows().memory.memoriesUsedByLastReply()->front().id, lyon.id);

  // A later reply made without memories has none.
  auto shown = s.chats.messages();
  // Added to the shown list without a turn, so no recall belongs to it. The answer must be for
  // this reply and not fall back to the earlier one.
  shown.push_back(chatflowtest::shownMessage(ChatRole::assistant, "Another reply", 9));
  s.chats.messages.set(shown);
  EXPECT_EQ(s.flows().memory.memoriesUsedByLastReply(), std::nullopt);
}

// Opening twice must bring up the window both times but change the selected tab only once, so that
// its observers are not told again.
TEST(MemoryRecall, OpeningTheMemorySettings) {
  MemoryFlowFixture f;
  int opened = 0;
  f.state->openSettingsWindow = [&] { ++opened; };
  f.state->flows().memory.openMemorySettings();
  EXPECT_EQ(f.state->links.settingsTab(), OrvaneCore::SettingsSection::memory);
  const int notices = f.announced["settingsTab"];
  f.state->flows().memory.openMemorySettings();
  EXPECT_EQ(f.announced["settingsTab"], notices) << "already there: nothing written";
  EXPECT_EQ(opened, 2);
}

}  // namespace
}  // namespace memoryflowtest
