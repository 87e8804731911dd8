// The agent explainer over a root state with a real chat store in a fresh
// home: its go-on button without and with a project, and, in the thread
// sidebar's own sheet in an offscreen window, Escape as "Not Now", Return as
// the go-on button and a close that bypasses both leaving it unseen.
#include <functional>
#include <thread>

#include <QElapsedTimer>
#include <QQmlComponent>
#include <QQmlContext>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickWindow>
#include <QTest>

#include <ChatKit/store/ChatMigrations.hpp>
#include <ChatKit/store/ChatStore.hpp>
#include <ChatKit/store/EphemeralChatStore.hpp>
#include <ChatKit/store/PersistentChatStore.hpp>
#include <conc/Clock.hpp>
#include <conc/MainExecutor.hpp>
#include <sys/SettingsStore.hpp>

#include <Orvane/launch/AppFlows.hpp>
#include <Orvane/state/AppState.hpp>
#include <Orvane/desktop/FolderChooser.hpp>
#include <Orvane/Views/window/MainWindowModel.hpp>
#include <Orvane/Views/sidebar/SidebarModel.hpp>
#include <Orvane/Views/agent/AgentViewsModel.hpp>
#include <Orvane/Views/window/ViewTypes.hpp>

#include "ViewsTestEnvironment.hpp"
#include "support/PumpMain.hpp"

namespace {

// Records each request and answers at once, inside `choose`, as if the user had cancelled. A test
// can thus check `asked` right after the action, without pumping, and no project is ever added
// through it.
class ExplainerFolderChooser final : public Orvane::FolderChooser {
 public:
  std::vector<Orvane::FolderChooserRequest> asked;
  void choose(const Orvane::FolderChooserRequest& request, Completion done) override {
    asked.push_back(request);
    done(std::nullopt);
  }
};

// Holds the whole state behind the explainer, so its tests differ only in whether a project exists
// and whether the sidebar is hosted in a window.
class AgentExplainerTest : public ViewsTest::FreshHome {
 protected:
  AgentExplainerTest() {
    store = std::make_shared<ChatKit::ChatStore>(
        std::make_unique<ChatKit::PersistentChatStore>(ChatKit::ChatMigrations::openDatabase(home() / "chats.sqlite")),
        std::make_unique<ChatKit::EphemeralChatStore>(), true,
        ChatKit::AttachmentStore(home() / "attachments", home() / "private-attachments"));
    state = makeRootState(defaults, settings, main, clock, nullptr, store);
    chooser = std::make_shared<ExplainerFolderChooser>();
    state->folderChooser = chooser;
    views = std::make_unique<OrvaneViews::AgentViewsModel>(*state, state->flows().agent);
  }
  // Taken down from the outside in: the window before the engine that made it, and the engine
  // before the two models its context points to. Then the agents are shut down and pumped until
  // their turn tasks and consumers are done, since that work still needs `main` and the state.
  // Only after that are they removed from the state.
  ~AgentExplainerTest() override {
    window.reset();
    engine.reset();
    sidebar.reset();
    views.reset();
    // A started session's controller ends its work before the state goes.
    const auto agents = state->agents.agents();
    for (const auto& [id, agent] : agents) agent->shutDown();
    pumpUntil([&] {
      for (const auto& [id, agent] : agents) {
        if ((agent->turnTask() && !agent->turnTask()->isDone()) || !agent->consumer()->isDone()) return false;
      }
      return true;
    });
    state->agents.agents.set({});
    // The condition is never true, so this pumps for the full 300 ms and lets work set off by
    // clearing the agents run out.
    pumpUntil([] { return false; }, 300);
    // Store work of a session start comes back to `main` before it goes.
    TestSupport::settle(main);
  }
  // Drives both queues by turns: the executor that runs the state's work and Qt's event loop.
  // Pumping one alone would leave work that hops between them unfinished. The condition is tried
  // once more after the deadline, so a result arriving in the last round still counts.
  bool pumpUntil(const std::function<bool()>& done, int milliseconds = 10000) {
    QElapsedTimer timer;
    timer.start();
    while (timer.elapsed() < milliseconds) {
      main.runUntilIdle();
      QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
      if (done()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return done();
  }
  QVariantMap face() const { return views->explainer()->face(); }
  // Walks the item tree depth first and returns the first visible match. Hidden items are passed
  // over, so a null result means "not shown", which the tests use to wait for the sheet to close.
  // Without a window it is null too.
  QQuickItem* item(const char* name) const {
    QQuickItem* found = nullptr;
    std::function<void(QQuickItem*)> walk = [&](QQuickItem* at) {
      if (!found && at->objectName() == QLatin1String(name) && at->isVisible()) found = at;
      for (auto* child : at->childItems()) walk(child);
    };
    if (window) walk(window->contentItem());
    return found;
  }
  // The types are registered and both context properties set before the component is created, as
  // its bindings read them while loading. It returns nothing because `ASSERT_TRUE` needs a void
  // function, so a failed load is reported here but doesn't by itself end the calling test.
  void hostSidebar() {
    OrvaneViews::registerViewTypes();
    sidebar = std::make_unique<OrvaneViews::SidebarModel>(*state, state->flows().chat, state->flows().agent);
    engine = std::make_unique<QQmlEngine>();
    engine->addImportPath(OrvaneViews::qmlImportPath);
    engine->rootContext()->setContextProperty("sidebarModel", sidebar.get());
    engine->rootContext()->setContextProperty("viewsModel", views.get());
    QQmlComponent component(engine.get());
    component.setData(
        "import QtQuick\nimport Orvane.Views.Sidebar\nimport Orvane.Views.Agent\nWindow { width: 900; height: 700; "
        "visible: true\n"
        "  ThreadSidebar { width: 240; height: 700; sidebar: sidebarModel\n"
        "    agentExplainer: Component { AgentExplainerSheet { explainer: viewsModel.explainer } } } }",
        QUrl("qrc:/test/ExplainerHost.qml"));
    window.reset(qobject_cast<QQuickWindow*>(component.create()));
    ASSERT_TRUE(window) << component.errorString().toStdString();
    window->requestActivate();
  }
  // The 80 ms of pumping after the key let the sheet handle it and the state settle before the
  // next check.
  void key(Qt::Key k) {
    QTest::keyClick(window.get(), k);
    pumpUntil([] { return false; }, 80);
  }

  // The order matters, as members are destroyed in reverse: `main`, `clock` and the settings must
  // outlive the store and the state, and `settings` is built on `defaults`, which has to come
  // first.
  conc::MainExecutor main;
  conc::ManualClock clock;
  sys::SettingsStore defaults{home() / "settings.json"};
  Orvane::AppSettings settings{defaults};
  std::shared_ptr<ChatKit::ChatStore> store;
  std::shared_ptr<Orvane::AppState> state;
  std::shared_ptr<ExplainerFolderChooser> chooser;
  std::unique_ptr<OrvaneViews::AgentViewsModel> views;
  std::unique_ptr<OrvaneViews::SidebarModel> sidebar;
  std::unique_ptr<QQmlEngine> engine;
  std::unique_ptr<QQuickWindow> window;
};

TEST_F(AgentExplainerTest, WithoutAProjectItAsksForAFolderInCodeMode) {
  EXPECT_EQ(face()["primaryTitle"], "Choose a Project Folder\u2026");
  state->agents.showAgentExplainer.set(true);
  // Called on the model directly, with no window. One call marks the explainer as seen, closes it,
  // switches to code mode and asks for a folder; the chooser's cancel doesn't undo the first
  // three.
  views->explainer()->goOn();
  EXPECT_TRUE(settings.agentExplainerSeen());
  EXPECT_FALSE(state->agents.showAgentExplainer());
  EXPECT_EQ(state->chats.workMode(), Orvane::WorkMode::code);
  ASSERT_EQ(chooser->asked.size(), 1U);
  EXPECT_EQ(chooser->asked[0], Orvane::FolderChooserRequest::addProject());
}

TEST_F(AgentExplainerTest, WithAProjectStartCodingOpensASession) {
  std::filesystem::create_directories(home() / "work");
  // The project is created in the store and put into the state by hand. Its folder already exists
  // on disk, so the session can start in it.
  state->chats.projects.set({store->createProject("work", (home() / "work").string())});
  EXPECT_EQ(face()["primaryTitle"], "Start Coding");
  views->explainer()->goOn();
  // The session starts asynchronously, so both the agent and the selection are waited for. The
  // next check then ties them together: the selected session is the one that has an agent.
  ASSERT_TRUE(pumpUntil([&] { return !state->agents.agents().empty() && state->chats.selectedSessionID(); }));
  EXPECT_TRUE(state->agents.agents().contains(*state->chats.selectedSessionID()));
  EXPECT_TRUE(chooser->asked.empty());
  EXPECT_TRUE(settings.agentExplainerSeen());
}

TEST_F(AgentExplainerTest, EscapeIsNotNowReturnGoesOnAndABypassingCloseLeavesItUnseen) {
  hostSidebar();
  state->agents.showAgentExplainer.set(true);
  ASSERT_TRUE(pumpUntil([&] { return item("agentExplainer") != nullptr; }));
  key(Qt::Key_Escape);
  EXPECT_TRUE(settings.agentExplainerSeen()) << "Escape answers as Not Now";
  EXPECT_FALSE(state->agents.showAgentExplainer());
  EXPECT_TRUE(chooser->asked.empty());
  // The sheet must be gone before the flag is raised again, or the next wait could find the
  // closing sheet and send Return to it.
  ASSERT_TRUE(pumpUntil([&] { return item("agentExplainer") == nullptr; }));

  settings.agentExplainerSeen.set(false);
  state->agents.showAgentExplainer.set(true);
  ASSERT_TRUE(pumpUntil([&] { return item("agentExplainer") != nullptr; }));
  key(Qt::Key_Return);
  EXPECT_TRUE(settings.agentExplainerSeen());
  // The count runs over the whole test: Escape asked for nothing, so this one request comes from
  // Return.
  EXPECT_EQ(chooser->asked.size(), 1U) << "Return is the primary button";

  // Closed without either button: still unseen, offered again in code mode.
  settings.agentExplainerSeen.set(false);
  state->agents.showAgentExplainer.set(true);
  ASSERT_TRUE(pumpUntil([&] { return item("agentExplainer") != nullptr; }));
  // Closes through the sidebar model, the way that goes past both buttons. The seen flag stays
  // down, and that is what lets `didEnterCodeMode` offer the sheet again below.
  sidebar->setShowAgentExplainer(false);
  ASSERT_TRUE(pumpUntil([&] { return item("agentExplainer") == nullptr; }));
  EXPECT_FALSE(settings.agentExplainerSeen());
  state->flows().agent.didEnterCodeMode();
  EXPECT_TRUE(state->agents.showAgentExplainer());
}

}  // namespace
