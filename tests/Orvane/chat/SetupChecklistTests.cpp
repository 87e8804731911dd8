// The setup checklist as the state tracks it (each condition, the re-arming
// after every change, writes only when an item is new), the action of each
// item, the tip of the day, and the notification hooks.
#include <gtest/gtest.h>

#include <AgentKit/agents/AgentPersona.hpp>
#include <Orvane/server/APIServerController.hpp>
#include <sys/FileUtil.hpp>

#include "ChatFlowFixture.hpp"
#include "ScriptedFilePanel.hpp"
#include "support/TempDirectory.hpp"
#include <Orvane/launch/AppFlows.hpp>

namespace {

using namespace chatflowtest;
using Item = OrvaneCore::SetupChecklist::Item;
using Items = std::set<Item>;

// The application's own folders and its secrets in a folder of the test's
// own, so that the agent library and the server's keys read nothing of the
// machine's user.
struct OwnFolders {
  TestSupport::TempDirectory root;
  OwnFolders() {
    ::setenv("ORVANE_SECRET_STORE", "file", 1);
    ::setenv("XDG_CONFIG_HOME", (root.path() / "config").c_str(), 1);
    ::setenv("XDG_DATA_HOME", (root.path() / "data").c_str(), 1);
  }
  ~OwnFolders() {
    ::unsetenv("ORVANE_SECRET_STORE");
    ::unsetenv("XDG_CONFIG_HOME");
    ::unsetenv("XDG_DATA_HOME");
  }
};

struct ChecklistFixture : OwnFolders, ChatFlowFixture {
  int writes = 0;
  Orvane::ObservationRegistrar::Token settingsToken;
  OrvaneCore::DiscoveryTip::CalendarDay today{2026, 12, 19};

  ChecklistFixture()
      : ChatFlowFixture(false, false, nullptr, [](ChatFlowFixture& f) {
          return std::make_shared<Orvane::APIServerController>(
              Orvane::APIServerController::Inputs{
                  .hardware = HardwareKit::HardwareSnapshot::reference(8, std::nullopt, 8),
                  .keychain = OrvaneCore::Keychain{"com.brisvale.orvane.checklist-tests"}},
              f.settings, f.main);
        }) {
    settingsToken = settings.registrar().observe([this](std::string_view p) {
      if (p == "setupChecklist" || p == "discoveryShown") ++writes;
    });
    state->calendar = [this](std::chrono::system_clock::time_point) { return today; };
  }
  void settle() {
    pumpUntil([] { return false; }, 30ms);
  }
  Items done() const { return settings.setupChecklist().done; }
};

EngineKit::LoadedModel loaded(const std::string& id) {
  EngineKit::LoadedModel model;
  model.request.modelID = OrvaneCore::OrvaneModelID(id);
  return model;
}

TEST(SetupChecklist, EachItemIsMarkedByItsConditionAndNeverUndone) {
  ChecklistFixture f;
  f.state->flows().launch.trackSetupItems();
  f.settle();
  EXPECT_TRUE(f.done().empty());
  EXPECT_EQ(f.writes, 0);

  // Loading a model; unloading it again leaves the item done.
  f.state->models.loadedModels.set({loaded("m")});
  f.settle();
  EXPECT_EQ(f.done(), Items{Item::loadModel});
  f.state->models.loadedModels.set({});
  f.settle();
  EXPECT_EQ(f.done(), Items{Item::loadModel});
  EXPECT_EQ(f.writes, 1);

  // Only user messages do not count; the first assistant reply does.
  f.state->chats.messages.set({shownMessage(EngineKit::ChatRole::user, "hi")});
  f.settle();
  EXPECT_FALSE(f.done().contains(Item::firstChat));
  f.state->chats.messages.set(
      {shownMessage(EngineKit::ChatRole::user, "hi"), shownMessage(EngineKit::ChatRole::assistant, "hello", 1)});
  f.settle();
  EXPECT_TRUE(f.done().contains(Item::firstChat));

  // Projects that all disallow coding do not count.
  ChatKit::StoredProject workspace(UUID::random(), "W", "/tmp/w", std::chrono::system_clock::now(), std::nullopt,
                                   std::nullopt, false);
  f.state->chats.projects.set({workspace});
  f.settle();
  EXPECT_FALSE(f.done().contains(Item::addFolder));
  ChatKit::StoredProject coding(UUID::random(), "C", "/tmp/c", std::chrono::system_clock::now());
  f.state->chats.projects.set({workspace, coding});
  f.settle();
  EXPECT_TRUE(f.done().contains(Item::addFolder));

  // A controller's persona, set after the controller was registered, is seen.
  const auto agent = f.makeAgent(UUID::random());
  f.state->agents.agents.modify([&](auto& all) { all[agent->threadID] = agent; });
  f.settle();
  EXPECT_FALSE(f.done().contains(Item::tryAgent));
  agent->persona.set(
      AgentKit::AgentPersona("helper", "Help.", std::nullopt, "", std::nullopt, {}, std::nullopt, false, {}));
  f.settle();
  EXPECT_TRUE(f.done().contains(Item::tryAgent));

  // The server's own state.
  f.state->server()->state.set(APIServerKit::APIServer::Running{"127.0.0.1", 1234});
  f.settle();
  EXPECT_EQ(f.done(), (Items{Item::loadModel, Item::firstChat, Item::tryAgent, Item::addFolder, Item::connectApp}));
  f.state->server()->state.set(APIServerKit::APIServer::Stopped{});
  f.state->models.loadedModels.set({loaded("again")});
  f.settle();
  EXPECT_EQ(f.done().size(), 5u);
  // One write per new item, none for the changes that added nothing.
  EXPECT_EQ(f.writes, 5);
  EXPECT_FALSE(f.settings.setupChecklist().dismissed);
}

TEST(SetupChecklist, TheActionOfEachItem) {
  ChecklistFixture f;
  int settingsOpened = 0;
  f.state->openSettingsWindow = [&] { ++settingsOpened; };

  f.state->flows().chat.performChecklistItem(Item::loadModel);
  EXPECT_EQ(f.state->chats.screen(), Orvane::SidebarItem::models());

  // An empty selected chat is only shown; a chat with messages gets a new one.
  const auto empty = f.selectNewChat();
  f.state->chats.workMode.set(Orvane::WorkMode::code);
  f.state->flows().chat.performChecklistItem(Item::firstChat);
  f.settle();
  EXPECT_EQ(f.state->chats.screen(), std::nullopt);
  EXPECT_EQ(f.state->chats.workMode(), Orvane::WorkMode::chat);
  EXPECT_EQ(f.state->chats.selectedChatID(), empty.id);
  f.state->chats.messages.set({shownMessage(EngineKit::ChatRole::user, "hi")});
  f.state->flows().chat.performChecklistItem(Item::firstChat);
  ASSERT_TRUE(f.pumpUntil([&] { return f.state->chats.selectedChatID() != empty.id; }));
  EXPECT_FALSE(f.state->flows().chat.isThreadPrivate(*f.state->chats.selectedChatID(), true));

  // No "researcher" or "planner" agent: the Skills settings.
  f.state->flows().chat.performChecklistItem(Item::tryAgent);
  EXPECT_EQ(f.state->links.settingsTab(), OrvaneCore::SettingsSection::skills);
  EXPECT_EQ(settingsOpened, 1);

  f.state->flows().chat.performChecklistItem(Item::connectApp);
  EXPECT_EQ(f.state->links.settingsTab(), OrvaneCore::SettingsSection::developer);
  EXPECT_EQ(settingsOpened, 2);
  // Without a settings window only the section changes.
  f.state->openSettingsWindow = nullptr;
  f.state->flows().chat.performChecklistItem(Item::tryAgent);
  EXPECT_EQ(f.state->links.settingsTab(), OrvaneCore::SettingsSection::skills);

  f.state->chats.screen.set(Orvane::SidebarItem::downloads());
  f.state->flows().chat.performChecklistItem(Item::addFolder);
  EXPECT_EQ(f.state->chats.screen(), std::nullopt);
  EXPECT_EQ(f.state->chats.workMode(), Orvane::WorkMode::code);
}

TEST(SetupChecklist, TryAgentStartsAChatWithThePlannerInCodeMode) {
  ChecklistFixture f;
  const fs::path root = f.folder.path() / "plans";
  fs::create_directories(root / ".agents" / "agents");
  sys::writeFileAtomically(root / ".agents" / "agents" / "planner.md",
                           "---\ndescription: Plans.\nabilities: tasks, checklist\n---\nPlan with the user.\n");
  const auto project = f.store->projectForRoot(root.string(), std::nullopt);
  const auto first = f.store->startSession(project, "ask", false, std::nullopt, "First").first;
  f.run(f.state->flows().chat.reloadThreads());
  // The planner is found in the active project's agents folder.
  f.state->openSession(first.id);
  f.state->chats.screen.set(Orvane::SidebarItem::models());

  f.state->flows().chat.performChecklistItem(Item::tryAgent);
  EXPECT_EQ(f.state->chats.screen(), std::nullopt);
  EXPECT_EQ(f.state->chats.workMode(), Orvane::WorkMode::code);
  ASSERT_TRUE(f.pumpUntil([&] {
    const auto session = f.state->chats.selectedSessionID();
    const auto found = session ? f.state->agents.agents().find(*session) : f.state->agents.agents().end();
    return session != first.id && found != f.state->agents.agents().end() && found->second->persona();
  }));
  const auto controller = f.state->agents.agents().at(*f.state->chats.selectedSessionID());
  EXPECT_EQ(controller->persona()->name, "planner");
  EXPECT_EQ(f.store->thread(controller->threadID)->projectID, project.id);
  f.agents.push_back(controller);
}

TEST(DiscoveryTips, TheTipOfTheDayWithCardsOffAndOn) {
  ChecklistFixture f;
  f.settings.discoveryCards.set(false);
  EXPECT_EQ(f.state->flows().chat.discoveryTip(), std::nullopt);
  f.settings.discoveryCards.set(true);
  auto tip = f.state->flows().chat.discoveryTip();
  ASSERT_TRUE(tip);
  EXPECT_EQ(tip->id, "agents");

  f.writes = 0;
  f.state->flows().chat.markDiscoveryTipShown(tip->id);
  f.state->flows().chat.markDiscoveryTipShown(tip->id);
  EXPECT_EQ(f.writes, 1);
  EXPECT_EQ(f.settings.discoveryShown(), (OrvaneCore::DiscoveryTip::Shown{"agents", "2026-12-19"}));
  EXPECT_EQ(f.state->flows().chat.discoveryTip()->id, "agents");  // the same all day

  // The next day moves on; a tip whose step is done is left out.
  f.today = {2026, 12, 20};
  f.settings.setupChecklist.set({{Item::addFolder}, false});
  EXPECT_EQ(f.state->flows().chat.discoveryTip()->id, "quickAsk");
  f.state->flows().chat.markDiscoveryTipShown("quickAsk");
  f.today = {2026, 12, 21};
  EXPECT_EQ(f.state->flows().chat.discoveryTip()->id, "private");
  EXPECT_EQ(f.writes, 3);
}

TEST(ChatNotifications, HooksFollowTheSettingsAndClicksOpenTheirThread) {
  ChecklistFixture f;
  auto& hooks = f.state->notifications;
  f.settings.notifyApprovals.set(true);
  f.settings.notifyQuestions.set(false);
  EXPECT_TRUE(hooks.allows(Orvane::NotificationKind::approval));
  EXPECT_FALSE(hooks.allows(Orvane::NotificationKind::question));
  f.settings.notifyBackgroundOnly.set(true);
  EXPECT_TRUE(hooks.backgroundOnly());
  f.settings.notifyBackgroundOnly.set(false);
  EXPECT_FALSE(hooks.backgroundOnly());

  const auto chat = f.store->createThread(false, std::nullopt, std::nullopt, "Chat");
  const auto archived = f.store->createThread(false, std::nullopt, std::nullopt, "Old");
  f.store->setArchived(archived.id, true);
  const auto project = f.store->createProject("P", (f.folder.path() / "p").string());
  const auto session = f.store->startSession(project, "ask", false, std::nullopt, "S").first;
  f.run(f.state->flows().chat.reloadThreads());
  f.state->chats.workMode.set(Orvane::WorkMode::code);

  // An archived chat: nothing happens.
  hooks.clicked(archived.id.uuidString());
  EXPECT_EQ(f.state->chats.workMode(), Orvane::WorkMode::code);
  EXPECT_EQ(f.state->chats.selectedChatID(), std::nullopt);
  hooks.clicked("not an id");

  // A chat while the models screen is shown.
  f.state->chats.screen.set(Orvane::SidebarItem::models());
  hooks.clicked(chat.id.uuidString());
  EXPECT_EQ(f.state->chats.screen(), std::nullopt);
  EXPECT_EQ(f.state->chats.workMode(), Orvane::WorkMode::chat);
  EXPECT_EQ(f.state->chats.selectedChatID(), chat.id);

  // A coding session from the models screen: code mode, selected, seen.
  f.state->chats.screen.set(Orvane::SidebarItem::models());
  f.state->agents.unseenFinishedSessions.set({session.id});
  hooks.clicked(session.id.uuidString());
  EXPECT_EQ(f.state->chats.screen(), std::nullopt);
  EXPECT_EQ(f.state->chats.workMode(), Orvane::WorkMode::code);
  EXPECT_EQ(f.state->chats.selectedSessionID(), session.id);
  EXPECT_TRUE(f.state->agents.unseenFinishedSessions().empty());
  f.settle();
}

}  // namespace
