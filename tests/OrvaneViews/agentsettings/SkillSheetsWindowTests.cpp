// The skill sheets in the real settings and main windows: the skills page's
// buttons open the create-skill and install-skill sheets over the settings
// window, the root state's requests (the /skill command, the menu) open them
// over the main window, and every way of closing them drops them.
#include <filesystem>
#include <fstream>
#include <memory>

#include <QCoreApplication>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickWindow>

#include <AgentKit/agents/CustomAgent.hpp>
#include <OrvaneCore/net/DeepLink.hpp>
#include <conc/Clock.hpp>
#include <conc/MainExecutor.hpp>
#include <sys/SettingsStore.hpp>

#include <Orvane/state/AppState.hpp>
#include <Orvane/Views/chat/ComposerModel.hpp>
#include <Orvane/Views/window/MainWindowModel.hpp>
#include <Orvane/Views/markdown/RichMarkdownItems.hpp>
#include <Orvane/Views/agentsettings/CreateSkillSheetModel.hpp>
#include <Orvane/Views/agentsettings/InstallSkillSheetModel.hpp>
#include <Orvane/Views/agentsettings/SkillSheets.hpp>
#include <Orvane/Views/agentsettings/SkillsSettingsModel.hpp>
#include <Orvane/Views/window/ViewTypes.hpp>
#include <Orvane/Views/window/SettingsWindowModel.hpp>
#include <Orvane/workspace/WorkspaceRestore.hpp>

#include "ViewsTestEnvironment.hpp"

namespace {

// Fixture with one root state, a settings window model over it and a QML window that exists only
// after showWindow(). The tests call the models directly and then wait for the QML items to
// follow, so they cover the path from model to screen and not the mouse clicks.
class SkillSheetsWindowTest : public ViewsTest::FreshHome {
 protected:
  SkillSheetsWindowTest() {
    state = makeRootState(defaults, settings, main, clock);
    window = std::make_unique<OrvaneViews::SettingsWindowModel>(*state, OrvaneViews::SettingsWindowModel::Pages{});
  }
  // The order matters: the QML window goes first, while the model it was given still exists.
  // Sending the DeferredDelete events by hand finishes pending deleteLater() calls, then the model
  // goes, and work left on the executor runs while the state is still alive.
  ~SkillSheetsWindowTest() override {
    shown.reset();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    window.reset();
    main.runUntilIdle();
  }
  // Returns void because ASSERT macros need it; a failed assertion leaves only this helper. The
  // types and the import path are registered before the component is made, since loading the QML
  // resolves its imports.
  void showWindow() {
    OrvaneViews::registerViewTypes();
    engine.addImportPath(OrvaneViews::qmlImportPath);
    OrvaneViews::registerMarkdownViews(engine);
    QQmlComponent component(&engine, QUrl("qrc:/qt/qml/Orvane/Views/SettingsWindow.qml"));
    ASSERT_TRUE(component.isReady()) << component.errorString().toStdString();
    // The model is passed as an initial property, so it is set before the window's bindings are
    // first evaluated. The caller owns the created object, and `shown` takes it over.
    shown.reset(qobject_cast<QQuickWindow*>(
        component.createWithInitialProperties({{"settings", QVariant::fromValue<QObject*>(window.get())}})));
    ASSERT_TRUE(shown);
    shown->show();
    // The tab is chosen through the root state's links, and the page item appears only once events
    // have run.
    state->links.settingsTab.set(OrvaneCore::SettingsSection::skills);
    ASSERT_TRUE(processEventsUntil([&] { return item("skillsSettingsPage") != nullptr; }));
  }
  // Gives null when no such item exists. Look items up again after each wait instead of keeping
  // the pointer, because closing a sheet drops its items.
  QQuickItem* item(const char* name) const {
    return ViewsTest::itemNamed(shown->contentItem(), QString::fromLatin1(name));
  }
  // A sheet's content lies in the window's overlay while it shows.
  bool sheetShows(const char* name) const {
    // A missing item and a hidden one both count as not showing, so a wait for closing accepts
    // either.
    const auto* found = item(name);
    return found && found->isVisible();
  }
  OrvaneViews::SkillsSettingsModel& page() const {
    return *qobject_cast<OrvaneViews::SkillsSettingsModel*>(window->skills());
  }
  OrvaneViews::SkillSheets& sheets() const { return *qobject_cast<OrvaneViews::SkillSheets*>(window->skillSheets()); }

  // Declaration order is part of the setup: the settings refer to `defaults`, the state is built
  // from the four members above it, and `shown` comes after the engine so that it is destroyed
  // before it.
  sys::SettingsStore defaults{home() / "settings.json"};
  Orvane::AppSettings settings{defaults};
  conc::MainExecutor main;
  conc::ManualClock clock;
  std::shared_ptr<Orvane::AppState> state;
  std::unique_ptr<OrvaneViews::SettingsWindowModel> window;
  QQmlEngine engine;
  std::unique_ptr<QQuickWindow> shown;
};

}  // namespace

TEST_F(SkillSheetsWindowTest, TheSkillsPageOpensBothSheetsAndClosingDropsThem) {
  showWindow();
  EXPECT_TRUE(page().view()["canCreate"].toBool());
  EXPECT_TRUE(page().view()["canInstall"].toBool());

  page().createSkill();
  ASSERT_TRUE(processEventsUntil([&] { return sheetShows("createSkillSheet"); }));
  EXPECT_TRUE(item("saveSkill")->isEnabled()) << "the template names my-skill";
  EXPECT_FALSE(item("draftFromSession")->isVisible()) << "no model is loaded";
  qobject_cast<OrvaneViews::CreateSkillSheetModel*>(sheets().createSheet())->cancel();
  // Both sides are awaited: the presenter has let go of its sheet model, and the QML content has
  // left the window.
  ASSERT_TRUE(processEventsUntil([&] { return !sheets().createSheet() && !sheetShows("createSkillSheet"); }));

  page().installSkill();
  ASSERT_TRUE(processEventsUntil([&] { return sheetShows("installSkillSheet"); }));
  EXPECT_FALSE(item("fetchSkill")->isEnabled()) << "a blank address";
  EXPECT_FALSE(item("installStagedSkill")->isEnabled());
  auto* install = qobject_cast<OrvaneViews::InstallSkillSheetModel*>(sheets().installSheet());
  // Called on the model, past the disabled button, so the model's own check of the address has to
  // produce the error.
  install->fetch();  // Return in the blank field
  ASSERT_TRUE(processEventsUntil([&] {
    // Draining the executor inside the predicate lets work posted there finish while Qt events are
    // being processed.
    main.runUntilIdle();
    return !install->fetching() && item("installSkillError") && item("installSkillError")->isVisible();
  }));
  EXPECT_EQ(item("installSkillError")->property("text").toString(),
            "Enter a valid https:// URL to a GitHub skill repository or SKILL.md file.");
  // `install` must not be used after this, as the presenter drops the model when the sheet closes.
  install->cancel();
  ASSERT_TRUE(processEventsUntil([&] { return !sheets().installSheet() && !sheetShows("installSkillSheet"); }));
}

TEST_F(SkillSheetsWindowTest, AnEmptyPageShowsItsTextsAndButtonsAndAgentRowsShowTheirAvatars) {
  showWindow();
  ASSERT_TRUE(item("noSkillsCaption"));
  EXPECT_TRUE(item("noSkillsCaption")->isVisible());
  // No agents: the section keeps its buttons and help, and has no row.
  EXPECT_TRUE(item("openAgentsFolder")->isVisible());
  EXPECT_TRUE(item("agentsHelp")->isVisible());
  EXPECT_FALSE(item("agentRowAvatar"));

  const auto folder = AgentKit::CustomAgentLibrary::defaultUserURL();
  std::filesystem::create_directories(folder);
  // The temporary stream is closed at the end of the statement, so the file is complete before
  // refresh() reads it.
  std::ofstream(folder / "reviewer.md") << "---\ndescription: Reviews code\navatar: \U0001F9D0\n---\nReview carefully.\n";
  page().refresh();
  ASSERT_TRUE(processEventsUntil([&] { return item("agentRowAvatar") != nullptr; }));
  const auto* avatar = item("agentRowAvatar");
  // The emoji from the front matter differs from the fallback checked below, so this proves that
  // the avatar field was read.
  EXPECT_EQ(avatar->property("shownText").toString(), QString::fromUtf8("\U0001F9D0"));
  EXPECT_EQ(avatar->property("size").toDouble(), 16.0);
  EXPECT_EQ(avatar->property("fallback").toString(), QString::fromUtf8("\U0001F916"));
  EXPECT_EQ(avatar->property("folder").toString(), QString::fromStdString(folder.string()));
}

TEST_F(SkillSheetsWindowTest, TheMainWindowShowsTheSheetsTheRootStateAsksFor) {
  settings.onboardingStep.set("done");
  settings.startersOffered.set(true);
  OrvaneViews::registerViewTypes();
  engine.addImportPath(OrvaneViews::qmlImportPath);
  OrvaneViews::registerMarkdownViews(engine);
  OrvaneViews::ComposerModel::Actions actions;
  actions.send = [](std::string) { return false; };
  actions.canStartTurn = [] { return true; };
  // Declared before the model, which keeps a pointer to it through the services, so it is
  // destroyed after the model.
  Orvane::WorkspaceRestoreRun run;
  OrvaneViews::MainWindowModel::Services services;
  services.restoreRun = &run;
  OrvaneViews::MainWindowModel model(*state, actions, std::move(services));
  QQmlComponent component(&engine, QUrl("qrc:/qt/qml/Orvane/Views/MainWindow.qml"));
  shown.reset(qobject_cast<QQuickWindow*>(
      component.createWithInitialProperties({{"model", QVariant::fromValue<QObject*>(&model)}})));
  ASSERT_TRUE(shown) << component.errorString().toStdString();
  shown->show();
  auto& presenter = *qobject_cast<OrvaneViews::SkillSheets*>(model.skillSheets());

  // The flag in the root state is the request itself; nothing here calls the presenter to open the
  // sheet.
  state->agents.showCreateSkillSheet.set(true);
  ASSERT_TRUE(processEventsUntil([&] { return sheetShows("createSkillSheet"); }));
  // Save closes the sheet and answers the request.
  qobject_cast<OrvaneViews::CreateSkillSheetModel*>(presenter.createSheet())->save();
  ASSERT_TRUE(processEventsUntil([&] { return !sheetShows("createSkillSheet"); }));
  EXPECT_FALSE(state->agents.showCreateSkillSheet());
  // Nothing was typed in, so the saved name is the one in the template.
  EXPECT_EQ(state->agents.agentNotice(), "Saved skill \u201Cmy-skill\u201D.");

  state->agents.showInstallSkillSheet.set(true);
  ASSERT_TRUE(processEventsUntil([&] { return sheetShows("installSkillSheet"); }));
  // Here the flag drives the sheet: clearing it must close the sheet without cancel() or an
  // install.
  state->agents.showInstallSkillSheet.set(false);  // closed from outside
  ASSERT_TRUE(processEventsUntil([&] { return !presenter.installSheet() && !sheetShows("installSkillSheet"); }));
  // A second request starts afresh.
  state->agents.showCreateSkillSheet.set(true);
  ASSERT_TRUE(processEventsUntil([&] { return sheetShows("createSkillSheet"); }));
  auto* fresh = qobject_cast<OrvaneViews::CreateSkillSheetModel*>(presenter.createSheet());
  ASSERT_TRUE(fresh);
  // The field starts empty, so nothing of the sheet saved earlier is carried over.
  EXPECT_EQ(fresh->name(), "");
  // `model` is a local and dies before the fixture's destructor runs, so the window showing it has
  // to be closed here.
  shown.reset();
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
}
