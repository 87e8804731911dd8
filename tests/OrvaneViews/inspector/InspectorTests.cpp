// The inspector panel as data: which cards show in which order, and each
// card's rows, texts and actions, over a real agent controller whose project
// is a real git repository made by the test, its real checkpoint store and
// the real chat store behind the root state.
#include <cstdlib>
#include <fstream>
#include <sstream>

#include <QQmlComponent>
#include <QQmlContext>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickWindow>

#include <ChatKit/settings/ChatPreset.hpp>
#include <ChatKit/store/ChatStore.hpp>
#include <HardwareKit/HardwareSnapshot.hpp>

#include <Orvane/Views/window/MainWindowModel.hpp>
#include <Orvane/Views/window/ViewTypes.hpp>
#include <Orvane/Views/inspector/InspectorModel.hpp>
#include <Orvane/Views/inspector/InspectorTexts.hpp>
#include <Orvane/agent/AgentController.hpp>

#include "AgentLiveFixture.hpp"
#include <Orvane/launch/AppFlows.hpp>

namespace {

namespace fs = std::filesystem;
namespace In = OrvaneViews::Inspector;
using agentcontrollertest::AgentHarness;
using OrvaneViews::InspectorModel;

// Reads the whole file through the stream buffer, newlines included. A path that cannot be opened
// gives an empty string, so compare against a text that is not empty.
std::string inspectorFileText(const fs::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Creates the parent folders first, so a test can name a nested path such as "docs/a.txt"
// directly. An existing file is replaced, not appended to, and the temporary stream closes at the
// end of its statement, so the text is out of the stream's buffer before the caller's next line
// runs.
void inspectorWrite(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path) << text;
}

// Each entry gets its own random id, so two entries with the same command still count as two.
// Without a reason the entry's detail shows the clearance alone.
AgentKit::ShellActivityEntry shellEntry(std::string command, AgentKit::ShellActivityEntry::Clearance clearance,
                                        std::optional<std::string> reason = std::nullopt) {
  AgentKit::ShellActivityEntry entry;
  entry.id = OrvaneCore::UUID::random();
  entry.command = std::move(command);
  entry.clearance = clearance;
  entry.reason = std::move(reason);
  return entry;
}

ChatKit::MemoryItem memoryNote(std::string text, bool pinned) {
  ChatKit::MemoryItem item;
  item.id = OrvaneCore::UUID::random();
  item.text = std::move(text);
  item.pinned = pinned;
  return item;
}

// Each test starts in code mode with one project, one agent session and one plain chat, all
// selected. The harness, the root state and the model share one chat store: what a test writes
// straight into h.store shows in the panel only after reload(), while observable fields of the
// agent or the state show at once.
class InspectorTest : public ViewsTest::FreshHome {
 protected:
  // The repository comes first, because the session is opened on that folder and the store's
  // project points to it. The git and reload helpers use ASSERT, which only leaves the helper, so
  // a failure there marks the test as failed but the constructor goes on.
  InspectorTest() {
    // The branch name is given here because many expectations spell "main" and git's own default
    // can differ. The identity set next lives in this repository, so the commit needs no global
    // git configuration.
    git("init -q -b main");
    git("config user.email test@example.com");
    git("config user.name Test");
    inspectorWrite(h.project / "README.md", "hello\n");
    git("add README.md");
    git("commit -q -m first");
    project = h.store->createProject("demo", h.project.string());
    auto [thread, session] = h.store->startSession(*project, "ask", false, std::nullopt, "Session");
    sessionID = thread.id;
    agent = Orvane::AgentController::make(thread.id, session, AgentKit::ProjectRoot(h.project), h.store,
                                          h.dir.path() / "inspector-session", h.main);
    chatID = h.store->createThread(false, std::nullopt, std::nullopt, "Chat").id;
    // This is kept in a shared pointer that the state's services also hold, so a test can change
    // the hardware in place and have the panel read the change after refresh().
    hardware = std::make_shared<HardwareKit::HardwareSnapshot>(HardwareKit::HardwareSnapshot::reference(
        32, HardwareKit::ChipFamily{3, HardwareKit::ChipFamily::Variant::pro}, 18));
    // The callback puts the harness's store and the fixed hardware into the services, so the state
    // reads the same threads the lines above created and never depends on the machine running the
    // test.
    state = makeRootState(defaults, settings, h.main, clock, [&](Orvane::AppStateServices& services) {
      services.store = h.store;
      services.hardware = hardware;
    });
    // The panel finds its controller by looking up the selected session's id in this map. Emptying
    // the map is how a test gets a session without a controller.
    state->agents.agents.set({{sessionID, agent}});
    state->chats.selectedChatID.set(chatID);
    state->chats.selectedSessionID.set(sessionID);
    state->chats.workMode.set(Orvane::WorkMode::code);
    // The project, session and chat were made directly in the store, so the state has to read its
    // list before the selected ids can lead to real threads.
    reload();
    InspectorModel::Services services;
    // The lambda reads the fixture's field each time it is called. A test can therefore assign
    // memories later, but must call model->refresh() afterwards, because a plain field announces
    // nothing.
    services.memoriesUsedByLastReply = [this] { return memories; };
    services.openFile = [this](const std::string& path) { opened.push_back(path); };
    model = std::make_unique<InspectorModel>(*state, state->flows().chat, state->flows().agent, state->flows().loading,
                                             state->flows().library, std::move(services));
  }
  // The order matters. The model goes first because it was built on references to the state and
  // its flows. Then the state gives up its hold on the agent, the agent is told to stop, and the
  // main executor is pumped until its consumer has ended. Only then does the fixture drop its own
  // reference.
  ~InspectorTest() override {
    model.reset();
    state->agents.agents.set({});
    agent->shutDown();
    h.pumpUntil([&] { return agent->consumer()->isDone(); });
    agent.reset();
    // Reads of the chat store that a selection change started come back to
    // the main executor: it runs until nothing has arrived for a while.
    auto quietSince = std::chrono::steady_clock::now();
    // Each piece of work that runs starts the 300 ms again: if something arrives after 290 ms, the
    // loop lasts at least until 590 ms. The 5 ms sleep keeps it from spinning while it waits.
    while (std::chrono::steady_clock::now() - quietSince < std::chrono::milliseconds(300)) {
      if (h.main.runUntilIdle() > 0) quietSince = std::chrono::steady_clock::now();
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }

  // Runs git inside the project folder through the shell and drops its output. The folder is
  // quoted but the arguments are not, so an argument with spaces needs its own quotes. Any exit
  // code other than 0 fails the test and prints the command.
  void git(const std::string& arguments) const {
    const auto command = "git -C '" + h.project.string() + "' " + arguments + " >/dev/null 2>&1";
    ASSERT_EQ(std::system(command.c_str()), 0) << command;
  }
  // Reads the thread list from the store into the state. The coroutine runs on h.main, so it only
  // advances while this function pumps that executor.
  void reload() {
    auto task = conc::spawn(h.main, state->flows().chat.reloadThreads());
    ASSERT_TRUE(h.pumpUntil([&] { return task.isDone(); }));
  }
  // Lets the session's work and the store's writes finish.
  void settle(
      const std::function<bool()>& done = [] { return false; }, int milliseconds = 300) {
    // The default condition is never true, so a plain settle() pumps for the full 300 ms. That
    // suits checks that nothing happens; where a result is expected, pass a condition and the wait
    // ends early.
    h.pumpUntil(done, std::chrono::milliseconds(milliseconds));
  }
  // Asks the model for a fresh map on every call. A map kept in a local variable is a snapshot and
  // does not follow later changes, which is why the tests fetch a card again after each step.
  QVariantMap face() const { return model->face(); }
  QStringList cards() const { return face()["cards"].toStringList(); }
  // A card that is not shown gives an empty map and not an error, so contains() is false and a
  // missing key reads as an invalid value. A misspelt card name therefore looks just like a hidden
  // card.
  QVariantMap card(const char* name) const { return face()[name].toMap(); }
  QVariantMap sheet(const char* name) const { return face()["sheets"].toMap()[name].toMap(); }
  std::vector<std::pair<QString, QString>> lines(const QVariantMap& card) const {
    std::vector<std::pair<QString, QString>> all;
    for (const auto& line : card["lines"].toList())
      all.emplace_back(line.toMap()["label"].toString(), line.toMap()["value"].toString());
    return all;
  }
  // Returns the first line with this label. The marker text keeps a line that is missing apart
  // from one that is there with an empty value.
  QString line(const QVariantMap& card, const char* label) const {
    for (const auto& [l, v] : lines(card))
      if (l == label) return v;
    return QStringLiteral("<absent>");
  }
  void power(bool on) { settings.mode.set(on ? Orvane::AppMode::power : Orvane::AppMode::beginner); }
  void chatMode() { state->chats.workMode.set(Orvane::WorkMode::chat); }
  // The agent changes the files (each path to its text, an empty optional
  // deleting it) inside one real checkpoint, then the list is refreshed.
  void agentChanges(const std::vector<std::pair<std::string, std::optional<std::string>>>& changes) {
    // All changes belong to one checkpoint, and the order has to stay: capture every file as it
    // was, then write, then record what the agent left. A revert goes back to the captured state,
    // and a file that later differs from the recorded one counts as changed by the user.
    const auto seq = agent->checkpointStore->begin("Turn");
    for (const auto& [path, text] : changes) agent->checkpointStore->capture(path, seq);
    for (const auto& [path, text] : changes) {
      if (text) {
        inspectorWrite(h.project / path, *text);
      } else {
        fs::remove(h.project / path);
      }
    }
    for (const auto& [path, text] : changes) agent->checkpointStore->recordAfter(path, seq);
    refreshChanged();
  }
  void refreshChanged() {
    // The Changes card reads the agent's stored list, so files changed on disk appear there only
    // after this call has finished.
    auto task = conc::spawn(h.main, agent->refreshChangedFiles());
    ASSERT_TRUE(h.pumpUntil([&] { return task.isDone(); }));
  }

  // Members are destroyed in reverse order, so the harness with its executor, store and folder
  // outlives everything below it. Likewise settings is built on defaults and must stay after it.
  AgentHarness h;
  sys::SettingsStore defaults{home() / "settings.json"};
  Orvane::AppSettings settings{defaults};
  conc::ManualClock clock;
  std::optional<ChatKit::StoredProject> project;
  OrvaneCore::UUID sessionID, chatID;
  std::shared_ptr<Orvane::AgentController> agent;
  std::shared_ptr<HardwareKit::HardwareSnapshot> hardware;
  std::shared_ptr<Orvane::AppState> state;
  // Three cases matter: nullopt means the last reply has no entry, an empty list means it has an
  // entry without memories, and a filled list is the only one that brings the Memory card.
  std::optional<std::vector<ChatKit::MemoryItem>> memories;
  // Every path the model asks to open is collected here, so no real program is started.
  std::vector<std::string> opened;
  std::unique_ptr<InspectorModel> model;
};

// A window over QML using `inspectorModel`, and its items by name.
struct InspectorHost {
  std::unique_ptr<QQmlEngine> engine;
  std::unique_ptr<QQuickWindow> window;
  // Puts the body inside a Window and builds it at once. The import path and the context property
  // must be set before that, because imports are resolved when the text is compiled and the
  // bindings read inspectorModel while the items are created.
  InspectorHost(QObject* model, const std::string& body, int width = 300) {
    OrvaneViews::registerViewTypes();
    engine = std::make_unique<QQmlEngine>();
    engine->addImportPath(OrvaneViews::qmlImportPath);
    engine->rootContext()->setContextProperty("inspectorModel", model);
    QQmlComponent component(engine.get());
    component.setData(("import QtQuick\nimport Orvane.Views.Inspector\nWindow { width: " + std::to_string(width) +
                       "; height: 1400; visible: true\n" + body + "\n}")
                          .c_str(),
                      QUrl("qrc:/test/InspectorHost.qml"));
    // The result is null when the QML has an error or its root is no window. A constructor cannot
    // use ASSERT, so this only records the failure with the QML errors; item() then returns null
    // for every name.
    window.reset(qobject_cast<QQuickWindow*>(component.create()));
    EXPECT_TRUE(window) << component.errorString().toStdString();
    if (window) window->requestActivate();
    // Twenty rounds of at most 5 ms give activation, layout and bindings time to finish before a
    // test measures or looks up items.
    for (int i = 0; i < 20; ++i) QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
  }
  ~InspectorHost() {
    // The scene graph lets go of its textures in deferred deletions.
    window.reset();
    // The window has to be gone before its engine. Deferred deletions are then sent explicitly,
    // since a plain processEvents() call from here may leave them waiting for an outer event loop.
    engine.reset();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    QCoreApplication::processEvents();
  }
  // Walks the item tree depth first and returns the first match that is visible. An item inside a
  // hidden parent counts as invisible too, so null means either absent or hidden. The
  // std::function is there because the lambda has to call itself.
  QQuickItem* item(const char* name) const {
    std::function<QQuickItem*(QQuickItem*)> walk = [&](QQuickItem* at) -> QQuickItem* {
      if (at->objectName() == QLatin1String(name) && at->isVisible()) return at;
      for (auto* child : at->childItems())
        if (auto* found = walk(child)) return found;
      return nullptr;
    };
    return window ? walk(window->contentItem()) : nullptr;
  }
};

// ---- The card frame.

TEST(InspectorCardFrame, ALongValueFallsBackToTwoLines) {
  // The rows stand alone and read no model, so null is enough. At the same 240 width only the
  // length of the texts decides between one line and two.
  InspectorHost host(nullptr,
                     "Column { width: 240\n"
                     "  InspectorInfoRow { objectName: \"short\"; width: 240; label: \"Git\"; value: \"main\" }\n"
                     "  InspectorInfoRow { objectName: \"long\"; width: 240; label: \"Architecture\"\n"
                     "    value: \"a-very-long-architecture-name-that-cannot-fit-beside-its-label\" } }");
  auto* shortRow = host.item("short");
  auto* longRow = host.item("long");
  ASSERT_TRUE(shortRow && longRow);
  EXPECT_TRUE(shortRow->property("oneLine").toBool());
  EXPECT_FALSE(longRow->property("oneLine").toBool());
  // One unit of tolerance is allowed for rounding: with a short row of 20 the long one must be
  // higher than 39. A value cut to one line would stay near 20 and fail.
  EXPECT_GT(longRow->implicitHeight(), 2 * shortRow->implicitHeight() - 1) << "the value keeps its whole height";
}

// ---- Which cards show.

TEST(InspectorPanelRules, CardsByModeProjectSessionAndUserMode) {
  using K = In::CardKind;
  // The six flags go by position, as the cases show: code mode, project present, controller
  // present, files changed, memories used by the last reply, power user. Adding a flag in the
  // middle would shift the meaning of every row.
  struct Case {
    const char* what;
    In::PanelInputs in;
    std::vector<K> cards;
  };
  const std::vector<Case> cases{
      {"code, project, no controller", {true, true, false, false, false, false}, {K::project}},
      {"code, session without changes", {true, true, true, false, false, false}, {K::project, K::projectFiles}},
      {"code, session with changes", {true, true, true, true, false, false}, {K::project, K::changes, K::projectFiles}},
      {"code without a project", {true, false, true, true, false, false}, {}},
      {"chat, last reply used memories", {false, false, false, false, true, false}, {K::memory}},
      {"chat without memories", {false, false, false, false, false, false}, {}},
      {"code ignores memories", {true, false, false, false, true, false}, {}},
      {"power code",
       {true, true, true, false, false, true},
       {K::project, K::projectFiles, K::model, K::systemPrompt, K::live, K::hardware}},
      {"power chat",
       {false, false, false, false, true, true},
       {K::memory, K::model, K::preset, K::systemPrompt, K::chatSettings, K::live, K::hardware}},
  };
  // The comparison covers order as well as content, and the label tells which row failed.
  for (const auto& c : cases) EXPECT_EQ(In::panelCards(c.in), c.cards) << c.what;
}

// Walks one panel through its states instead of building new ones, so each step relies on the one
// before. The mode, the agent map and the user mode are observed and need no refresh.
TEST_F(InspectorTest, PanelFollowsTheRealState) {
  power(false);
  EXPECT_EQ(cards(), QStringList({"project", "projectFiles"})) << "a session without changes";
  agentChanges({{"a.txt", "new\n"}});
  EXPECT_EQ(cards(), QStringList({"project", "changes", "projectFiles"}));

  // No controller yet: the Project card alone.
  state->agents.agents.set({});
  EXPECT_EQ(cards(), QStringList({"project"}));
  state->agents.agents.set({{sessionID, agent}});

  power(true);
  EXPECT_EQ(cards(), QStringList({"project", "changes", "projectFiles", "model", "systemPrompt", "live", "hardware"}));

  // Chat mode: the memory card only for a reply with memories.
  chatMode();
  EXPECT_EQ(cards(), QStringList({"model", "preset", "systemPrompt", "chatSettings", "live", "hardware"}));
  memories = std::vector<ChatKit::MemoryItem>{};
  // Without this call the model would not know about the new list, as it comes from a callback and
  // not from an observed value.
  model->refresh();
  EXPECT_FALSE(cards().contains("memory")) << "an empty entry";
  memories = std::vector{memoryNote("Likes tea", false)};
  model->refresh();
  EXPECT_EQ(cards().front(), "memory");
  power(false);
  // Leaving power mode in a chat takes away all the cards but Memory, which depends on the reply
  // and not on the user mode.
  EXPECT_EQ(cards(), QStringList({"memory"}));
}

TEST_F(InspectorTest, ThePanelDrawsTheChosenCards) {
  power(true);
  agentChanges({{"a.txt", "new\n"}});
  InspectorHost host(model.get(), "InspectorView { anchors.fill: parent; inspector: inspectorModel }");
  for (const char* name :
       {"inspectorCard_project", "inspectorCard_changes", "inspectorCard_projectFiles", "inspectorCard_model",
        "inspectorCard_systemPrompt", "inspectorCard_live", "inspectorCard_hardware"}) {
    auto* card = host.item(name);
    ASSERT_TRUE(card) << name;
    // The height is checked as well, because item() would also find a visible card that has
    // collapsed to nothing.
    EXPECT_GT(card->height(), 20) << name;
  }
  EXPECT_FALSE(host.item("inspectorCard_preset"));
  model->askRevert("a.txt");
  for (int i = 0; i < 20; ++i) QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
  // Searched among the window's child objects and not with item(), which walks only visual items
  // and skips hidden ones. Being there and being visible are therefore two separate checks.
  auto* confirm = host.window->findChild<QObject*>("revertConfirmation");
  ASSERT_TRUE(confirm);
  EXPECT_TRUE(confirm->property("visible").toBool());
  model->cancelRevert();
}

// ---- Project card.

TEST_F(InspectorTest, ProjectCardGitRows) {
  EXPECT_EQ(card("project")["name"], "demo");
  EXPECT_EQ(card("project")["missing"], false);
  EXPECT_EQ(card("project")["git"], "main") << "from the HEAD file without a summary";

  // The second value is the number of modified files. It is added in brackets only when it is
  // above 0, so a clean branch shows its bare name.
  agent->gitSummary.set(AgentKit::GitInfo::Summary{"main", 1, 0, 0});
  EXPECT_EQ(card("project")["git"], "main (1 modified)");
  agent->gitSummary.set(AgentKit::GitInfo::Summary{"main", 0, 0, 0});
  EXPECT_EQ(card("project")["git"], "main");

  // A detached HEAD read from the HEAD file: 7 characters.
  agent->gitSummary.set(std::nullopt);
  // The branch file holds the full commit hash and a newline. Writing that into HEAD in place of a
  // "ref:" line is what detaches it.
  const auto commit = inspectorFileText(h.project / ".git/refs/heads/main");
  inspectorWrite(h.project / ".git/HEAD", commit);
  model->refresh();
  EXPECT_EQ(card("project")["git"], QString::fromStdString(commit.substr(0, 7)));

  // A worktree's ".git" file naming the git folder.
  fs::rename(h.project / ".git", h.dir.path() / "elsewhere.git");
  // The branch name contains a slash on purpose: everything after "refs/heads/" belongs to it, so
  // cutting at the last slash would wrongly give "x".
  inspectorWrite(h.dir.path() / "elsewhere.git/HEAD", "ref: refs/heads/feature/x\n");
  inspectorWrite(h.project / ".git", "gitdir: " + (h.dir.path() / "elsewhere.git").string() + "\n");
  model->refresh();
  EXPECT_EQ(card("project")["git"], "feature/x");
  EXPECT_EQ(card("project")["showsReview"], true) << "a .git file counts";

  // The folder removed: warning, "Locate…", no git row unless the session knows a branch.
  const auto moved = h.dir.path() / "moved";
  // The folder is moved and not deleted, so it can be put back at the end and the teardown runs
  // with the project in place.
  fs::rename(h.project, moved);
  model->refresh();
  EXPECT_EQ(card("project")["missing"], true);
  EXPECT_FALSE(card("project").contains("git"));
  // The summary comes from the session and not from the disk, so the row returns although the
  // folder is missing. The button for the diff still needs a .git on disk and stays away.
  agent->gitSummary.set(AgentKit::GitInfo::Summary{"main", 2, 0, 0});
  EXPECT_EQ(card("project")["git"], "main (2 modified)");
  EXPECT_EQ(card("project")["showsReview"], false) << "no .git in the missing folder";
  fs::rename(moved, h.project);
}

TEST_F(InspectorTest, ProjectCardSessionRows) {
  using C = AgentKit::ShellActivityEntry::Clearance;
  std::vector<AgentKit::ShellActivityEntry> activity;
  // The entries are 30 echo commands, then rm, then make, so 32 in all. The title counts every
  // one, but the list holds the newest 12, newest first: make at 0, rm at 1, echo 29 at 2 and so
  // on down to echo 20 at 11.
  for (int i = 0; i < 30; ++i) activity.push_back(shellEntry("echo " + std::to_string(i), C::judge));
  activity.push_back(shellEntry("rm -rf /", C::denied, "Deletes everything"));
  activity.push_back(shellEntry("make", C::user));
  agent->shellActivity.set(activity);
  auto shown = card("project");
  EXPECT_EQ(shown["shellTitle"], "Shell activity (32)");
  const auto entries = shown["shell"].toList();
  ASSERT_EQ(entries.size(), 12);
  EXPECT_EQ(entries[0].toMap()["command"], "make");
  EXPECT_EQ(entries[0].toMap()["detail"], "Approved by you");
  EXPECT_EQ(entries[1].toMap()["detail"], "Refused \u00B7 Deletes everything");
  EXPECT_EQ(entries[11].toMap()["command"], "echo 20");

  // The token count and the capped flag are taken from the record: the text is the single letter
  // "x", yet 1,250 is shown.
  agent->instructions.set(AgentKit::ProjectInstructions::Loaded{"AGENTS.md", "x", 1250, true});
  EXPECT_EQ(card("project")["instructionsLabel"], "AGENTS.md");
  EXPECT_EQ(card("project")["instructionsValue"], "~1,250 tok (capped)");

  // Checkpoints: 0 with Rewind off and Checkpoint Now on unless running.
  EXPECT_EQ(card("project")["checkpoints"], 0);
  EXPECT_EQ(card("project")["canRewind"], false);
  EXPECT_EQ(card("project")["canCheckpoint"], true);
  agent->isRunning.set(true);
  EXPECT_EQ(card("project")["canCheckpoint"], false);
  agent->isRunning.set(false);
  model->checkpointNow();
  // The checkpoint is made asynchronously, so the card is read again on each pump until the count
  // reaches 1.
  ASSERT_TRUE(h.pumpUntil([&] { return card("project")["checkpoints"] == 1; }));
  EXPECT_EQ(agent->checkpoints().front().label, "Manual checkpoint");
  EXPECT_EQ(card("project")["canRewind"], true);

  // Beginner mode: the fixed permission text instead of the picker.
  power(false);
  EXPECT_EQ(card("project")["permissionsPicker"], false);
  power(true);
  EXPECT_EQ(card("project")["permissionsPicker"], true);
  // The picker hands over a position, and 2 stands for modelDecides. Reordering the choices would
  // change which mode gets stored.
  model->setPermissionMode(2);
  EXPECT_EQ(settings.agentPermissionMode(), Orvane::AgentPermissionMode::modelDecides);
}

TEST_F(InspectorTest, ProjectCardSavedApprovalsAndNoReviewOutsideGit) {
  EXPECT_EQ(card("project")["savedApprovals"], 0);
  // Written behind the state's back, so reload() must follow before the card can count the
  // commands. Clearing them through the model below needs no reload from the test.
  h.store->updateProjectSettings(project->id, [](ChatKit::ProjectSettings& s) {
    s.approvedCommands = {"make", "make test"};
  });
  reload();
  EXPECT_EQ(card("project")["savedApprovals"], 2);
  model->clearSavedApprovals();
  ASSERT_TRUE(h.pumpUntil([&] { return card("project")["savedApprovals"] == 0; }));

  fs::remove_all(h.project / ".git");
  model->refresh();
  EXPECT_EQ(card("project")["showsReview"], false);
  EXPECT_FALSE(card("project").contains("git"));
}

TEST_F(InspectorTest, ProjectCardContextGauge) {
  // The values go by position: generation speed, prompt speed, used tokens, total tokens, memory
  // and the share of draft tokens kept. Here used and total are 100 and 1,000, but without a
  // loaded chat model there is still no gauge.
  state->models.metrics.set(EngineKit::EngineMetrics{12.0, std::nullopt, 100, 1000, std::nullopt, std::nullopt});
  EXPECT_FALSE(card("project").contains("gauge")) << "no chat model";
  state->models.loadedModels.set({AgentHarness::model()});
  EXPECT_EQ(card("project")["gauge"].toMap()["text"], "100 / 1,000");
  // Metrics without a used count: the session's prompt tokens.
  state->models.metrics.set(
      EngineKit::EngineMetrics{12.0, std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt});
  // With no counts in the metrics, the session's 4,096 tokens are set against the loaded model's
  // context of 8,192. That is half, so the gauge is not orange.
  agent->promptTokens.set(4096);
  EXPECT_EQ(card("project")["gauge"].toMap()["text"], "4,096 / 8,192");
  EXPECT_EQ(card("project")["gauge"].toMap()["orange"], false);
  agent->promptTokens.set(9000);
  // 9,000 of 8,192 is about 1.10. The bar stops at 1.0, while the text keeps the real numbers.
  const auto over = card("project")["gauge"].toMap();
  EXPECT_EQ(over["text"], "9,000 / 8,192");
  EXPECT_EQ(over["value"].toDouble(), 1.0);
  EXPECT_EQ(over["orange"], true);
}

// Orange begins strictly above nine tenths, so 900 of 1,000 is still normal and 901 is not. A
// total of 0 is treated as 1, which avoids a division by zero: 0 used gives 0.0 and 5 used is held
// at 1.0.
TEST(InspectorProjectTexts, GaugesTasksAndShell) {
  EXPECT_EQ(In::contextGauge(900, 1000).orange, false) << "exactly 90 %";
  EXPECT_EQ(In::contextGauge(901, 1000).orange, true);
  EXPECT_EQ(In::contextGauge(0, 0).value, 0.0);
  EXPECT_EQ(In::contextGauge(5, 0).value, 1.0) << "a total of 0 counts as 1";
  EXPECT_EQ(In::contextGauge(1, 1).value, 1.0);
  EXPECT_EQ(In::contextGauge(5, 1).text, "5 / 1");

  using S = AgentKit::AgentTodoItem::Status;
  const std::vector<AgentKit::AgentTodoItem> done{
      {"1", "a", S::completed}, {"2", "b", S::completed}, {"3", "c", S::completed}};
  EXPECT_EQ(In::tasksHeading(done), "Tasks (3/3)");
  const std::vector<AgentKit::AgentTodoItem> mixed{
      {"1", "a", S::inProgress}, {"2", "b", S::inProgress}, {"3", "c", S::completed}, {"4", "d", S::pending}};
  // Only completed tasks count, so two in progress, one completed and one pending make 1 of 4.
  EXPECT_EQ(In::tasksHeading(mixed), "Tasks (1/4)");
}

TEST_F(InspectorTest, TaskListOnlyWithTasks) {
  // Without tasks the key is missing altogether, not present with an empty list.
  EXPECT_FALSE(card("project").contains("tasks"));
  using S = AgentKit::AgentTodoItem::Status;
  agent->todos.set({{"1", "Read the code", S::completed}, {"2", "Write it", S::inProgress}});
  const auto tasks = card("project")["tasks"].toMap();
  EXPECT_EQ(tasks["heading"], "Tasks (1/2)");
  EXPECT_EQ(tasks["rows"].toList()[0].toMap()["status"], "completed");
  EXPECT_EQ(tasks["rows"].toList()[1].toMap()["status"], "inProgress");
}

// ---- Project files card.

TEST_F(InspectorTest, ProjectFilesRankingAndOpening) {
  // The names are chosen so that each fits a filter in a different way, and the last one has
  // spaces and accents for the opening check at the end.
  agent->projectFiles.set({"README.md", "docs/old-readme.txt", "notes/readme/index.txt", "tools/Readme",
                           "web/components/tools/list.txt", "dir with space/\u00E9t\u00E9.txt"});
  const auto rows = [&] { return card("projectFiles")["rows"].toStringList(); };
  model->setFilter("  ");
  EXPECT_EQ(rows().size(), 6) << "blank filter lists the list in its order";
  EXPECT_EQ(rows().front(), "README.md");
  model->setFilter("readme");
  // The case of letters does not matter. The file name equal to the filter comes first even though
  // its path is longer than README.md, then a name that begins with it, then a name that contains
  // it, and last a path where only a folder matches.
  EXPECT_EQ(rows(), QStringList({"tools/Readme", "README.md", "docs/old-readme.txt", "notes/readme/index.txt"}));
  // The letters need not stand together, only in order: web, components, tools, list gives w, c,
  // t, l. In "dir with space" the w, c and t are found as well, but no l follows, so it is left
  // out.
  model->setFilter("wctl");
  EXPECT_EQ(rows(), QStringList({"web/components/tools/list.txt"}));
  model->setFilter("zzz");
  EXPECT_TRUE(rows().isEmpty());

  std::vector<std::string> many;
  for (int i = 0; i < 40; ++i) many.push_back("src/file" + std::to_string(i) + ".cpp");
  // The 41st file is added at the very end. With the filter it still comes first among the 25 rows
  // shown, which proves that ranking looks at the whole list before it is cut.
  many.push_back("a/file.cpp");
  agent->projectFiles.set(many);
  model->setFilter("");
  EXPECT_EQ(rows().size(), 25);
  model->setFilter("file");
  EXPECT_EQ(rows().size(), 25);
  EXPECT_EQ(rows().front(), "a/file.cpp") << "ties go to the shorter path";

  model->openProjectFile(QString::fromUtf8("dir with space/\u00E9t\u00E9.txt"));
  ASSERT_EQ(opened.size(), 1U);
  // The list holds relative paths, and the model joins them to the session's root. Spaces and
  // accents must arrive as they are, not escaped as in a URL.
  EXPECT_EQ(opened[0], (fs::path(agent->root.url()) / "dir with space/\u00E9t\u00E9.txt").string());
}

TEST_F(InspectorTest, ProjectFilesLoadWhenShownAndOnlyTheLatestLoadStores) {
  // This waits out the full 300 ms, since only time can show that no listing was started by
  // itself.
  settle();
  EXPECT_TRUE(agent->projectFiles().empty()) << "nothing is listed before the card appears";
  model->filesCardAppeared();
  ASSERT_TRUE(h.pumpUntil([&] { return card("projectFiles")["rows"].toStringList().contains("README.md"); }))
      << "the card asks its session for the list when it appears";
  // Two loads overlap: the one started first walks a larger tree, then the
  // folder changes and the second starts; the second's list stays.
  for (int i = 0; i < 300; ++i) inspectorWrite(h.project / "bulk" / (std::to_string(i) + ".txt"), "x");
  auto first = conc::spawn(h.main, agent->refreshProjectFiles());
  fs::remove_all(h.project / "bulk");
  inspectorWrite(h.project / "later.txt", "x");
  auto second = conc::spawn(h.main, agent->refreshProjectFiles());
  ASSERT_TRUE(h.pumpUntil([&] { return first.isDone() && second.isDone(); }));
  // If the earlier load could store its result late, bulk files would be back in this list or
  // later.txt would be missing.
  EXPECT_EQ(agent->projectFiles(), (std::vector<std::string>{"README.md", "later.txt"}));

  // The same button also reads the git state again, which is why the summary appears without a
  // separate request.
  model->refreshFiles();
  ASSERT_TRUE(h.pumpUntil([&] { return agent->gitSummary().has_value(); }));
  EXPECT_EQ(agent->gitSummary()->branch, "main");
  EXPECT_EQ(agent->gitSummary()->dirtyCount, 1) << "later.txt is untracked";
}

// ---- Memory card.

TEST_F(InspectorTest, MemoryCard) {
  chatMode();
  memories = std::vector{memoryNote("Prefers metric units", true)};
  model->refresh();
  EXPECT_EQ(card("memory")["title"], "Used 1 memory");
  // The second note has four lines and is not pinned, so it gets the ordinary symbol, while the
  // pinned one keeps its pin.
  memories->push_back(memoryNote("Line one\nline two\nline three\nline four", false));
  model->refresh();
  const auto shown = card("memory");
  EXPECT_EQ(shown["title"], "Used 2 memories");
  EXPECT_EQ(shown["rows"].toList()[0].toMap()["symbol"], "pin.fill");
  EXPECT_EQ(shown["rows"].toList()[1].toMap()["symbol"], "brain");

  int opens = 0;
  // Counts the requests to open the window. The second call changes no setting, so a model that
  // only reacted to a new tab would stop at 1.
  state->openSettingsWindow = [&] { ++opens; };
  model->manageMemory();
  EXPECT_EQ(state->links.settingsTab(), OrvaneCore::SettingsSection::memory);
  model->manageMemory();
  EXPECT_EQ(opens, 2) << "asked to open even when the page already shows";
  EXPECT_EQ(In::memoryCardTitle(3), "Used 3 memories");
}

// ---- Changes card and the revert confirmation.

TEST_F(InspectorTest, ChangesCardOneFileAndARealRevert) {
  agentChanges({{"README.md", "agent\n"}});
  const auto changes = card("changes");
  // The single line "hello" became "agent", which a diff counts as one line added and one removed.
  EXPECT_EQ(changes["summary"], "1 file changed \u00B7 +1 -1");
  EXPECT_EQ(changes["rows"].toList()[0].toMap()["kind"], "edited");
  model->askRevertAll();
  auto confirm = sheet("confirm");
  EXPECT_EQ(confirm["title"], "Revert \u201CREADME.md\u201D?");
  // The file still is as the agent left it, so there is nothing of the user's to keep and one
  // plain button is enough.
  EXPECT_EQ(confirm["buttons"].toStringList(), QStringList({"Revert"}));
  EXPECT_EQ(confirm["message"],
            "The file goes back to how it was before the agent changed it. The chat and other files stay as they "
            "are.\n\nThis folder uses git. To keep a copy first, run: git stash");
  // The number is a position in the button list just checked. The sheet closes at once, while the
  // revert itself runs on and is awaited below.
  model->confirmRevert(0);
  EXPECT_FALSE(face()["sheets"].toMap().contains("confirm"));
  // Both conditions are needed: the list may be empty before the notice is set, and the checks
  // below read the file, the notice and the cards.
  ASSERT_TRUE(h.pumpUntil([&] { return agent->changedFiles().empty() && state->agents.agentNotice(); }));
  EXPECT_EQ(inspectorFileText(h.project / "README.md"), "hello\n");
  EXPECT_EQ(state->agents.agentNotice(), "Restored 1 file.");
  EXPECT_EQ(cards(), QStringList({"project", "projectFiles"}));
}

TEST_F(InspectorTest, ChangesCardConflictsAndRunningSession) {
  std::vector<std::pair<std::string, std::optional<std::string>>> eight;
  for (int i = 0; i < 8; ++i) eight.emplace_back("f" + std::to_string(i) + ".txt", "agent\n");
  agentChanges(eight);
  // Writing after the checkpoint was recorded turns f0 to f5 into conflicts, while f6 and f7 stay
  // as the agent left them. The message names the first five and ends with an ellipsis for the
  // sixth.
  for (int i = 0; i < 6; ++i) inspectorWrite(h.project / ("f" + std::to_string(i) + ".txt"), "mine\n");
  model->askRevertAll();
  auto confirm = sheet("confirm");
  EXPECT_EQ(confirm["title"], "Revert 8 files?");
  // Keeping the user's changes is offered because f6 and f7 can still be reverted. With f0.txt
  // alone it would leave nothing to do, so that case below has the overwrite button only.
  EXPECT_EQ(confirm["buttons"].toStringList(),
            QStringList({"Revert and Overwrite My Changes", "Revert but Keep My Changes"}));
  EXPECT_TRUE(confirm["message"].toString().contains(
      "You changed 6 of these since the agent did: f0.txt, f1.txt, f2.txt, f3.txt, f4.txt, \u2026."));
  model->cancelRevert();

  // One file the user changed, reverted alone.
  model->askRevert("f0.txt");
  confirm = sheet("confirm");
  EXPECT_EQ(confirm["buttons"].toStringList(), QStringList({"Revert and Overwrite My Changes"}));
  EXPECT_TRUE(confirm["message"].toString().contains("You changed this file since the agent did: f0.txt."));
  // Keep: the user's text stays; overwrite puts the first capture back.
  model->confirmRevert(0);
  // The agent created f0.txt, so its state before the change is no file at all. Reverting with
  // overwrite removes it together with the user's "mine".
  ASSERT_TRUE(h.pumpUntil([&] { return !fs::exists(h.project / "f0.txt"); })) << "created by the agent";

  agent->isRunning.set(true);
  const auto running = card("changes");
  EXPECT_EQ(running["canRevert"], false);
  EXPECT_EQ(running["rows"].toList()[0].toMap()["revertHelp"], "Wait for the agent to finish");
  // The request is ignored while the session runs, even when it does not come from the greyed
  // button. Looking at the changes is still allowed.
  model->askRevert("f1.txt");
  EXPECT_FALSE(face()["sheets"].toMap().contains("confirm"));
  model->showFile("f1.txt");
  EXPECT_TRUE(face()["sheets"].toMap().contains("fileDiff")) << "Show Changes stays";
  EXPECT_EQ(sheet("fileDiff")["canRevert"], false);
  agent->isRunning.set(false);
}

TEST(InspectorChangesTexts, ConfirmationParagraphs) {
  // Makes conflicts for p0 up to the number before n, so the expected messages can be read
  // straight from n.
  const auto conflicts = [](int n) {
    std::vector<AgentKit::RewindConflict> list;
    for (int i = 0; i < n; ++i) list.push_back({"p" + std::to_string(i), AgentKit::RewindConflict::changed});
    return list;
  };
  const std::vector<std::string> three{"p0", "a", "b"};
  // One of three files is in conflict, so both buttons are offered. The false says that the folder
  // does not use git, and the paragraph about git stash is left out.
  const auto oneOfThree = In::revertConfirmation(three, conflicts(1), false);
  EXPECT_EQ(oneOfThree.message,
            "These files go back to how they were before the agent changed them. The chat stays as it is.\n\nYou "
            "changed 1 of these since the agent did: p0.");
  EXPECT_EQ(oneOfThree.buttons.size(), 2U);
  // Six paths, but five conflicts. Five names still fit without an ellipsis, so the list ends with
  // "p4." and a full stop.
  const std::vector<std::string> five{"p0", "p1", "p2", "p3", "p4", "x"};
  EXPECT_TRUE(In::revertConfirmation(five, conflicts(5), false).message.ends_with("p0, p1, p2, p3, p4."));
  EXPECT_EQ(In::revertConfirmation(three, {}, false).buttons, std::vector{In::RevertConfirmation::Button::revertAll});

  // The last three values are lines added, lines removed and whether the file has no diff. The
  // sums are 40 + 1 + 0 = 41 and 0 + 7 + 0 = 7, and the picture counts as a file without adding
  // lines.
  std::vector<AgentKit::ChangedFile> files{{"a", AgentKit::ChangedFile::Kind::created, 1, 40, 0, false},
                                           {"b", AgentKit::ChangedFile::Kind::edited, 1, 1, 7, false},
                                           {"c.png", AgentKit::ChangedFile::Kind::edited, 1, 0, 0, true}};
  EXPECT_EQ(In::changesSummary(files), "3 files changed \u00B7 +41 -7");
  EXPECT_EQ(In::changedFileSubtitle(files[2]), "Edited \u00B7 binary or large file, no diff");
  EXPECT_EQ(In::changedFileSubtitle(files[0]), "Created \u00B7 40 added \u00B7 0 removed");
}

// ---- Review and revert sheets.

TEST(InspectorSheetRows, CappedAtThreeThousandRows) {
  // Builds a diff of exactly the asked number of lines: three header lines, one empty line at
  // index 3, and "+line" for the rest. For 3,000 that is 3 + 1 + 2,996. The newline at the end
  // must not count as one more row.
  const auto diffOf = [](int lines) {
    std::string text = "--- a/x\n+++ b/x\n@@ -1,1 +1,1 @@\n";
    for (int i = 3; i < lines; ++i) text += i == 3 ? "\n" : "+line\n";
    return text;
  };
  auto exact = In::sheetRows(diffOf(3000));
  EXPECT_EQ(exact.rows.size(), 3000U);
  EXPECT_EQ(exact.more, 0);
  EXPECT_EQ(exact.rows[3].text, " ") << "an empty row is drawn as one space";
  auto over = In::sheetRows(diffOf(3001));
  EXPECT_EQ(over.rows.size(), 3000U);
  EXPECT_EQ(over.more, 1);
  EXPECT_EQ(In::moreRowsText(1, false), "\u2026 1 more lines.");
  EXPECT_EQ(In::moreRowsText(1, true), "\u2026 1 more lines. Run git diff in the terminal to see all of it.");
}

TEST_F(InspectorTest, FileDiffSheetOfCreatedDeletedAndBinaryFiles) {
  // These two files must exist before the checkpoint, so that one counts as deleted and the other
  // as edited. new.txt is not written here and therefore counts as created.
  inspectorWrite(h.project / "old.txt", "old\n");
  // The length is given because the text begins with a zero byte, and a plain literal would end
  // there and write an empty file.
  inspectorWrite(h.project / "image.bin", std::string("\0\1\2", 3));
  agentChanges({{"new.txt", "one\ntwo\n"}, {"old.txt", std::nullopt}, {"image.bin", std::string("\0\3", 2)}});
  const auto loaded = [&] { return !sheet("fileDiff")["loading"].toBool(); };

  model->showFile("new.txt");
  // Read before anything is pumped, so this sees the sheet open while its diff is still being
  // made.
  EXPECT_EQ(sheet("fileDiff")["loading"], true);
  ASSERT_TRUE(h.pumpUntil(loaded));
  auto shown = sheet("fileDiff");
  EXPECT_EQ(shown["subtitle"], "Created \u00B7 2 added \u00B7 0 removed");
  EXPECT_EQ(shown["rows"].toList()[0].toMap()["text"], "--- /dev/null");
  EXPECT_EQ(shown["rows"].toList()[0].toMap()["kind"], "meta");

  model->showFile("old.txt");
  ASSERT_TRUE(h.pumpUntil(loaded));
  shown = sheet("fileDiff");
  // A deleted file mirrors the created one: its old side has the name and its new side is
  // /dev/null.
  EXPECT_EQ(shown["rows"].toList()[0].toMap()["text"], "--- a/old.txt");
  EXPECT_EQ(shown["rows"].toList()[1].toMap()["text"], "+++ /dev/null");

  model->showFile("image.bin");
  ASSERT_TRUE(h.pumpUntil(loaded));
  EXPECT_EQ(sheet("fileDiff")["subtitle"], "Edited \u00B7 binary or large file, no diff");
  EXPECT_TRUE(sheet("fileDiff")["rows"].toList().isEmpty());

  // "Revert File…" closes the sheet and asks for the confirmation.
  model->revertShownFile();
  EXPECT_FALSE(face()["sheets"].toMap().contains("fileDiff"));
  EXPECT_EQ(sheet("confirm")["title"], "Revert \u201Cimage.bin\u201D?");
}

TEST_F(InspectorTest, ReviewSheetOverGit) {
  // While git runs, the sheet holds a single placeholder row, and the wait ends when that row is
  // replaced. A sheet that is not open has no rows and would count as loaded, so open it first.
  const auto loaded = [&] { return sheet("review")["rows"].toList().value(0).toMap()["text"] != "Loading diff\u2026"; };
  model->openReview();
  // The title ends in "project", not in the project's name "demo".
  EXPECT_EQ(sheet("review")["title"], "Review Changes \u2014 project");
  ASSERT_TRUE(h.pumpUntil(loaded));
  EXPECT_EQ(sheet("review")["rows"].toList()[0].toMap()["text"], "No unstaged changes.");
  EXPECT_EQ(sheet("review")["summary"], "");
  model->closeReview();

  // The file is committed first because git diff does not list untracked files. Afterwards
  // README.md gives 1 added and 1 removed, second.txt 2 added and 1 removed, which makes the 3 and
  // 2 expected below.
  inspectorWrite(h.project / "second.txt", "a\n");
  git("add second.txt");
  git("commit -q -m second");
  inspectorWrite(h.project / "README.md", "changed\n");
  inspectorWrite(h.project / "second.txt", "b\nc\n");
  model->openReview();
  ASSERT_TRUE(h.pumpUntil(loaded));
  const auto review = sheet("review");
  EXPECT_EQ(review["summary"], "2 files changed \u00B7 3 added \u00B7 2 removed");
  EXPECT_EQ(review["rows"].toList()[0].toMap()["kind"], "file");
  model->closeReview();

  fs::remove_all(h.project / ".git");
  model->openReview();
  ASSERT_TRUE(h.pumpUntil(loaded));
  EXPECT_EQ(sheet("review")["rows"].toList()[0].toMap()["text"], "Not a git repository (or git timed out).");
}

// ---- Preset and system prompt cards (chat mode, power user).

class InspectorChatTest : public InspectorTest {
 protected:
  // The base fixture starts in code mode, so this switches to a power user's chat. The empty
  // library lets the tests count presets from zero.
  InspectorChatTest() {
    power(true);
    chatMode();
    settings.chatPresets.set(ChatKit::ChatPresetLibrary());
  }
  // Reloads first and returns a copy, so the result shows what the store holds now and stays valid
  // after later reloads. A chat must be selected, because the result is dereferenced without a
  // check.
  ChatKit::ChatThread chat() {
    reload();
    return *state->selectedThread();
  }
  // The model starts its writes and returns before they are done. This gives them the full settle
  // time and then reads the threads back, so the next check sees stored values.
  void waitForWrites() {
    settle();
    reload();
  }
};

TEST_F(InspectorChatTest, PresetMenuSavingAndDeleting) {
  auto preset = card("preset");
  EXPECT_EQ(preset["title"].toString().toStdString(), "No presets yet") << cards().join(",").toStdString();
  EXPECT_TRUE(preset["items"].toList().isEmpty());
  EXPECT_EQ(preset["caption"], "A preset is a system prompt and settings saved under a name.");

  EXPECT_FALSE(model->canSavePreset(" \t "));
  model->savePreset("\n\n");
  EXPECT_TRUE(settings.chatPresets().presets.empty()) << "a newline-only name is refused";

  // The name is cut to 60 characters instead of being refused, and the card then shows the cut
  // form.
  model->savePreset(QString(70, QLatin1Char('x')));
  ASSERT_EQ(settings.chatPresets().presets.size(), 1U);
  EXPECT_EQ(settings.chatPresets().presets[0].name, std::string(60, 'x'));
  const auto id = settings.chatPresets().presets[0].id;
  EXPECT_EQ(card("preset")["title"], QString(60, QLatin1Char('x')));
  EXPECT_EQ(card("preset")["caption"], "App settings") << "no prompt and no values of its own";

  // Saving again under the offered name updates in place.
  model->savePreset(card("preset")["offeredName"].toString());
  ASSERT_EQ(settings.chatPresets().presets.size(), 1U);
  EXPECT_EQ(settings.chatPresets().presets[0].id, id);

  // A name differing in case or accents replaces that preset, new spelling kept.
  model->savePreset("Cafe");
  model->savePreset("CAF\u00C9");
  ASSERT_EQ(settings.chatPresets().presets.size(), 2U);
  EXPECT_EQ(settings.chatPresets().presets[1].name, "CAF\u00C9");
  const auto items = card("preset")["items"].toList();
  EXPECT_EQ(items[0].toMap()["label"], "\u2713 " + QString(60, QLatin1Char('x'))) << "the first of equal presets";
  EXPECT_EQ(items[1].toMap()["label"], QString::fromUtf8("CAF\u00C9"));

  // The default of the loaded model only; deleting removes it.
  state->models.loadedModels.set({AgentHarness::model()});
  auto library = settings.chatPresets();
  // The second preset becomes the default of a model that is not loaded. The library is a value,
  // so it is copied, changed and set back as a whole.
  library.setDefault(settings.chatPresets().presets[1].id, "other");
  settings.chatPresets.set(library);
  // Marks the current preset for the loaded model "tiny" only; the entry for "other" must survive.
  model->setCurrentPresetDefault(true);
  EXPECT_EQ(card("preset")["isDefault"], true);
  EXPECT_EQ(settings.chatPresets().modelDefaults.at("other"), settings.chatPresets().presets[1].id);
  // Deleting also drops the default that pointed to the preset. The remaining one has no prompt
  // and no values either, so it matches this chat and becomes current.
  model->deleteCurrentPreset();
  EXPECT_FALSE(settings.chatPresets().modelDefaults.contains("tiny"));
  EXPECT_EQ(card("preset")["hasCurrent"], true) << "the other equal preset is current now";
}

TEST_F(InspectorChatTest, ApplyingPresetsAndThePromptField) {
  ChatKit::ChatPresetLibrary library;
  // The three values are temperature, Top P and longest reply. "Warm" has no prompt and no Top P,
  // which shows how the two gaps differ: a missing prompt leaves the chat's alone, a missing value
  // clears it.
  library.save({OrvaneCore::UUID::random(), "Warm", std::nullopt, {1.2, std::nullopt, 512}});
  library.save({OrvaneCore::UUID::random(), "Terse", std::string("Be brief."), {0.2, 0.5, std::nullopt}});
  settings.chatPresets.set(library);
  h.store->setSystemPrompt(chatID, "Mine");
  h.store->setSampling(chatID, {0.9, 0.9, 100});
  EXPECT_EQ(chat().systemPrompt, "Mine");
  EXPECT_EQ(card("preset")["title"], "Choose a preset");

  model->applyPreset(0);
  waitForWrites();
  EXPECT_EQ(chat().systemPrompt, "Mine") << "a preset without a prompt keeps the chat's";
  EXPECT_EQ(chat().temperature, 1.2);
  EXPECT_EQ(chat().topP, std::nullopt) << "all three values replaced";
  EXPECT_EQ(chat().maxTokens, 512);
  // The chat still has its prompt "Mine" and the preset has none, so they are not equal and no
  // preset counts as current, although one was just applied.
  EXPECT_EQ(card("preset")["hasCurrent"], false);

  model->applyPreset(1);
  waitForWrites();
  EXPECT_EQ(card("systemPrompt")["stored"], "Be brief.");
  EXPECT_EQ(card("preset")["title"], "Terse");
  EXPECT_EQ(card("preset")["caption"], "System prompt \u00B7 Temperature 0.20 \u00B7 Top P 0.50");

  // Equal prompts write nothing; a different one is stored.
  h.store->setSystemPrompt(chatID, "Be brief.");
  // Taken after the direct write above, so any later difference can only come from the model
  // writing an equal prompt again.
  const auto before = h.store->thread(chatID)->updatedAt;
  model->commitSystemPrompt("Be brief.");
  waitForWrites();
  EXPECT_EQ(h.store->thread(chatID)->updatedAt, before);
  model->commitSystemPrompt("Typed while focused");
  waitForWrites();
  EXPECT_EQ(chat().systemPrompt, "Typed while focused");
}

TEST_F(InspectorChatTest, ThePromptFieldKeepsTypedTextWhileFocused) {
  ChatKit::ChatPresetLibrary library;
  library.save({OrvaneCore::UUID::random(), "Terse", std::string("Be brief."), {}});
  settings.chatPresets.set(library);
  InspectorHost host(model.get(), "InspectorPromptCard { width: 280; inspector: inspectorModel }");
  auto* field = host.item("systemPromptField");
  ASSERT_TRUE(field);
  field->forceActiveFocus();
  // Focus arrives only once the window is active, which the window system may delay, so this waits
  // up to two seconds.
  ASSERT_TRUE(h.pumpUntil([&] { return field->hasActiveFocus(); }, std::chrono::milliseconds(2000)));
  field->setProperty("text", "Typed here");
  // The preset reaches the store while the field has focus. From here the stored prompt and the
  // visible text differ, and leaving the field decides for the typed text.
  model->applyPreset(0);
  waitForWrites();
  EXPECT_EQ(chat().systemPrompt, "Be brief.");
  EXPECT_EQ(field->property("text").toString(), "Typed here") << "the preset does not replace typing";
  field->setFocus(false);
  waitForWrites();
  EXPECT_EQ(chat().systemPrompt, "Typed here") << "leaving the field stores it";
}

TEST_F(InspectorChatTest, ThisChatsSettings) {
  power(false);
  // The setter works even while the card is hidden in beginner mode. With no value of its own yet,
  // the chat starts at 1.0, which the card shows as "Off".
  model->setOwnTopP(true);
  waitForWrites();
  EXPECT_EQ(chat().topP, 1.0);
  power(true);
  EXPECT_EQ(card("chatSettings")["topPText"], "Off");
  EXPECT_EQ(card("chatSettings")["choice"], 0) << "absent reads App setting";
  EXPECT_EQ(card("chatSettings")["caption"], "Applies from the next message, in this chat only.");

  settings.temperature.set(0.4);
  // Switching on an own value starts from the app's current one, here 0.4.
  model->setOwnTemperature(true);
  waitForWrites();
  EXPECT_EQ(chat().temperature, 0.4);
  model->setTemperature(1.35);
  waitForWrites();
  EXPECT_EQ(card("chatSettings")["temperatureText"], "1.35");
  // Switching off drops the 1.35 for good, so switching on again starts from the app's 0.4.
  model->setOwnTemperature(false);
  waitForWrites();
  model->setOwnTemperature(true);
  waitForWrites();
  EXPECT_EQ(chat().temperature, 0.4) << "the app's effective value, not the earlier one";

  // Choice 1 is stored as 0 and means no limit. That is different from an absent value, which is
  // choice 0 and follows the app.
  model->setLongestReply(1);
  waitForWrites();
  EXPECT_EQ(chat().maxTokens, 0);
  EXPECT_EQ(card("chatSettings")["choices"].toStringList()[1], "No limit");
  h.store->setSampling(chatID, {0.4, 1.0, 300});
  reload();
  EXPECT_EQ(card("chatSettings")["choice"], -1) << "a maximum outside the choices selects nothing";

  // All three values become absent, not equal to the app's current ones, so the chat follows later
  // changes of the app settings.
  model->useAppSettings();
  waitForWrites();
  EXPECT_EQ(chat().temperature, std::nullopt);
  EXPECT_EQ(chat().topP, std::nullopt);
  EXPECT_EQ(chat().maxTokens, std::nullopt);
  EXPECT_EQ(card("chatSettings")["anySet"], false);
  EXPECT_EQ(card("chatSettings")["caption"], "This chat uses the settings in Settings \u2192 Model.");

  state->chats.selectedChatID.set(std::nullopt);
  EXPECT_EQ(card("chatSettings")["present"], false);
  EXPECT_EQ(card("preset")["present"], false);
  EXPECT_EQ(card("systemPrompt")["present"], false);
}

// ---- Model, hardware and live cards.

TEST_F(InspectorChatTest, ModelCard) {
  EXPECT_EQ(card("model")["present"], false);
  Orvane::InspectedModel inspected;
  inspected.info.url = h.dir.path() / "tiny.gguf";
  inspected.info.displayName = "Tiny";
  // File sizes count in units of 1,000, so 1,500,000,000 bytes read 1.5 GB.
  inspected.info.weightsBytes = 1'500'000'000;
  inspected.contextTokens = 8192;
  inspected.isAutoContext = true;
  // The same id as the harness's model, which is how the card later recognises that this model is
  // already loaded.
  inspected.libraryID = "tiny";
  inspected.fit = FitKit::FitResult{};
  inspected.fit->label = FitKit::FitLabel::tooBig;
  inspected.fit->explanation = "Needs more memory.";
  state->models.inspected.set(inspected);
  auto shown = card("model");
  EXPECT_EQ(line(shown, "Format"), "GGUF");
  EXPECT_EQ(line(shown, "Architecture"), "<absent>");
  EXPECT_EQ(line(shown, "File size"), "1.5 GB");
  EXPECT_EQ(line(shown, "Context"), "8,192 (auto)");
  EXPECT_EQ(line(shown, "Expected speed"), "<absent>") << "no memory profile";
  EXPECT_EQ(shown["noTemplate"], true);
  EXPECT_EQ(shown["tooBigWarning"], true);
  EXPECT_EQ(shown["loadText"], "Load\u2026");
  EXPECT_EQ(shown["canLoad"], false) << "no engine manager";
  EXPECT_TRUE(shown["cannotLoadText"].toString().startsWith("Orvane found no engine")) << "greyed, Load says why";

  // The same model loaded with other options: Reload.
  state->models.loadedModels.set({AgentHarness::model()});
  // The id matches but the request does not, so the card offers to load it again and does not call
  // it loaded.
  EXPECT_EQ(card("model")["loadText"], "Reload\u2026");
  EXPECT_EQ(card("model")["loaded"], false);
  // Loaded with the same request: Loaded, and never the warning.
  auto loaded = AgentHarness::model();
  // Taking over the inspected model's own request makes the two equal, and that equality is what
  // counts as loaded. The verdict is still too big, but a model that is already running gets no
  // warning.
  loaded.request = inspected.loadRequest();
  state->models.loadedModels.set({loaded});
  EXPECT_EQ(card("model")["loaded"], true);
  EXPECT_EQ(card("model")["tooBigWarning"], false);

  inspected.fit.reset();
  state->models.inspected.set(inspected);
  EXPECT_EQ(card("model")["explanation"], "Couldn't estimate memory use for this model.");
  EXPECT_FALSE(card("model").contains("fit"));
}

TEST_F(InspectorChatTest, LiveAndHardwareCards) {
  EXPECT_EQ(card("live")["present"], false);
  auto chatModel = AgentHarness::model();
  chatModel.engine.displayName = "llama.cpp";
  state->models.loadedModels.set({chatModel});
  auto live = card("live");
  EXPECT_EQ(lines(live).size(), 1U) << "without metrics: Speed only, then the gauge and engine";
  EXPECT_EQ(line(live, "Speed"), "\u2013");
  // Without metrics the gauge starts at 0 and takes its total from the loaded model.
  EXPECT_EQ(live["gauge"].toMap()["text"], "0 / 8,192");
  EXPECT_EQ(live["engine"], "llama.cpp b12451");

  // Chosen close to the limit: nine tenths of 8,192 is 7,372.8, so 7,373 is just above it and
  // turns orange. Memory counts in units of 1,024 here, so two times 2^30 bytes read 2.0 GB, and a
  // share of 0.875 rounds to 88%.
  state->models.metrics.set(EngineKit::EngineMetrics{12.34, 1234.6, 7373, 8192, 2ULL << 30, 0.875});
  live = card("live");
  EXPECT_EQ(line(live, "Speed"), "12.3 tok/s");
  EXPECT_EQ(line(live, "Prompt"), "1235 tok/s");
  EXPECT_EQ(line(live, "Draft tokens kept"), "88%");
  EXPECT_EQ(line(live, "Memory"), "2.0 GB");
  EXPECT_EQ(live["gauge"].toMap()["orange"], true);
  state->models.metrics.set(EngineKit::EngineMetrics{std::nullopt, std::nullopt, 900, 1000, std::nullopt,
                                                     std::numeric_limits<double>::quiet_NaN()});
  live = card("live");
  EXPECT_EQ(live["gauge"].toMap()["orange"], false) << "exactly 90 %";
  EXPECT_EQ(line(live, "Draft tokens kept"), "<absent>") << "not a finite number";

  const auto machine = card("hardware");
  EXPECT_EQ(line(machine, "Chip"), "Apple M3 Pro");
  EXPECT_EQ(line(machine, "CPU cores"), "4P + 4E");
  EXPECT_EQ(line(machine, "Memory"), "32 GB");
  EXPECT_NE(line(machine, "Bandwidth"), "<absent>");
  EXPECT_EQ(line(machine, "Free disk"), "500 GB");

  // A chip no family matches: the raw name and no bandwidth line.
  hardware->chip.reset();
  hardware->chipName = "AMD Ryzen 7 7840U";
  hardware->freeDiskBytes.reset();
  model->refresh();
  const auto unknown = card("hardware");
  EXPECT_EQ(line(unknown, "Chip"), "AMD Ryzen 7 7840U");
  EXPECT_EQ(line(unknown, "Bandwidth"), "<absent>");
  EXPECT_EQ(line(unknown, "Free disk"), "<absent>");
}

// While a reply streams the token rate changes with every piece: the panel
// shows the new speed, and the other cards, and the live card's own rows,
// stay the items they were (nothing else is read or made again).
TEST_F(InspectorChatTest, ATokenRateChangeRedrawsTheSpeedAlone) {
  state->models.loadedModels.set({AgentHarness::model()});
  // A generation task that runs only when the test ends.
  struct Idle {
    // Nothing pumps this executor during the test, so the task stays unfinished and the reply
    // counts as still streaming. The destructor runs it to its end, so no coroutine is left
    // waiting.
    conc::MainExecutor executor;
    ~Idle() { executor.runUntilIdle(); }
  } never;
  // The lambda captures nothing, so the coroutine may outlive the temporary lambda that started
  // it.
  state->tasks.generationTask.set(conc::spawn(never.executor, []() -> conc::Task<void> { co_return; }()));
  state->turn.liveTokensPerSecond.set(41.0);
  InspectorHost host(model.get(), "InspectorView { anchors.fill: parent; inspector: inspectorModel }");
  // Looks the row up anew on each call, by its label inside the live card. Comparing the pointer
  // with an earlier one then tells whether the row was kept or made again.
  const auto speedRow = [&]() -> QQuickItem* {
    std::function<QQuickItem*(QQuickItem*)> walk = [&](QQuickItem* at) -> QQuickItem* {
      if (at->property("label").toString() == "Speed") return at;
      for (auto* child : at->childItems())
        if (auto* found = walk(child)) return found;
      return nullptr;
    };
    auto* live = host.item("inspectorCard_live");
    return live ? walk(live) : nullptr;
  };
  auto* row = speedRow();
  ASSERT_TRUE(row);
  EXPECT_EQ(row->property("value").toString(), "41.0 tok/s");
  auto* hardware = host.item("inspectorCard_hardware");
  // The first child is remembered as well as the card, because the outer item could stay while its
  // content is replaced. value(0) gives null when there is no child.
  auto* hardwareCard = hardware ? hardware->childItems().value(0) : nullptr;
  auto* presetCard = host.item("inspectorCard_preset");
  ASSERT_TRUE(hardwareCard && presetCard);
  int faceChanges = 0;
  QObject::connect(model.get(), &InspectorModel::changed, [&] { ++faceChanges; });

  for (const double rate : {42.0, 43.5, 97.5}) state->turn.liveTokensPerSecond.set(rate);
  QCoreApplication::processEvents();
  // One signal for each of the three rates, so updates are neither merged nor doubled.
  EXPECT_EQ(faceChanges, 3);
  EXPECT_EQ(speedRow(), row) << "the speed row is the same item";
  EXPECT_EQ(row->property("value").toString(), "97.5 tok/s");
  EXPECT_EQ(host.item("inspectorCard_hardware"), hardware);
  EXPECT_EQ(host.item("inspectorCard_hardware")->childItems().value(0), hardwareCard)
      << "the hardware card was made again";
  EXPECT_EQ(host.item("inspectorCard_preset"), presetCard);

  // A change the layout reads still brings its cards: leaving power mode.
  power(false);
  QCoreApplication::processEvents();
  EXPECT_FALSE(host.item("inspectorCard_live"));
  EXPECT_EQ(face()["live"], QVariant()) << "a card no longer shown leaves the face";
  power(true);
  QCoreApplication::processEvents();
  // Only its presence is checked, since the card was removed in between and its row may be a new
  // item.
  EXPECT_TRUE(speedRow());
  state->tasks.generationTask.set(std::nullopt);
}

TEST(InspectorHardwareTexts, UnknownChipAndOddValues) {
  // The bandwidth is cut down to a whole number, while the prompt speed below is rounded: 273.9
  // gives 273, but 1234.6 gives 1235.
  EXPECT_EQ(In::bandwidthText(273.9), "273 GB/s");
  EXPECT_EQ(In::bandwidthText(std::numeric_limits<double>::infinity()), std::nullopt);
  // This number is finite but far too large for an integer, so it is refused like infinity and the
  // card leaves the line out.
  EXPECT_EQ(In::bandwidthText(1e300), std::nullopt);
  EXPECT_EQ(In::draftKeptText(0.5), "50%");
  EXPECT_EQ(In::generationSpeed(12.34), "12.3 tok/s");
  EXPECT_EQ(In::promptSpeed(1234.6), "1235 tok/s");
}

}  // namespace
