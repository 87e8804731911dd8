/*
 * Drives the workspace model with recording terminals in place of real shells, then the window
 * store against a settings file in a temporary directory. The fixture's factory gives each session
 * to the model and keeps a plain pointer to it. Sessions write the calls they get into one shared
 * log, while a counter tracks the model's announcements. Tests compare layout, log and counter.
 * Deferred work waits until a test drains the main executor, and the guard's timer until it
 * advances the manual clock.
 */
#include <Orvane/workspace/WorkspaceLayoutCoding.hpp>
#include <Orvane/workspace/WorkspaceModel.hpp>
#include <Orvane/workspace/WorkspaceRestore.hpp>

#include <conc/Clock.hpp>
#include <conc/MainExecutor.hpp>
#include <support/TempDirectory.hpp>

#include <gtest/gtest.h>

using namespace Orvane;

namespace {

// A session that records what the model asks of it.
struct WorkspaceRecordingTerminal final : WorkspaceTerminal {
  // Borrowed from the fixture, which must outlive the session.
  std::vector<std::string>* log;
  TerminalLaunch launch;
  pid_t pid;
  double size;
  TerminalColours look;
  // Held weakly, so the recorder does not keep the observer alive. A test locks it to act out a
  // shell's exit.
  std::weak_ptr<TerminalProcessObserver> delegate;

  std::optional<pid_t> processID() const override { return pid; }
  void setProcessDelegate(std::weak_ptr<TerminalProcessObserver> o) override { delegate = std::move(o); }
  // The process id is invented, so the call is only written down and no signal is sent.
  void hangUp() override { log->push_back("SIGHUP " + std::to_string(pid)); }
  void terminate() override { log->push_back("SIGTERM " + std::to_string(pid)); }
  void detach() override { log->push_back("detach " + std::to_string(pid)); }
  double fontSize() const override { return size; }
  // The size is stored so that fontSize() reports it at the next look, and the log entry shows
  // that a write happened at all. Colours work the same way.
  void setFontSize(double points) override {
    size = points;
    log->push_back("font");
  }
  TerminalColours colours() const override { return look; }
  void setColours(TerminalColours c) override {
    look = c;
    log->push_back("colours");
  }
};

// Member order matters. The log, the list of sessions and the values read by the lambdas come
// before the model, so they are built first and are still there when the model and its sessions
// are destroyed.
struct WorkspaceModelFixture {
  conc::MainExecutor main;
  std::vector<std::string> log;
  // Does not own the sessions: the unique_ptr goes to the model. An entry must not be dereferenced
  // once the model has dropped that session.
  std::vector<WorkspaceRecordingTerminal*> made;
  double fontSize = 12;
  // Process ids count up from 100, so a log line such as "SIGHUP 100" names the first session
  // made.
  pid_t nextPID = 100;
  WorkspaceModel model{
      WorkspaceModel::Services{main,
                               [this](const TerminalLaunch& launch, double size, TerminalColours colours,
                                      std::weak_ptr<TerminalProcessObserver> observer) {
                                 auto t = std::make_unique<WorkspaceRecordingTerminal>();
                                 t->log = &log;
                                 t->launch = launch;
                                 t->pid = nextPID++;
                                 t->size = size;
                                 t->look = colours;
                                 t->delegate = std::move(observer);
                                 made.push_back(t.get());
                                 return t;
                               },
                               [] {
                                 // A fixed account keeps the expected folder and arguments the
                                 // same on every machine: home is "/tmp" and the shell "/bin/sh".
                                 TerminalLaunchInputs inputs;
                                 inputs.account = {"/bin/sh", "/tmp", "me"};
                                 return inputs;
                               },
                               [this] { return fontSize; }, [] { return false; }}};
  int announcements = 0;
  // Declared after the model and the counter, so the token is destroyed before either of them.
  ObservationRegistrar::Token token = model.registrar().observe([this](std::string_view) { ++announcements; });
};

// Sessions and observers are stored under the tab's id, not under the bare UUID.
std::string modelTermID(const UUID& id) { return "term:" + id.uuidString(); }

}  // namespace

TEST(WorkspaceModel, AnnouncesOnlyRealChanges) {
  WorkspaceModelFixture f;
  const auto start = f.model.layout();
  // Nothing to restore, unreadable text, an equal layout, an already empty drag and the pane that
  // has focus already: each leaves the state as it is and must stay silent.
  f.model.restore(std::nullopt, true);
  f.model.restore(std::string("not json"), true);
  EXPECT_EQ(f.model.layout(), start);
  f.model.layout.set(start);
  f.model.draggingTabID.set(std::nullopt);
  f.model.focus(*start.focusedPaneID);
  EXPECT_EQ(f.announcements, 0);

  f.model.draggingTabID.set("main");
  f.model.draggingTabID.set("main");
  // The second set writes the same value, so two calls make one announcement.
  EXPECT_EQ(f.announcements, 1);
  f.model.activate("file:/nowhere");  // unchanged but announced
  EXPECT_EQ(f.announcements, 2);
  f.model.move("main", start.panes[0].id, WorkspaceDropEdge::center);
  EXPECT_EQ(f.model.draggingTabID(), std::nullopt);
  EXPECT_EQ(f.announcements, 4);  // the move and the cleared drag
  f.model.move("main", start.panes[0].id, WorkspaceDropEdge::center);
  EXPECT_EQ(f.announcements, 5);  // the drag was already clear: silent

  // A restore that changes the layout is one announcement.
  WorkspaceLayoutState other;
  f.model.restore(encodeWorkspaceLayout(other), false);
  EXPECT_EQ(f.model.layout(), other);
  EXPECT_EQ(f.announcements, 6);
}

TEST(WorkspaceModel, SplittingAndClosing) {
  WorkspaceModelFixture f;
  EXPECT_FALSE(f.model.canSplitFocusedPane());  // one tab
  f.model.open(WorkspaceTab::file("/a"));
  EXPECT_TRUE(f.model.canSplitFocusedPane());
  // "/a" was opened last and is the active tab, so it moves into the new pane and "main" stays
  // behind in the first.
  f.model.splitFocusedPane(WorkspaceDropEdge::trailing);
  EXPECT_EQ(f.model.layout().panes.size(), 2u);
  EXPECT_EQ(f.model.layout().panes[1].tabs, std::vector{WorkspaceTab::file("/a")});

  auto noFocus = f.model.layout();
  noFocus.focusedPaneID.reset();
  f.model.layout.set(noFocus);
  EXPECT_FALSE(f.model.canSplitFocusedPane());

  for (int i = 0; i < 3; ++i) f.model.open(WorkspaceTab::file("/f" + std::to_string(i)), WorkspaceDropEdge::bottom);
  // Two panes and three more drops at an edge would make five, but the count stops at four.
  EXPECT_EQ(f.model.layout().panes.size(), 4u);
  // One more tab is opened first, so that the refusal comes from the number of panes and not from
  // a pane with a single tab.
  f.model.open(WorkspaceTab::file("/g"));
  EXPECT_FALSE(f.model.canSplitFocusedPane());  // 4 panes

  const int before = f.announcements;
  // The main tab cannot be closed, and an unknown id is ignored; neither is announced.
  f.model.closeTab("main");
  f.model.closeTab("file:/nowhere");
  EXPECT_EQ(f.announcements, before);
  f.model.closeTab("file:/g");
  EXPECT_EQ(f.announcements, before + 1);
  EXPECT_FALSE(f.model.layout().paneID("file:/g"));
  EXPECT_TRUE(f.log.empty());  // no session touched
}

TEST(WorkspaceModel, TerminalSessionsFollowTheirTabs) {
  WorkspaceModelFixture f;
  const UUID t1 = UUID::random(), t2 = UUID::random(), t3 = UUID::random();
  f.model.open(WorkspaceTab::terminal(t1, "/definitely/not/here"));
  f.model.open(WorkspaceTab::terminal(t2, "/"), WorkspaceDropEdge::trailing);
  f.model.open(WorkspaceTab::terminal(t3, "/"));
  // Opening the three tabs started nothing. A session is made when its terminal is first asked
  // for, which is why only one exists after this call.
  auto& first = f.model.terminal(modelTermID(t1), "/definitely/not/here", false);
  EXPECT_EQ(f.made.size(), 1u);
  EXPECT_EQ(f.made[0]->launch.workingDirectory, "/tmp");  // a missing folder: home
  // A leading dash in the first argument is the usual sign of a login shell.
  EXPECT_EQ(f.made[0]->launch.arguments, (std::vector<std::string>{"-sh", "-l"}));
  EXPECT_EQ(&f.model.terminal(modelTermID(t1), "/elsewhere", false), &first);  // reused, no new shell
  EXPECT_EQ(f.made.size(), 1u);
  EXPECT_TRUE(f.log.empty());  // font and colours unchanged: nothing written

  // An appearance switch recolours; a new scale changes the font.
  f.model.terminal(modelTermID(t1), "/", true);
  EXPECT_EQ(f.made[0]->look, terminalColours(true, false));
  // If both palettes were equal, the check above would pass without any recolouring.
  EXPECT_NE(terminalColours(true, false), terminalColours(false, false));
  // The model reads the size through the fixture's lambda when the terminal is asked for again.
  // The dark flag is unchanged in that call, so only the font is written.
  f.fontSize = 13.5;
  f.model.terminal(modelTermID(t1), "/", true);
  EXPECT_EQ(f.made[0]->size, 13.5);
  EXPECT_EQ(f.log, (std::vector<std::string>{"colours", "font"}));
  f.log.clear();

  f.model.terminal(modelTermID(t2), "/", false);
  f.model.terminal(modelTermID(t3), "/", false);
  ASSERT_EQ(f.made.size(), 3u);

  // Moving a terminal tab keeps its session.
  f.model.move(modelTermID(t2), f.model.layout().panes[0].id, WorkspaceDropEdge::center);
  // Comparing addresses shows that it is the same session object, not a new one under the same
  // key.
  EXPECT_EQ(f.model.terminals().at(modelTermID(t2)).get(), f.made[1]);
  EXPECT_TRUE(f.log.empty());

  // Closing one: SIGHUP then SIGTERM, off the screen, out of both maps.
  f.model.closeTab(modelTermID(t1));
  // Process 100 belongs to t1, the first session made; the other two get no call.
  EXPECT_EQ(f.log, (std::vector<std::string>{"SIGHUP 100", "SIGTERM 100", "detach 100"}));
  EXPECT_FALSE(f.model.terminals().contains(modelTermID(t1)));
  EXPECT_FALSE(f.model.observers().contains(modelTermID(t1)));

  // Shutting down keeps the tabs; showing one again starts a new shell.
  f.model.shutDownTerminals();
  EXPECT_TRUE(f.model.terminals().empty());
  EXPECT_TRUE(f.model.observers().empty());
  EXPECT_TRUE(f.model.layout().paneID(modelTermID(t2)));
  f.model.terminal(modelTermID(t2), "/", false);
  EXPECT_EQ(f.made.size(), 4u);

  // Closing every terminal tab: one announcement each.
  f.model.open(WorkspaceTab::terminal(t1, "/"), WorkspaceDropEdge::bottom);
  // Reopening t1 makes three terminal tabs. Only t2 has a session at this point, so the three
  // announcements below show that a tab without one is closed and announced too.
  const int before = f.announcements;
  f.model.closeTerminalTabs();
  EXPECT_EQ(f.announcements, before + 3);
  EXPECT_TRUE(f.model.terminals().empty());
  for (const auto& tab : f.model.layout().allTabs()) EXPECT_FALSE(tab.asTerminal());
}

TEST(WorkspaceModel, AnEndedShellClosesItsTabOnTheMainExecutor) {
  WorkspaceModelFixture f;
  const UUID t = UUID::random();
  f.model.open(WorkspaceTab::terminal(t, "/"), WorkspaceDropEdge::trailing);
  f.model.terminal(modelTermID(t), "/", false);
  // The model has to keep the observer alive, since the session holds it only weakly.
  auto observer = f.made[0]->delegate.lock();
  ASSERT_TRUE(observer);
  observer->onExit();
  EXPECT_TRUE(f.model.layout().paneID(modelTermID(t)));  // not inline
  f.main.runUntilIdle();
  EXPECT_FALSE(f.model.layout().paneID(modelTermID(t)));
  EXPECT_EQ(f.model.layout().panes.size(), 1u);  // the emptied pane went
  EXPECT_TRUE(f.model.terminals().empty());
  // The session gets the same three calls as when its tab is closed by hand, although its shell
  // has already ended.
  EXPECT_EQ(f.log, (std::vector<std::string>{"SIGHUP 100", "SIGTERM 100", "detach 100"}));
}

TEST(WorkspaceModel, TheRestoreGuard) {
  TestSupport::TempDirectory dir;
  // The settings and the clock are shared by all the blocks below, so each block writes the keys
  // it depends on and can inherit what an earlier one left.
  sys::SettingsStore defaults(dir.path() / "settings.json");
  conc::ManualClock clock;
  const std::string layoutKey(WorkspaceStorage::layoutKey), guardKey(WorkspaceStorage::restoringKey);
  // The layout is stored as the raw bytes of its JSON text.
  auto bytesOf = [](const WorkspaceLayoutState& l) {
    auto text = encodeWorkspaceLayout(l);
    return sys::Data(text.begin(), text.end());
  };
  // Two panes, because restoring a split is what sets the guard.
  WorkspaceLayoutState split;
  split.open(WorkspaceTab::main());
  split.open(WorkspaceTab::file(dir.path().string()), WorkspaceDropEdge::trailing);

  {  // first window after a run that ended while guarded: both keys go, default layout
    WorkspaceModelFixture f;
    // Stands for one run of the program. Windows given the same object belong to the same run; a
    // new object acts as a fresh start.
    WorkspaceRestoreRun run;
    defaults.set(layoutKey, bytesOf(split));
    defaults.set(guardKey, true);
    const auto start = f.model.layout();
    // Declared after the fixture, so the store is destroyed before the executor it was given.
    WorkspaceWindowStore store(defaults, run, clock, f.main);
    store.restore(f.model, true);
    EXPECT_EQ(f.model.layout(), start);
    EXPECT_FALSE(defaults.contains(layoutKey));
    EXPECT_FALSE(defaults.contains(guardKey));

    // A second window of the same run restores without looking at the guard.
    defaults.set(layoutKey, bytesOf(split));
    // Set again by hand: only the run object can tell the second window that the guard has been
    // dealt with already.
    defaults.set(guardKey, true);
    WorkspaceModelFixture g;
    WorkspaceWindowStore second(defaults, run, clock, g.main);
    second.restore(g.model, true);
    EXPECT_EQ(g.model.layout(), split);
    // Removed so that the next block, which expects no guard, starts without one.
    defaults.remove(guardKey);
  }
  {  // a single pane never sets the guard
    WorkspaceModelFixture f;
    WorkspaceRestoreRun run;
    WorkspaceLayoutState single;
    defaults.set(layoutKey, bytesOf(single));
    WorkspaceWindowStore store(defaults, run, clock, f.main);
    store.restore(f.model, true);
    EXPECT_EQ(f.model.layout(), single);
    EXPECT_FALSE(defaults.contains(guardKey));
    // The clock is shared, so this also shows that the stores of the first block left no timer
    // behind.
    EXPECT_EQ(clock.pendingTimers(), 0u);
  }
  {  // a split sets it, and it is gone 5 seconds after the restore
    WorkspaceModelFixture f;
    WorkspaceRestoreRun run;
    defaults.set(layoutKey, bytesOf(split));
    WorkspaceWindowStore store(defaults, run, clock, f.main);
    store.restore(f.model, true);
    EXPECT_EQ(f.model.layout(), split);
    EXPECT_TRUE(defaults.boolean(guardKey));
    // 4900 ms and then 100 ms reach exactly 5 seconds. The executor is drained after each step, so
    // a removal that came early would already show at the first check.
    clock.advance(std::chrono::milliseconds(4900));
    f.main.runUntilIdle();
    EXPECT_TRUE(defaults.boolean(guardKey));
    clock.advance(std::chrono::milliseconds(100));
    f.main.runUntilIdle();
    EXPECT_FALSE(defaults.contains(guardKey));

    // Selecting another tab is a change, saved under the shared key.
    store.follow(f.model);
    // With the key gone, finding it again later proves that a save took place.
    defaults.remove(layoutKey);
    f.model.activate(f.model.layout().panes[1].tabs[0].id());  // active and focused already: no change
    EXPECT_FALSE(defaults.contains(layoutKey));
    f.model.activate("main");
    // Neither the clock nor the executor is moved on before this read, so the save has to happen
    // within the change itself.
    const auto saved = defaults.data(layoutKey);
    ASSERT_TRUE(saved);
    EXPECT_EQ(decodeWorkspaceLayout(std::string(saved->begin(), saved->end())), f.model.layout());
  }
  {  // a window that goes before the 5 seconds still removes the guard
    WorkspaceModelFixture f;
    WorkspaceRestoreRun run;
    defaults.set(layoutKey, bytesOf(split));
    {
      // The inner scope ends the store's life while the model, the executor and the clock live on,
      // as when one window closes.
      WorkspaceWindowStore store(defaults, run, clock, f.main);
      store.restore(f.model, true);
      EXPECT_TRUE(defaults.boolean(guardKey));
    }
    EXPECT_FALSE(defaults.contains(guardKey));
    // The timer has to go with the store, or it would fire later for a window that no longer
    // exists.
    EXPECT_EQ(clock.pendingTimers(), 0u);
  }
  {  // unreadable bytes: nothing restored, no key touched
    WorkspaceModelFixture f;
    WorkspaceRestoreRun run;
    // A lone opening brace is incomplete JSON, so decoding fails. The block before left no guard,
    // so the layout key is kept here, unlike in the first block.
    defaults.set(layoutKey, sys::Data{'{'});
    const auto start = f.model.layout();
    WorkspaceWindowStore store(defaults, run, clock, f.main);
    store.restore(f.model, true);
    EXPECT_EQ(f.model.layout(), start);
    EXPECT_TRUE(defaults.contains(layoutKey));
  }
}
