// The agent controller without a running session: its construction from the
// stored session, its queries, approvals and questions answered from a
// script, every case of the event handler, the publish interval on a manual
// clock, the storing of compactions and odd messages, and its pure texts.
#include "AgentControllerFixture.hpp"

namespace agentcontrollertest {

using AgentKit::TurnRecovery::Failure;
using ChatKit::StoredMessage;
using EngineKit::ChatMessage;

// Builds the same planned write of a.txt on each call, so a test can compare the controller's
// pending action with a fresh fileChange(). Passing warnings gives the variant that has to be
// asked about even under a scope that covers edits.
PendingAction fileChange(std::vector<std::string> warnings = {}) {
  AgentKit::PlannedWrite write;
  write.path = AgentKit::ResolvedPath{"/p/a.txt", "a.txt"};
  write.new_ = "x";
  return PendingAction{"w", write, std::move(warnings), std::nullopt, "write_file"};
}
// The counterpart of fileChange(): a shell command with no warnings, which the edits scope does
// not cover but the everything scope does.
PendingAction command() {
  return PendingAction{"c", PendingAction::Command{"make", "."}, {}, std::nullopt, "run_command"};
}

// Builds a controller from four stored records and checks what it derives from them, then checks
// that a failing checkpoint folder surfaces as an exception from make().
TEST(AgentControllerState, ConstructionReadsTheStoredSession) {
  struct Case {
    std::string permissionMode;
    std::optional<std::string> shellMode;
    std::optional<std::string> planState;
    AgentKit::ShellMode expectedShell;
    bool planMode;
  };
  // Without a stored shell mode the permission mode decides: modelDecides gives autoReview, auto
  // gives ask. An unknown value such as "bogus" also ends at ask, while "allow_all" is taken as
  // stored. Both "ready" and "planning" switch plan mode on; "off" and a missing state leave it
  // off.
  for (const Case& c : {Case{"modelDecides", std::nullopt, std::nullopt, AgentKit::ShellMode::autoReview, false},
                        Case{"auto", std::nullopt, "ready", AgentKit::ShellMode::ask, true},
                        Case{"ask", "bogus", "planning", AgentKit::ShellMode::ask, true},
                        Case{"modelDecides", "allow_all", "off", AgentKit::ShellMode::allowAll, false}}) {
    AgentHarness h(c.permissionMode);
    h.stored.shellMode = c.shellMode;
    h.stored.planState = c.planState;
    h.stored.todo = R"([{"content":"Read","id":"1","status":"in_progress"}])";
    h.build();
    EXPECT_EQ(h.controller->shellMode(), c.expectedShell) << c.permissionMode;
    EXPECT_EQ(h.controller->planMode(), c.planMode);
    // This holds for the stored state "ready" too: the second case comes back in plan mode, but
    // its plan does not count as ready after a restart.
    EXPECT_FALSE(h.controller->planReady());
    ASSERT_EQ(h.controller->todos().size(), 1u);
    EXPECT_EQ(h.controller->todos()[0].status, AgentKit::AgentTodoItem::Status::inProgress);
    EXPECT_FALSE(h.controller->isGitRepository());
    EXPECT_TRUE(fs::is_directory(h.dir.path() / "session")) << "the checkpoint store made its folder";
  }

  // A checkpoint folder that cannot be made fails the construction.
  AgentHarness h;
  // A regular file now stands where a parent folder would be needed, so "file/session" cannot be
  // created. The temporary stream is closed at the end of this statement, so the file exists
  // before make() runs.
  std::ofstream(h.dir.path() / "file") << "x";
  EXPECT_THROW(AgentController::make(h.threadID, h.stored, AgentKit::ProjectRoot(h.project), h.store,
                                     h.dir.path() / "file" / "session", h.main),
               std::filesystem::filesystem_error);
}

// Starts a run of overlapping saves and compares the stored record with the one in memory. If the
// saves could overtake each other, the store would end with the fields of an earlier round.
TEST(AgentControllerState, SavesOfTheSessionRecordLandInTheOrderTheyWereMade) {
  AgentHarness h;
  auto& c = *h.controller;
  std::optional<conc::TaskHandle<void>> last;
  for (int i = 0; i < 20; ++i) {
    // Plan state, checklist and permission mode change from several places
    // without waiting for the saves.
    c.planMode.set(i % 2 == 0);
    // Carries the plan mode just set into the session record. It has to come before the copy
    // below, or that copy would write the previous round's plan state back.
    c.persistPlanState();
    // A copy is changed and set back whole, so the fields this test does not touch keep their
    // values.
    auto record = c.session();
    record.todo = "[" + std::to_string(i) + "]";
    record.permissionMode = i % 3 == 0 ? "auto" : "ask";
    c.session.set(record);
    last = c.saveSession();
  }
  // Only the newest save is waited for. The comparison below therefore relies on the earlier ones
  // having been dealt with by the time it is done.
  ASSERT_TRUE(h.pumpUntil([&] { return last->isDone(); }));
  const auto saved = h.store->activeSession(h.threadID);
  ASSERT_TRUE(saved);
  EXPECT_EQ(saved->todo, c.session().todo) << "no older copy landed after the newest";
  EXPECT_EQ(saved->planState, c.session().planState);
  EXPECT_EQ(saved->permissionMode, c.session().permissionMode);
  // The last round is i = 19: it is odd, so plan mode is off and no plan state remains, and the
  // checklist is "[19]". These fixed values show that the record in memory is itself the newest,
  // not merely equal to the stored one.
  EXPECT_EQ(c.session().planState, std::nullopt);
  EXPECT_EQ(c.session().todo, "[19]");
}

// Covers three things derived from observed properties: the queue callback, the line that
// describes what the turn is doing, and the flag for a running command.
TEST(AgentControllerState, QueueObserverActivityLineAndRunningCommand) {
  AgentHarness h;
  std::vector<std::vector<std::string>> reported;
  h.controller->onQueueChanged = [&](const std::vector<std::string>& q) { reported.push_back(q); };
  h.controller->queuedMessages.set({"a"});
  // The mark outlives setting an equal list and falls when the list really changes, as the two
  // checks of it below show.
  h.controller->queuedKeptFromLastRun.set(true);
  h.controller->queuedMessages.set({"a"});
  EXPECT_EQ(reported.size(), 1u) << "an equal list calls nothing";
  EXPECT_TRUE(h.controller->queuedKeptFromLastRun());
  h.controller->queuedMessages.set({});
  EXPECT_EQ(reported, (std::vector<std::vector<std::string>>{{"a"}, {}}));
  EXPECT_FALSE(h.controller->queuedKeptFromLastRun());

  using AgentKit::ToolInvocation;
  // Four calls in different states: two file reads without an outcome, a command that has one, and
  // a lent tool known by its external name alone. A call without an outcome counts as still
  // running.
  std::map<std::string, Orvane::AgentCallState> calls;
  calls["1"].invocation = ToolInvocation(ToolInvocation::ReadFile{"a.txt", std::nullopt, std::nullopt});
  calls["2"].invocation = ToolInvocation(ToolInvocation::ReadFile{"b.txt", std::nullopt, std::nullopt});
  calls["3"].invocation = ToolInvocation(ToolInvocation::RunCommand{"make", std::nullopt, std::nullopt});
  calls["3"].outcome = AgentKit::ToolOutcome::done("ok");
  calls["4"].externalName = "web_search";
  h.controller->calls.set(calls);
  EXPECT_EQ(h.controller->activityLine(), std::nullopt) << "no turn runs";
  EXPECT_FALSE(h.controller->isRunningCommand()) << "the command has finished; a lent tool is no command";
  h.controller->isRunning.set(true);
  // The two reads and the lent tool are unfinished, which makes three of mixed kinds, so the
  // general wording is used. The finished command is left out of the number.
  EXPECT_EQ(h.controller->activityLine(), "Running 3 lookups at once");
  calls.erase("4");
  h.controller->calls.set(calls);
  // With the lent tool gone only file reads remain unfinished, so the line can name the kind: two
  // files.
  EXPECT_EQ(h.controller->activityLine(), "Reading 2 files at once");
  // Taking the outcome away makes the command count as running again, although the rest of its
  // entry is unchanged.
  calls["3"].outcome.reset();
  h.controller->calls.set(calls);
  EXPECT_TRUE(h.controller->isRunningCommand());
  h.controller->isRunning.set(false);
}

// Runs the approver as the agent would, first against a table of scopes and then with requests
// that overlap. It checks both the answer each waiter gets and what the turn's counters make of
// it.
TEST(AgentControllerState, ApprovalsFollowTheScopeAndEachWaiterIsResumedOnce) {
  AgentHarness h;
  // The approver's task is spawned on the main executor and makes progress when the harness pumps
  // it, so a request can be left waiting while the test changes the scope or asks again.
  auto request = [&](PendingAction a) { return conc::spawn(h.main, h.controller->approver()(std::move(a))); };
  using Scope = AgentController::ApproveScope;
  struct Case {
    std::optional<Scope> scope;
    PendingAction action;
    bool asked;
  };
  // The edits scope covers a plain file change but no command; the everything scope covers
  // commands too. A warning forces the question under either scope, and without a scope the plain
  // change is asked about as well. That makes four asked cases out of six.
  for (const Case& c :
       {Case{Scope::edits, fileChange(), false}, Case{Scope::edits, command(), true},
        Case{Scope::edits, fileChange({"Outside the usual files"}), true}, Case{Scope::everything, command(), false},
        Case{Scope::everything, fileChange({"warning"}), true}, Case{std::nullopt, fileChange(), true}}) {
    h.controller->approveScope.set(c.scope);
    // The harness keeps collecting requests over all cases, so each case looks at the growth since
    // this point.
    const auto before = h.approvalsNeeded.size();
    auto answer = request(c.action);
    // Stops at whichever comes first, an answer given by the scope or a question to the user. The
    // result is not checked here because the expectations below tell the two apart.
    h.pumpUntil([&] { return answer.isDone() || h.controller->pending(); }, 5s);
    EXPECT_EQ(h.approvalsNeeded.size() - before, c.asked ? 1u : 0u);
    if (c.asked) {
      EXPECT_EQ(h.controller->pending(), c.action);
      h.controller->answerApproval(ApprovalAnswer::approveAll);
    }
    ASSERT_TRUE(h.pumpUntil([&] { return answer.isDone(); }));
    // A covered action is answered with a plain approve, while an asked one gets back exactly what
    // the user chose, here approveAll.
    EXPECT_EQ(answer.get(), c.asked ? ApprovalAnswer::approveAll : ApprovalAnswer::approve);
  }
  EXPECT_EQ(h.controller->turnCounts().approvals, 4) << "only asked actions count";

  // A scope set while an action waits answers it when it covers it.
  h.controller->approveScope.set(std::nullopt);
  auto waitingCommand = request(command());
  ASSERT_TRUE(h.pumpUntil([&] { return h.controller->pending().has_value(); }));
  h.controller->approveScope.set(Scope::edits);
  // Gives the waiter every chance to be resumed before the test claims that it is still waiting.
  h.main.runUntilIdle();
  EXPECT_FALSE(waitingCommand.isDone()) << "edits do not cover a command";
  // A second request ends the first with skip.
  h.controller->approveScope.set(std::nullopt);
  auto change = request(fileChange());
  ASSERT_TRUE(h.pumpUntil([&] { return waitingCommand.isDone(); }));
  EXPECT_EQ(waitingCommand.get(), ApprovalAnswer::skip);
  ASSERT_TRUE(h.pumpUntil([&] { return h.controller->pending() == fileChange(); }));
  h.controller->approveScope.set(Scope::edits);
  ASSERT_TRUE(h.pumpUntil([&] { return change.isDone(); }));
  EXPECT_EQ(change.get(), ApprovalAnswer::approve);
  // One more than the four from the table: the file change that the new scope approved while it
  // was waiting. The replaced command adds nothing here.
  EXPECT_EQ(h.controller->turnCounts().approvals, 5);
  auto skipped = request(command());
  ASSERT_TRUE(h.pumpUntil([&] { return h.controller->pending().has_value(); }));
  h.controller->answerApproval(ApprovalAnswer::skip);
  ASSERT_TRUE(h.pumpUntil([&] { return skipped.isDone(); }));
  // One denial, from the user's own skip. The command that was ended with skip by a second request
  // is not counted as a denial.
  EXPECT_EQ(h.controller->turnCounts().denials, 1);
  h.controller->answerApproval(ApprovalAnswer::skip);
  EXPECT_EQ(h.controller->turnCounts().denials, 1) << "an answer with nothing pending counts nothing";
}

// Follows a question through its possible ends: asked outside a turn, replaced by a newer one,
// answered, and answered with blanks. No answer is expressed as an empty optional.
TEST(AgentControllerState, QuestionsAreAnsweredTrimmedAndAnOlderOneGetsNoAnswer) {
  AgentHarness h;
  auto asking = [&](std::string q) { return conc::spawn(h.main, h.controller->ask(std::move(q), {"a", "b"}, true)); };
  auto idle = asking("Outside a turn?");
  ASSERT_TRUE(h.pumpUntil([&] { return idle.isDone(); }));
  EXPECT_EQ(idle.get(), std::nullopt);
  // Outside a turn the question is not even shown; it resolves at once with no answer, so nothing
  // waits for a user who was not asked.
  EXPECT_TRUE(h.questions.empty());

  // Stands in for a running turn, which is the condition for a question to be shown and to wait.
  h.controller->isRunning.set(true);
  auto first = asking("First?");
  ASSERT_TRUE(h.pumpUntil([&] { return h.controller->pendingQuestion().has_value(); }));
  // There is room for one pending question, so this one takes the place of the first, whose waiter
  // must be resumed or it would wait for good. Both were shown to the owner, hence the two
  // entries.
  auto second = asking("Second?");
  ASSERT_TRUE(h.pumpUntil([&] { return first.isDone(); }));
  EXPECT_EQ(first.get(), std::nullopt);
  ASSERT_EQ(h.questions.size(), 2u);
  EXPECT_EQ(h.controller->pendingQuestion()->question, "Second?");
  EXPECT_EQ(h.controller->pendingQuestion()->choices, (std::vector<std::string>{"a", "b"}));
  // The surrounding blanks and the line break are removed before the answer reaches the waiter,
  // which receives "b".
  h.controller->answerQuestion("  b \n");
  ASSERT_TRUE(h.pumpUntil([&] { return second.isDone(); }));
  EXPECT_EQ(second.get(), "b");
  auto blank = asking("Third?");
  ASSERT_TRUE(h.pumpUntil([&] { return h.controller->pendingQuestion().has_value(); }));
  // Nothing is left after trimming, so the waiter gets no answer rather than an empty string, and
  // the question is cleared all the same.
  h.controller->answerQuestion("   ");
  ASSERT_TRUE(h.pumpUntil([&] { return blank.isDone(); }));
  EXPECT_EQ(blank.get(), std::nullopt);
  EXPECT_FALSE(h.controller->pendingQuestion());
  h.controller->isRunning.set(false);
}

// Feeds single events to the handler, without a session behind it, and checks the state each kind
// leaves. The blocks share one controller, so later ones build on the calls made earlier.
TEST(AgentControllerState, EventHandlerCases) {
  AgentHarness h;
  auto& c = *h.controller;
  // Runs the handler's task to its end before returning, so the checks after each event see its
  // full effect.
  auto handle = [&](AgentEvent e) { h.run(c.handleAgentEvent(std::move(e))); };
  using AgentKit::ToolInvocation;
  const ToolInvocation read(ToolInvocation::ReadFile{"a", std::nullopt, std::nullopt});

  // Counting of calls: once per id and kind.
  handle(AE::ToolCall{"1", read});
  handle(AE::ToolCall{"1", read});
  handle(AE::ExternalToolCall{"1", "web_search", "{}", std::nullopt});
  handle(AE::ExternalToolCall{"2", "web_search", "{}", std::nullopt});
  handle(AE::ExternalToolCall{"2", "web_search", "{}", std::nullopt});
  // Five events, three counted: the tool call with id 1, the lent call with the same id 1, and the
  // lent call with id 2. The repeats add nothing.
  EXPECT_EQ(c.turnCounts().toolCalls, 3);
  EXPECT_EQ(c.calls().at("1").externalName, "web_search");

  // The command output keeps its last 20,000 characters.
  handle(AE::CommandOutput{"3", std::string(15'000, 'a')});
  // The accented letter takes two bytes, which tells characters from bytes. 15,000 plus 10,000
  // characters exceed the limit by 5,000, so 10,000 of the first letter remain; counting bytes
  // would leave one fewer.
  handle(AE::CommandOutput{"3", std::string(9'999, 'b') + "\u00e9"});
  const std::string& output = c.calls().at("3").output;
  EXPECT_EQ(output, std::string(10'000, 'a') + std::string(9'999, 'b') + "\u00e9");

  // At most 100 shell entries, the oldest dropped.
  for (int i = 0; i < 101; ++i) {
    handle(
        AE::ShellActivity{{UUID::random(), "cmd " + std::to_string(i), AgentKit::ShellActivityEntry::Clearance::judge,
                           std::nullopt, std::chrono::system_clock::now()}});
  }
  ASSERT_EQ(c.shellActivity().size(), 100u);
  EXPECT_EQ(c.shellActivity().front().command, "cmd 1");

  // Sub-sessions, results, usage, speed.
  handle(AE::SubSession{"4", 0, "Look around", std::nullopt});
  // The same call id and index again, now with a summary: it completes the entry that the first
  // event opened.
  handle(AE::SubSession{"4", 0, "Look around", "Found it"});
  EXPECT_EQ(c.calls().at("4").subSessions.at(0).summary, "Found it");
  handle(AE::ToolResult{"1", "read_file", AgentKit::ToolOutcome::done("text")});
  EXPECT_EQ(c.calls().at("1").outcome, AgentKit::ToolOutcome::done("text"));
  handle(AE::Usage{1234});
  handle(AE::Speed{42.5});
  EXPECT_EQ(c.promptTokens(), 1234);
  EXPECT_EQ(c.liveTokensPerSecond(), 42.5);

  // Timings reach the owner only while a model runs.
  handle(AE::Timings{EngineKit::EngineTimings{}});
  EXPECT_TRUE(h.timings.empty());
  c.runningModelID.set(OrvaneCore::OrvaneModelID("tiny"));
  handle(AE::Timings{EngineKit::EngineTimings{}});
  // Exactly one entry: the timings that came before a model was set were dropped, not held back
  // for later.
  ASSERT_EQ(h.timings.size(), 1u);
  EXPECT_EQ(h.timings[0].second, OrvaneCore::OrvaneModelID("tiny"));

  // A checklist is kept and saved with the session.
  handle(AE::Todos{{{"1", "Read the code", AgentKit::AgentTodoItem::Status::pending}}});
  EXPECT_EQ(c.todos().size(), 1u);
  // Read back right after the event, without pumping any further.
  EXPECT_EQ(h.store->activeSession(h.threadID)->todo, c.session().todo);
  // The comparison above would also pass if both sides were empty, so this makes sure that a
  // checklist was written at all.
  EXPECT_TRUE(c.session().todo);

  // A run summary without a stored reply is only kept; with one it is stored.
  const ChatKit::RunSummary summary{ChatKit::Date(std::chrono::seconds(1'700'000'000)), 1500, 1, 2};
  const int storedBefore = h.storedCalls;
  handle(AE::RunSummary{summary});
  EXPECT_EQ(c.lastRunSummary(), summary);
  EXPECT_EQ(h.storedCalls, storedBefore);
  handle(AE::Message{ChatMessage(ChatRole::assistant, "Reply")});
  handle(AE::RunSummary{summary});
  // One call for storing the reply and one for adding the summary to it. The earlier summary,
  // which had no reply to go to, caused none.
  EXPECT_EQ(h.storedCalls, storedBefore + 2);
  EXPECT_EQ(h.messages().back().runSummary, summary);

  // Warnings, the end of the turn, the dequeued messages.
  handle(AE::UndoUnavailable{"a.txt", "permission denied"});
  EXPECT_EQ(c.undoWarnings(), std::vector<std::string>{"Undo won't be able to restore a.txt: its copy from before the "
                                                       "change couldn't be saved (permission denied)."});
  handle(AE::TurnEnded{AgentKit::TurnEnd::finished()});
  // A turn that finished normally leaves no error text; the engine error below sets both the text
  // and the recorded end.
  EXPECT_EQ(c.errorMessage(), std::nullopt);
  handle(AE::TurnEnded{AgentKit::TurnEnd::engineError("The engine is gone.")});
  EXPECT_EQ(c.errorMessage(), "The engine is gone.");
  EXPECT_EQ(c.lastEnd(), AgentKit::TurnEnd::engineError("The engine is gone."));
  c.queuedMessages.set({"x", "y", "x"});
  // Removes one occurrence, the first, and keeps the order of the rest. Dropping every equal text
  // would lose the second "x", which the user queued separately.
  handle(AE::Dequeued{{"x"}});
  EXPECT_EQ(c.queuedMessages(), (std::vector<std::string>{"y", "x"}));
}

// Checks the interval for three lengths, then steps a manual clock through the delayed publish and
// its cancelling, so no real waiting decides the result.
TEST(AgentControllerState, StreamedTextIsPublishedAtMostOncePerInterval) {
  // The values fit 40 ms plus 1 ms for every full 2,000 of length, held at 150 ms: 4,000 gives 42,
  // and 300,000 would give 190 but comes out as 150.
  EXPECT_EQ(AgentController::publishInterval(1'000), 40ms);
  EXPECT_EQ(AgentController::publishInterval(4'000), 42ms);
  EXPECT_EQ(AgentController::publishInterval(300'000), 150ms) << "not 190 ms";

  // Declared before the harness that is given it, so it is destroyed after the harness.
  conc::ManualClock clock;
  AgentHarness h("ask", clock);
  auto& c = *h.controller;
  auto handle = [&](AgentEvent e) { h.run(c.handleAgentEvent(std::move(e))); };
  handle(AE::Text{std::string(1'000, 'a')});
  EXPECT_EQ(c.streamingText().size(), 1'000u) << "the first piece at once";
  clock.advance(10ms);
  handle(AE::Text{"b"});
  EXPECT_EQ(c.streamingText().size(), 1'000u);
  // 10 ms and 29 ms make 39 ms since the first piece, one short of the 40 ms interval for a text
  // of this length.
  clock.advance(29ms);
  // Lets anything already due run first; without it an unchanged text would prove nothing.
  h.main.runUntilIdle();
  EXPECT_EQ(c.streamingText().size(), 1'000u);
  clock.advance(1ms);
  ASSERT_TRUE(h.pumpUntil([&] { return c.streamingText().size() == 1'001u; }, 5s)) << "30 ms after the second piece";

  // A retry cancels the pending publish and shows its notice until the next piece.
  clock.advance(5ms);
  handle(AE::Reasoning{"hmm"});
  // The text was published 5 ms ago, so this piece is still held back. That leaves a publish
  // pending for the retry to cancel.
  EXPECT_EQ(c.streamingReasoning(), "");
  handle(AE::Retrying{1, Failure::contextOverflow});
  EXPECT_EQ(c.streamingText(), "");
  EXPECT_EQ(c.streamingReasoning(), "");
  EXPECT_TRUE(c.retryNote());
  // Longer than the longest interval of 150 ms, so a publish that had survived the retry would
  // have come due by now.
  clock.advance(200ms);
  h.main.runUntilIdle();
  EXPECT_EQ(c.streamingReasoning(), "") << "the cancelled publish shows nothing";
  handle(AE::Text{"new"});
  EXPECT_EQ(c.retryNote(), std::nullopt);
  // Just the new piece: the text from before the retry is not put in front of it.
  EXPECT_EQ(c.streamingText(), "new");
}

// Sends finished messages and compactions straight to the recording methods and reads the store
// back, with the shapes a normal turn rarely gives: blank replies, a tool result without an id, an
// empty compaction.
TEST(AgentControllerState, StoringCompactionsToolResultsAndRepliesWithOnlyCalls) {
  AgentHarness h;
  auto& c = *h.controller;
  auto record = [&](ChatMessage m) { h.run(c.recordMessage(std::move(m))); };
  record(ChatMessage(ChatRole::system, "A prompt"));
  record(ChatMessage(ChatRole::user, "First"));
  record(ChatMessage(ChatRole::assistant, " \n ",
                     std::vector<EngineKit::ChatToolCall>{{"c1", "function", {"glob", "{}"}}}));
  // The reply so far holds only blanks and a tool call. It is stored, but it is no plan text.
  EXPECT_EQ(c.planText(), std::nullopt);
  EXPECT_EQ(c.modelPlanText(), std::nullopt);
  record(ChatMessage(ChatRole::tool, "found", std::nullopt, std::nullopt, "glob"));
  record(ChatMessage(ChatRole::assistant, "  The plan. \n"));
  // The plan text is trimmed, whereas the stored message further down keeps the reply exactly as
  // it came.
  EXPECT_EQ(c.planText(), "The plan.");
  auto messages = h.messages();
  ASSERT_EQ(messages.size(), 4u) << "the system message is not stored";
  EXPECT_EQ(messages[2].toolCallID, "") << "a tool message without a call id is stored with the empty id";
  EXPECT_EQ(messages[3].content, "  The plan. \n");

  // A compaction that covers nothing stores only its summary.
  h.run(c.recordCompaction(AgentKit::ContextCompactor::Result("Nothing yet.", 0, {}, 0, false)));
  messages = h.messages();
  ASSERT_EQ(messages.size(), 5u);
  EXPECT_EQ(messages[4].role, ChatRole::system);
  EXPECT_EQ(messages[4].content, "[Compacted 0 earlier messages]\n\nNothing yet.");
  for (std::size_t i = 0; i < 4; ++i) EXPECT_FALSE(messages[i].compactedInto);

  // The next covers the first two stored messages and the earlier summary.
  h.run(c.handleAgentEvent(AE::Compacted{AgentKit::ContextCompactor::Result("Summary.", 3, {}, 2, false)}));
  messages = h.store->messages(h.threadID);
  ASSERT_EQ(messages.size(), 6u);
  // The 3 in the heading is the count handed over with the result. How many stored messages get
  // marked follows from the 2: the first two, plus the earlier summary.
  EXPECT_EQ(messages[5].content, "[Compacted 3 earlier messages]\n\nSummary.");
  // Covered messages carry the id of the summary that replaced them, so the mark can be compared
  // only once that summary has been stored.
  const auto mark = messages[5].id.uuidString();
  EXPECT_EQ(messages[0].compactedInto, mark);
  EXPECT_EQ(messages[1].compactedInto, mark);
  EXPECT_FALSE(messages[2].compactedInto);
  EXPECT_EQ(messages[4].compactedInto, mark);
  EXPECT_FALSE(c.errorMessage());
}

// Makes a message with fresh random ids, for the functions that work on a list without a store.
// With compacted set it carries a mark, which is enough for it to be left out as already covered.
StoredMessage storedMessage(ChatRole role, std::string content, bool compacted = false) {
  StoredMessage m(UUID::random(), UUID::random(), 0, role, std::move(content), std::nullopt, std::nullopt, std::nullopt,
                  std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::chrono::system_clock::now());
  if (compacted) m.compactedInto = "X";
  return m;
}

// Checks how a flat list of stored messages turns into the history of a new session, and which ids
// a compaction covers. The list mixes real summaries with texts that merely resemble one.
TEST(AgentControllerTexts, HistoryAndCoveredMessagesFromStoredMessages) {
  // The one real summary: a system message that begins with the exact heading. The next has a
  // lower-case letter, the third has the heading further in, and both are dropped; a user's text
  // that begins the same way stays an ordinary message.
  const auto summary = storedMessage(ChatRole::system, "[Compacted 4 earlier messages]\n\nS");
  const auto lowerSummary = storedMessage(ChatRole::system, "[compacted 1 earlier messages]");
  const auto prompt = storedMessage(ChatRole::system, "Note: [Compacted ");
  const auto u1 = storedMessage(ChatRole::user, "one");
  const auto a1 = storedMessage(ChatRole::assistant, "two");
  const auto u2 = storedMessage(ChatRole::user, "[Compacted three");
  const auto t1 = storedMessage(ChatRole::tool, "four");
  const auto gone = storedMessage(ChatRole::user, "gone", true);
  const std::vector<StoredMessage> all{u1, gone, a1, summary, lowerSummary, prompt, u2, t1};

  std::vector<std::string> history;
  for (const auto& m : AgentController::sessionHistory(all)) history.push_back(m.content);
  // The summary moves to the front although it stands after "one" and "two" in the list, because
  // it speaks for what came before them.
  EXPECT_EQ(history, (std::vector<std::string>{summary.content, "one", "two", "[Compacted three", "four"}));
  EXPECT_TRUE(AgentController::sessionHistory({}).empty());

  struct Case {
    std::int64_t storedCount;
    bool keepsRequest;
    std::vector<UUID> ids;
  };
  // The live conversation is one, two, three, four. The count cuts from its start, and a count
  // past the end takes all of it; the summary is added in every case. With keepsRequest the last
  // user message inside the cut is then left out: a count of 2 takes "one" and "two" and drops
  // "one".
  for (const Case& c : {Case{0, false, {summary.id}}, Case{2, false, {summary.id, u1.id, a1.id}},
                        Case{9, false, {summary.id, u1.id, a1.id, u2.id, t1.id}},
                        Case{9, true, {summary.id, u1.id, a1.id, t1.id}}, Case{2, true, {summary.id, a1.id}}}) {
    EXPECT_EQ(AgentController::compactedMessageIDs(all, c.storedCount, c.keepsRequest), c.ids) << c.storedCount;
  }
  // Without a user message in the cut, keepsRequest has nothing to leave out, and without a
  // summary no id is put in front.
  EXPECT_EQ(AgentController::compactedMessageIDs({a1, t1}, 2, true), (std::vector<UUID>{a1.id, t1.id}));
  EXPECT_TRUE(AgentController::compactedMessageIDs({}, 3, true).empty());
}

TEST(AgentControllerTexts, TitlesRetryNoticesAndTheGitLine) {
  const std::string sixty(60, 'x');
  const std::string fiftyNine(59, 'y');
  struct Title {
    std::string text;
    std::string title;
  };
  // Empty lines are skipped, but a first line of blanks ends at the default title instead of
  // moving on to the second. Trimming comes before measuring, so 61 spaces and an x give "x".
  // Sixty characters fit; a longer line is cut at 60 and then back to its last space, so 59
  // letters and " tail" keep the 59, while 61 letters without a space are cut hard.
  for (const Title& c : std::vector<Title>{
           {"", "New chat"},
           {"\n\r\n\u2028", "New chat"},
           {"   \nSecond line", "New chat"},
           {"  Fix the build \nand more", "Fix the build"},
           {"\n\nFirst\u2029Second", "First"},
           {sixty, sixty},
           {sixty + "z", sixty + "\u2026"},
           {fiftyNine + " tail", fiftyNine + "\u2026"},
           {"Fix\tthe " + std::string(60, 'w'), "Fix\tthe\u2026"},
           {std::string(61, ' ') + "x", "x"},
           {"Caf\u00e9 " + std::string(58, 'e'), "Caf\u00e9\u2026"},
       }) {
    EXPECT_EQ(AgentController::threadTitle(c.text), c.title) << c.text;
  }

  // The argument is the attempt that failed, and the notice names the one about to start, so 1
  // reads as attempt 2.
  EXPECT_EQ(AgentController::retryNotice(1, Failure::transient),
            "The engine didn't answer. Trying again (attempt 2)\u2026");
  EXPECT_EQ(AgentController::retryNotice(9, Failure::transient),
            "The engine didn't answer. Trying again (attempt 10)\u2026");
  // These two notices do not mention the attempt, so its number must make no difference to them.
  for (const std::int64_t attempt : {1, 5}) {
    EXPECT_EQ(AgentController::retryNotice(attempt, Failure::contextOverflow),
              "The conversation outgrew the model's context. Summarised the earlier part; trying again\u2026");
    EXPECT_EQ(AgentController::retryNotice(attempt, Failure::fatal),
              "The model wrote a tool call that could not be read. Asking it again\u2026");
  }

  EXPECT_EQ(AgentController::gitStatusLine("main", 3), "main (3 modified)");
  EXPECT_EQ(AgentController::gitStatusLine("main", 1), "main (1 modified)");
  // Zero, and a negative count as well, leave just the branch name without brackets.
  EXPECT_EQ(AgentController::gitStatusLine("main", 0), "main");
  EXPECT_EQ(AgentController::gitStatusLine("main", -2), "main");
}

}  // namespace agentcontrollertest
