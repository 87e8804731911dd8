// The chat page's two switches with the setup list's progress, and the
// sidebar's setup checklist card: its rows in each mode, the chip, folding,
// hiding across a restart, and what the steps do.
#include <Orvane/Views/settings/ChatSettingsModel.hpp>
#include <Orvane/Views/settings/SetupChecklistCardModel.hpp>

#include <QCoreApplication>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickWindow>
#include <QVariantList>

#include <HardwareKit/HardwareSnapshot.hpp>
#include <conc/Clock.hpp>
#include <conc/MainExecutor.hpp>
#include <sys/SettingsStore.hpp>

#include <Orvane/server/APIServerController.hpp>
#include <Orvane/state/AppState.hpp>
#include <Orvane/launch/AppFlows.hpp>
#include <Orvane/Views/window/MainWindowModel.hpp>
#include <Orvane/Views/window/ViewTypes.hpp>

#include "ViewsTestEnvironment.hpp"

namespace {

using Item = OrvaneCore::SetupChecklist::Item;

// Both view models sit over one real root state, so a write through settings or a call on one
// model can be read back through the other. page() and c() ask for view() again on each call, so a
// check sees the state after the latest write.
class SetupListTest : public ViewsTest::FreshHome {
 protected:
  // Built in the order of need: the server takes the settings and the executor, the state takes
  // the server, and both models take the state. The hardware is a fixed snapshot, so the results
  // do not depend on the machine running the tests.
  SetupListTest() {
    server = std::make_shared<Orvane::APIServerController>(
        Orvane::APIServerController::Inputs{.hardware = HardwareKit::HardwareSnapshot::reference(8, std::nullopt, 8),
                                            .keychain = OrvaneCore::Keychain{"com.brisvale.orvane.checklist-tests"}},
        settings, main);
    state = makeRootState(defaults, settings, main, clock, server);
    // Replaces the opening of a real window with a counter, so a test can tell how often the
    // settings window was asked for.
    state->openSettingsWindow = [this] { ++windowsOpened; };
    chat = std::make_unique<OrvaneViews::ChatSettingsModel>(*state);
    card = std::make_unique<OrvaneViews::SetupChecklistCardModel>(*state, state->flows().chat);
  }
  // The models go before the state they were built over. The executor then runs dry while the
  // state and the server still exist, so queued work does not meet destroyed members.
  ~SetupListTest() override {
    card.reset();
    chat.reset();
    main.runUntilIdle();
  }

  QVariantMap page() const { return chat->view(); }
  QVariantMap c() const { return card->view(); }
  // Keeps the card's order, so comparing with a list checks the order as well as the ids. A folded
  // card gives an empty list.
  QStringList rowIDs() const {
    QStringList ids;
    for (const auto& row : c()["rows"].toList()) ids << row.toMap()["id"].toString();
    return ids;
  }
  // The index counts the rows listed at the moment and must be in range: 0 to 3 for the beginner
  // steps, 4 for connectApp in power mode, nothing while the card is folded.
  QVariantMap row(int index) const { return c()["rows"].toList().at(index).toMap(); }
  // Reads the stored value, adds to it and writes it back whole, so steps done earlier and the
  // dismissed flag survive the call.
  void markDone(std::set<Item> items) {
    auto checklist = settings.setupChecklist();
    checklist.done.insert(items.begin(), items.end());
    settings.setupChecklist.set(checklist);
  }

  // The order of these members matters: settings is built from defaults, and destruction runs
  // backwards, so the state goes before the clock, the executor and the settings it was given.
  sys::SettingsStore defaults{home() / "settings.json"};
  Orvane::AppSettings settings{defaults};
  conc::MainExecutor main;
  conc::ManualClock clock;
  std::shared_ptr<Orvane::APIServerController> server;
  std::shared_ptr<Orvane::AppState> state;
  std::unique_ptr<OrvaneViews::ChatSettingsModel> chat;
  std::unique_ptr<OrvaneViews::SetupChecklistCardModel> card;
  int windowsOpened = 0;
};

// The ids in the order the card lists them. Power mode appends connectApp to these four.
const QStringList beginnerSteps{"loadModel", "firstChat", "tryAgent", "addFolder"};

}  // namespace

TEST_F(SetupListTest, NothingStoredShowsBothSwitchesOnAndEveryStepOfTheModeLeft) {
  EXPECT_TRUE(page()["discoveryCards"].toBool());
  EXPECT_TRUE(page()["showSetupList"].toBool());
  EXPECT_TRUE(page()["setupListEnabled"].toBool());
  EXPECT_EQ(page()["progress"].toString(), QStringLiteral("4 of 4 things left to try."));
  // No mode has been stored yet. The same four steps must come out here and after beginner mode is
  // set explicitly.
  EXPECT_EQ(rowIDs(), beginnerSteps);
  settings.mode.set(Orvane::AppMode::beginner);
  EXPECT_EQ(page()["progress"].toString(), QStringLiteral("4 of 4 things left to try."));
  EXPECT_EQ(rowIDs(), beginnerSteps);
  settings.mode.set(Orvane::AppMode::power);
  EXPECT_EQ(page()["progress"].toString(), QStringLiteral("5 of 5 things left to try."));
  EXPECT_EQ(rowIDs(), beginnerSteps + QStringList{"connectApp"});
  EXPECT_EQ(c()["chip"].toString(), QStringLiteral("5 left"));
}

TEST_F(SetupListTest, ABeginnerWhoDidEverythingSeesItDoneAndPowerModeReopensTheLastStep) {
  markDone({Item::connectApp});  // outside the beginner list: counted nowhere
  EXPECT_EQ(page()["progress"].toString(), QStringLiteral("4 of 4 things left to try."));
  EXPECT_EQ(c()["chip"].toString(), QStringLiteral("4 left"));
  markDone({Item::loadModel, Item::firstChat, Item::tryAgent, Item::addFolder});
  // All four beginner steps are done now, so nothing is left to show: the switch is disabled and
  // the card is gone.
  EXPECT_EQ(page()["progress"].toString(), QStringLiteral("You've done everything on the list."));
  EXPECT_FALSE(page()["setupListEnabled"].toBool());
  EXPECT_FALSE(c()["visible"].toBool());

  settings.mode.set(Orvane::AppMode::power);
  // Writes the whole value instead of calling markDone, which could only add: connectApp was
  // marked done above and has to be open again. Five power steps less four done ones leave 1 of 5.
  settings.setupChecklist.set(
      OrvaneCore::SetupChecklist{{Item::loadModel, Item::firstChat, Item::tryAgent, Item::addFolder}, false});
  EXPECT_EQ(page()["progress"].toString(), QStringLiteral("1 of 5 things left to try."));
  EXPECT_TRUE(page()["setupListEnabled"].toBool());
  EXPECT_TRUE(c()["visible"].toBool());
}

TEST_F(SetupListTest, DoneRowsAreTickedAndDisabledInTableOrderAndFoldingKeepsTheChip) {
  // These are positions 1 and 3 of the beginner list, so the chip shows 4 - 2 = 2 left, while the
  // done rows stay in their places.
  markDone({Item::firstChat, Item::addFolder});
  EXPECT_EQ(c()["chip"].toString(), QStringLiteral("2 left"));
  EXPECT_EQ(rowIDs(), beginnerSteps);
  for (int i : {1, 3}) {
    EXPECT_TRUE(row(i)["done"].toBool());
    EXPECT_EQ(row(i)["symbol"].toString(), QStringLiteral("checkmark.circle.fill"));
    EXPECT_EQ(row(i)["accessibleValue"].toString(), QStringLiteral("Done"));
  }
  EXPECT_FALSE(row(0)["done"].toBool());
  EXPECT_EQ(row(0)["symbol"].toString(), QStringLiteral("cpu"));
  EXPECT_EQ(row(0)["title"].toString(), QStringLiteral("Load a model"));
  // A done step cannot be tapped.
  state->chats.workMode.set(Orvane::WorkMode::code);
  // For an open step this would switch to chat mode. The mode was set to code just before, so
  // finding it unchanged shows that the call did nothing.
  card->perform(QStringLiteral("firstChat"));
  EXPECT_EQ(state->chats.workMode(), Orvane::WorkMode::code);

  EXPECT_EQ(c()["chevron"].toString(), QStringLiteral("chevron.down"));
  card->toggleExpanded();
  // Folding empties the rows in the model's data itself, while the chip goes on counting the open
  // steps.
  EXPECT_TRUE(c()["rows"].toList().isEmpty());
  EXPECT_EQ(c()["chip"].toString(), QStringLiteral("2 left"));
  EXPECT_EQ(c()["chevron"].toString(), QStringLiteral("chevron.right"));
  card->toggleExpanded();
  EXPECT_EQ(rowIDs(), beginnerSteps);
}

TEST_F(SetupListTest, HidingInTheSidebarTurnsTheSwitchOffAndTheSwitchBringsTheCardBackWithItsProgress) {
  markDone({Item::loadModel});
  card->hide();
  EXPECT_FALSE(c()["visible"].toBool());
  EXPECT_FALSE(page()["showSetupList"].toBool());
  // The tip switch is a setting of its own.
  chat->setDiscoveryCards(false);
  EXPECT_FALSE(settings.discoveryCards());
  EXPECT_TRUE(settings.setupChecklist().dismissed);
  chat->setDiscoveryCards(true);

  {  // Hidden across a restart.
    // A second settings object over the same store knows only what was written there, so the
    // dismissed flag and the done steps must both have been stored.
    Orvane::AppSettings again(defaults);
    EXPECT_TRUE(again.setupChecklist().dismissed);
    EXPECT_EQ(again.setupChecklist().done, std::set<Item>{Item::loadModel});
  }
  chat->setShowSetupList(true);
  EXPECT_TRUE(c()["visible"].toBool());
  EXPECT_TRUE(row(0)["done"].toBool());
  EXPECT_TRUE(settings.discoveryCards());

  // With nothing left the switch cannot bring the card back.
  card->hide();
  // markDone keeps the dismissed flag. Together with loadModel from the start of the test all four
  // steps are done.
  markDone({Item::firstChat, Item::tryAgent, Item::addFolder});
  chat->setShowSetupList(true);
  EXPECT_FALSE(c()["visible"].toBool());
}

TEST_F(SetupListTest, TryAnAgentWithoutItsAgentsOpensSkillsAndFirstChatOnAnEmptyChatOnlySwitchesMode) {
  card->perform(QStringLiteral("tryAgent"));
  EXPECT_EQ(state->links.settingsTab(), OrvaneCore::SettingsSection::skills);
  EXPECT_EQ(windowsOpened, 1);
  EXPECT_EQ(state->chats.workMode(), Orvane::WorkMode::chat);

  // A random id with no stored messages stands for the empty chat. It must still be selected at
  // the end, because firstChat reuses it instead of making another.
  const auto empty = OrvaneCore::UUID::random();
  state->chats.selectedChatID.set(empty);
  state->chats.workMode.set(Orvane::WorkMode::code);
  state->chats.screen.set(Orvane::SidebarItem::models());
  card->perform(QStringLiteral("firstChat"));
  main.runUntilIdle();
  EXPECT_EQ(state->chats.workMode(), Orvane::WorkMode::chat);
  // The models screen was open before the call. No screen now means that the chat is in front
  // again.
  EXPECT_EQ(state->chats.screen(), std::nullopt);
  EXPECT_EQ(state->chats.selectedChatID(), std::optional(empty));

  card->perform(QStringLiteral("loadModel"));
  EXPECT_EQ(state->chats.screen(), std::optional(Orvane::SidebarItem::models()));
}

TEST_F(SetupListTest, TheRunningServerTicksConnectAnAppEvenInBeginnerMode) {
  // Tracking is switched on first, then the test writes the server's running state itself, so no
  // real server has to start.
  state->flows().launch.trackSetupItems();
  server->state.set(APIServerKit::APIServer::Running{"127.0.0.1", 1234});
  // The tick may need Qt events as well as the main executor, so both are run until it is stored.
  EXPECT_TRUE(processEventsUntil([&] {
    main.runUntilIdle();
    return settings.setupChecklist().done.contains(Item::connectApp);
  }));
  EXPECT_EQ(rowIDs(), beginnerSteps);  // not listed here
  settings.mode.set(Orvane::AppMode::power);
  // Power mode lists connectApp at index 4, already ticked from beginner mode, which leaves 5 - 1
  // = 4.
  EXPECT_TRUE(row(4)["done"].toBool());
  EXPECT_EQ(c()["chip"].toString(), QStringLiteral("4 left"));
}

TEST_F(SetupListTest, TheCardDrawsItsRowsAndFoldsInQml) {
  // The types and the import path have to be in place before setData, which compiles QML that
  // imports them.
  OrvaneViews::registerViewTypes();
  QQmlEngine engine;
  engine.addImportPath(OrvaneViews::qmlImportPath);
  markDone({Item::loadModel});
  QQmlComponent component(&engine);
  component.setData(
      "import QtQuick\nimport Orvane.Views.Settings\nWindow { width: 260; height: 300; property var card\n"
      "  SetupChecklistCard { width: parent.width; model: card } }",
      QUrl("qrc:/setup-checklist-test/card.qml"));
  // The card is passed as an initial property, so the bindings have their model from the start. A
  // failed creation leaves the pointer null, and the assertion prints the component's errors.
  std::unique_ptr<QQuickWindow> shown(qobject_cast<QQuickWindow*>(
      component.createWithInitialProperties({{"card", QVariant::fromValue<QObject*>(card.get())}})));
  ASSERT_TRUE(shown) << component.errorString().toStdString();
  shown->show();
  const auto settle = [] {
    for (int i = 0; i < 10; ++i) QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
  };
  settle();
  // Searches the visual children depth first and ignores visibility. A null result therefore means
  // that the item does not exist, while a hidden item is still found and has to be asked with
  // isVisible(). It is a std::function because it calls itself.
  const std::function<QQuickItem*(QQuickItem*, const QString&)> below = [&](QQuickItem* item, const QString& name) {
    if (item->objectName() == name) return item;
    for (auto* child : item->childItems())
      if (auto* found = below(child, name)) return found;
    return static_cast<QQuickItem*>(nullptr);
  };
  const auto find = [&](const char* name) { return below(shown->contentItem(), QString::fromLatin1(name)); };
  ASSERT_TRUE(find("setupRow-loadModel"));
  EXPECT_FALSE(find("setupRow-loadModel")->isEnabled());
  EXPECT_TRUE(find("setupRow-firstChat")->isEnabled());
  EXPECT_EQ(find("setupRow-connectApp"), nullptr);
  EXPECT_EQ(find("setupChip")->property("text").toString(), QStringLiteral("3 left"));
  card->toggleExpanded();
  settle();
  // Folding removes the row's item from the tree, while the chip stays visible.
  EXPECT_EQ(find("setupRow-firstChat"), nullptr);
  EXPECT_TRUE(find("setupChip")->isVisible());
  card->hide();
  settle();
  EXPECT_FALSE(find("setupChecklistCard")->isVisible());
  shown.reset();
  // Deferred deletions are normally left to an event loop, and none runs here. They are delivered
  // by hand while the engine and the card still exist.
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
}
