/*
 * Checks which menu commands are enabled and what they do when triggered, by driving the menu
 * model against a real application state. Each test writes settings, chat, agent or status values
 * directly, then asks the same model again, so the answers have to follow the current state and
 * not a copy taken at construction. Effects are read back from the settings, the state or the
 * clipboard. The fixture owns everything the model refers to and takes it down in a fixed order.
 */
#include <Orvane/Views/window/MenuCommandsModel.hpp>

#include <memory>
#include <string>

#include <QClipboard>
#include <QGuiApplication>

#include <conc/Clock.hpp>
#include <conc/MainExecutor.hpp>
#include <sys/SettingsStore.hpp>

#include <Orvane/agent/AgentController.hpp>
#include <Orvane/launch/AppFlows.hpp>
#include <Orvane/state/AppState.hpp>

#include "../Orvane/RunningReply.hpp"
#include "ViewsTestEnvironment.hpp"

namespace {

using OrvaneCore::InterfaceScale;
using OrvaneCore::TextSize;
using OrvaneCore::UUID;
using OrvaneViews::MenuCommandsModel;

class MenuCommandsTest : public ViewsTest::FreshHome {
 protected:
  MenuCommandsTest() {
    state = makeRootState(defaults, settings, main, clock);
    menus =
        std::make_unique<MenuCommandsModel>(*state, state->flows().chat, state->flows().agent, state->flows().library,
                                            state->flows().telemetry, MenuCommandsModel::Actions{});
  }
  // The model was built from a reference to the state, so it goes first. The agent is shut down
  // next, and the executor is then drained while the state and settings still exist for any queued
  // work.
  ~MenuCommandsTest() override {
    menus.reset();
    if (agent) agent->shutDown();
    main.runUntilIdle();
  }

  ChatKit::StoredMessage message(EngineKit::ChatRole role, std::string text) {
    return ViewsTest::storedMessage(thread, role, std::move(text));
  }

  // Declaration order matters: members are destroyed in reverse, so the settings, executor and
  // clock passed to makeRootState outlive the state.
  sys::SettingsStore defaults{home() / "settings.json"};
  Orvane::AppSettings settings{defaults};
  conc::MainExecutor main;
  conc::ManualClock clock;
  std::shared_ptr<Orvane::AppState> state;
  std::unique_ptr<MenuCommandsModel> menus;
  // Stays null unless a test makes an agent, hence the check in the destructor.
  std::shared_ptr<Orvane::AgentController> agent;
  // One id serves both as the selected chat and as the thread of the messages built by message().
  UUID thread = UUID::random();
};

TEST_F(MenuCommandsTest, PresetsOnlyInPowerModeWithSavedPresets) {
  ChatKit::ChatPresetLibrary library;
  library.presets.push_back(ChatKit::ChatPreset{});
  library.presets.back().name = "Terse";
  settings.chatPresets.set(library);
  EXPECT_FALSE(menus->isPowerMode());
  EXPECT_TRUE(menus->presetNames().isEmpty()) << "beginner mode hides the presets whatever is saved";
  settings.mode.set(Orvane::AppMode::power);
  EXPECT_EQ(menus->presetNames(), QStringList{"Terse"});
  // Power mode is still on here, so the empty list comes from the library alone.
  settings.chatPresets.set({});
  EXPECT_TRUE(menus->presetNames().isEmpty());
}

TEST_F(MenuCommandsTest, TextSizeAndScaleLimitsDisableTheirCommands) {
  // 28 and 12 are the two ends of the range, and each blocks only the step beyond it. At 15 both
  // steps work, but there is nothing to reset.
  const struct {
    double points;
    bool bigger, smaller, actual;
  } sizes[] = {{28, false, true, true}, {12, true, false, true}, {15, true, true, false}};
  for (const auto& c : sizes) {
    settings.textSize.set(TextSize::snapping(c.points));
    EXPECT_EQ(menus->canMakeTextBigger(), c.bigger) << c.points;
    EXPECT_EQ(menus->canMakeTextSmaller(), c.smaller) << c.points;
    EXPECT_EQ(menus->canUseActualSize(), c.actual) << c.points;
  }
  settings.textSize.set(TextSize::snapping(28));
  menus->makeTextBigger();
  EXPECT_EQ(settings.textSize().points, 28) << "the key of a disabled command does nothing";
  // One step down from 28 gives 24, which shows the ignored call before it left the size usable.
  menus->makeTextSmaller();
  EXPECT_EQ(settings.textSize().points, 24);

  const struct {
    double factor;
    bool bigger, smaller, standard;
  } scales[] = {{1.5, false, true, true}, {0.9, true, false, true}, {1.0, true, true, false}};
  for (const auto& c : scales) {
    settings.interfaceScale.set(InterfaceScale::snapping(c.factor));
    EXPECT_EQ(menus->canMakeWindowTextBigger(), c.bigger) << c.factor;
    EXPECT_EQ(menus->canMakeWindowTextSmaller(), c.smaller) << c.factor;
    EXPECT_EQ(menus->canUseStandardWindowText(), c.standard) << c.factor;
  }
  settings.interfaceScale.set(InterfaceScale::snapping(0.9));
  menus->makeWindowTextSmaller();
  EXPECT_EQ(settings.interfaceScale().factor, 0.9);
}

TEST_F(MenuCommandsTest, ExportNeedsASelectionAndNoScreen) {
  EXPECT_FALSE(menus->canExportChat());
  // The selection alone is enough; no messages have been loaded.
  state->chats.selectedChatID.set(thread);
  EXPECT_TRUE(menus->canExportChat());
  EXPECT_TRUE(menus->canCreateSkill());
  // The chat stays selected, but an open screen still disables both commands.
  state->chats.screen.set(Orvane::SidebarItem::models());
  EXPECT_FALSE(menus->canExportChat());
  EXPECT_FALSE(menus->canCreateSkill());
  state->chats.screen.set(Orvane::SidebarItem::downloads());
  EXPECT_FALSE(menus->canExportChat());
  // Code mode without a selected session.
  state->chats.screen.set(std::nullopt);
  // The selected chat does not count in code mode, where a session has to be selected.
  state->chats.workMode.set(Orvane::WorkMode::code);
  EXPECT_FALSE(menus->canExportChat());
}

TEST_F(MenuCommandsTest, ChatCommands) {
  EXPECT_FALSE(menus->canStopGenerating());
  {
    TestSupport::RunningReply reply(*state, clock);
    EXPECT_TRUE(menus->canStopGenerating());
    menus->stopGenerating();
    EXPECT_TRUE(reply.stopped());
    // Cleared by hand so the agent checks below start without a generation task.
    state->tasks.generationTask.set(std::nullopt);
  }
  // Only the active session's agent runs; stopping it skips the approval it
  // waits for.
  agent = makeAgent(main, "project");
  // The map key and the selected session id must match, as that is how this agent becomes the
  // active one.
  state->agents.agents.modify([&](auto& all) { all[agent->threadID] = agent; });
  state->chats.workMode.set(Orvane::WorkMode::code);
  state->chats.selectedSessionID.set(agent->threadID);
  EXPECT_FALSE(menus->canStopGenerating());
  agent->isRunning.set(true);
  agent->pending.set(AgentKit::PendingAction{"call-1", AgentKit::PendingAction::Command{"ls", "."}, {}, {}, "shell"});
  EXPECT_TRUE(menus->canStopGenerating());
  menus->stopGenerating();
  // Stopping clears the pending action, while the running flag is set back by the test itself on
  // the next line.
  EXPECT_FALSE(agent->pending());
  agent->isRunning.set(false);
  EXPECT_FALSE(menus->canStopGenerating());

  // The chat ends with the user's message: no regenerate, but the earlier
  // reply is copied.
  state->chats.workMode.set(Orvane::WorkMode::chat);
  state->chats.selectedChatID.set(thread);
  // A loaded and chosen chat model is in place before the first check, so the later switch from
  // false to true comes only from the added assistant message.
  EngineKit::LoadedModel chatModel;
  chatModel.request.modelID = OrvaneCore::OrvaneModelID("chat");
  state->models.loadedModels.set({chatModel});
  state->models.chatModelID.set(chatModel.request.modelID);
  // Copying has to look back past the last user message to find "First reply".
  state->chats.messages.set({message(EngineKit::ChatRole::user, "Hi"),
                             message(EngineKit::ChatRole::assistant, "First reply"),
                             message(EngineKit::ChatRole::user, "Hi")});
  EXPECT_FALSE(menus->canRegenerateReply());
  ASSERT_TRUE(menus->canCopyLastReply());
  menus->copyLastReply();
  EXPECT_EQ(QGuiApplication::clipboard()->text(), "First reply");
  state->chats.messages.modify([&](auto& all) { all.push_back(message(EngineKit::ChatRole::assistant, "Second")); });
  EXPECT_TRUE(menus->canRegenerateReply());
  state->chats.screen.set(Orvane::SidebarItem::models());
  EXPECT_FALSE(menus->canRegenerateReply());
  EXPECT_FALSE(menus->canCopyLastReply());
}

TEST_F(MenuCommandsTest, RecentErrorsAndHelp) {
  // Twelve errors go in and ten come out, so the list is capped. The number makes each message
  // different.
  for (int i = 0; i < 12; ++i)
    state->status.status.set(Orvane::StatusItem::error(OrvaneCore::UserFacingError::downloadFailed(
        "a reason long enough that the menu title has to cut it after seventy characters, number " +
        std::to_string(i))));
  const auto recent = menus->recentErrors();
  ASSERT_EQ(recent.size(), 10);
  const QString title = recent.front().toMap()["title"].toString();
  const QString message = QString::fromStdString(state->status.recentErrors().front().error.message());
  // The reason alone is longer than 70 characters, so the title must end at the cut and the
  // trailing number is dropped.
  EXPECT_TRUE(title.endsWith(QStringLiteral(" \u2014 ") + message.left(70))) << title.toStdString();
  menus->copyRecentError(recent.front().toMap()["id"].toString());
  EXPECT_TRUE(QGuiApplication::clipboard()->text().contains("\n\n(downloadFailed(")) << "the details, payload and all";
  menus->clearRecentErrors();
  EXPECT_TRUE(menus->recentErrors().isEmpty());

  // Help before any window installed its action: nothing happens.
  menus->openHelp();
  // The topic is stored even though no window action is installed yet.
  menus->keyboardShortcuts();
  EXPECT_EQ(state->links.helpTopicID(), "shortcuts");
  int opened = 0;
  // The lambda refers to a local counter, so it must not be called after the test body ends.
  state->openHelpWindow = [&] { ++opened; };
  menus->openHelp();
  EXPECT_EQ(opened, 1);
}

}  // namespace
