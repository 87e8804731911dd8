// The thread sidebar's view model over a real root state with a chat store
// on a SQLite file: sections, rows, header, search, menus, dialogs, folders
// and the navigation block, read as data; then the QML sidebar on its own in
// an offscreen window.
#include <Orvane/Views/sidebar/SidebarModel.hpp>

#include <QQmlComponent>
#include <QQmlContext>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickWindow>
#include <QSignalSpy>
#include <QTest>

#include <chrono>
#include <filesystem>

#include <ChatKit/store/ChatStore.hpp>
#include <ChatKit/store/EphemeralChatStore.hpp>
#include <ChatKit/store/PersistentChatStore.hpp>
#include <conc/Clock.hpp>
#include <conc/MainExecutor.hpp>
#include <conc/TaskHandle.hpp>
#include <sql/Database.hpp>
#include <support/PumpMain.hpp>
#include <sys/SettingsStore.hpp>

#include <Orvane/launch/AppDatabase.hpp>
#include <Orvane/state/AppState.hpp>
#include <Orvane/launch/AppFlows.hpp>
#include <Orvane/desktop/FolderChooser.hpp>
#include <Orvane/Views/window/MainWindowModel.hpp>
#include <Orvane/Views/window/ViewTypes.hpp>
#include <Orvane/agent/AgentController.hpp>

#include "../Orvane/RunningReply.hpp"
#include "../Orvane/SlowStoppingTurn.hpp"
#include "ViewsTestEnvironment.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ChatKit::ChatThread;
using OrvaneCore::UUID;
using OrvaneViews::SidebarModel;

// The sidebar model over a real root state, with the chat store on a SQLite file in the test's own
// home. Tests that write to the store directly call reload() to bring the threads into the state.
// Actions started through the sidebar finish on the main executor, which moves only while a test
// pumps it, so their results are waited for with pumpUntil.
class SidebarTest : public ViewsTest::FreshHome {
 protected:
  // The database comes first because the chat store and the root state share it. Both also get
  // their folders from the same locations, so they agree on where attachments and checkpoints lie.
  SidebarTest() {
    database = std::make_shared<sql::Database>(Orvane::openAppDatabase(home() / "orvane.sqlite"));
    const auto locations = Orvane::AppLocations::from(sys::Folders::under(home() / "orvane"));
    store = std::make_shared<ChatKit::ChatStore>(
        std::make_unique<ChatKit::PersistentChatStore>(*database), std::make_unique<ChatKit::EphemeralChatStore>(),
        true, ChatKit::AttachmentStore(locations.attachments(), locations.privateAttachmentsFolder()),
        locations.checkpoints(), locations.privateCheckpointsFolder());
    state = Orvane::makeAppState(Orvane::AppStateServices{
        .defaults = defaults,
        .settings = settings,
        .mainExecutor = main,
        .clock = clock,
        .locations = locations,
        .database = database,
        .store = store,
        .modelsRoot = StorageKit::ModelsRoot(home() / "models"),
        .pastedPictures = OrvaneCore::PastedPictures{locations.pastedPicturesFolder()},
    });
    // Links the sidebar wants to open are recorded in opened, so no browser starts and a test can
    // check the address piece by piece.
    sidebar = std::make_unique<SidebarModel>(*state, state->flows().chat, state->flows().agent,
                                             SidebarModel::Actions{[this](const QUrl& u) { opened.push_back(u); }});
  }
  // The order matters: searches and store work finish first, then the sidebar goes while its state
  // still lives, then the controllers left in the map are shut down. The last run of the executor
  // handles what the shutdown queued, before the members are destroyed.
  ~SidebarTest() override {
    // Store work still under way comes back to the main executor first.
    TestSupport::pumpUntil(
        main, [&] { return sidebar->pendingSearches() == 0; }, 5s);
    settle();
    sidebar.reset();
    for (auto& [id, controller] : state->agents.agents()) controller->shutDown();
    main.runUntilIdle();
  }

  // Reads the threads from the store into the state and waits up to five seconds for it. A failed
  // assertion leaves this helper, not the calling test.
  void reload() {
    auto task = conc::spawn(main, state->flows().chat.reloadThreads());
    ASSERT_TRUE(TestSupport::pumpUntil(
        main, [&] { return task.isDone(); }, 5s));
  }
  // Runs the main executor until the store work started by an action is done.
  void settle() {
    // The condition never holds, so each round pumps for its full 20 ms, about 100 ms in all. This
    // suits actions that must change nothing and so leave no result to wait for.
    for (int i = 0; i < 5; ++i) {
      TestSupport::pumpUntil(
          main, [] { return false; }, 20ms);
    }
  }
  void searchNow() {
    sidebar->runSearch();
    ASSERT_TRUE(TestSupport::pumpUntil(
        main, [&] { return sidebar->pendingSearches() == 0; }, 5s));
  }
  // The clock is manual, so the 150 ms pause passes only through advance(). That starts the
  // search, and the pump then waits for its answer from the store.
  void typeAndPause(const QString& query) {
    sidebar->setQuery(query);
    clock.advance(150ms);
    ASSERT_TRUE(TestSupport::pumpUntil(
        main, [&] { return sidebar->pendingSearches() == 0; }, 5s));
  }
  // Creates the folder on disk as well, since a project whose folder does not exist is shown as
  // missing.
  ChatKit::StoredProject project(const std::string& name, const fs::path& folder) {
    fs::create_directories(folder);
    return store->createProject(name, folder.string());
  }
  // Returns just the thread. Tests that build a controller call startSession themselves, because
  // they need the second value of the pair too.
  ChatThread session(const ChatKit::StoredProject& p, const std::string& title) {
    return store->startSession(p, "ask", false, std::nullopt, title).first;
  }
  // A folder stored as given, past the store's cleaning and matching.
  void storeFolderAsIs(const UUID& thread, std::string folder) {
    // The thread must exist, as the result is dereferenced unchecked. The changed copy is written
    // through a second persistent store on the same database, which goes around the ChatStore
    // methods.
    auto t = *store->thread(thread);
    t.folder = std::move(folder);
    ChatKit::PersistentChatStore(*database).updateThread(t);
  }

  // The rows as "kind:title" for a quick look at the list's shape.
  std::vector<std::string> shape() const {
    std::vector<std::string> out;
    for (const auto& r : sidebar->rows()->rows())
      out.push_back((r.value("kind").toString() + ":" + r.value("title").toString()).toStdString());
    return out;
  }
  // The key must be in the list, because indexOf gives -1 for one that is not. Tests for an absent
  // row check indexOf directly.
  QVariantMap rowFor(const QString& key) const { return sidebar->rows()->row(sidebar->rows()->indexOf(key)); }
  // Row keys are a prefix and an id, such as thread:, project:, noSessions: or hit:. A folder's
  // key ends in its title, and fixed rows like models have a plain word.
  static QString key(const ChatThread& t) { return "thread:" + QString::fromStdString(t.id.uuidString()); }
  static QString id(const UUID& u) { return QString::fromStdString(u.uuidString()); }
  // A separator becomes a dash, so one comparison covers the texts, their order and the grouping.
  static QStringList labels(const QVariantList& menu) {
    QStringList out;
    for (const auto& e : menu)
      out << (e.toMap().value("separator").toBool() ? "-" : e.toMap().value("text").toString());
    return out;
  }
  // Takes the first entry with this title, which matters when two projects share a name. Without a
  // match the list is empty.
  static QVariantList submenuOf(const QVariantList& menu, const QString& title) {
    for (const auto& e : menu)
      if (e.toMap().value("text") == title) return e.toMap().value("items").toList();
    return {};
  }

  // Members are destroyed from the bottom up, so the state goes before the store, the database,
  // the clock and the executor it was given. settings must follow defaults, from which it is
  // built.
  sys::SettingsStore defaults{home() / "settings.json"};
  Orvane::AppSettings settings{defaults};
  conc::MainExecutor main;
  conc::ManualClock clock;
  std::shared_ptr<sql::Database> database;
  std::shared_ptr<ChatKit::ChatStore> store;
  std::shared_ptr<Orvane::AppState> state;
  std::unique_ptr<SidebarModel> sidebar;
  std::vector<QUrl> opened;
};

// These rows stand at the top of the list in each mode and during a search, so withNavigation()
// puts them in front of every expected shape.
std::vector<std::string> navigation{"nav:Models", "nav:Downloads", "nav:Settings", "feedback:Feedback"};

std::vector<std::string> withNavigation(std::vector<std::string> rest) {
  auto all = navigation;
  all.insert(all.end(), rest.begin(), rest.end());
  return all;
}

}  // namespace

TEST_F(SidebarTest, SectionsFollowTheChatsTheWorkModeAndTheSearch) {
  EXPECT_EQ(shape(), withNavigation({"header:Chats", "empty:No chats yet"}));

  auto a = store->createThread(false, std::nullopt, std::nullopt, "Plants");
  store->setFolder(a.id, "Garden");
  reload();
  // Every chat in a folder: the folder section and an empty "Chats" header.
  EXPECT_EQ(shape(), withNavigation({"folder:Garden", "thread:Plants", "header:Chats"}));

  auto archived = store->createThread(false, std::nullopt, std::nullopt, "Old");
  store->setArchived(archived.id, true);
  // The session is archived like the chat before it, yet chat mode must leave it out: the Archived
  // section below has the chat alone.
  auto p = project("Site", home() / "site");
  auto s = session(p, "Refactor");
  store->setArchived(s.id, true);
  reload();
  EXPECT_EQ(shape(),
            withNavigation({"folder:Garden", "thread:Plants", "header:Chats", "header:Archived", "thread:Old"}));

  // Code mode: the notice (only here, also while searching), the projects
  // and the archived sessions only.
  state->agents.projectNotice.set("Stop the running session first.");
  state->chats.workMode.set(Orvane::WorkMode::code);
  // The project's one session is archived, so the project shows its placeholder and the session
  // appears in the section below.
  EXPECT_EQ(shape(), withNavigation({"notice:Stop the running session first.", "header:Projects", "project:Site",
                                     "empty:No sessions", "header:Archived", "thread:Refactor"}));
  // The identity joins the work mode with whether a search is on, so it changes whenever one kind
  // of list replaces another.
  EXPECT_EQ(sidebar->listIdentity(), "code-false");
  sidebar->setQuery("zzz");
  EXPECT_EQ(sidebar->listIdentity(), "code-true");
  // The clock has not moved, so no search has started for this text. The results section replaces
  // the projects at once and is empty until there are hits.
  EXPECT_EQ(shape(), withNavigation({"notice:Stop the running session first.", "header:Results", "empty:No matches"}));
  sidebar->setQuery("");
  state->chats.workMode.set(Orvane::WorkMode::chat);
  // The notice is still set in the state. Chat mode just does not list it.
  EXPECT_EQ(std::ranges::count(shape(), std::string("notice:Stop the running session first.")), 0);

  // Delete with an archived chat or a screen selected opens nothing; with a
  // chat it opens the confirmation.
  sidebar->select(key(archived));
  sidebar->deleteSelected();
  EXPECT_EQ(sidebar->dialog(), "");
  sidebar->select("models");
  sidebar->deleteSelected();
  EXPECT_EQ(sidebar->dialog(), "");
  sidebar->select(key(a));
  EXPECT_EQ(rowFor(key(a)).value("selected"), true);
  sidebar->deleteSelected();
  EXPECT_EQ(sidebar->dialog(), "deleteThread");
  EXPECT_EQ(sidebar->dialogTitle(), "Delete “Plants”?");
}

TEST_F(SidebarTest, RowsShowMarksBadgesAndProjectGroups) {
  auto secret = store->createThread(true, std::nullopt, std::nullopt, "Secret");
  store->setPinned(secret.id, true);
  auto plain = store->createThread(false, std::nullopt, std::nullopt, std::string(300, 'x'));
  reload();
  EXPECT_EQ(rowFor(key(secret)).value("isPrivate"), true);
  EXPECT_EQ(rowFor(key(secret)).value("pinned"), true);
  EXPECT_EQ(rowFor(key(plain)).value("badge"), "");
  EXPECT_EQ(rowFor(key(plain)).value("subtitle"), "now");

  // The dot comes only from the unseen set.
  state->agents.unseenFinishedSessions.set({plain.id});
  EXPECT_EQ(rowFor(key(plain)).value("badge"), "unseen");
  state->agents.unseenFinishedSessions.set({});

  // A real controller: waiting for an approval, then running on, redrawn
  // from its own properties.
  const fs::path folder = home() / "code";
  auto p = project("Code", folder);
  auto [s, stored] = store->startSession(p, "ask", false, std::nullopt, "Work");
  // The controller gets the stored half of the session's pair, the chat store and the test's
  // executor. The sidebar finds it through the agents map, under the session's id.
  auto controller =
      Orvane::AgentController::make(s.id, stored, AgentKit::ProjectRoot(folder), store, home() / "session", main);
  state->agents.agents.modify([&](auto& all) { all[s.id] = controller; });
  // The session is marked unseen from the start, which shows the order of the badges: waiting wins
  // over running, running over unseen. As the approval and then the run end, the row falls back
  // from waiting to running to unseen.
  state->agents.unseenFinishedSessions.set({s.id});
  state->chats.workMode.set(Orvane::WorkMode::code);
  reload();
  // The spies start after the reload and the mode switch, so they record the redraws caused by the
  // controller's properties and nothing earlier.
  QSignalSpy resets(sidebar->rows(), &QAbstractItemModel::modelReset);
  QSignalSpy changes(sidebar->rows(), &QAbstractItemModel::dataChanged);
  controller->isRunning.set(true);
  controller->pending.set(
      AgentKit::PendingAction{"call", AgentKit::PendingAction::Command{"ls", "."}, {}, {}, "run_command"});
  EXPECT_EQ(rowFor(key(s)).value("badge"), "waiting");
  controller->pending.set(std::nullopt);
  EXPECT_EQ(rowFor(key(s)).value("badge"), "running");
  controller->isRunning.set(false);
  EXPECT_EQ(rowFor(key(s)).value("badge"), "unseen");
  // Only the session's own row was redrawn, never the whole list.
  EXPECT_EQ(resets.count(), 0);
  // The first argument of dataChanged is the top left index, and its row must be the session's own
  // each time.
  for (const auto& change : changes) EXPECT_EQ(change[0].toModelIndex().row(), sidebar->rows()->indexOf(key(s)));

  // A missing folder, and the folder back on the next redraw.
  const QString pk = "project:" + id(p.id);
  EXPECT_EQ(rowFor(pk).value("missing"), false);
  fs::rename(folder, home() / "moved");
  // Moving a folder on disk does not redraw the list, so toggling the project serves as the
  // redraw. The second toggle below also leaves the project expanded again.
  sidebar->toggleProject(id(p.id));
  EXPECT_EQ(rowFor(pk).value("missing"), true);
  EXPECT_EQ(rowFor(pk).value("path").toString().toStdString(), folder.string());
  fs::rename(home() / "moved", folder);
  sidebar->toggleProject(id(p.id));
  EXPECT_EQ(rowFor(pk).value("missing"), false);

  // The count only while collapsed and not empty.
  session(p, "Two");
  session(p, "Three");
  auto empty = project("Empty", home() / "empty");
  reload();
  EXPECT_FALSE(rowFor(pk).value("count").isValid());
  sidebar->toggleProject(id(p.id));
  // The three are Work, Two and Three. While the project was expanded just above, the row had no
  // count at all.
  EXPECT_EQ(rowFor(pk).value("count"), 3);
  sidebar->toggleProject(id(empty.id));
  // Collapsed and empty: no count is shown, not even a zero, and the placeholder row is hidden
  // with the project's contents.
  EXPECT_FALSE(rowFor("project:" + id(empty.id)).value("count").isValid());
  EXPECT_EQ(sidebar->rows()->indexOf("noSessions:" + id(empty.id)), -1);
  sidebar->toggleProject(id(empty.id));
  EXPECT_NE(sidebar->rows()->indexOf("noSessions:" + id(empty.id)), -1);

  // No projects: the header with a text that cannot be selected.
  state->chats.projects.set({});
  const int header = sidebar->rows()->indexOf("projects");
  ASSERT_GE(header, 0);
  // The placeholder is looked up by its position right after the header.
  EXPECT_EQ(sidebar->rows()->row(header + 1).value("title"),
            "No projects yet. Add a project folder to start a coding session.");
  EXPECT_FALSE(sidebar->rows()->row(header + 1).value("selectable").toBool());
}

TEST_F(SidebarTest, HeaderMenusHelpAndNewItems) {
  EXPECT_EQ(labels(sidebar->projectsMenu()), (QStringList{"Add Project…", "New Document Project"}));
  EXPECT_EQ(sidebar->newSessionHelp(), "Pick a project folder and start coding");

  // The explainer first, in code mode, and nothing started; the sheet's
  // flag is announced to the view.
  QSignalSpy announced(sidebar.get(), &SidebarModel::changed);
  // The explainer has not been seen, so the call shows it and switches to code mode without
  // starting a session.
  sidebar->newSession();
  EXPECT_TRUE(sidebar->showAgentExplainer());
  EXPECT_GT(announced.count(), 0);
  EXPECT_EQ(state->chats.workMode(), Orvane::WorkMode::code);
  sidebar->setShowAgentExplainer(false);

  // Seen, and without a project: it asks for a folder.
  struct RecordingChooser final : Orvane::FolderChooser {
    // Answers at once with no folder, as a cancelled dialog would, so no project comes of it. The
    // recorded titles show that the chooser was asked exactly once.
    std::vector<std::string> titles;
    void choose(const Orvane::FolderChooserRequest& request, Completion done) override {
      titles.push_back(request.title);
      done(std::nullopt);
    }
  };
  auto chooser = std::make_shared<RecordingChooser>();
  state->folderChooser = chooser;
  settings.agentExplainerSeen.set(true);
  sidebar->newSession();
  EXPECT_EQ(chooser->titles, std::vector<std::string>{"Add a Project Folder"});
  EXPECT_FALSE(sidebar->showAgentExplainer());
  // The flag is off again while the document projects are made. Their sessions start all the same,
  // so this way in does not wait for the explainer.
  settings.agentExplainerSeen.set(false);

  // Two document projects: two "Documents", each in its own folder.
  sidebar->perform("documentProject");
  // Asked for a second time before the executor has run, so the two requests may overlap and must
  // still end up in different folders.
  sidebar->perform("documentProject");
  ASSERT_TRUE(TestSupport::pumpUntil(
      main, [&] { return state->chats.projects().size() == 2; }, 5s));
  const auto projects = state->chats.projects();
  EXPECT_EQ(projects[0].name, "Documents");
  EXPECT_EQ(projects[1].name, "Documents");
  EXPECT_NE(projects[0].rootPath, projects[1].rootPath);
  EXPECT_EQ(labels(sidebar->projectsMenu()),
            (QStringList{"Documents", "Documents", "-", "Add Project…", "New Document Project"}));
  // Both projects have the same title, so this reads the first one's submenu.
  EXPECT_EQ(labels(submenuOf(sidebar->projectsMenu(), "Documents")),
            (QStringList{"New Session", "New Private Session"}));

  // With a session of the second project selected its name is the help; a
  // chat selected in chat mode names the first project.
  ASSERT_TRUE(TestSupport::pumpUntil(
      main, [&] { return state->chats.threads().size() == 2; }, 5s));
  // Each document project came with a session. The second project gets another name in the state,
  // because two equal names could not show which one the help text means. Its id stays, so its
  // session still belongs to it.
  state->chats.projects.set(
      {projects[0], ChatKit::StoredProject(projects[1].id, "Second", projects[1].rootPath, projects[1].createdAt)});
  for (const auto& t : state->chats.threads())
    if (t.projectID == projects[1].id) state->chats.selectedSessionID.set(t.id);
  EXPECT_EQ(sidebar->newSessionHelp(), "New coding session in Second");
  state->chats.workMode.set(Orvane::WorkMode::chat);
  EXPECT_EQ(sidebar->newSessionHelp(), "New coding session in Documents");

  // Once the explainer was seen, "New Session" starts a session in the
  // current project.
  settings.agentExplainerSeen.set(true);
  sidebar->newSession();
  ASSERT_TRUE(TestSupport::pumpUntil(
      main, [&] { return state->chats.threads().size() == 3; }, 5s));
  EXPECT_EQ(state->chats.workMode(), Orvane::WorkMode::code);

  // "New Private Session" from a project's menu starts a private one.
  sidebar->perform("session", {id(projects[0].id), true});
  ASSERT_TRUE(TestSupport::pumpUntil(
      main, [&] { return state->chats.threads().size() == 4; }, 5s));
  EXPECT_EQ(std::ranges::count_if(state->chats.threads(), [](const auto& t) { return t.isPrivate; }), 1);
}

TEST_F(SidebarTest, SearchRunsOncePerPauseInTheModesScopeAndGroupsSessions) {
  // Each message contains the searched word, so what is found depends on the scope alone. Alpha
  // has two matching messages and must give two hits. Old is archived and Secret is private.
  auto alpha = store->createThread(false, std::nullopt, std::nullopt, "Alpha");
  store->appendMessage(EngineKit::ChatRole::user, "tulips in spring", alpha.id);
  store->appendMessage(EngineKit::ChatRole::assistant, "plant [tulips] deep", alpha.id);
  auto old = store->createThread(false, std::nullopt, std::nullopt, "Old");
  store->appendMessage(EngineKit::ChatRole::user, "tulips long ago", old.id);
  store->setArchived(old.id, true);
  auto secret = store->createThread(true, std::nullopt, std::nullopt, "Secret");
  store->appendMessage(EngineKit::ChatRole::user, "tulips secretly", secret.id);
  auto p1 = project("First", home() / "one");
  auto p2 = project("Second", home() / "two");
  // The second project gets its session before the first one does. The groups must still follow
  // the project list, so their order cannot come from the age of the sessions.
  auto s2 = session(p2, "Two");
  store->appendMessage(EngineKit::ChatRole::user, "tulips in code", s2.id);
  auto s1 = session(p1, "One");
  store->appendMessage(EngineKit::ChatRole::user, "tulips everywhere", s1.id);
  // Goes to the store directly instead of through the helper, so no folder is made. The project is
  // dropped from the state's list further down.
  auto gone = store->createProject("Gone", (home() / "gone").string());
  auto s3 = session(gone, "Three");
  store->appendMessage(EngineKit::ChatRole::user, "tulips orphaned", s3.id);
  reload();
  main.runUntilIdle();

  // Spaces only: not searching, yet the clear button shows.
  sidebar->setQuery("   ");
  EXPECT_FALSE(sidebar->isSearching());
  EXPECT_FALSE(sidebar->query().isEmpty());
  // Line breaks only: searching, and the trimmed search finds nothing.
  typeAndPause("\n\n");
  EXPECT_TRUE(sidebar->isSearching());
  EXPECT_EQ(shape(), withNavigation({"header:Results", "empty:No matches"}));

  // Five quick keystrokes: one search, 150 ms after the last.
  const auto before = sidebar->searchesStarted();
  // Each keystroke starts the pause anew. The keys fall at 0, 100, 200, 300 and 400 ms and the
  // loop ends at 500, only 100 ms after the last one, so nothing has started. The 50 ms added
  // below complete the 150.
  for (const char* q : {"t", "tu", "tul", "tuli", "tulip"}) {
    sidebar->setQuery(q);
    clock.advance(100ms);
    main.runUntilIdle();
  }
  EXPECT_EQ(sidebar->searchesStarted(), before);
  clock.advance(50ms);
  main.runUntilIdle();
  EXPECT_EQ(sidebar->searchesStarted(), before + 1);
  ASSERT_TRUE(TestSupport::pumpUntil(
      main, [&] { return sidebar->pendingSearches() == 0; }, 5s));

  // Chat mode: separate rows per message, the archived one marked, the
  // private chat never found.
  auto hitTitles = [&] {
    // Sorted, because the order of the hits is not what is checked here.
    std::vector<std::string> out;
    for (const auto& h : sidebar->hits()) out.push_back(h.threadTitle + (h.isArchived ? " (archived)" : ""));
    std::ranges::sort(out);
    return out;
  };
  EXPECT_EQ(hitTitles(), (std::vector<std::string>{"Alpha", "Alpha", "Old (archived)"}));
  // Hit rows are keyed by message and not by chat, which keeps the two rows of Alpha apart.
  for (const auto& h : sidebar->hits())
    EXPECT_EQ(rowFor("hit:" + id(h.messageID)).value("archived").toBool(), h.isArchived);

  // Code mode: searched again at once, grouped by project in list order,
  // a project no longer listed under "Project".
  state->chats.workMode.set(Orvane::WorkMode::code);
  // The clock is not advanced here: a switch of mode does not wait for the typing pause.
  ASSERT_TRUE(TestSupport::pumpUntil(
      main, [&] { return sidebar->pendingSearches() == 0; }, 5s));
  // The list shrinks after the hits have arrived, with no new search. The hit of the dropped
  // project stays and its group moves behind the listed ones under the general title.
  state->chats.projects.set({p1, p2});
  auto headers = shape();
  std::erase_if(headers, [](const std::string& s) { return !s.starts_with("header:"); });
  EXPECT_EQ(headers, (std::vector<std::string>{"header:First", "header:Second", "header:Project"}));

  // A change of the threads searches again at once.
  store->renameThread(s1.id, "Renamed");
  reload();
  ASSERT_TRUE(TestSupport::pumpUntil(
      main, [&] { return sidebar->pendingSearches() == 0; }, 5s));
  // The hits carry the title found by the search, so the new name shows that the search ran again
  // after the rename.
  EXPECT_TRUE(std::ranges::any_of(sidebar->hits(), [](const auto& h) { return h.threadTitle == "Renamed"; }));

  // A hit left over from the other mode switches the mode back.
  auto sessionHit = sidebar->hits().front();
  state->chats.workMode.set(Orvane::WorkMode::chat);
  // Nothing was pumped after the switch to chat mode, so the session hits are still listed, as
  // they would be for a quick click.
  sidebar->openHit(id(sessionHit.messageID));
  EXPECT_EQ(state->chats.workMode(), Orvane::WorkMode::code);
  EXPECT_EQ(state->chats.selectedSessionID(), sessionHit.threadID);
  EXPECT_EQ(state->chats.scrollTargetMessageID(), sessionHit.messageID);
  ASSERT_TRUE(TestSupport::pumpUntil(
      main, [&] { return sidebar->pendingSearches() == 0; }, 5s));

  // Two searches under way: only the later one assigns.
  sidebar->setQuery("spring");
  // Both searches start before the executor runs. In code mode the first word has no match, as it
  // occurs just in a chat, and the second is in one session. If the older answer were assigned
  // last, the list would end up empty.
  sidebar->runSearch();
  sidebar->setQuery("everywhere");
  sidebar->runSearch();
  ASSERT_TRUE(TestSupport::pumpUntil(
      main, [&] { return sidebar->pendingSearches() == 0; }, 5s));
  ASSERT_EQ(sidebar->hits().size(), 1u);
  EXPECT_EQ(sidebar->hits()[0].threadID, s1.id);
}

TEST(SidebarSnippet, MarkersBecomeBoldRunsOverEscapedText) {
  // An opening bracket starts a bold run and a closing one ends it. A run left open is closed at
  // the end of the text, and a closing bracket with no run is dropped. The text itself is escaped,
  // so markup in a message shows as characters.
  const std::vector<std::pair<QString, QString>> cases{
      {"plant [tulips] deep", "plant <b>tulips</b> deep"},
      {"open [ended text", "open <b>ended text</b>"},
      {"lone] closing", "lone closing"},
      {"<b>[x]</b> & more", "&lt;b&gt;<b>x</b>&lt;/b&gt; &amp; more"},
  };
  for (const auto& [snippet, expected] : cases)
    EXPECT_EQ(SidebarModel::styledSnippet(snippet), expected) << snippet.toStdString();
}

TEST_F(SidebarTest, MenusAndDialogsActThroughTheRootState) {
  auto a = store->createThread(false, std::nullopt, std::nullopt, "Alpha");
  auto b = store->createThread(false, std::nullopt, std::nullopt, "Beta");
  store->setPinned(a.id, true);
  reload();
  // Alpha was pinned in the store, so its menu offers to unpin it.
  EXPECT_EQ(labels(sidebar->threadMenu(id(a.id))),
            (QStringList{"Unpin", "Archive", "Move to Folder", "-", "Rename…", "Export", "-", "Delete…"}));
  EXPECT_EQ(labels(submenuOf(sidebar->threadMenu(id(a.id)), "Export")),
            (QStringList{"Markdown…", "JSON…", "Web Page…", "PDF…"}));

  // Archiving the selected pinned chat unpins it and clears the selection;
  // archiving another leaves the selection alone.
  state->setSidebarSelection(Orvane::SidebarItem::thread(a.id));
  sidebar->perform("archive", {id(a.id)});
  ASSERT_TRUE(TestSupport::pumpUntil(
      main, [&] { return state->chats.archivedThreads().size() == 1; }, 5s));
  EXPECT_EQ(state->chats.selectedChatID(), std::nullopt);
  EXPECT_EQ(labels(sidebar->threadMenu(id(a.id))),
            (QStringList{"Unarchive", "-", "Rename…", "Export", "-", "Delete…"}));
  // The same action takes an archived chat out again. Its menu then offers Pin, because archiving
  // removed the pin and coming back does not restore it.
  sidebar->perform("archive", {id(a.id)});
  ASSERT_TRUE(TestSupport::pumpUntil(
      main, [&] { return state->chats.archivedThreads().empty(); }, 5s));
  EXPECT_EQ(labels(sidebar->threadMenu(id(a.id))).front(), "Pin");
  state->setSidebarSelection(Orvane::SidebarItem::thread(b.id));
  sidebar->perform("archive", {id(a.id)});
  ASSERT_TRUE(TestSupport::pumpUntil(
      main, [&] { return state->chats.archivedThreads().size() == 1; }, 5s));
  EXPECT_EQ(state->chats.selectedChatID(), b.id);

  // Rename: prefilled; blanks change nothing, a trimmed word is stored;
  // Cancel changes nothing.
  sidebar->perform("rename", {id(b.id)});
  EXPECT_EQ(sidebar->dialogTitle(), "Rename Chat");
  EXPECT_EQ(sidebar->dialogText(), "Beta");
  sidebar->setDialogText("   ");
  sidebar->confirmDialog();
  // A blank name leaves no change to wait for, so the executor gets some time in which a wrong
  // rename would show.
  settle();
  EXPECT_EQ(store->thread(b.id)->title, "Beta");
  sidebar->perform("rename", {id(b.id)});
  sidebar->setDialogText("  Gamma\n");
  sidebar->cancelDialog();
  EXPECT_EQ(sidebar->dialog(), "");
  sidebar->perform("rename", {id(b.id)});
  sidebar->setDialogText("  Gamma\n");
  sidebar->confirmDialog();
  ASSERT_TRUE(TestSupport::pumpUntil(
      main, [&] { return store->thread(b.id)->title == "Gamma"; }, 5s));

  // Delete texts for a chat; deleting the shown chat stops its reply first.
  TestSupport::RunningReply reply(*state, clock);
  // Beta is still the selected chat from the archive step, so it counts as the one shown. Opening
  // the dialog leaves its reply running, and confirming stops it within the call.
  sidebar->perform("delete", {id(b.id)});
  EXPECT_EQ(sidebar->dialogConfirm(), "Delete Chat");
  EXPECT_EQ(sidebar->dialogMessage(), "The chat and its attachments are removed. This can't be undone.");
  EXPECT_TRUE(sidebar->dialogDestructive());
  EXPECT_FALSE(reply.stopped());
  sidebar->confirmDialog();
  EXPECT_TRUE(reply.stopped());
  state->tasks.generationTask.set(std::nullopt);
  ASSERT_TRUE(TestSupport::pumpUntil(
      main, [&] { return !state->chats.selectedChatID(); }, 5s));
  EXPECT_FALSE(store->thread(b.id));

  // Sessions: no "Move to Folder", the session texts, and a project with a
  // running session is refused with the notice until it stops.
  const fs::path folder = home() / "proj";
  auto p = project("Proj", folder);
  auto [s, stored] = store->startSession(p, "ask", false, std::nullopt, "Sess");
  auto controller =
      Orvane::AgentController::make(s.id, stored, AgentKit::ProjectRoot(folder), store, home() / "session", main);
  state->agents.agents.modify([&](auto& all) { all[s.id] = controller; });
  reload();
  EXPECT_EQ(labels(sidebar->threadMenu(id(s.id))),
            (QStringList{"Pin", "Archive", "-", "Rename…", "Export", "-", "Delete…"}));
  sidebar->perform("delete", {id(s.id)});
  EXPECT_EQ(sidebar->dialogConfirm(), "Delete Session");
  EXPECT_EQ(sidebar->dialogMessage(),
            "The session and its checkpoints are removed. Files in the project are not changed.");
  sidebar->cancelDialog();
  // Cancelling leaves the controller in the map, where the check for a running session finds it
  // further down.
  EXPECT_TRUE(state->agents.agents().contains(s.id));

  // Deleting a working session: its turn is cancelled first, and the session
  // goes from the store only after that turn has ended.
  auto [working, workingStored] = store->startSession(p, "ask", false, std::nullopt, "Working");
  // A second controller, in the same project, whose turn is kept busy while its session is
  // deleted.
  auto busy = Orvane::AgentController::make(working.id, workingStored, AgentKit::ProjectRoot(folder), store,
                                            home() / "busy", main);
  state->agents.agents.modify([&](auto& all) { all[working.id] = busy; });
  std::vector<std::string> steps;
  AgentKit::PendingAction action;
  action.kind = AgentKit::PendingAction::Command{"make", "."};
  // The coroutine takes the agent, the action and the steps as parameters, not as captures.
  // Parameters live in its frame, while the closure is a temporary that is gone by the time the
  // coroutine resumes. The steps are passed by pointer, so the vector has to outlive the task.
  auto approval = conc::spawn(main,
                              [](std::shared_ptr<Orvane::AgentController> agent, AgentKit::PendingAction action,
                                 std::vector<std::string>* steps) -> conc::Task<void> {
                                // Suspends until the approval is answered. Cancelling the turn
                                // answers it with skip, which is noted as cancelled.
                                const auto answer = co_await agent->requestApproval(std::move(action));
                                steps->push_back(answer == AgentKit::ApprovalAnswer::skip ? "cancelled" : "answered");
                              }(busy, action, &steps));
  // The deletion must meet an approval that is really open, so the test waits for it to appear
  // first.
  ASSERT_TRUE(TestSupport::pumpUntil(
      main, [&] { return busy->pending().has_value(); }, 5s));
  TestSupport::SlowStoppingTurn busyTurn;
  // The callback runs when the turn ends and notes whether the session is still in the store at
  // that moment. The turn keeps winding down until letGo().
  busyTurn.start(*busy,
                 [&] { steps.push_back(store->thread(working.id) ? "ended, still stored" : "ended, already gone"); });
  ASSERT_TRUE(TestSupport::pumpUntil(
      main, [&] { return busyTurn.working(); }, 5s));
  reload();
  sidebar->perform("delete", {id(working.id)});
  sidebar->confirmDialog();
  // The controller leaves the map as soon as the dialog is confirmed, while the session stays in
  // the store until its turn is over.
  EXPECT_FALSE(state->agents.agents().contains(working.id));
  // The condition never holds: this gives a deletion that comes too early 50 ms in which to show
  // itself.
  TestSupport::pumpUntil(
      main, [] { return false; }, 50ms);
  EXPECT_TRUE(store->thread(working.id)) << "the session stays while its turn winds down";
  busyTurn.letGo();
  ASSERT_TRUE(TestSupport::pumpUntil(
      main, [&] { return !store->thread(working.id); }, 5s));
  // The order is the point: the open approval is cancelled first, then the turn ends, and at that
  // moment the session is still stored.
  EXPECT_EQ(steps, (std::vector<std::string>{"cancelled", "ended, still stored"}));
  // The deletion took this controller out of the map, so the fixture's destructor no longer
  // reaches it and the test has to shut it down.
  busy->shutDown();
  EXPECT_EQ(labels(sidebar->projectMenu(id(p.id))),
            (QStringList{"New Session", "New Private Session", "-", "Show in Files", "Change Folder…", "Rename…", "-",
                         "Remove Project…"}));
  // While a session of the project runs, the request ends in the notice and opens no dialog. The
  // same request goes through to the dialog once the flag is off.
  controller->isRunning.set(true);
  sidebar->perform("removeProject", {id(p.id)});
  EXPECT_EQ(state->agents.projectNotice(), "Stop the running session first.");
  EXPECT_EQ(sidebar->dialog(), "");
  controller->isRunning.set(false);
  sidebar->perform("removeProject", {id(p.id)});
  EXPECT_EQ(sidebar->dialogTitle(), "Remove “Proj”?");
  sidebar->confirmDialog();
  ASSERT_TRUE(TestSupport::pumpUntil(
      main, [&] { return state->chats.projects().empty(); }, 5s));
  // Removing the project takes it out of the app's list and leaves its folder on disk.
  EXPECT_TRUE(fs::is_directory(folder));
}

TEST_F(SidebarTest, FoldersGroupNameOrderRenameAndRemove) {
  // Makes a chat and files it through the store, so the store's cleaning and matching of names
  // apply, unlike with storeFolderAsIs().
  auto filed = [&](const std::string& title, const std::string& folder) {
    auto t = store->createThread(false, std::nullopt, std::nullopt, title);
    store->setFolder(t.id, folder);
    return t;
  };
  auto w1 = filed("One", "Work");
  auto w2 = store->createThread(false, std::nullopt, std::nullopt, "Two");
  // A second spelling stored past the store's matching.
  storeFolderAsIs(w2.id, "work");
  filed("Ten", "Name 10");
  filed("Deux", "name 2");
  auto spaces = store->createThread(false, std::nullopt, std::nullopt, "Spaces");
  storeFolderAsIs(spaces.id, "   ");
  auto archivedOne = filed("Gone", "Work");
  store->setArchived(archivedOne.id, true);
  reload();

  std::vector<std::string> folders;
  for (const auto& r : sidebar->rows()->rows())
    if (r.value("kind") == "folder") folders.push_back(r.value("title").toString().toStdString());
  // Two spellings of one folder make a single section, and the name made of spaces makes none,
  // which leaves three.
  ASSERT_EQ(folders.size(), 3u);
  // Names are ordered by the value of their number and without regard to case. A plain character
  // comparison would put Name 10 in front of name 2.
  EXPECT_EQ(folders[0], "name 2");
  EXPECT_EQ(folders[1], "Name 10");
  // One section for both spellings, titled as the first chat in the list
  // spells it, counting only unarchived chats.
  const auto work = sidebar->rows()->rows()[sidebar->rows()->indexOf("folder:" + QString::fromStdString(folders[2]))];
  EXPECT_EQ(work.value("count"), 2);
  // The first chat with either spelling decides the title, so the loop stops after checking that
  // one.
  for (const auto& t : state->chatThreads())
    if (t.folder == "work" || t.folder == "Work") {
      EXPECT_EQ(*t.folder, folders[2]);
      break;
    }

  // The spaces-only folder is under "Chats" yet can be removed from.
  EXPECT_GT(sidebar->rows()->indexOf(key(spaces)), sidebar->rows()->indexOf("chats"));
  EXPECT_TRUE(labels(submenuOf(sidebar->threadMenu(id(spaces.id)), "Move to Folder")).contains("Remove from Folder"));
  // The check mark only on the exact spelling.
  const auto moveOne = labels(submenuOf(sidebar->threadMenu(id(w1.id)), "Move to Folder"));
  const auto moveTwo = labels(submenuOf(sidebar->threadMenu(id(w2.id)), "Move to Folder"));
  // The menu lists the folder under one spelling, so just one of the two chats can match it
  // exactly. Which one depends on the title, hence the check that the two answers differ.
  EXPECT_NE(moveOne.contains("✓ Work"), moveTwo.contains("✓ work"));

  // A new folder typed in capitals takes the existing spelling; 50
  // characters are stored as 40; a line break shows as a space.
  auto c = store->createThread(false, std::nullopt, std::nullopt, "Three");
  reload();
  sidebar->perform("newFolder", {id(c.id)});
  EXPECT_EQ(sidebar->dialogMessage(), "“Three” moves into the folder.");
  sidebar->setDialogText(" \t ");
  EXPECT_FALSE(sidebar->dialogCanConfirm());
  sidebar->setDialogText("NAME 10");
  sidebar->confirmDialog();
  ASSERT_TRUE(TestSupport::pumpUntil(
      main, [&] { return store->thread(c.id)->folder == "Name 10"; }, 5s));
  // This action takes the folder name as an argument and needs no dialog. The name is cut to its
  // first 40 characters.
  sidebar->perform("file", {id(c.id), QString(50, 'a')});
  ASSERT_TRUE(TestSupport::pumpUntil(
      main, [&] { return store->thread(c.id)->folder == std::string(40, 'a'); }, 5s));
  sidebar->perform("file", {id(c.id), "Line\nbreak"});
  ASSERT_TRUE(TestSupport::pumpUntil(
      main, [&] { return store->thread(c.id)->folder == "Line break"; }, 5s));
  reload();
  EXPECT_NE(sidebar->rows()->indexOf("folder:Line break"), -1);

  // Renaming to another case rewrites every chat of the folder, the
  // archived one too; renaming onto another folder merges them.
  sidebar->perform("renameFolder", {"Work"});
  EXPECT_EQ(sidebar->dialogText(), "Work");
  sidebar->setDialogText("WORK");
  sidebar->confirmDialog();
  ASSERT_TRUE(TestSupport::pumpUntil(
      main, [&] { return store->thread(w2.id)->folder == "WORK"; }, 5s));
  // The wait above was for the other chat. The rest of the folder must be rewritten by then, so
  // these are read without another wait.
  EXPECT_EQ(store->thread(w1.id)->folder, "WORK");
  EXPECT_EQ(store->thread(archivedOne.id)->folder, "WORK");
  sidebar->perform("renameFolder", {"WORK"});
  sidebar->setDialogText("name 2");
  sidebar->confirmDialog();
  ASSERT_TRUE(TestSupport::pumpUntil(
      main, [&] { return store->thread(w1.id)->folder == "name 2"; }, 5s));
  reload();
  // Deux was there already, and One and Two have joined it. The archived chat moved as well but
  // does not count.
  EXPECT_EQ(rowFor("folder:name 2").value("count"), 3);

  // Collapsing hides the chats; removing the folder returns them to "Chats".
  sidebar->toggleFolder("name 2");
  // A chat in a collapsed folder has no row at all, so its key is not found.
  EXPECT_EQ(sidebar->rows()->indexOf(key(w1)), -1);
  sidebar->perform("removeFolder", {"name 2"});
  ASSERT_TRUE(TestSupport::pumpUntil(
      main, [&] { return !store->thread(w1.id)->folder; }, 5s));
  reload();
  EXPECT_GT(sidebar->rows()->indexOf(key(w1)), sidebar->rows()->indexOf("chats"));
}

TEST_F(SidebarTest, NavigationBlockBadgeSettingsAndFeedback) {
  // A job with just an id and a state, which is enough for the badge.
  auto job = [](DownloadKit::DownloadState s) {
    DownloadKit::DownloadJob j;
    j.id = UUID::random().uuidString();
    j.state = s;
    return j;
  };
  state->downloads.downloadJobs.set({job(DownloadKit::DownloadState::paused), job(DownloadKit::DownloadState::failed)});
  // Paused and failed jobs are not counted, while the one being verified below is. The count is
  // present even at zero, unlike that of a project.
  EXPECT_EQ(rowFor("downloads").value("count"), 0);
  state->downloads.downloadJobs.modify([&](auto& jobs) { jobs.push_back(job(DownloadKit::DownloadState::verifying)); });
  EXPECT_EQ(rowFor("downloads").value("count"), 1);

  auto a = store->createThread(false, std::nullopt, std::nullopt, "Alpha");
  reload();
  sidebar->select(key(a));
  sidebar->select("models");
  EXPECT_EQ(sidebar->selectionKey(), "models");
  EXPECT_EQ(state->chats.selectedChatID(), a.id);  // remembered behind the screen
  int settingsOpened = 0;
  state->openSettingsWindow = [&] { ++settingsOpened; };
  sidebar->openSettings();
  sidebar->openFeedback("problem");
  EXPECT_EQ(settingsOpened, 1);
  // Settings and feedback open something outside the list, so the selected row stays as it was.
  EXPECT_EQ(sidebar->selectionKey(), "models");
  ASSERT_EQ(opened.size(), 1u);
  EXPECT_EQ(opened[0].scheme(), "https");
  EXPECT_EQ(opened[0].path(), "/orvane/feedback");
  // The kind passed to openFeedback ends up in the query of the address.
  EXPECT_EQ(opened[0].query(), "type=problem");
  EXPECT_EQ(sidebar->feedbackHelp(), "Request a feature or report a problem on " + opened[0].host());

  // The arrow keys move among the tagged rows.
  sidebar->moveSelection(1);
  // The first step goes from Models to Downloads. The second passes over Settings, Feedback and
  // the Chats header, since none of them can be selected, and lands on the chat.
  EXPECT_EQ(sidebar->selectionKey(), "downloads");
  sidebar->moveSelection(1);
  EXPECT_EQ(sidebar->selectionKey(), key(a));
  // Reaching a chat closes the screen that was in front of it.
  EXPECT_EQ(state->chats.screen(), std::nullopt);
}

namespace {

// Puts the real QML sidebar over the model of the base fixture. Clicks and keys go to an offscreen
// window, and the effects are read from the model, the state or the items on screen.
class SidebarViewTest : public SidebarTest {
 protected:
  // The base constructor has run by now, so the sidebar exists. Types, import path and context
  // property must be set before show() loads QML that uses them.
  SidebarViewTest() {
    OrvaneViews::registerViewTypes();
    engine.addImportPath(OrvaneViews::qmlImportPath);
    engine.rootContext()->setContextProperty("sidebarModel", sidebar.get());
  }
  // The window's items are bound to the sidebar, which the base destructor destroys afterwards, so
  // the window has to go first.
  ~SidebarViewTest() override { window.reset(); }

  // Returns once the window is active, because key events need that, and once the Models row is
  // laid out. A failed assertion leaves just this function, so a caller that must stop as well
  // wraps the call in ASSERT_NO_FATAL_FAILURE.
  void show(int width = 260) {
    QQmlComponent component(&engine);
    component.setData(QByteArray("import QtQuick\nimport QtQuick.Controls\nimport Orvane.Views.Sidebar\n"
                                 "ApplicationWindow { visible: true; height: 700; width: ") +
                          QByteArray::number(width) +
                          "\n  ThreadSidebar { anchors.fill: parent; sidebar: sidebarModel } }",
                      QUrl("qrc:/test/SidebarHost.qml"));
    window.reset(qobject_cast<QQuickWindow*>(component.create()));
    ASSERT_TRUE(window) << component.errorString().toStdString();
    window->requestActivate();
    ASSERT_TRUE(processEventsUntil([&] { return window->isActive() && find("sidebarRow:models"); }));
  }
  // The condition stays false, so this lasts the full time. Running the executor inside it lets Qt
  // events and the model's tasks advance together.
  void pump(int milliseconds = 60) {
    processEventsUntil(
        [&] {
          main.runUntilIdle();
          return false;
        },
        milliseconds);
  }
  // Skips hidden items with everything below them, and items without width. A null result
  // therefore means not shown, and tests use it to check that a row has gone. The first match in
  // depth-first order wins.
  QQuickItem* find(const QString& name) const {
    QQuickItem* found = nullptr;
    std::function<void(QQuickItem*)> walk = [&](QQuickItem* item) {
      if (found || !item->isVisible()) return;
      if (item->objectName() == name && item->width() > 0) found = item;
      for (auto* child : item->childItems()) walk(child);
    };
    walk(window->contentItem());
    return found;
  }
  // Clicks the centre of the item in window coordinates, then pumps so that bindings and started
  // tasks catch up before the next check.
  void click(QQuickItem* item, Qt::MouseButton button = Qt::LeftButton) {
    ASSERT_TRUE(item);
    const QPoint at = item->mapToScene(QPointF(item->width() / 2, item->height() / 2)).toPoint();
    QTest::mouseClick(window.get(), button, Qt::NoModifier, at);
    pump();
  }
  // Sends one key per character to the window, so the text lands in whichever item has the focus.
  // Plain ASCII is expected.
  void type(const char* text) {
    for (const char* c = text; *c; ++c) QTest::keyClick(window.get(), *c);
    pump();
  }
  void press(Qt::Key k, Qt::KeyboardModifiers mods = Qt::NoModifier) {
    QTest::keyClick(window.get(), k, mods);
    pump();
  }

  // Declared before the window, so the engine is destroyed after the items it created.
  QQmlEngine engine;
  std::unique_ptr<QQuickWindow> window;
};

}  // namespace

TEST_F(SidebarViewTest, ClicksKeysMenusDialogsAndSearch) {
  // Oldest, so listed last.
  auto longOne =
      store->createThread(false, std::nullopt, std::nullopt, std::string(40, 'w') + " " + std::string(40, 'w'));
  auto a = store->createThread(false, std::nullopt, std::nullopt, "Alpha");
  store->appendMessage(EngineKit::ChatRole::user, "tulips in spring", a.id);
  auto b = store->createThread(false, std::nullopt, std::nullopt, "Beta");
  store->setFolder(b.id, "Garden");
  reload();
  show();

  // A click selects; the arrow keys move; Delete opens the confirmation and
  // Escape closes it with nothing changed.
  click(find("sidebarRow:" + key(a)));
  EXPECT_EQ(state->chats.selectedChatID(), a.id);
  // Beta is in a folder, and folders stand above the Chats section, so it is the row above Alpha.
  press(Qt::Key_Up);
  EXPECT_EQ(state->chats.selectedChatID(), b.id);
  click(find("sidebarRow:settings"));
  // The settings row opens something and does not take the selection, so Backspace below still
  // refers to Beta.
  EXPECT_EQ(state->chats.selectedChatID(), b.id);
  press(Qt::Key_Backspace);
  EXPECT_EQ(sidebar->dialog(), "deleteThread");
  ASSERT_TRUE(find("dialogTitle"));
  EXPECT_EQ(find("dialogTitle")->property("text").toString(), "Delete “Beta”?");
  press(Qt::Key_Escape);
  EXPECT_EQ(sidebar->dialog(), "");
  EXPECT_TRUE(store->thread(b.id));

  // The context menu's "Rename…" opens the alert filled in; typing and the
  // button rename.
  click(find("sidebarRow:" + key(a)), Qt::RightButton);
  auto* rename = find("menuEntry:Rename…");
  ASSERT_TRUE(rename);
  click(rename);
  EXPECT_EQ(sidebar->dialog(), "renameThread");
  auto* field = find("dialogField");
  ASSERT_TRUE(field);
  EXPECT_EQ(field->property("text").toString(), "Alpha");
  // Emptied first, as the typed letters would otherwise join the old title. The typing itself
  // passes only if the field took the focus when the dialog opened.
  field->setProperty("text", "");
  type("Gamma");
  click(find("dialogConfirm"));
  ASSERT_TRUE(processEventsUntil([&] {
    main.runUntilIdle();
    return store->thread(a.id)->title == "Gamma";
  }));

  // A long title stays on one line.
  auto* longTitle = find("sidebarRow:" + key(longOne))->findChild<QQuickItem*>("rowTitle");
  ASSERT_TRUE(longTitle);
  EXPECT_EQ(longTitle->property("lineCount").toInt(), 1);

  // Collapsing a folder hides its chats.
  ASSERT_TRUE(find("sidebarRow:" + key(b)));
  click(find("sidebarRow:folder:Garden"));
  EXPECT_FALSE(find("sidebarRow:" + key(b)));

  // Ctrl+F, typing and the pause: the results replace the sections; Escape
  // in the field brings them back.
  press(Qt::Key_F, Qt::ControlModifier);
  type("tulip");
  // Real time does not count towards the pause, so without this step the search would not start.
  clock.advance(150ms);
  ASSERT_TRUE(processEventsUntil([&] {
    main.runUntilIdle();
    // Waits for the model's answer and for the results header on screen, as the items may follow
    // the model a little later.
    return sidebar->pendingSearches() == 0 && find("sidebarRow:results");
  }));
  EXPECT_FALSE(find("sidebarRow:chats"));
  ASSERT_TRUE(find("clearSearch"));
  press(Qt::Key_Escape);
  EXPECT_TRUE(sidebar->query().isEmpty());
  EXPECT_TRUE(find("sidebarRow:chats"));
}

TEST_F(SidebarViewTest, TheTitleShrinksBeforeItIsCut) {
  show();
  auto* title = find("productName");
  ASSERT_TRUE(title);
  // The width of the text at full size, read while the title still has room.
  const double natural = title->property("implicitWidth").toDouble();
  EXPECT_FALSE(title->property("truncated").toBool());
  // 90 % of the room it needs: smaller, not cut.
  const double margin = window->width() - title->width();
  window->setWidth(static_cast<int>(margin + natural * 0.9));
  pump();
  EXPECT_FALSE(title->property("truncated").toBool());
  // Half: below 80 %, so cut.
  window->setWidth(static_cast<int>(margin + natural * 0.5));
  pump();
  EXPECT_TRUE(title->property("truncated").toBool());
}

// In the narrowest sidebar a search result's title is cut only where the
// row has no more room: a short title whole, a long one up to the row's end
// (or up to the "Archived" tag).
TEST_F(SidebarViewTest, SearchResultTitlesUseTheRowsWidth) {
  const auto shortOne = store->createThread(false, std::nullopt, std::nullopt, "Weekly notes");
  store->appendMessage(EngineKit::ChatRole::user, "Tulips to order", shortOne.id);
  const auto longOne = store->createThread(false, std::nullopt, std::nullopt,
                                           "A much longer title about the garden that cannot fit in one row");
  store->appendMessage(EngineKit::ChatRole::user, "tulips by the wall", longOne.id);
  const auto archived = store->createThread(false, std::nullopt, std::nullopt, "Last year's long budget sheet");
  store->appendMessage(EngineKit::ChatRole::user, "tulips cost too much", archived.id);
  store->setArchived(archived.id, true);
  // Stops the test if the window did not come up, since everything after it uses the window.
  ASSERT_NO_FATAL_FAILURE(show(200));
  ASSERT_NO_FATAL_FAILURE(typeAndPause("tulips"));
  // Longer than the usual pump, so the result rows are laid out before their widths are judged.
  pump(200);
  std::vector<QQuickItem*> hits;
  // Collects all visible result rows, where find() would stop at the first.
  std::function<void(QQuickItem*)> walk = [&](QQuickItem* item) {
    if (!item->isVisible()) return;
    if (item->objectName().startsWith("sidebarRow:hit:")) hits.push_back(item);
    for (auto* child : item->childItems()) walk(child);
  };
  walk(window->contentItem());
  ASSERT_EQ(hits.size(), 3U);
  int whole = 0;
  for (auto* hit : hits) {
    // Each reported fault becomes a failure of its own, and the remaining rows are still checked.
    for (const auto& fault : ViewsTest::crowding(hit)) ADD_FAILURE() << fault;
    auto* title = ViewsTest::itemNamed(hit, "rowTitle");
    ASSERT_TRUE(title);
    if (!title->property("truncated").toBool()) ++whole;
  }
  // The long title and the archived one are cut, which leaves the short one as the single whole
  // title.
  EXPECT_EQ(whole, 1) << "only the short title fits whole";
}

TEST(SidebarRelativeTime, NamedAndCountedUnits) {
  // Taken once and passed in, so the distances are exact however long the test runs.
  const auto now = std::chrono::system_clock::now();
  // Counts are rounded down: 150 seconds are 2.5 minutes and read as 2, and 800 days are a little
  // over two years. Single units have words of their own, so 25 hours are yesterday, 8 days last
  // week and 45 days last month, while 21 days make 3 weeks.
  const std::vector<std::pair<std::chrono::seconds, QString>> cases{{30s, "now"},
                                                                    {60s, "1 minute ago"},
                                                                    {150s, "2 minutes ago"},
                                                                    {3h, "3 hours ago"},
                                                                    {25h, "yesterday"},
                                                                    {72h, "3 days ago"},
                                                                    {24h * 8, "last week"},
                                                                    {24h * 21, "3 weeks ago"},
                                                                    {24h * 45, "last month"},
                                                                    {24h * 400, "last year"},
                                                                    {24h * 800, "2 years ago"}};
  for (const auto& [ago, text] : cases) EXPECT_EQ(SidebarModel::relativeTime(now - ago, now), text) << ago.count();
}
