/*
 * Checks the main window at two levels. The first fixture drives the window's model over a real
 * root state, with a manual clock and an executor that runs when the test drains it. The second
 * loads the window's QML over such a model, changes settings or state, lets the event loop and the
 * executor settle, and then reads items, menus, key presses and pixels. Windows opened within a
 * test share one settings store, which is how a layout saved by one reaches the next. Teardown
 * goes from the view to the models to the root state they were built on.
 */
#include <Orvane/Views/window/MainWindowModel.hpp>
#include <Orvane/Views/markdown/RichMarkdownItems.hpp>
#include <Orvane/Views/qt/ShortcutText.hpp>
#include <Orvane/Views/workspace/WorkspaceViewModel.hpp>
#include <Orvane/Views/window/ViewTypes.hpp>

#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <QKeySequence>
#include <QLocale>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickWindow>
#include <QTest>
#include <QUrl>

#include <conc/Clock.hpp>
#include <conc/MainExecutor.hpp>
#include <sys/SettingsStore.hpp>

#include <Orvane/state/AppState.hpp>
#include <Orvane/workspace/WorkspaceLayoutCoding.hpp>
#include <Orvane/workspace/WorkspaceRestore.hpp>

#include "StorageKit/ModelFixtures.hpp"
#include "ModelsFixture.hpp"
#include "ViewsTestEnvironment.hpp"

namespace {

using Orvane::WorkspaceDropEdge;
using Orvane::WorkspaceTab;
using OrvaneCore::UUID;
using OrvaneViews::MainWindowModel;
namespace Storage = Orvane::WorkspaceStorage;

// Model-level fixture. open() can be called several times, and the windows then share the state,
// the store and, unless told otherwise, one restore run.
class MainWindowTest : public ViewsTest::FreshHome {
 protected:
  MainWindowTest() {
    state = makeRootState(defaults, settings, main, clock);
    // The shared appearance model follows these settings (standard scale).
    settings.applyAppearance(false);
  }
  // Window models were built on the root state and go first. The agent is shut down before the
  // last drain, so what is still queued runs while the state exists.
  ~MainWindowTest() override {
    windows.clear();
    if (agent) agent->shutDown();
    main.runUntilIdle();
  }

  // A window of this run (or of a run of its own).
  MainWindowModel& open(Orvane::WorkspaceRestoreRun* ofRun = nullptr) {
    // A composer that may start a turn but whose send reports false, so no window test sends
    // anything.
    OrvaneViews::ComposerModel::Actions actions;
    actions.send = [](std::string) { return false; };
    actions.canStartTurn = [] { return true; };
    MainWindowModel::Services services;
    // The run is passed as a bare pointer: a window opened with a run of its own must be gone
    // before that run is.
    services.restoreRun = ofRun ? ofRun : &run;
    // Held through unique_ptr so that the reference returned stays valid when a later open makes
    // the vector grow.
    windows.push_back(std::make_unique<MainWindowModel>(*state, actions, std::move(services)));
    return *windows.back();
  }
  // An active coding session in code mode whose agent changed `files` files.
  void activeSession(int files) {
    // The agent is made and selected once; later calls change just its list of files, which lets a
    // table loop over counts on one session.
    if (!agent) {
      agent = makeAgent(main, "project");
      state->agents.agents.modify([&](auto& all) { all[agent->threadID] = agent; });
      state->chats.workMode.set(Orvane::WorkMode::code);
      state->chats.selectedSessionID.set(agent->threadID);
    }
    std::vector<AgentKit::ChangedFile> changed(static_cast<std::size_t>(files));
    agent->changedFiles.set(changed);
  }
  // A missing key gives an empty string, so callers can test for a saved layout without an
  // optional.
  std::string storedLayout() const {
    const auto data = defaults.data(std::string(Storage::layoutKey));
    return data ? std::string(data->begin(), data->end()) : std::string();
  }

  // The settings refer to the store, and the root state is made from store, settings, executor and
  // clock, so this order must stay.
  sys::SettingsStore defaults{home() / "settings.json"};
  Orvane::AppSettings settings{defaults};
  conc::MainExecutor main;
  conc::ManualClock clock;
  std::shared_ptr<Orvane::AppState> state;
  Orvane::WorkspaceRestoreRun run;
  std::vector<std::unique_ptr<MainWindowModel>> windows;
  std::shared_ptr<Orvane::AgentController> agent;
};

// The symbols list Command last, but the Linux form puts Ctrl first: Option-Command-I becomes
// Ctrl+Alt+I.
TEST(ShortcutText, LinuxFormsOfTheQuotedShortcuts) {
  const std::pair<const char*, const char*> cases[] = {
      {"\u2325\u2318I", "Ctrl+Alt+I"}, {"\u2318P", "Ctrl+P"}, {"\u21e7\u2318N", "Ctrl+Shift+N"},
      {"\u2325\u2318N", "Ctrl+Alt+N"}, {"\u2318,", "Ctrl+,"}, {"\u2318.", "Ctrl+."},
  };
  for (const auto& [mac, linux] : cases) EXPECT_EQ(OrvaneViews::shortcutText(mac), linux) << mac;
  // A shortcut is replaced when it fills a closed pair of parentheses. Plain words in parentheses
  // are kept, and so is a symbol whose parenthesis isn't closed.
  EXPECT_EQ(OrvaneViews::withShortcutTexts("Chat (\u23181) or work in a project folder (\u23182)"),
            "Chat (Ctrl+1) or work in a project folder (Ctrl+2)");
  EXPECT_EQ(OrvaneViews::withShortcutTexts("Notes (plain) stay (\u2318P"), "Notes (plain) stay (\u2318P");
}

TEST_F(MainWindowTest, TitlesScreensAndToolbarItems) {
  auto& window = open();
  EXPECT_FALSE(window.onboardingDone());
  settings.onboardingStep.set("models");
  EXPECT_FALSE(window.onboardingDone()) << "any step but done shows onboarding";
  settings.onboardingStep.set("done");
  EXPECT_TRUE(window.onboardingDone());

  EXPECT_EQ(window.windowTitle(), "Orvane");
  EXPECT_FALSE(window.mainTabShowsCodeEmpty());
  EXPECT_FALSE(window.showsWorkspaceMenu()) << "beginner mode, one pane with the main tab";
  // The file isn't written to disk; the tab needs just its path here.
  window.workspaceModel().model().open(WorkspaceTab::file((home() / "notes.txt").string()));
  EXPECT_TRUE(window.showsWorkspaceMenu()) << "a second tab brings the workspace menu";

  window.setWorkMode("code");
  EXPECT_EQ(window.windowTitle(), "Code");
  EXPECT_TRUE(window.mainTabShowsCodeEmpty());

  state->chats.screen.set(Orvane::SidebarItem::models());
  EXPECT_EQ(window.windowTitle(), "Models");
  EXPECT_EQ(window.screen(), "models");
  EXPECT_FALSE(window.showsWorkspaceMenu());
  EXPECT_FALSE(window.showsInspectorButton());
  // The work mode is code already, so this proves the call clears the screen even when the mode
  // itself doesn't change.
  window.setWorkMode("code");
  EXPECT_EQ(window.screen(), "") << "choosing Code leaves the Models screen";
  state->chats.screen.set(Orvane::SidebarItem::downloads());
  EXPECT_EQ(window.windowTitle(), "Downloads");

  EXPECT_EQ(window.quickOpenHelp(), "Quick Open (Ctrl+P)");
  EXPECT_EQ(window.modeHelp(), "Chat (Ctrl+1) or work in a project folder (Ctrl+2)");
  // Column widths follow the interface scale.
  EXPECT_EQ(window.sizes()["sidebarMinimum"].toDouble(), 200);
  settings.interfaceScale.set(OrvaneCore::InterfaceScale::snapping(1.5));
  EXPECT_EQ(window.sizes()["sidebarMaximum"].toDouble(), 480);
}

TEST_F(MainWindowTest, InspectorButtonBadgeHelpAndAvailability) {
  auto& window = open();
  // Two separate facts: the wish to show the inspector is on from the start, while whether it is
  // shown also depends on the mode. That is why switching to power mode reveals it with no toggle.
  EXPECT_TRUE(window.showInspector());
  EXPECT_FALSE(window.showsInspectorButton()) << "beginner chat mode has no inspector";
  EXPECT_FALSE(window.inspectorShown());
  settings.mode.set(Orvane::AppMode::power);
  EXPECT_TRUE(window.showsInspectorButton());
  EXPECT_TRUE(window.inspectorShown()) << "shown at once in power mode";

  // Nothing for 0, singular for 1, and a badge capped at 99+ while the help and the accessibility
  // value keep the full count of 100.
  const struct {
    int files;
    const char* badge;
    const char* help;
    const char* value;
  } cases[] = {
      {0, "", "Show or hide the inspector (Ctrl+Alt+I)", ""},
      {1, "1", "Show or hide the inspector (Ctrl+Alt+I). The agent changed 1 file.", "1 changed file"},
      {100, "99+", "Show or hide the inspector (Ctrl+Alt+I). The agent changed 100 files.", "100 changed files"},
  };
  for (const auto& c : cases) {
    activeSession(c.files);
    EXPECT_EQ(window.changedFileCount(), c.files);
    EXPECT_EQ(window.inspectorBadge(), c.badge) << c.files;
    EXPECT_EQ(window.inspectorHelp(), c.help) << c.files;
    EXPECT_EQ(window.inspectorAccessibilityValue(), c.value) << c.files;
  }
  window.toggleInspector();
  EXPECT_FALSE(window.inspectorShown());
}

TEST_F(MainWindowTest, DropsOpenTheFirstModelFile) {
  auto& window = open();
  const auto text = home() / "notes.txt";
  StorageKitTests::writeFile(text, "plain text");
  const auto upper = home() / "Upper.GGUF";
  const auto second = home() / "second.gguf";
  // The files carry real GGUF metadata, since the drop leads to an inspection whose result is
  // checked below.
  StorageKitTests::GGUFModel first;
  first.str("general.architecture", "llama").str("general.name", "Upper case");
  first.write(upper);
  StorageKitTests::GGUFModel other;
  other.str("general.architecture", "llama").str("general.name", "Second");
  other.write(second);
  const auto url = [](const std::filesystem::path& p) { return QUrl::fromLocalFile(QString::fromStdString(p)); };

  EXPECT_FALSE(window.dropFiles({url(text)})) << "text files alone are refused";
  // True means the drop was accepted; the inspection's result arrives later, so the loop below
  // must drain the executor while it waits.
  ASSERT_TRUE(window.dropFiles({url(text), url(upper), url(second)}));
  ASSERT_TRUE(processEventsUntil([&] {
    main.runUntilIdle();
    return state->models.inspected().has_value();
  }));
  EXPECT_EQ(state->models.inspected()->info.url, upper) << "the upper-case .GGUF, the first model file";
}

TEST_F(MainWindowTest, SheetsFlags) {
  settings.onboardingStep.set("done");
  auto& window = open();
  EXPECT_TRUE(window.showsStartersSheet());
  // Closing the sheet stores that it was offered, and it is this stored flag that keeps it from
  // coming back.
  window.startersClosed();
  EXPECT_TRUE(settings.startersOffered());
  EXPECT_FALSE(window.showsStartersSheet()) << "offered once";
  state->agents.showCreateSkillSheet.set(true);
  EXPECT_TRUE(window.showsCreateSkillSheet());
  // The sheet's flag lives in the root state, so closing has to clear it there and not just in the
  // window.
  window.createSkillClosed();
  EXPECT_FALSE(state->agents.showCreateSkillSheet());
}

TEST_F(MainWindowTest, WorkspaceLayoutThroughTheWindows) {
  settings.mode.set(Orvane::AppMode::power);
  // The layout, and a guard that marks a restore under way. A guard still set when a run's first
  // window appears means an earlier restore didn't finish, so that layout is thrown away instead
  // of tried again.
  const std::string layoutKey(Storage::layoutKey), guardKey(Storage::restoringKey);
  std::string split;
  {  // A layout with a split and a terminal tab, saved by a window.
    // A run of its own, so that the window opened next on the fixture's run still counts as that
    // run's first.
    Orvane::WorkspaceRestoreRun earlier;
    auto& window = open(&earlier);
    window.appeared();
    // Opening at the trailing edge makes the second pane; the layout is in the store right after,
    // with no wait.
    window.workspaceModel().model().open(WorkspaceTab::terminal(UUID::random(), home().string()),
                                         WorkspaceDropEdge::trailing);
    split = storedLayout();
    ASSERT_FALSE(split.empty());
    // The window was given a pointer to the local run, which ends with this block, so the window
    // must go first.
    windows.clear();
  }
  // The previous run ended while the guard was set: the first window drops
  // the layout and both keys.
  defaults.set(guardKey, true);
  auto& first = open();
  first.appeared();
  EXPECT_EQ(first.workspaceModel().paneCount(), 1);
  EXPECT_FALSE(defaults.contains(layoutKey));
  EXPECT_FALSE(defaults.contains(guardKey));
  // A second window of the run restores, guard or not.
  defaults.set(layoutKey, sys::Data(split.begin(), split.end()));
  // With the guard set again, this shows that dropping the layout belongs to the run's first
  // window; a second one gets its two panes back.
  defaults.set(guardKey, true);
  auto& second = open();
  second.appeared();
  EXPECT_EQ(second.workspaceModel().paneCount(), 2);
  const auto terminals = [](MainWindowModel& w) {
    int n = 0;
    for (const auto& tab : w.workspaceModel().model().layout().allTabs()) n += tab.asTerminal() ? 1 : 0;
    return n;
  };
  EXPECT_EQ(terminals(second), 1);
  // Leaving power mode closes the terminal tabs of every open window.
  first.workspaceModel().model().open(WorkspaceTab::terminal(UUID::random(), home().string()));
  settings.mode.set(Orvane::AppMode::beginner);
  EXPECT_EQ(terminals(first), 0);
  EXPECT_EQ(terminals(second), 0);
  // A later restore in beginner mode drops terminal tabs from the layout.
  defaults.set(layoutKey, sys::Data(split.begin(), split.end()));
  auto& third = open();
  third.appeared();
  EXPECT_EQ(terminals(third), 0);

  // A single-pane root sets no guard.
  defaults.remove(guardKey);
  Orvane::WorkspaceLayoutState single;
  const auto text = Orvane::encodeWorkspaceLayout(single);
  defaults.set(layoutKey, sys::Data(text.begin(), text.end()));
  Orvane::WorkspaceRestoreRun fresh;
  open(&fresh).appeared();
  EXPECT_FALSE(defaults.contains(guardKey));
}

TEST_F(MainWindowTest, ClosingTheWindowEndsItsShells) {
  settings.mode.set(Orvane::AppMode::power);
  // Built without open(), because the launch inputs have to be replaced: a plain /bin/sh in the
  // test's home with no variable found in the environment, whatever the tester's account holds.
  MainWindowModel::Services services;
  services.restoreRun = &run;
  services.launchInputs = [this] {
    Orvane::TerminalLaunchInputs in;
    in.account = {"/bin/sh", home().string(), "tester"};
    in.environment = [](const char*) -> std::optional<std::string> { return std::nullopt; };
    in.path = "/usr/bin:/bin";
    return in;
  };
  MainWindowModel window(*state, OrvaneViews::ComposerModel::Actions{}, std::move(services));
  auto& workspace = window.workspaceModel();
  workspace.newTerminal();
  std::string tabID;
  for (const auto& tab : workspace.model().layout().allTabs())
    if (tab.asTerminal()) tabID = tab.id();
  ASSERT_FALSE(tabID.empty());
  ASSERT_TRUE(workspace.terminal(QString::fromStdString(tabID), QString::fromStdString(home().string()), false));
  EXPECT_EQ(workspace.model().terminals().size(), 1u);
  // The model is still alive here, so the shells end through closing and not through its
  // destructor.
  window.closed();
  EXPECT_TRUE(workspace.model().terminals().empty());
}

// The window's QML offscreen: its states, slots, menus and keys.
class MainWindowViewTest : public MainWindowTest {
 protected:
  // Types, import path and markdown views go in before show() loads the QML, which needs them to
  // resolve its imports.
  MainWindowViewTest() {
    OrvaneViews::registerViewTypes();
    engine.addImportPath(OrvaneViews::qmlImportPath);
    OrvaneViews::registerMarkdownViews(engine);
  }
  // The QML holds a bare pointer to the model, so the view goes before the windows. The base
  // destructor clears them again, which does nothing on an empty list.
  ~MainWindowViewTest() override {
    view.reset();
    windows.clear();
  }
  // A failed assertion leaves just this function, so callers wrap the call in
  // ASSERT_NO_FATAL_FAILURE; otherwise they would go on with a null view.
  void show() {
    auto& model = open();
    QQmlComponent component(&engine, QUrl("qrc:/qt/qml/Orvane/Views/MainWindow.qml"));
    view.reset(qobject_cast<QQuickWindow*>(
        component.createWithInitialProperties({{"model", QVariant::fromValue<QObject*>(&model)}})));
    ASSERT_TRUE(view) << component.errorString().toStdString();
    view->show();
    settle();
  }
  // The condition stays false, so the loop runs for its full limit, giving time both to Qt's
  // events and to the executor. A state change may need both to reach the QML, and a check made
  // without this may see the old picture.
  void settle() {
    processEventsUntil(
        [&] {
          main.runUntilIdle();
          return false;
        },
        150);
  }
  // Follows QObject ownership, so it misses items that a list creates outside that tree; those are
  // looked up with ViewsTest::itemNamed from the content item.
  QQuickItem* item(const char* name) const { return view->findChild<QQuickItem*>(name); }
  // Treats a missing item like a hidden one, which suits parts that are created on demand.
  bool shown(const char* name) const {
    auto* found = item(name);
    return found && found->isVisible();
  }
  QObject* object(const char* name) const { return view->findChild<QObject*>(name); }
  // The visible titles of a menu's items, in order ("-" for a separator).
  QStringList titles(const char* menu) {
    QStringList out;
    auto* m = object(menu);
    // Items count as visible only while their menu is open.
    QMetaObject::invokeMethod(m, "open");
    settle();
    const int count = m->property("count").toInt();
    for (int i = 0; i < count; ++i) {
      QQuickItem* entry = nullptr;
      QMetaObject::invokeMethod(m, "itemAt", Q_RETURN_ARG(QQuickItem*, entry), Q_ARG(int, i));
      // Hidden entries are left out, so a command that the mode removes doesn't appear in the
      // list.
      if (!entry || !entry->isVisible()) continue;
      const QString text = entry->property("text").toString();
      out << (QString(entry->metaObject()->className()).contains("Separator") ? QStringLiteral("-") : text);
    }
    QMetaObject::invokeMethod(m, "close");
    settle();
    return out;
  }

  // Declared before the view, so the engine outlives the objects it made.
  QQmlEngine engine;
  std::unique_ptr<QQuickWindow> view;
};

TEST_F(MainWindowViewTest, OnboardingThenTheSplitView) {
  ASSERT_NO_FATAL_FAILURE(show());
  EXPECT_TRUE(item("onboardingSlot")->property("active").toBool());
  EXPECT_TRUE(shown("welcomeStep")) << "first launch opens the flow at its welcome";
  EXPECT_FALSE(shown("splitView"));
  EXPECT_FALSE(shown("toolbar"));
  EXPECT_GE(view->minimumWidth(), 720);
  EXPECT_GE(view->minimumHeight(), 560);
  // A pending load presents the load sheet in onboarding too.
  state->models.pendingLoad.set(Orvane::PendingModelLoad{});
  settle();
  EXPECT_TRUE(object("loadSheet")->property("visible").toBool());
  // Closing the sheet in the view must clear the pending load in the state, or the two would
  // disagree.
  QMetaObject::invokeMethod(object("loadSheet"), "close");
  settle();
  EXPECT_FALSE(state->models.pendingLoad().has_value());

  // Set before onboarding ends, so the starters sheet doesn't open over the split view.
  settings.startersOffered.set(true);
  settings.onboardingStep.set("done");
  settle();
  EXPECT_FALSE(item("onboardingSlot")->property("active").toBool());
  EXPECT_TRUE(shown("splitView"));
  EXPECT_TRUE(shown("toolbar"));
  const double sidebar = item("sidebarSlot")->width();
  EXPECT_GE(sidebar, 200);
  EXPECT_LE(sidebar, 320);
  EXPECT_TRUE(shown("modelPicker"));
  EXPECT_TRUE(shown("modePicker"));
  EXPECT_TRUE(shown("quickOpenButton"));
  EXPECT_FALSE(shown("workspaceMenu"));
  EXPECT_FALSE(shown("inspectorButton"));
  EXPECT_EQ(view->title(), "Orvane");
  for (const char* slot : {"sidebarSlot", "inspectorSlot", "modelsScreenSlot", "downloadsScreenSlot"})
    EXPECT_TRUE(item(slot)) << slot;
  settings.mode.set(Orvane::AppMode::power);
  settle();
  EXPECT_TRUE(windows.back()->isPowerMode());
  EXPECT_TRUE(shown("workspaceMenu"));
  EXPECT_TRUE(shown("inspectorButton"));
  EXPECT_TRUE(shown("inspectorSlot"));

  state->chats.screen.set(Orvane::SidebarItem::models());
  settle();
  EXPECT_TRUE(item("modelsScreenSlot")->property("active").toBool());
  EXPECT_FALSE(shown("workspaceArea"));
  EXPECT_EQ(view->title(), "Models");
}

// A window opened in power mode and code mode shows the workspace menu and
// the inspector button from the start.
TEST_F(MainWindowViewTest, PowerModeAtCreation) {
  // Everything is set before show(), unlike the test above, which changes the mode of a window
  // already open: this covers the initial bindings, not their updates.
  settings.onboardingStep.set("done");
  settings.startersOffered.set(true);
  settings.mode.set(Orvane::AppMode::power);
  state->chats.workMode.set(Orvane::WorkMode::code);
  ASSERT_NO_FATAL_FAILURE(show());
  EXPECT_TRUE(shown("workspaceMenu"));
  EXPECT_TRUE(shown("inspectorButton"));
}

// A menu item shows its command's key right of its name (the menu as wide
// as both need), and one whose command is unavailable is drawn with fainter
// text than an available one, in the dark and the light look.
TEST_F(MainWindowViewTest, MenuItemsShowTheirKeysAndUnavailableOnesLookMuted) {
  settings.onboardingStep.set("done");
  settings.startersOffered.set(true);
  ASSERT_NO_FATAL_FAILURE(show());
  // The palette is switched within one window, so the same menu is measured in both looks.
  for (const bool dark : {true, false}) {
    SCOPED_TRACE(dark ? "dark" : "light");
    OrvaneViews::applyPalette(dark);
    OrvaneViews::paintWindow(view.get());
    auto* menu = object("viewMenu");
    QMetaObject::invokeMethod(menu, "open");
    settle();
    QQuickItem* available = nullptr;
    QQuickItem* unavailable = nullptr;
    for (int i = 0; i < menu->property("count").toInt(); ++i) {
      QQuickItem* entry = nullptr;
      QMetaObject::invokeMethod(menu, "itemAt", Q_RETURN_ARG(QQuickItem*, entry), Q_ARG(int, i));
      if (!entry) continue;
      if (auto* name = entry->findChild<QQuickItem*>("menuItemText")) {
        EXPECT_FALSE(name->property("truncated").toBool())
            << "cut short: " << name->property("text").toString().toStdString();
      }
      if (entry->property("text") == "Chat") available = entry;
      if (entry->property("text") == "Actual Size") unavailable = entry;
    }
    ASSERT_TRUE(available && unavailable);
    ASSERT_FALSE(unavailable->isEnabled()) << "the text is at its standard size";
    const auto keyOf = [](QQuickItem* entry) {
      auto* key = entry->findChild<QQuickItem*>("menuItemShortcut");
      return key && key->isVisible() ? key->property("text").toString() : QString();
    };
    EXPECT_EQ(keyOf(available), "Ctrl+1");
    EXPECT_EQ(keyOf(unavailable), "Ctrl+0");
    // The strongest contrast with the menu's background among the name's pixels.
    const QImage shot = view->grabWindow();
    // Looks for the pixel in the name's box that differs most from the background. Much of the box
    // is background and glyph edges are blended, so an average would say little.
    const auto ink = [&](QQuickItem* entry) {
      auto* name = entry->findChild<QQuickItem*>("menuItemText");
      const QRectF box = name->mapRectToScene(QRectF(0, 0, name->width(), name->height()));
      // Two pixels in from the entry's top right corner, a spot clear of the name and away from
      // the very edge.
      const QColor background = shot.pixelColor(entry->mapToScene(QPointF(entry->width() - 2, 2)).toPoint());
      int strongest = 0;
      for (int y = int(box.top()); y < int(box.bottom()); ++y) {
        for (int x = int(box.left()); x < int(box.right()); ++x) {
          const QColor c = shot.pixelColor(x, y);
          // The absolute difference works for light text on dark and for dark on light. Lightness
          // runs from 0 to 255: text at 230 on 30 scores 200.
          strongest = std::max(strongest, std::abs(c.lightness() - background.lightness()));
        }
      }
      return strongest;
    };
    // The floor of 100 proves the name was really drawn. If it scores 200, the unavailable name
    // must stay under 150.
    EXPECT_GT(ink(available), 100);
    EXPECT_LT(ink(unavailable), ink(available) * 0.75) << "the unavailable command looks like an available one";
    QMetaObject::invokeMethod(menu, "close");
    settle();
  }
}

TEST_F(MainWindowViewTest, MenusFollowTheMode) {
  settings.onboardingStep.set("done");
  settings.startersOffered.set(true);
  ASSERT_NO_FATAL_FAILURE(show());
  EXPECT_EQ(titles("fileMenu"),
            (QStringList{"New Chat", "New Private Chat", "New Coding Session", "Quick Ask", "-", "Export Chat",
                         "Import Chats\u2026", "-", "Settings\u2026", "Quit Orvane"}));
  // Emptied first, so the menu has no presets to list whatever the default library contains.
  settings.chatPresets.set({});
  settings.mode.set(Orvane::AppMode::power);
  settle();
  // The first six titles are enough to show that Open Model File has come in after the separator
  // and no preset submenu before it.
  EXPECT_EQ(titles("fileMenu").mid(0, 6), (QStringList{"New Chat", "New Private Chat", "New Coding Session",
                                                       "Quick Ask", "-", "Open Model File\u2026"}))
      << "power mode without presets has no preset submenu: " << titles("fileMenu").join(" | ").toStdString();
  ChatKit::ChatPresetLibrary presets;
  presets.presets.emplace_back().name = "Terse";
  settings.chatPresets.set(presets);
  settle();
  const auto withPresets = titles("fileMenu");
  ASSERT_GE(withPresets.size(), 3);
  EXPECT_EQ(withPresets[2], "New Chat from Preset");
  const auto help = titles("helpMenu");
  ASSERT_FALSE(help.isEmpty());
  EXPECT_EQ(help.back(), "About Orvane");
  EXPECT_FALSE(object("recentErrorsMenu")->property("enabled").toBool());

  // Closing the window: the File menu lets go of the preset submenu it
  // lists before that submenu goes. The other way round, the menu's item is
  // left pointing at a deleted menu (a release build crashed at every quit
  // in power mode; the sanitizers' quarantine hides it).
  std::vector<std::string> gone;
  // Both handlers write to the local list, which outlives the view reset below, so the order of
  // the names is the order of destruction.
  QObject::connect(object("fileMenu"), &QObject::destroyed, [&] { gone.push_back("File"); });
  QObject::connect(object("newChatFromPreset"), &QObject::destroyed, [&] { gone.push_back("preset"); });
  view.reset();
  EXPECT_EQ(gone, (std::vector<std::string>{"File", "preset"}));
}

// The keys reach their commands, and a disabled command's key does nothing.
TEST_F(MainWindowViewTest, KeysRunTheirEnabledCommands) {
  settings.onboardingStep.set("done");
  settings.startersOffered.set(true);
  settings.agentExplainerSeen.set(true);  // no explainer sheet over code mode
  // 28 is the top step, so Ctrl and plus finds its command disabled and must change nothing; Ctrl
  // and minus then goes down one step to 24, which shows that the keys do arrive.
  settings.textSize.set(OrvaneCore::TextSize::snapping(28));
  ASSERT_NO_FATAL_FAILURE(show());
  // Shortcuts go to the active window, so key presses sent before this could be lost.
  view->requestActivate();
  settle();
  QTest::keyClick(view.get(), Qt::Key_Plus, Qt::ControlModifier);
  settle();
  EXPECT_EQ(settings.textSize().points, 28);
  QTest::keyClick(view.get(), Qt::Key_Minus, Qt::ControlModifier);
  settle();
  EXPECT_EQ(settings.textSize().points, 24);
  QTest::keyClick(view.get(), Qt::Key_2, Qt::ControlModifier);
  settle();
  EXPECT_EQ(state->chats.workMode(), Orvane::WorkMode::code);
  QTest::keyClick(view.get(), Qt::Key_P, Qt::ControlModifier);
  settle();
  EXPECT_TRUE(windows.back()->showQuickOpen());
  EXPECT_TRUE(object("quickOpenSheet")->property("visible").toBool());
}

// Every key of the menu bar, the toolbar and the workspace menu belongs to
// one command, and none takes Alt+1 to Alt+9 (the question card's).
TEST_F(MainWindowViewTest, NoTwoCommandsShareAKey) {
  settings.onboardingStep.set("done");
  settings.startersOffered.set(true);
  settings.mode.set(Orvane::AppMode::power);
  ASSERT_NO_FATAL_FAILURE(show());
  std::map<QString, int> keys;
  // A shortcut may be stored as a key sequence or as text. Both are brought to the portable form,
  // so two spellings of one key count together; empty sequences are skipped.
  const auto count = [&](const QVariant& sequence) {
    const QString text = sequence.typeId() == QMetaType::QKeySequence
                             ? sequence.value<QKeySequence>().toString(QKeySequence::PortableText)
                             : QKeySequence(sequence.toString()).toString(QKeySequence::PortableText);
    if (!text.isEmpty()) ++keys[text];
  };
  // The menus' actions, submenus included, each menu once.
  std::set<QObject*> walked;
  std::function<void(QObject*)> walk = [&](QObject* menu) {
    if (!walked.insert(menu).second) return;
    const int items = menu->property("count").toInt();
    for (int i = 0; i < items; ++i) {
      QQuickItem* entry = nullptr;
      QMetaObject::invokeMethod(menu, "itemAt", Q_RETURN_ARG(QQuickItem*, entry), Q_ARG(int, i));
      if (!entry) continue;
      if (auto* action = entry->property("action").value<QObject*>()) count(action->property("shortcut"));
      if (auto* sub = entry->property("subMenu").value<QObject*>()) walk(sub);
    }
  };
  for (auto* child : view->findChildren<QObject*>())
    if (child->inherits("QQuickMenu")) walk(child);
  // Guards against an empty walk, in which no key could clash and the uniqueness check would pass
  // on nothing.
  ASSERT_GE(walked.size(), 4u);
  // The window's own keys and the workspace menu's.
  for (auto* child : view->findChildren<QObject*>())
    if (QString(child->metaObject()->className()).startsWith("QQuickShortcut")) count(child->property("sequence"));
  EXPECT_GE(keys.size(), 25u);
  for (const auto& [key, count] : keys) EXPECT_EQ(count, 1) << key.toStdString();
  for (int digit = 1; digit <= 9; ++digit) EXPECT_FALSE(keys.contains(QStringLiteral("Alt+%1").arg(digit)));
  for (const char* expected : {"Ctrl+P", "Ctrl+Alt+I", "Ctrl+1", "Ctrl+2", "Ctrl+Q", "Ctrl+,", "F1", "Ctrl+`"})
    EXPECT_TRUE(keys.contains(expected)) << expected;
}

}  // namespace

// While chats are imported the sheet shows how far the import has come, and
// Cancel asks the import to stop after the chat being stored.
TEST_F(MainWindowViewTest, TheChatImportSheetFollowsTheImport) {
  settings.startersOffered.set(true);
  settings.onboardingStep.set("done");
  ASSERT_NO_FATAL_FAILURE(show());
  EXPECT_FALSE(object("chatImportSheet")->property("visible").toBool());

  // The copy stored in the state and this one share their cancellation, so pressing Cancel in the
  // sheet shows here.
  const conc::CancellationToken cancel;
  state->tasks.chatImportCancel = cancel;
  // With just a file name the import is still reading: there are no counts yet, so no detail line.
  state->chats.chatImport.set(Orvane::ChatImportProgress{.fileName = "conversations.json"});
  settle();
  EXPECT_TRUE(object("chatImportSheet")->property("visible").toBool());
  EXPECT_EQ(object("chatImportHeadline")->property("text").toString(), "Reading conversations.json\u2026");
  EXPECT_FALSE(shown("chatImportDetail"));

  // 11 chats are stored, so the one in hand is the 12th and the headline says 12. The bar follows
  // messages, not chats: 34,500 / 100,000 = 0.345, where 11 of 1,000 chats would give 0.011.
  state->chats.chatImport.set(Orvane::ChatImportProgress{.fileName = "conversations.json",
                                                         .file = 2,
                                                         .files = 3,
                                                         .reading = false,
                                                         .chats = 11,
                                                         .chatsTotal = 1'000,
                                                         .messages = 34'500,
                                                         .messagesTotal = 100'000});
  settle();
  // Counts are written as the locale groups digits.
  const QLocale locale;
  EXPECT_EQ(object("chatImportHeadline")->property("text").toString(),
            "File 2 of 3: Importing 12 of " + locale.toString(1000) + " chats from conversations.json");
  EXPECT_EQ(object("chatImportDetail")->property("text").toString(),
            locale.toString(34500) + " of " + locale.toString(100000) + " messages");
  EXPECT_DOUBLE_EQ(object("chatImportProgress")->property("value").toDouble(), 0.345);

  // Cancelling is a request: the sheet stays, with its button disabled, until the import's
  // progress is cleared from the state.
  QMetaObject::invokeMethod(object("cancelChatImport"), "clicked");
  settle();
  EXPECT_TRUE(cancel.isCancelled());
  EXPECT_EQ(object("cancelChatImport")->property("text").toString(), "Stopping\u2026");
  EXPECT_FALSE(object("cancelChatImport")->property("enabled").toBool());

  state->chats.chatImport.set(std::nullopt);
  settle();
  EXPECT_FALSE(object("chatImportSheet")->property("visible").toBool());
}

// At the smallest window (the narrowest sidebar, 440 high) every label of
// the sidebar's buttons reads whole, and the coding session's empty state
// stands above the composer and its folder bar, not under them.
TEST_F(MainWindowViewTest, TheSmallestWindowShowsWholeSidebarLabelsAndTheCodeHeadingAboveTheFolderBar) {
  settings.onboardingStep.set("done");
  settings.startersOffered.set(true);
  ASSERT_NO_FATAL_FAILURE(show());
  // The least height is 440 once onboarding is done, below the 560 or more that its screens ask
  // for, so the flow must be finished before the resize.
  view->resize(view->minimumWidth(), view->minimumHeight());
  settle();
  ASSERT_EQ(view->height(), 440);
  auto* sidebar = item("sidebarSlot");
  ASSERT_TRUE(sidebar);
  EXPECT_NEAR(sidebar->width(), 200, 1);
  for (const char* name : {"newChatButton", "newSessionButton", "projectsMenuButton", "newPrivateChatButton"}) {
    auto* button = ViewsTest::itemNamed(view->contentItem(), name);
    ASSERT_TRUE(button) << name;
    // The label is the button's content item; one with no truncated property can't report a cut
    // text, and the button is then checked by its place alone.
    auto* label = qvariant_cast<QQuickItem*>(button->property("contentItem"));
    ASSERT_TRUE(label) << name;
    if (label->property("truncated").isValid()) {
      EXPECT_FALSE(label->property("truncated").toBool())
          << name << " reads \"" << label->property("text").toString().toStdString() << "\" cut";
    }
    // In the sidebar's coordinates, so 0 and its width are the bounds wherever the sidebar stands
    // in the window.
    const QRectF at = button->mapRectToItem(sidebar, button->boundingRect());
    EXPECT_GE(at.left(), 0) << name;
    EXPECT_LE(at.right(), sidebar->width()) << name;
  }

  agent = makeAgent(main, "project");
  state->agents.agents.modify([&](auto& all) { all[agent->threadID] = agent; });
  state->chats.workMode.set(Orvane::WorkMode::code);
  state->chats.selectedSessionID.set(agent->threadID);
  QQuickItem* bar = nullptr;
  // Existing isn't enough: the bar may get its height from a later layout pass, and a height of 0
  // would make the comparison below meaningless.
  ASSERT_TRUE(processEventsUntil([&] {
    main.runUntilIdle();
    bar = ViewsTest::itemNamed(view->contentItem(), "agentFolderBar");
    return bar && bar->isVisible() && bar->height() > 0;
  }));
  settle();
  auto* title = ViewsTest::itemNamed(view->contentItem(), "heroTitle");
  auto* area = ViewsTest::itemNamed(view->contentItem(), "conversationArea");
  ASSERT_TRUE(title && area);
  // Heading, area and bar may sit in different parents, so their edges are compared in scene
  // coordinates.
  const QRectF heading = title->mapRectToScene(title->boundingRect());
  const QRectF room = area->mapRectToScene(area->boundingRect());
  EXPECT_GE(heading.top(), room.top()) << "the heading starts above the conversation area";
  EXPECT_LE(heading.bottom(), bar->mapRectToScene(bar->boundingRect()).top())
      << "the heading \"" << title->property("text").toString().toStdString() << "\" runs under the folder bar";
}

// At the smallest size the window allows, the rows that hold many controls
// wrap or cut their texts only where there is no room: the Models screen's
// filters (power mode, every filter shown), the coding session's folder bar
// with a long folder name, and a pane's tab strip with more tabs than fit.
TEST_F(MainWindowViewTest, CrowdedRowsLayOutAtTheSmallestWindow) {
  settings.onboardingStep.set("done");
  settings.startersOffered.set(true);
  settings.mode.set(Orvane::AppMode::power);
  ASSERT_NO_FATAL_FAILURE(show());
  // The narrowest sidebar, rule, workspace and inspector side by side.
  EXPECT_EQ(view->minimumWidth(), 200 + 1 + 360 + 240);
  view->resize(view->minimumWidth(), view->minimumHeight());
  settle();
  // Waits for the row, then checks two things: that it ends inside the window and that crowding
  // finds no fault in its layout. A row that doesn't turn up is reported and skipped, so the
  // remaining rows are still checked.
  const auto check = [&](const char* name) {
    QQuickItem* row = nullptr;
    EXPECT_TRUE(processEventsUntil([&] {
      main.runUntilIdle();
      // A list's rows are found through the visual tree only.
      row = item(name);
      if (!row) row = ViewsTest::itemNamed(view->contentItem(), name);
      return row && row->isVisible() && row->width() > 0;
    })) << name;
    if (!row) return;
    settle();
    EXPECT_LE(row->mapRectToScene(row->boundingRect()).right(), view->width() + 0.5) << name << " runs past the window";
    for (const auto& fault : ViewsTest::crowding(row)) ADD_FAILURE() << name << ": " << fault;
  };

  state->chats.screen.set(Orvane::SidebarItem::models());
  check("catalogueFilters");

  // With the inspector hidden the workspace column is at its narrowest: a
  // catalogue card with a long name, the pick tag, its fit and its action
  // lays out inside it.
  auto picked =
      ModelsTest::Fixture::model("coder", {ModelsTest::Fixture::variant("coder-q4", "llama.cpp", 4'000'000'000)});
  picked.name = "Qwen2.5 Coder 7B Instruct";
  CatalogKit::CatalogueState catalogue;
  catalogue.catalogue = CatalogKit::Catalogue{};
  state->downloads.catalogue.set(catalogue);
  auto entry = ModelsTest::Fixture::entry(picked, FitKit::FitLabel::runsGreat);
  entry.pickedFor = {CatalogKit::UseCase::coding};
  state->downloads.catalogueEntries.set({entry});
  windows.back()->setShowInspector(false);
  settle();
  EXPECT_EQ(view->minimumWidth(), 200 + 1 + 360);
  view->resize(view->minimumWidth(), view->minimumHeight());
  settle();
  for (const char* name :
       {"modelsHeader", "catalogueFilters", "catalogueRowLayout", "catalogueRowTitle", "catalogueRowTrail"})
    check(name);
  auto* card = ViewsTest::itemNamed(view->contentItem(), "catalogueRow");
  ASSERT_TRUE(card);
  // childrenRect takes in children that reach beyond the card's own bounds, so the shadow has to
  // fit as well.
  EXPECT_LE(card->mapRectToScene(card->childrenRect()).right(), view->width() + 0.5) << "the card and its shadow";
  // Widened before the inspector returns: at 561 the window would be narrower than the 801 needed
  // with it. It is then shrunk to the new minimum.
  view->resize(1100, 720);
  windows.back()->setShowInspector(true);
  settle();
  view->resize(view->minimumWidth(), view->minimumHeight());

  state->chats.screen.set(std::nullopt);
  agent = makeAgent(main, "a-project-folder-with-a-rather-long-name-for-its-chip");
  state->agents.agents.modify([&](auto& all) { all[agent->threadID] = agent; });
  state->chats.workMode.set(Orvane::WorkMode::code);
  state->chats.selectedSessionID.set(agent->threadID);
  check("agentFolderBar");
  // The inspector beside it, at its narrowest, inside the window too.
  check("inspectorSlot");

  // A pane with more tabs than its width holds wraps them.
  for (const char* name : {"first-notes.txt", "second-draft.md", "third-listing.csv", "fourth-report.txt"})
    windows.back()->workspaceModel().model().open(WorkspaceTab::file((home() / name).string()));
  check("tabChipRow");
  auto* chips = item("tabChipRow");
  ASSERT_TRUE(chips);
  EXPECT_GT(chips->height(), 30) << "the chips take a second line";
}
