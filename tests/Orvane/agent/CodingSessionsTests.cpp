// Projects, coding sessions, opening a session's controller and sending to
// the agent, on the root state with a real chat store and the agent calls
// installed.
#include <algorithm>

#include <Orvane/agent/AgentController.hpp>
#include <Orvane/launch/AppFlows.hpp>

#include "CodingSessionsFixture.hpp"

namespace {

using namespace codingsessionstest;
using chatflowtest::streamedReply;

// Counts how often one usage event was recorded, so a test can tell a first event from a repeated
// one. The count is signed, hence the cast; callers compare with unsigned literals such as 0u.
std::size_t featureCount(const SessionsFixture& f, const std::string& feature) {
  return static_cast<std::size_t>(std::ranges::count(f.telemetry->features, feature));
}

// Searches the state's list of threads, not the store, so a check through it also shows that the
// state has taken in the change. The pointer refers to an element of that list: use it before the
// list is loaded again. An id that isn't listed gives nullptr.
const ChatKit::ChatThread* listedThread(const SessionsFixture& f, const UUID& id) {
  for (const auto& t : f.state->chats.threads())
    if (t.id == id) return &t;
  return nullptr;
}

}  // namespace

TEST(ProjectFolders, RefusedFoldersShowTheirTextsAndAddNothing) {
  SessionsFixture f;
  // Documents has to exist, so that its refusal comes from the kind of folder it is and not from
  // its being missing.
  fs::create_directories(f.home / "Documents");
  const std::vector<std::pair<fs::path, std::string>> cases = {
      {f.home, "Your home folder holds far more than one project. Pick a specific project folder inside it."},
      {f.home / "Documents",
       "The Documents folder holds far more than one project. Pick a specific project folder inside it."},
      {"/etc", "/etc is a system folder. Pick a specific project folder."},
      {f.home / "missing", "That isn't a folder. Pick a specific project folder."},
  };
  // The cases share one fixture, so each notice has to replace the one left by the case before.
  // The checks after the loop then cover all four refusals at once.
  for (const auto& [folder, text] : cases) {
    SCOPED_TRACE(folder.string());
    EXPECT_EQ(f.value(f.state->flows().agent.addProjectFolder(folder)), std::nullopt);
    EXPECT_EQ(f.state->agents.projectNotice(), text);
  }
  EXPECT_TRUE(f.store->projects().empty());
  EXPECT_EQ(featureCount(f, "project_add"), 0u);

  // A good folder clears the notice.
  f.addProject("app");
  EXPECT_EQ(f.state->agents.projectNotice(), std::nullopt);
  EXPECT_EQ(f.state->chats.workMode(), Orvane::WorkMode::code);
}

TEST(ProjectFolders, AnExistingFolderGivesItsProjectWithoutAnEventAndStillOpensASession) {
  SessionsFixture f;
  const auto first = f.addProject("app");
  EXPECT_EQ(featureCount(f, "project_add"), 1u);
  ASSERT_EQ(f.state->chats.projects().size(), 1u);

  // The panel hands out the answers queued here. One is queued, so the first addProject() gets a
  // folder and the later one, finding none left, counts as cancelled.
  f.panel->answers.push_back(f.home / "code" / "app");
  f.state->flows().agent.addProject();
  // addProject() returns before its work is done. Both conditions are needed, since a session can
  // be selected while its controller is not registered; testing selected first also keeps the
  // dereference valid.
  ASSERT_TRUE(f.pumpUntil([&] {
    const auto selected = f.state->chats.selectedSessionID();
    return selected && f.controller(*selected);
  }));
  ASSERT_EQ(f.panel->requests.size(), 1u);
  EXPECT_EQ(f.panel->requests[0].title, "Add a Project Folder");
  EXPECT_EQ(f.panel->requests[0].prompt, "Add Project");
  EXPECT_EQ(f.panel->requests[0].message,
            "The model can read and change files in this folder, and run commands in it after you approve them.");
  // Still the one event from f.addProject("app"): the event belongs to a new project, not to
  // choosing a folder.
  EXPECT_EQ(featureCount(f, "project_add"), 1u);
  EXPECT_EQ(f.store->projects().size(), 1u);
  const auto* thread = listedThread(f, *f.state->chats.selectedSessionID());
  ASSERT_TRUE(thread);
  EXPECT_EQ(thread->projectID, first.id);

  // A cancelled panel adds nothing.
  f.state->flows().agent.addProject();
  // The condition is never true, so this just lets pending work run for 20 ms. Without it, a
  // session started by mistake would not have shown up yet when the count is taken.
  f.pumpUntil([] { return false; }, 20ms);
  EXPECT_EQ(f.state->sessions(first.id).size(), 1u);
}

TEST(ProjectFolders, RenamingTrimsTheNameAndIgnoresBlanks) {
  SessionsFixture f;
  const auto project = f.addProject("app");
  // A name of blanks, line breaks and tabs trims to nothing and has to leave the old name. As no
  // change is expected, there is nothing to wait for but a short fixed time.
  f.state->flows().agent.renameProject(project.id, " \n\t ");
  f.pumpUntil([] { return false; }, 30ms);
  EXPECT_EQ(f.store->project(project.id)->name, "app");
  f.state->flows().agent.renameProject(project.id, "  Shop  ");
  // Waits until the trimmed name has reached the state's list, "  Shop  " becoming "Shop", before
  // the store is compared. The empty() test guards front().
  ASSERT_TRUE(f.pumpUntil(
      [&] { return !f.state->chats.projects().empty() && f.state->chats.projects().front().name == "Shop"; }));
  EXPECT_EQ(f.store->project(project.id)->name, "Shop");
}

TEST(ProjectFolders, RemovingWaitsForARunningSessionThenDropsItsControllersAndWaitingMessages) {
  SessionsFixture f;
  // The queue file is not written before the restore has run, so without this call the check that
  // enqueue() creates the file would fail.
  f.state->flows().launch.restoreAgentQueue();
  const auto project = f.addProject("app");
  const UUID thread = f.startSession(project);
  const auto controller = f.controller(thread);
  ASSERT_TRUE(controller);
  ASSERT_TRUE(controller->enqueue("run the tests"));
  EXPECT_TRUE(fs::exists(f.state->agentQueueURL()));

  // The flag is set by hand and no turn runs behind it. The refusal is made before removeProject()
  // returns, so the notice, the controller and the stored project are checked without pumping.
  controller->isRunning.set(true);
  f.state->flows().agent.removeProject(project);
  EXPECT_EQ(f.state->agents.projectNotice(), "Stop the running session first.");
  EXPECT_EQ(f.controller(thread), controller);
  EXPECT_TRUE(f.store->project(project.id));

  controller->isRunning.set(false);
  f.state->flows().agent.removeProject(project);
  // The controller is unregistered before removeProject() returns, while the project list changes
  // later and has to be pumped for.
  EXPECT_EQ(f.controller(thread), nullptr);
  // The test's own pointer still reaches the controller after it was dropped. Its consumer may
  // have ended already or need some pumping, and either is accepted.
  EXPECT_TRUE(controller->consumer()->isDone() || f.pumpUntil([&] { return controller->consumer()->isDone(); }));
  EXPECT_TRUE(f.state->queues.agentQueue.texts(thread).empty());
  // Once the last waiting text is dropped the file itself goes; it does not stay behind empty.
  EXPECT_FALSE(fs::exists(f.state->agentQueueURL()));
  ASSERT_TRUE(f.pumpUntil([&] { return f.state->chats.projects().empty(); }));
  EXPECT_EQ(f.state->chats.selectedSessionID(), std::nullopt);
  EXPECT_FALSE(f.store->project(project.id));
}

TEST(ProjectFolders, MovingOntoAnotherProjectsFolderDropsTheControllersAndReopensTheSelectedSession) {
  SessionsFixture f;
  const auto app = f.addProject("app");
  // This project has to exist first: its folder is the one picked below, and that is what makes
  // the move fail.
  f.addProject("other");
  const UUID thread = f.startSession(app);
  const auto before = f.controller(thread);
  ASSERT_TRUE(before);

  f.panel->answers.push_back(f.home / "code" / "other");
  f.state->flows().agent.changeProjectFolder(app);
  // The old controller goes as soon as the change is asked for, before the chosen folder is
  // judged. That is why even a refused move has to open the selected session again.
  EXPECT_EQ(f.controller(thread), nullptr);
  ASSERT_TRUE(f.pumpUntil([&] {
    return f.state->agents.projectNotice() == "That folder is already another project." && f.controller(thread);
  }));
  // The test still holds the old controller, so the new one cannot reuse its address and the
  // comparison of pointers is meaningful.
  EXPECT_NE(f.controller(thread), before);
  EXPECT_EQ(f.controller(thread)->root.path(), app.rootPath);
  EXPECT_EQ(f.store->project(app.id)->rootPath, app.rootPath);
  ASSERT_EQ(f.panel->requests.size(), 1u);
  EXPECT_EQ(f.panel->requests[0].title, "Choose the Project's Folder");
  EXPECT_EQ(f.panel->requests[0].prompt, "Use Folder");

  // A running session keeps the project where it is; the panel is not shown.
  f.controller(thread)->isRunning.set(true);
  f.state->flows().agent.changeProjectFolder(app);
  EXPECT_EQ(f.state->agents.projectNotice(), "Stop the running session first.");
  EXPECT_EQ(f.panel->requests.size(), 1u);
  f.controller(thread)->isRunning.set(false);
}

TEST(ProjectFolders, AWorkspaceIsAFolderOfTheApplicationWithoutCoding) {
  SessionsFixture f;
  // run() waits for the whole flow, including the new session and its selection, so nothing below
  // needs pumping.
  f.run(f.state->flows().agent.newWorkspace("Scratch"));
  const auto projects = f.store->projects();
  ASSERT_EQ(projects.size(), 1u);
  const auto& p = projects[0];
  EXPECT_EQ(p.name, "Scratch");
  EXPECT_FALSE(p.allowCoding);
  EXPECT_EQ(p.workspacePath, p.rootPath);
  const fs::path folder(p.rootPath);
  EXPECT_TRUE(fs::is_directory(folder));
  EXPECT_EQ(folder.parent_path(), f.state->workspacesFolder());
  // Parsing alone would accept another spelling of the same id. Printing the parsed id and
  // comparing it with the folder's name pins the exact form as well.
  const auto id = UUID::parse(folder.filename().string());
  ASSERT_TRUE(id);
  EXPECT_EQ(id->uuidString(), folder.filename().string());
  const auto selected = f.state->chats.selectedSessionID();
  ASSERT_TRUE(selected);
  EXPECT_EQ(listedThread(f, *selected)->projectID, p.id);
}

// Walks through the three outcomes in order: the explainer while it is unseen, the add-project
// panel when there is no project, and a new session once there is one. Each step relies on the
// state left by the one before.
TEST(CodingSessions, TheEntryActionFollowsTheExplainerAndTheProjects) {
  SessionsFixture f;
  f.settings.agentExplainerSeen.set(false);
  f.state->flows().agent.startCoding();
  EXPECT_EQ(f.state->chats.workMode(), Orvane::WorkMode::code);
  EXPECT_TRUE(f.state->agents.showAgentExplainer());
  EXPECT_TRUE(f.panel->requests.empty());

  f.settings.agentExplainerSeen.set(true);
  // Back to chat mode, so that the next call has to switch to code mode itself; otherwise the
  // check after it would pass on the mode left from above.
  f.state->chats.workMode.set(Orvane::WorkMode::chat);
  f.state->flows().agent.startCoding();  // no project yet: the add-project panel, cancelled here
  EXPECT_EQ(f.state->chats.workMode(), Orvane::WorkMode::code);
  EXPECT_EQ(f.panel->requests.size(), 1u);

  const auto project = f.addProject("app");
  f.state->flows().agent.startCoding();
  ASSERT_TRUE(f.pumpUntil([&] { return f.state->sessions(project.id).size() == 1; }));
  ASSERT_TRUE(f.pumpUntil([&] { return f.state->chats.selectedSessionID().has_value(); }));
  // Code mode was entered three times in this run: one usage event.
  EXPECT_EQ(featureCount(f, "code_mode"), 1u);
}

TEST(CodingSessions, ANewSessionIsStoredRegisteredAndSelected) {
  SessionsFixture f;
  const auto project = f.addProject("app");
  const UUID thread = f.startSession(project);
  EXPECT_TRUE(f.controller(thread));
  // A newly opened thread is placed at the back of the access order.
  EXPECT_EQ(f.state->agents.agentAccessOrder.back(), thread);
  EXPECT_EQ(f.store->thread(thread)->title, "New session");
  EXPECT_EQ(f.store->activeSession(thread)->permissionMode, "ask");
  EXPECT_EQ(f.state->chats.workMode(), Orvane::WorkMode::code);
  EXPECT_EQ(featureCount(f, "agent"), 1u);

  // A private session makes no usage event.
  const UUID hidden = f.startSession(project, true);
  EXPECT_TRUE(f.store->thread(hidden)->isPrivate);
  EXPECT_TRUE(f.controller(hidden));
  EXPECT_EQ(featureCount(f, "agent"), 1u);

  // A folder that is gone still selects the new session, without a controller.
  fs::remove_all(project.rootPath);
  const UUID orphan = f.startSession(project);
  EXPECT_EQ(f.controller(orphan), nullptr);
}

TEST(CodingSessions, ContinuingASessionDraftsAReferenceInANewSessionOfTheSameProject) {
  SessionsFixture f;
  const auto project = f.addProject("app");
  // The former session is private, so that the test can show the new one taking this over.
  const UUID former = f.startSession(project, true);
  f.state->flows().agent.continueInNewSession();
  // The draft arrives as a deep link target, set after continueInNewSession() has returned.
  ASSERT_TRUE(f.pumpUntil([&] { return f.state->links.deepLinkTarget().has_value(); }));
  const auto target = f.state->links.deepLinkTarget();
  // The pointer refers into the local target, which has to stay alive while draft is used. It is
  // null if the target is of another kind.
  const auto* draft = std::get_if<OrvaneCore::DeepLinkTarget::ChatDraft>(&target->kind);
  ASSERT_TRUE(draft);
  // The trailing space is part of the draft, so the text is compared with it.
  EXPECT_EQ(draft->text, "@session:" + former.uuidString() + " ");
  const auto selected = f.state->chats.selectedSessionID();
  ASSERT_TRUE(selected);
  EXPECT_NE(*selected, former);
  const auto* thread = listedThread(f, *selected);
  ASSERT_TRUE(thread);
  EXPECT_TRUE(thread->isPrivate);
  EXPECT_EQ(thread->projectID, project.id);
}

TEST(OpeningSessions, ASessionOfAnotherFolderIsEndedAndTheRegisteredControllerKept) {
  SessionsFixture f;
  const auto project = f.addProject("app");
  const UUID thread = f.storedSession(project);
  // Ends the thread's active session and adds one with another root, leaving the project as it
  // was. The thread must have an active session, since the result is dereferenced unchecked.
  const auto moveStoredSession = [&](const std::string& root) {
    f.store->endSession(*f.store->activeSession(thread));
    return f.store->addSession(thread, root, "ask");
  };
  const auto elsewhere = moveStoredSession((f.home / "old").string());

  // Opening compares the stored session's root with the project's. As they differ, a session with
  // a new id and the project's root becomes the active one, and the controller is built on that.
  f.run(f.state->flows().agent.openAgent(thread, project.id));
  const auto now = f.store->activeSession(thread);
  ASSERT_TRUE(now);
  EXPECT_NE(now->id, elsewhere.id);
  EXPECT_EQ(now->projectRoot, project.rootPath);
  const auto controller = f.controller(thread);
  ASSERT_TRUE(controller);
  EXPECT_EQ(controller->session().id, now->id);

  // Opened again while registered: the stored session is mended, the
  // controller stays.
  const auto again = moveStoredSession((f.home / "older").string());
  f.run(f.state->flows().agent.openAgent(thread, project.id));
  EXPECT_NE(f.store->activeSession(thread)->id, again.id);
  EXPECT_EQ(f.store->activeSession(thread)->projectRoot, project.rootPath);
  EXPECT_EQ(f.controller(thread), controller);
}

TEST(OpeningSessions, AMissingFolderGivesTheNoticeForTheActiveThreadOnly) {
  SessionsFixture f;
  const auto project = f.addProject("gone");
  const UUID active = f.storedSession(project);
  const UUID other = f.storedSession(project);
  fs::remove_all(project.rootPath);

  // A known text set beforehand shows that opening a thread that isn't selected leaves the notice
  // alone, which an empty notice could not tell from one that was cleared.
  f.state->agents.agentNotice.set("earlier");
  f.run(f.state->flows().agent.openAgent(other, project.id));
  EXPECT_EQ(f.state->agents.agentNotice(), "earlier");

  // Selecting the session opens it.
  f.state->chats.selectedSessionID.set(active);
  ASSERT_TRUE(f.pumpUntil([&] {
    return f.state->agents.agentNotice() ==
           "The folder for gone is missing. Right-click the project and choose Change Folder\u2026";
  }));
  // Neither the opening by hand nor the one caused by the selection has registered a controller.
  EXPECT_TRUE(f.controllers().empty());
}

TEST(OpeningSessions, TwoOpeningsOfOneThreadBuildOneController) {
  SessionsFixture f;
  const auto project = f.addProject("app");
  const UUID thread = f.storedSession(project);
  int registrations = 0;
  // Counts the changes reported under the name "agents". Two controllers registered one after the
  // other for the same thread would still leave one entry, so the size of the map alone would not
  // show them.
  const auto token = f.state->registrar().observe([&](std::string_view p) {
    if (p == "agents") ++registrations;
  });
  // Both openings are started before the test pumps for either to finish, so the second can meet
  // the first still at work.
  auto first = conc::spawn(f.main, f.state->flows().agent.openAgent(thread, project.id));
  auto second = conc::spawn(f.main, f.state->flows().agent.openAgent(thread, project.id));
  ASSERT_TRUE(f.pumpUntil([&] { return first.isDone() && second.isDone(); }));
  EXPECT_EQ(f.controllers().size(), 1u);
  EXPECT_EQ(registrations, 1);
  EXPECT_EQ(f.store->sessions(thread).size(), 1u);
  // The note of openings in progress has to be cleared at the end, or later openings of this
  // thread could be taken for repeated ones.
  EXPECT_TRUE(f.state->agents.openingAgents.empty());
}

TEST(OpeningSessions, WaitingMessagesComeBackAndOnlyKeptThreadsAreMarkedKept) {
  SessionsFixture f;
  const auto project = f.addProject("app");
  const UUID kept = f.storedSession(project);
  const UUID typed = f.storedSession(project);
  // The saved file plays the part of the last run, while the text for the other thread goes
  // straight into the queue in memory. The restore has to join the two and mark just the thread
  // from the file.
  AgentKit::AgentQueueFile file;
  file.setTexts({"from the last run"}, kept);
  file.save(f.state->agentQueueURL());
  f.state->queues.agentQueue.setTexts({"typed since launch"}, typed);
  f.state->flows().launch.restoreAgentQueue();
  EXPECT_EQ(f.state->queues.agentQueueKept, std::set<UUID>{kept});

  // The restore came first, so the controllers are built with their texts already waiting in the
  // queue. Each takes its own thread's texts and its own kept mark.
  f.run(f.state->flows().agent.openAgent(kept, project.id));
  f.run(f.state->flows().agent.openAgent(typed, project.id));
  EXPECT_EQ(f.controller(kept)->queuedMessages(), std::vector<std::string>{"from the last run"});
  EXPECT_TRUE(f.controller(kept)->queuedKeptFromLastRun());
  EXPECT_EQ(f.controller(typed)->queuedMessages(), std::vector<std::string>{"typed since launch"});
  EXPECT_FALSE(f.controller(typed)->queuedKeptFromLastRun());
}

// A session with texts in the file that also queued texts before the file
// was read: its controller holds both, and so does the file written after
// the restore, so that a quit right away loses neither.
TEST(OpeningSessions, TextsQueuedBeforeTheRestoreStayInTheFile) {
  SessionsFixture f;
  const auto project = f.addProject("app");
  const UUID thread = f.storedSession(project);
  AgentKit::AgentQueueFile file;
  file.setTexts({"from the last run"}, thread);
  file.save(f.state->agentQueueURL());
  // Opened before the restore, so this controller starts without the file's text and gets it
  // later, when the restore reaches a controller already registered.
  f.run(f.state->flows().agent.openAgent(thread, project.id));
  ASSERT_TRUE(f.controller(thread)->enqueue("typed during the launch"));
  // Storing before the restore must not write the file: the queue does not hold the last run's
  // texts yet, and writing would lose them.
  f.state->flows().agent.storeQueuedMessages(f.controller(thread)->queuedMessages(), thread);
  EXPECT_EQ(AgentKit::AgentQueueFile::load(f.state->agentQueueURL()).texts(thread),
            std::vector<std::string>{"from the last run"});  // untouched before the restore

  f.state->flows().launch.restoreAgentQueue();
  // The file's text comes first and the newer one after it. The controller, the queue in memory
  // and the file must agree on this order.
  const std::vector<std::string> both{"from the last run", "typed during the launch"};
  EXPECT_EQ(f.controller(thread)->queuedMessages(), both);
  EXPECT_EQ(f.state->queues.agentQueue.texts(thread), both);
  EXPECT_EQ(AgentKit::AgentQueueFile::load(f.state->agentQueueURL()).texts(thread), both);
}

TEST(OpeningSessions, StoredMessagesReloadTheTranscriptOnlyForTheActiveThread) {
  SessionsFixture f;
  const auto project = f.addProject("app");
  const UUID other = f.storedSession(project);
  f.run(f.state->flows().agent.openAgent(other, project.id));
  // Starting this session selects it, which leaves the other one open with a controller but not
  // active.
  const UUID active = f.startSession(project);
  f.pumpUntil([] { return false; }, 20ms);

  // Written straight to the store, so the state learns of the message and the new title through
  // onStored() alone.
  f.store->appendMessage(EngineKit::ChatRole::user, "elsewhere", other);
  f.store->renameThread(other, "Renamed");
  f.run(f.controller(other)->onStored(other));
  // The active thread has no messages yet, so the list has to stay empty, while the new title
  // shows that the thread list is refreshed for an inactive thread too.
  EXPECT_TRUE(f.state->chats.messages().empty());
  EXPECT_EQ(listedThread(f, other)->title, "Renamed");

  f.store->appendMessage(EngineKit::ChatRole::user, "here", active);
  f.run(f.controller(active)->onStored(active));
  ASSERT_EQ(f.state->chats.messages().size(), 1u);
  EXPECT_EQ(f.state->chats.messages()[0].content, "here");
}

TEST(OpeningSessions, AControllerOutlivesTheStateAndItsCallbacksThenAnswerNothing) {
  SessionsFixture f;
  const auto project = f.addProject("app");
  const UUID thread = f.storedSession(project);
  // A second state on the same store, settings and executor but with folders of its own. It can be
  // destroyed while the fixture, its store and its executor live on.
  auto other = Orvane::makeAppState(Orvane::AppStateServices{
      .defaults = f.defaults,
      .settings = f.settings,
      .mainExecutor = f.main,
      .clock = f.clock,
      .locations = Orvane::AppLocations::from(sys::Folders::under(f.folder.path() / "other")),
      .store = f.store,
      .modelsRoot = StorageKit::ModelsRoot(f.folder.path() / "other" / "models"),
      .pastedPictures = OrvaneCore::PastedPictures{f.folder.path() / "other" / "pictures"},
  });
  const auto controller = f.value(other->flows().agent.makeAgentController(thread, *f.store->activeSession(thread),
                                                                           AgentKit::ProjectRoot(project.rootPath)));
  ASSERT_TRUE(controller);
  f.agents.push_back(controller);  // shut down with the fixture
  // Work still pending may hold the state. Until the test's pointer is the last one, reset() would
  // not destroy it and the check of the weak pointer would fail.
  ASSERT_TRUE(f.pumpUntil([&] { return other.use_count() == 1; }, 5s));
  const std::weak_ptr<Orvane::AppState> gone = other;
  other.reset();
  EXPECT_TRUE(gone.expired());  // the controller's callbacks did not keep it

  EXPECT_EQ(controller->externalTools(controller->root), nullptr);
  EXPECT_EQ(f.value(controller->childExternalTools(controller->root, std::nullopt)), nullptr);
  // These calls have no result to compare. The test is that each returns normally although the
  // state behind it is gone.
  controller->onSendLeftover("later");
  controller->onQueueChanged({"later"});
  controller->onTurnFinished({});
  f.run(controller->onStored(thread));
  // Sub-agents work with the session's model, without a note.
  ASSERT_TRUE(controller->subAgentModel);
  // Another model is asked for by name, yet without the state the answer falls back to the
  // session's own.
  const auto choice = f.value(controller->subAgentModel("Other model", "Helper", OrvaneCore::OrvaneModelID("m")));
  EXPECT_EQ(choice.kind, AgentKit::SubAgentModelChoice::Kind::sessionModel);
  EXPECT_EQ(choice.note, std::nullopt);
}

TEST(SendingToTheAgent, EmptyTextsAreIgnoredAndTheReadinessCheckDecides) {
  SessionsFixture f;
  const auto project = f.addProject("app");
  const UUID thread = f.startSession(project);
  const auto controller = f.controller(thread);
  ASSERT_TRUE(controller);

  // The empty text returns before the readiness check, so no notice appears. The three blanks of
  // the next call do reach that check and leave its notice.
  f.state->flows().agent.sendToAgent("", controller);
  EXPECT_EQ(f.state->agents.agentNotice(), std::nullopt);
  f.state->flows().agent.sendToAgent("   ", controller);  // blanks are not empty: no model is loaded
  EXPECT_EQ(f.state->agents.agentNotice(),
            "This model isn't marked for coding. Pick a model marked \u201CTools\u201D to work in app.");

  // A coding model from the library: the notice goes, the follow-ups too,
  // and the turn runs.
  f.useStandIn({streamedReply({{{"content", "All done."}}})});
  StorageKit::LocalModel listed;
  listed.id = "stand-in";
  listed.displayName = "Stand-in";
  listed.capabilities.chat = true;
  listed.capabilities.toolCalling = true;
  f.state->models.libraryModels.set({listed});
  // The follow-ups carry a random id, unrelated to this thread, and sending has to clear them all
  // the same.
  f.state->turn.followUps.set(Orvane::FollowUps{UUID::random(), {"Tell me more"}});
  f.state->flows().agent.sendToAgent("Fix the build", controller);
  // Checked without pumping: the notice and the follow-ups are gone by the time sendToAgent()
  // returns, not when the turn ends.
  EXPECT_EQ(f.state->agents.agentNotice(), std::nullopt);
  EXPECT_EQ(f.state->turn.followUps(), std::nullopt);
  // isRunning alone could be false before the turn has begun. Asking for two messages as well, the
  // user's text and the reply, makes sure that the turn took place.
  ASSERT_TRUE(f.pumpUntil([&] {
    const auto messages = f.store->messages(thread);
    return !controller->isRunning() && messages.size() >= 2;
  }));
  const auto messages = f.store->messages(thread);
  EXPECT_EQ(messages[0].content, "Fix the build");
  EXPECT_EQ(messages[1].content, "All done.");
}
