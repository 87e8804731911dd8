// The agent views' actions on the session shown, through the root state: the
// chat store on a SQLite file, the session's real checkpoint store and plan
// history, and whole turns against the llama-server stand-in.
#include <fstream>

#include <AgentKit/plans/PlanHistory.hpp>
#include <AgentKit/plans/PlanMode.hpp>
#include <AgentKit/session/TurnEnd.hpp>

#include "CodingSessionsFixture.hpp"

namespace agentactionstest {

using namespace codingsessionstest;
using AgentKit::TurnEnd;
using chatflowtest::streamedReply;

// A session of a project, selected, with its controller.
struct ActionsFixture : SessionsFixture {
  // Members initialise in the order they are declared: the session needs the project and the
  // controller needs the session, so these three lines must keep their order.
  ChatKit::StoredProject project = addProject("app");
  UUID thread = startSession(project);
  // The base's controller() is called by its qualified name because the member declared here has
  // the same name and hides it inside this struct.
  std::shared_ptr<Orvane::AgentController> controller = SessionsFixture::controller(thread);

  ActionsFixture() {
    // EXPECT is used because GoogleTest's ASSERT macros return from the enclosing function, which
    // a constructor does not allow. The second check matters to the tests that call a flow without
    // naming a controller: it shows that the active agent is this very object.
    EXPECT_TRUE(controller);
    EXPECT_EQ(state->activeAgent(), controller);
  }

  fs::path root() const { return controller->root.url(); }

  // The stand-in as a coding model of the library, with its next replies.
  void useCodingStandIn(const std::vector<nlohmann::json>& replies) {
    useStandIn(replies);
    StorageKit::LocalModel listed;
    listed.id = "stand-in";
    listed.displayName = "Stand-in";
    listed.capabilities.chat = true;
    listed.capabilities.toolCalling = true;
    state->models.libraryModels.set({listed});
  }

  std::vector<std::string> approvedCommands() const {
    // Reads the project from the store, as the project member above is a copy made at set-up and
    // does not follow later changes.
    return store->project(project.id)->projectSettings().approvedCommands;
  }

  // The last user message the stand-in received.
  std::string lastRequestText() const {
    const auto bodies = standIn->requestBodies();
    if (bodies.empty()) return {};
    const auto& messages = bodies.back()["messages"];
    // Searches from the end, since the last message of a request need not be the user's. An empty
    // text comes back when no request arrived or none of its messages has the user role.
    for (auto it = messages.rbegin(); it != messages.rend(); ++it) {
      if ((*it)["role"] == "user") return (*it)["content"].get<std::string>();
    }
    return {};
  }
};

TEST(AgentActions, ApprovingACommandKeepsItOnceInTheProject) {
  ActionsFixture f;
  f.state->flows().agent.approveAndAllowCommand(" \n ");
  // Nothing can be awaited when nothing should happen, so the predicate never holds and the
  // executor simply runs for 50 ms. A wrong write would have that time to show up in the store.
  f.pumpUntil([] { return false; }, 50ms);
  EXPECT_TRUE(f.approvedCommands().empty());

  // The command is trimmed before it is stored and compared: "  make test\n" is kept as "make
  // test", so the plain "make test" sent next counts as a duplicate and the list stays at one
  // entry.
  f.state->flows().agent.approveAndAllowCommand("  make test\n");
  ASSERT_TRUE(f.pumpUntil([&] { return f.approvedCommands().size() == 1; }));
  EXPECT_EQ(f.approvedCommands(), std::vector<std::string>{"make test"});
  f.state->flows().agent.approveAndAllowCommand("make test");
  f.pumpUntil([] { return false; }, 100ms);
  EXPECT_EQ(f.approvedCommands(), std::vector<std::string>{"make test"});
  // The project list in the state follows the store.
  ASSERT_FALSE(f.state->chats.projects().empty());
  EXPECT_EQ(f.state->activeProject()->projectSettings().approvedCommands, std::vector<std::string>{"make test"});
}

TEST(AgentActions, AlwaysAllowingAToolChangesOnlyThePersonasRulesUntilUndone) {
  ActionsFixture f;
  using AgentKit::ToolRule;
  using AgentKit::ToolRules;
  // The two rule sets differ, so a change written to the wrong one would show in the comparisons
  // below. Rules are filed under the persona's name, with nullopt for the global ones.
  const ToolRules global({{"run_command", ToolRule::ask}});
  const ToolRules reviewer({{"read_file", ToolRule::deny}});
  f.state->flows().agent.setToolRules(global, std::nullopt);
  f.state->flows().agent.setToolRules(reviewer, "Reviewer");

  // Outside power mode, and for an empty name, nothing happens.
  f.state->flows().agent.alwaysAllowTool("write_file", f.controller);
  // Power mode is on from here, so the next call is turned away for its empty name and not for the
  // mode. The missing toast covers both calls.
  f.settings.mode.set(Orvane::AppMode::power);
  f.state->flows().agent.alwaysAllowTool("", f.controller);
  EXPECT_EQ(f.state->flows().agent.toolRules("Reviewer"), reviewer);
  EXPECT_EQ(f.state->status.toast(), std::nullopt);

  // The persona object carries empty rules of its own. The result still has the read_file denial,
  // so the new permission is added to the rules stored under the name "Reviewer".
  f.controller->persona.set(AgentKit::AgentPersona("Reviewer", "Review.", std::nullopt, "", std::nullopt,
                                                   AgentKit::ToolRules{}, std::nullopt, false, {}));
  f.state->flows().agent.alwaysAllowTool("write_file", f.controller);
  // setting() gives back a changed copy and leaves the constant reviewer as it was, which lets the
  // same value serve as the expected state after the undo.
  EXPECT_EQ(f.state->flows().agent.toolRules("Reviewer"), reviewer.setting(ToolRule::allow, "write_file"));
  EXPECT_EQ(f.state->flows().agent.toolRules(std::nullopt), global);
  ASSERT_TRUE(f.state->status.toast());
  EXPECT_EQ(f.state->status.toast()->message, "write_file now runs without asking for \u201CReviewer\u201D.");
  ASSERT_TRUE(f.state->status.toast()->undo);
  f.state->status.toast()->undo();
  EXPECT_EQ(f.state->flows().agent.toolRules("Reviewer"), reviewer);

  // Without a persona the global rules change, and the toast names no one.
  f.controller->persona.set(std::nullopt);
  f.state->flows().agent.alwaysAllowTool("edit_file", f.controller);
  EXPECT_EQ(f.state->flows().agent.toolRules(std::nullopt), global.setting(ToolRule::allow, "edit_file"));
  EXPECT_EQ(f.state->status.toast()->message, "edit_file now runs without asking.");
}

TEST(AgentActions, ApprovedPlansSendTheGoAheadAsARealTurn) {
  ActionsFixture f;
  auto& c = *f.controller;
  const std::string plan = "1. Add the tests\n2. Fix the build";
  c.setPlanMode(true);
  c.planText.set(plan);
  c.modelPlanText.set(plan);
  f.useCodingStandIn({streamedReply({{{"content", "Doing it."}}})});

  // With nullopt there is no edited text, and the expected message takes the plan as its first
  // argument. An edited plan, as in the next test, is passed as the second argument instead.
  f.state->flows().agent.approvePlan(std::nullopt);
  // Checked before the executor runs again: plan mode has to end within the call itself, ahead of
  // the turn it starts.
  EXPECT_FALSE(c.planMode());
  // Waiting for the flag alone is not enough, as it says nothing about what was stored. Two
  // messages mean that the go-ahead and the reply are both there, at positions 0 and 1.
  ASSERT_TRUE(f.pumpUntil([&] { return !c.isRunning() && f.store->messages(f.thread).size() >= 2; }));
  const auto messages = f.store->messages(f.thread);
  EXPECT_EQ(messages[0].content, AgentKit::PlanMode::approvalMessage(plan, std::nullopt));
  EXPECT_EQ(messages[1].content, "Doing it.");
  EXPECT_EQ(f.lastRequestText(), messages[0].content);
  // Plan mode is off now: approving again does nothing.
  f.state->flows().agent.approvePlan(std::nullopt);
  EXPECT_EQ(f.store->messages(f.thread).size(), 2u);
}

TEST(AgentActions, RestoredPlansAreAnnouncedAndApprovedAsRestoredOrAsEdited) {
  ActionsFixture f;
  auto& c = *f.controller;
  const auto now = std::chrono::system_clock::now();
  std::vector<AgentKit::PlanVersion> versions;
  // The versions go into the history only. This test never sets planVersions itself, so the five
  // seen after the restore are these four and the one that the restore adds.
  for (int n = 1; n <= 4; ++n) versions.push_back({n, "Plan " + std::to_string(n), {}, now, {}, {}});
  c.planHistory.save(versions);
  c.setPlanMode(true);
  c.planText.set("Plan 4");
  c.modelPlanText.set("Plan 4");

  // Restoring does not cut the list back. The text of version 3 is appended as version 5, version
  // 4 stays, and the notice still speaks of the version it came from.
  f.state->flows().agent.restorePlanVersion(3);
  ASSERT_EQ(c.planVersions().size(), 5u);
  EXPECT_EQ(c.planVersions().back().number, 5);
  EXPECT_EQ(f.state->agents.agentNotice(),
            "Version 3 of the plan is waiting again. Nothing is changed until you approve it.");

  // Unedited (or edited back to the same text): the restored-version message.
  f.useCodingStandIn({streamedReply({{{"content", "Back to 3."}}}), streamedReply({{{"content", "Yours."}}})});
  // The text is trimmed before it is compared, so "  Plan 3 \n" counts as unedited. The message
  // names version 3, where the text came from, and not 5, the number the restored copy got.
  f.state->flows().agent.approvePlan("  Plan 3 \n");
  EXPECT_EQ(f.state->agents.agentNotice(), std::nullopt);
  ASSERT_TRUE(f.pumpUntil([&] { return !c.isRunning() && f.store->messages(f.thread).size() >= 2; }));
  EXPECT_EQ(f.store->messages(f.thread)[0].content, AgentKit::PlanMode::restoreMessage("Plan 3", 3));

  // A restored plan that the person edited: their version.
  f.state->flows().agent.restorePlanVersion(2);
  EXPECT_EQ(c.restoredPlanFrom(), 2);
  f.state->flows().agent.approvePlan("Plan 2, but with tests");
  // The first turn left messages 0 and 1. This one adds the approval at 2 and the reply at 3,
  // hence the wait for four.
  ASSERT_TRUE(f.pumpUntil([&] { return !c.isRunning() && f.store->messages(f.thread).size() >= 4; }));
  EXPECT_EQ(f.store->messages(f.thread)[2].content,
            AgentKit::PlanMode::approvalMessage(std::nullopt, "Plan 2, but with tests"));

  // Nothing changes while a turn runs.
  c.isRunning.set(true);
  // The notice is emptied first, so that one appearing afterwards could only come from the refused
  // restore.
  f.state->agents.agentNotice.set(std::nullopt);
  f.state->flows().agent.restorePlanVersion(1);
  EXPECT_EQ(f.state->agents.agentNotice(), std::nullopt);
  c.isRunning.set(false);
}

TEST(AgentActions, SavingAPlanProposesASafeNameAndReportsAFileThatCannotBeWritten) {
  ActionsFixture f;
  auto& c = *f.controller;
  c.planHistory.record("Step one", AgentKit::PlanVersion::Author::agent, std::chrono::system_clock::now());
  // record() writes to the history, and the controller's list is then filled from it by hand.
  c.planVersions.set(c.planHistory.load());
  f.state->flows().chat.renameThread(f.thread, "Fix: the/build");
  // The new title must have reached the state before the plan is saved, because both the proposed
  // file name and the text of the file are built from it.
  ASSERT_TRUE(f.pumpUntil([&] { return f.state->selectedThread()->title == "Fix: the/build"; }));

  const fs::path target = f.folder.path() / "saved" / "plan.md";
  fs::create_directories(target.parent_path());
  // Just one answer is queued. The second save below finds the queue empty, and the scripted panel
  // then answers with no path, which is how a cancelled dialog looks.
  f.files->saveAnswers = {target};
  f.state->flows().agent.savePlan(f.controller);
  ASSERT_EQ(f.files->saves.size(), 1u);
  // The colon and the slash each become a hyphen in the file name, so "Fix: the/build" turns into
  // "Fix- the-build". The document itself keeps the title as it was written, which is checked
  // below.
  EXPECT_EQ(f.files->saves[0],
            (Orvane::SavePanelRequest{"Save Plan", "Fix- the-build plan.md", {{"text/markdown", {"md"}}}, true}));
  std::ifstream in(target);
  const std::string written((std::istreambuf_iterator<char>(in)), {});
  EXPECT_NE(written.find("Step one"), std::string::npos) << written;
  EXPECT_NE(written.find("Fix: the/build"), std::string::npos);
  EXPECT_EQ(f.state->agents.agentNotice(), std::nullopt);

  // Cancelled: nothing is written or shown.
  f.state->flows().agent.savePlan(f.controller);
  EXPECT_EQ(f.state->agents.agentNotice(), std::nullopt);

  // Without a selected thread the project folder names the file; a folder
  // that is a regular file cannot take it.
  f.state->chats.selectedSessionID.set(std::nullopt);
  // A path below a regular file cannot be opened by any user, root included. A folder made
  // read-only would not stop root, and the test would then depend on who runs it.
  const fs::path blocked = f.folder.path() / "not-a-folder";
  std::ofstream(blocked) << "x";
  f.files->saveAnswers = {blocked / "plan.md"};
  f.state->flows().agent.savePlan(f.controller);
  // The cancelled panel was recorded too, so this request is the third, at index 2.
  ASSERT_EQ(f.files->saves.size(), 3u);
  EXPECT_EQ(f.files->saves[2].proposedName, "app plan.md");
  ASSERT_TRUE(f.state->agents.agentNotice());
  EXPECT_TRUE(f.state->agents.agentNotice()->starts_with("The plan could not be saved: "))
      << *f.state->agents.agentNotice();
  // Something has to follow the prefix, but its wording is left open because the reason comes from
  // outside this test.
  EXPECT_GT(f.state->agents.agentNotice()->size(), std::string("The plan could not be saved: ").size());
}

TEST(AgentActions, FurtherTurnsFollowHowTheLastTurnEnded) {
  struct Case {
    std::string name;
    std::optional<TurnEnd> end;
    // Whether continueAgent, and below it retryAgent, starts a turn after this end. No case allows
    // both: limits and a missing reply can be continued, an engine error can only be retried, and
    // a finished turn or no end at all allows neither.
    bool continues;
    bool retries;
  };
  const std::vector<Case> cases{
      {"time limit", TurnEnd::timeLimit(), true, false}, {"call limit", TurnEnd::callLimit(25), true, false},
      {"no reply", TurnEnd::noReply(), true, false},     {"engine error", TurnEnd::engineError("gone"), false, true},
      {"finished", TurnEnd::finished(), false, false},   {"no end", std::nullopt, false, false},
  };
  ActionsFixture f;
  auto& c = *f.controller;
  f.useCodingStandIn({});
  const auto userMessages = [&] {
    return std::ranges::count_if(f.store->messages(f.thread),
                                 [](const auto& m) { return m.role == EngineKit::ChatRole::user; });
  };
  // The one user message of the chat, which the further turns go on from. The count after the loop
  // must still be 1.
  f.store->appendMessage(EngineKit::ChatRole::user, "Fix the build", f.thread);
  for (const auto& test : cases) {
    for (const bool retrying : {false, true}) {
      // Twelve rounds each queue a reply, but only four start a turn: three continue and one
      // retry. The replies are all alike, so one left over by an idle round does not disturb a
      // later one.
      f.standIn->enqueue({streamedReply({{{"content", "Going on."}}})});
      const auto before = f.standIn->requestBodies().size();
      // Set again in each round, since a turn that ran may have left an end of its own.
      c.lastEnd.set(test.end);
      retrying ? f.state->flows().agent.retryAgent() : f.state->flows().agent.continueAgent();
      const bool acts = retrying ? test.retries : test.continues;
      // Read before the executor is pumped: a turn that is allowed is marked as running by the
      // time the call returns.
      EXPECT_EQ(c.isRunning(), acts) << test.name << (retrying ? ", retry" : ", continue");
      ASSERT_TRUE(f.pumpUntil([&] { return !c.isRunning(); })) << test.name;
      EXPECT_EQ(f.standIn->requestBodies().size(), before + (acts ? 1 : 0)) << test.name;
    }
  }
  EXPECT_EQ(userMessages(), 1) << "further turns add no user message";

  // Nothing while a model loads, or without a chat model.
  c.lastEnd.set(TurnEnd::timeLimit());
  f.state->status.status.set(Orvane::StatusItem::loading("Other", EngineKit::LoadPhase::starting()));
  f.state->flows().agent.continueAgent();
  EXPECT_FALSE(c.isRunning());
  f.state->status.status.set(std::nullopt);
  EXPECT_EQ(f.state->flows().agent.agentErrorForDisplay("bad gateway"),
            OrvaneCore::UserFacingError::unknown("bad gateway"));
  // The same text, "bad gateway", is shown as it stands while a chat model is loaded. Once none is
  // loaded it is reported as a crashed engine.
  f.state->models.loadedModels.set({});
  f.state->flows().agent.continueAgent();
  EXPECT_FALSE(c.isRunning());
  EXPECT_EQ(f.state->flows().agent.agentErrorForDisplay("bad gateway"),
            OrvaneCore::UserFacingError(OrvaneCore::UserFacingError::Case::engineCrashed));
}

// Checkpoint `seq` over files the agent then wrote: b.txt changed, a.txt and
// c.txt new.
std::int64_t agentWrites(Orvane::AgentController& c, const fs::path& root) {
  auto& store = *c.checkpointStore;
  const auto seq = store.begin("");
  for (const std::string name : {"a.txt", "b.txt", "c.txt"}) {
    // The order matters: capture() must see the file before the agent's write, and recordAfter()
    // must see it afterwards. The second record is what lets a rewind tell the agent's text from a
    // later edit by the person. If the caller made no b.txt beforehand, all three files count as
    // new.
    store.capture(name, seq);
    std::ofstream(root / name) << "agent " << name;
    store.recordAfter(name, seq);
  }
  return seq;
}

TEST(AgentActions, CheckpointsAndRewindsReportWhatTheyDid) {
  ActionsFixture f;
  auto& c = *f.controller;
  f.state->flows().agent.makeCheckpoint();
  ASSERT_TRUE(f.pumpUntil([&] { return c.checkpoints().size() == 1; }));
  EXPECT_EQ(c.checkpoints()[0].label, "Manual checkpoint");
  // The manual checkpoint took number 1 and these two take 2 and 3, so the agent's writes get 4,
  // the number that the notice below has to name.
  for (int i = 0; i < 2; ++i) c.checkpointStore->begin("");

  std::ofstream(f.root() / "b.txt") << "original";
  const auto seq = agentWrites(c, f.root());
  ASSERT_EQ(seq, 4);
  f.run(c.recordCheckpoint(seq));
  ASSERT_EQ(c.checkpoints().back().seq, 4);
  auto row = c.checkpoints().back();
  // Without a label the notice falls back to the number, "checkpoint 4". The labelled case follows
  // further down.
  row.label = std::nullopt;

  // The person changed b.txt since: kept when not overwriting.
  std::ofstream(f.root() / "b.txt") << "mine";
  // The files a.txt and c.txt still hold what the agent wrote and did not exist before, so two are
  // removed. b.txt now reads "mine" and no longer matches the recorded text, so it is the one file
  // kept.
  f.run(f.state->flows().agent.rewind(f.controller, row, false));
  EXPECT_EQ(f.state->agents.agentNotice(),
            "Rewound to \u201C"
            "checkpoint 4\u201D. Removed 2 new files. Kept 1 file you changed since.");
  EXPECT_FALSE(fs::exists(f.root() / "a.txt"));

  // Overwriting: b.txt restored (one file, no plural s), nothing kept.
  const auto again = agentWrites(c, f.root());
  f.run(c.recordCheckpoint(again));
  std::ofstream(f.root() / "b.txt") << "mine again";
  auto labelled = c.checkpoints().back();
  labelled.label = "Before the fix";
  // When this checkpoint was taken b.txt held "mine", so that is what overwriting puts back over
  // "mine again". The other two had been removed by the first rewind and were written anew, so
  // they count as new files once more.
  f.run(f.state->flows().agent.rewind(f.controller, labelled, true));
  EXPECT_EQ(f.state->agents.agentNotice(),
            "Rewound to \u201C"
            "Before the fix\u201D. Restored 1 file. Removed 2 new files.");

  // A turn running: the application's rewind starts nothing.
  c.isRunning.set(true);
  // A marker text: any notice from the rewind would replace it.
  f.state->agents.agentNotice.set("kept");
  f.state->flows().agent.rewind(c.checkpoints().front(), true);
  f.pumpUntil([] { return false; }, 50ms);
  EXPECT_EQ(f.state->agents.agentNotice(), "kept");
  c.isRunning.set(false);
}

TEST(AgentActions, RevertsReportChangesOnlyAndFailuresGoToTheStatusLine) {
  ActionsFixture f;
  auto& c = *f.controller;
  f.state->agents.agentNotice.set("earlier");

  // Nothing to revert: the notice stays; an empty list or a running turn does nothing.
  f.state->flows().agent.revertChanges({"untouched.txt"}, false);
  f.pumpUntil([] { return false; }, 100ms);
  EXPECT_EQ(f.state->agents.agentNotice(), "earlier");
  const auto seq = agentWrites(c, f.root());
  c.isRunning.set(true);
  // Overwriting is asked for here, so a.txt can only have survived because of the running turn.
  f.state->flows().agent.revertChanges({"a.txt"}, true);
  f.pumpUntil([] { return false; }, 100ms);
  EXPECT_TRUE(fs::exists(f.root() / "a.txt"));
  c.isRunning.set(false);
  f.state->flows().agent.revertChanges({}, true);

  // b.txt was written as well but is not in the list, so the notice counts two files and not
  // three. It also lacks the "Rewound to" opening of a rewind.
  f.state->flows().agent.revertChanges({"a.txt", "c.txt"}, true);
  ASSERT_TRUE(f.pumpUntil([&] { return f.state->agents.agentNotice() != "earlier"; }));
  EXPECT_EQ(f.state->agents.agentNotice(), "Removed 2 new files.");

  // A rewind whose chat-store work fails: the error on the status line, the
  // notice as it was.
  (void)seq;
  // agentWrites() worked on the checkpoint store directly, so a checkpoint is made through the
  // controller to have a row in its list to rewind to.
  f.run(c.createCheckpoint("Before"));
  ASSERT_FALSE(c.checkpoints().empty());
  // The trigger makes SQLite abort each delete from the checkpoint table with this text. That
  // gives a failure at a known step with a message that can be recognised on the status line.
  f.sql("CREATE TRIGGER refuse BEFORE DELETE ON checkpoint BEGIN SELECT RAISE(ABORT, 'the disk is full'); END;");
  f.state->agents.agentNotice.set("before");
  f.run(f.state->flows().agent.rewind(f.controller, c.checkpoints().back(), true));
  EXPECT_EQ(f.state->agents.agentNotice(), "before");
  ASSERT_TRUE(f.state->status.status());
  ASSERT_TRUE(f.state->status.status()->isError());
  // std::get throws when the status holds another kind of value, so isError() is asserted first.
  const auto& error = std::get<OrvaneCore::UserFacingError>(f.state->status.status()->value);
  EXPECT_NE(std::string(error.what()).find("the disk is full"), std::string::npos) << error.what();
}

}  // namespace agentactionstest
