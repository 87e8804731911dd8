// The general page's model over a real root state and settings file, with
// the operations other areas own (the autostart entry, the shortcut's
// problem, the history switch and deleting all history) as fakes, and the
// real local server owner on 127.0.0.1 for the mode switch.
#include <Orvane/Views/settings/GeneralSettingsModel.hpp>

#include <cstdlib>
#include <stdexcept>

#include <arpa/inet.h>

#include <QCoreApplication>
#include <QLocale>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickWindow>
#include <QVariantList>

#include <EngineKit/EngineManager.hpp>
#include <HardwareKit/HardwareSnapshot.hpp>
#include <StorageKit/ModelLibrary.hpp>
#include <sql/Database.hpp>
#include <conc/Clock.hpp>
#include <conc/MainExecutor.hpp>
#include <sys/SettingsStore.hpp>

#include <Orvane/launch/AppFlows.hpp>
#include <Orvane/server/APIServerController.hpp>
#include <Orvane/launch/AppDatabase.hpp>
#include <Orvane/state/AppState.hpp>
#include <Orvane/Views/window/MainWindowModel.hpp>
#include <Orvane/Views/window/ViewTypes.hpp>

#include "ServingController.hpp"
#include "ViewsTestEnvironment.hpp"
#include "support/LoopbackPort.hpp"

namespace {

// The tests call the page model's setters and read the outcome from the map that view() returns,
// from the settings, and from the members the fake seams write to. The fixture builds the
// settings, the server's owner, the root state and the page in that order, since each is handed
// what came before it, and takes them down starting with the page. Server starts and stops finish
// later, so a test waits for them with pumpUntil. The last test loads the real QML page and
// presses its buttons by object name.
class GeneralPageTest : public ViewsTest::FreshHome {
 protected:
  GeneralPageTest() {
    // The default locale belongs to the whole process. US English makes "deu" read "German"
    // whatever the computer's language, and the destructor puts the C locale back.
    QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedStates));
    ::setenv("ORVANE_SECRET_STORE", "file", 1);
    // The port is stored before anything is built on these settings, so no later reader sees the
    // default port.
    settings.apiServerPort.set(TestSupport::freeLoopbackPort());
    serving = std::make_unique<ViewsTest::ServingController>(
        home(), settings, main, OrvaneCore::Keychain{"com.brisvale.orvane.general-tests"},
        HardwareKit::HardwareSnapshot::reference(8, std::nullopt, 8));
    // The test shares the owner it hands to the root state, so it can ask isRunning() directly.
    server = serving->server;
    state = makeRootState(defaults, settings, main, clock, server);
    OrvaneViews::GeneralSettingsModel::Seams seams;
    // The seams capture the fixture and read its members when called, so a test changes a fake by
    // assigning to the member.
    seams.opensAtLogin = [this] { return autostartEntry; };
    seams.setOpenAtLogin = [this](bool on) {
      // The throw comes before the assignment, so a refused change leaves the entry as it was.
      if (refuseLogin) throw std::runtime_error("Permission denied");
      autostartEntry = on;
    };
    seams.hotKeyProblem = [this] { return hotKeyProblem; };
    // A list rather than a flag, so a repeated call would show too.
    seams.applyHistoryEnabled = [this](bool on) { historyApplied.push_back(on); };
    seams.deleteAllHistory = [this] { ++deletions; };
    seams.recognitionLanguages = [] { return std::vector<std::string>{"deu", "eng", "xyzq"}; };
    page = std::make_unique<OrvaneViews::GeneralSettingsModel>(*state, state->flows().server, std::move(seams));
  }
  // The page goes first because its seams point into this fixture and it refers to the root state.
  // Stopping the server needs the main executor pumped, and a last run clears what is still queued
  // while the members exist.
  ~GeneralPageTest() override {
    page.reset();
    serving->stop(main, [this](const std::function<bool()>& done) { return pumpUntil(done); });
    main.runUntilIdle();
    QLocale::setDefault(QLocale::c());
  }
  QVariantMap v() const { return page->view(); }
  // Each check drains the main executor before it asks done(), so work posted there moves on
  // together with Qt's events.
  bool pumpUntil(const std::function<bool()>& done) {
    return processEventsUntil([&] {
      main.runUntilIdle();
      return done();
    });
  }

  // Declaration order matters: settings refers to defaults, so the store must be made first and
  // destroyed last.
  sys::SettingsStore defaults{home() / "settings.json"};
  Orvane::AppSettings settings{defaults};
  conc::MainExecutor main;
  conc::ManualClock clock;
  std::unique_ptr<ViewsTest::ServingController> serving;
  std::shared_ptr<Orvane::APIServerController> server;
  std::shared_ptr<Orvane::AppState> state;
  std::unique_ptr<OrvaneViews::GeneralSettingsModel> page;
  bool autostartEntry = false;
  bool refuseLogin = false;
  std::optional<std::string> hotKeyProblem;
  std::vector<bool> historyApplied;
  int deletions = 0;
};

}  // namespace

TEST_F(GeneralPageTest, NothingStoredShowsTheDefaultsAndNoUpdatesOrDockRows) {
  EXPECT_EQ(v()["mode"].toString(), QStringLiteral("beginner"));
  EXPECT_EQ(v()["modeCaption"].toString(),
            QStringLiteral("Beginner keeps things simple: Orvane picks settings that run well on this computer."));
  EXPECT_EQ(v()["useCase"].toString(), QStringLiteral("chat"));
  for (const char* on : {"historyEnabled", "modelWrittenTitles", "groupActivity", "notifyApprovals", "notifyQuestions"})
    EXPECT_TRUE(v()[on].toBool()) << on;
  for (const char* off : {"hotKeyEnabled", "keepInMenuBar", "notifyBackgroundOnly", "openAtLogin"})
    EXPECT_FALSE(v()[off].toBool()) << off;
  EXPECT_EQ(v()["shortcutIndex"].toInt(), 0);
  EXPECT_EQ(v()["shortcuts"].toList().at(0).toMap()["text"].toString(), QStringLiteral("Alt+Space"));
  EXPECT_EQ(v()["shortcuts"].toList().size(), 5);
  EXPECT_EQ(v()["languageIndex"].toInt(), 0);
  const auto languages = v()["languages"].toList();
  // One automatic row and the three identifiers from the fake: "deu" is row 1, "eng" row 2 and
  // "xyzq" row 3.
  ASSERT_EQ(languages.size(), 4);
  EXPECT_EQ(languages.at(0).toMap()["text"].toString(), QStringLiteral("Find it automatically"));
  EXPECT_EQ(languages.at(1).toMap()["text"].toString(), QStringLiteral("German"));
  EXPECT_EQ(languages.at(3).toMap()["text"].toString(), QStringLiteral("xyzq"));  // no name: the identifier
  // contains() is needed here: reading a missing key from the map gives an empty value, which
  // would pass for a switch that is off.
  EXPECT_FALSE(v().contains("updatesBeta"));
  EXPECT_FALSE(v().contains("hideDockIcon"));

  // The login switch shows the entry as it is when the page is made anew.
  autostartEntry = true;
  page->appear();
  EXPECT_TRUE(v()["openAtLogin"].toBool());
}

TEST_F(GeneralPageTest, PowerUserChangesTheCaptionAtOnceAndStartsTheEnabledServerWhichBeginnerStops) {
  settings.apiServerEnabled.set(true);
  page->setMode(QStringLiteral("power"));
  // Read before any events are pumped, so the caption has to change within setMode itself.
  EXPECT_EQ(v()["modeCaption"].toString(),
            QStringLiteral("Power user shows every model variant, context length, sampling and memory settings."));
  EXPECT_EQ(defaults.string("orvane.mode"), std::optional<std::string>("power"));
  // An assertion, because the later wait for the stop would succeed at once if the server had
  // never run.
  ASSERT_TRUE(pumpUntil([&] { return server->isRunning(); }));

  page->setMode(QStringLiteral("beginner"));
  EXPECT_EQ(v()["mode"].toString(), QStringLiteral("beginner"));
  EXPECT_TRUE(pumpUntil([&] { return !server->isRunning(); }));
  EXPECT_TRUE(settings.apiServerEnabled()) << "the switch keeps its value";
}

TEST_F(GeneralPageTest, TheShortcutSwitchEnablesThePickerAndOnlyOfferedShortcutsAreStored) {
  page->setHotKeyEnabled(true);
  EXPECT_TRUE(v()["hotKeyEnabled"].toBool());
  // The picker stores an identifier, not a row: this one is the fourth choice, row 3.
  page->setHotKey(QStringLiteral("option+command+40"));
  EXPECT_EQ(v()["shortcutIndex"].toInt(), 3);
  EXPECT_EQ(v()["shortcuts"].toList().at(3).toMap()["text"].toString(), QStringLiteral("Ctrl+Alt+K"));
  page->setHotKey(QStringLiteral("option+99"));  // not a choice
  EXPECT_EQ(settings.quickAskHotKeyID(), "option+command+40");
  // Setting the value directly goes round the page's check of offered shortcuts.
  settings.quickAskHotKeyID.set("control+12");  // stored elsewhere: no item selected
  EXPECT_EQ(v()["shortcutIndex"].toInt(), -1);

  // The registrar's problem shows under the picker.
  hotKeyProblem = "Alt+Space is already used by another app. Pick a different shortcut.";
  page->refresh();
  EXPECT_EQ(v()["hotKeyProblem"].toString(), QString::fromStdString(*hotKeyProblem));
  hotKeyProblem.reset();
  page->refresh();
  EXPECT_EQ(v()["hotKeyProblem"].toString(), QString());
}

TEST_F(GeneralPageTest, ARefusedLoginChangeSpringsBackWithTheMessageUntilALaterSuccess) {
  refuseLogin = true;
  // The page catches the seam's exception, puts its text into the message and shows the entry's
  // real state, still off.
  page->changeLoginItem(true);
  EXPECT_FALSE(v()["openAtLogin"].toBool());
  EXPECT_EQ(v()["loginProblem"].toString(),
            QStringLiteral("The computer didn't change the login item: Permission denied You can set it in your "
                           "desktop's settings for apps that start at login."));
  refuseLogin = false;
  page->changeLoginItem(true);
  EXPECT_TRUE(v()["openAtLogin"].toBool());
  EXPECT_EQ(v()["loginProblem"].toString(), QString());
  // The fake entry is checked itself, which proves that switching off reaches the seam.
  page->changeLoginItem(false);
  EXPECT_FALSE(autostartEntry);
}

TEST_F(GeneralPageTest, HistoryAndDeletionGoThroughTheirOwnersAndTheSwitchesAreStored) {
  page->setHistoryEnabled(false);
  EXPECT_FALSE(settings.historyEnabled());
  // Exactly one call, with false: the change is both stored and passed to the history's owner.
  EXPECT_EQ(historyApplied, std::vector<bool>{false});
  EXPECT_EQ(deletions, 0);   // the page's button only asks for confirmation
  page->deleteAllHistory();  // the confirmation's button
  EXPECT_EQ(deletions, 1);

  // Pairs each name in the view with its key in the file, so a switch wired to another's key
  // fails.
  const struct {
    const char* name;
    const char* key;
  } switches[] = {
      {"notifyBackgroundOnly", "orvane.notifications.backgroundOnly"},
      {"notifyApprovals", "orvane.notifications.approvals"},
      {"notifyQuestions", "orvane.notifications.questions"},
      {"keepInMenuBar", "orvane.menuBar.keep"},
      {"modelWrittenTitles", "orvane.chat.modelWrittenTitles"},
      {"groupActivity", "orvane.chat.groupActivity"},
  };
  for (const auto& s : switches) {
    const bool was = v()[s.name].toBool();
    // Flipping the present value tests both directions: notifyBackgroundOnly goes from false to
    // true, notifyApprovals from true to false.
    page->setSwitch(QString::fromLatin1(s.name), !was);
    EXPECT_EQ(v()[s.name].toBool(), !was) << s.name;
    EXPECT_EQ(defaults.boolean(s.key), !was) << s.key;
  }
  page->setRecognitionLanguage(QStringLiteral("deu"));
  EXPECT_EQ(v()["languageIndex"].toInt(), 1);
  page->setUseCase(QStringLiteral("both"));
  EXPECT_EQ(defaults.string("orvane.useCase"), std::optional<std::string>("both"));
}

namespace {

// Searches depth first through the visual children, the item itself included, and returns null
// when no name matches.
QQuickItem* generalPageItem(QQuickItem* item, const QString& name) {
  if (item->objectName() == name) return item;
  for (auto* child : item->childItems())
    if (auto* found = generalPageItem(child, name)) return found;
  return nullptr;
}

}  // namespace

TEST_F(GeneralPageTest, DeleteAllHistoryDeletesNothingUntilTheConfirmationIsAccepted) {
  OrvaneViews::registerViewTypes();
  QQmlEngine engine;
  // The import path must be set before the component is loaded, or its Orvane import could not be
  // found there.
  engine.addImportPath(OrvaneViews::qmlImportPath);
  QQmlComponent component(&engine);
  component.setData(
      "import QtQuick\nimport Orvane.Views.Settings\nWindow { width: 700; height: 900; property var general\n"
      "  GeneralSettingsPage { anchors.fill: parent; model: general } }",
      QUrl("qrc:/general-settings-test/page.qml"));
  ASSERT_TRUE(component.isReady()) << component.errorString().toStdString();
  // The model is given as an initial property, so it is already set when the page's bindings first
  // run. The caller owns the created window, hence the unique_ptr.
  std::unique_ptr<QQuickWindow> shown(qobject_cast<QQuickWindow*>(
      component.createWithInitialProperties({{"general", QVariant::fromValue<QObject*>(page.get())}})));
  ASSERT_TRUE(shown);
  shown->show();
  // Handling one event can post another, so ten short rounds are run, each limited to 10 ms.
  const auto settle = [] {
    for (int i = 0; i < 10; ++i) QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
  };
  settle();
  auto* button = generalPageItem(shown->contentItem(), QStringLiteral("deleteAllHistoryButton"));
  auto* pageItem = generalPageItem(shown->contentItem(), QStringLiteral("generalSettingsPage"));
  ASSERT_TRUE(button && pageItem);
  // Emits the signal by name, with no mouse event, so the button's place on the screen doesn't
  // matter.
  QMetaObject::invokeMethod(button, "clicked");
  settle();
  EXPECT_TRUE(pageItem->property("confirmDeleteHistory").toBool());
  EXPECT_EQ(deletions, 0);
  // The dialog's own button.
  auto* confirm = generalPageItem(shown->contentItem(), QStringLiteral("confirmDeleteHistoryButton"));
  // The visual tree may not hold the dialog's content at this point, so the second search follows
  // QObject parents instead.
  if (!confirm) {
    for (auto* item : shown->contentItem()->findChildren<QQuickItem*>())
      if (item->objectName() == QStringLiteral("confirmDeleteHistoryButton")) confirm = item;
  }
  ASSERT_TRUE(confirm);
  QMetaObject::invokeMethod(confirm, "clicked");
  settle();
  EXPECT_EQ(deletions, 1);
  EXPECT_FALSE(pageItem->property("confirmDeleteHistory").toBool());
  // The window must go before the engine that made it. Deferred deletions are then delivered at
  // once, while the engine and the page model still exist.
  shown.reset();
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
}
