// Whole agent turns through the controller: a real agent session against the
// llama-server stand-in, a real chat store on a SQLite file, a real project
// folder, with the session's own tool dispatch.
#include "AgentControllerFixture.hpp"

namespace agentcontrollertest {

using AgentKitTurnTests::scriptedCalls;
using AgentKitTurnTests::scriptedFailure;
using AgentKitTurnTests::scriptedStream;
using AgentKitTurnTests::scriptedText;
using nlohmann::json;

// Reduces stored messages to their roles in order, so a test can compare the shape of a whole
// conversation in one assertion.
std::vector<ChatRole> storedRoles(const std::vector<ChatKit::StoredMessage>& messages) {
  std::vector<ChatRole> roles;
  for (const auto& m : messages) roles.push_back(m.role);
  return roles;
}

// Four turns on one controller, each relying on what the ones before it stored: the first sets the
// title, the second reuses the session, the third rebuilds it from the store, and the fourth makes
// a plan.
TEST(AgentControllerTurns, TextTurnsStoreTheConversationTitleTheThreadAndReuseOrRebuildTheSession) {
  AgentHarness h;
  auto& server = standIn();
  ASSERT_NE(server.port(), 0);
  std::vector<std::string> shown;
  // Keeps every value the two streamed texts took. They are empty again once a turn is over, so
  // this record is the only way to check afterwards what was shown.
  auto watch = h.controller->registrar().observe([&](std::string_view property) {
    if (property == "streamingText") shown.push_back(h.controller->streamingText());
    if (property == "streamingReasoning") shown.push_back(h.controller->streamingReasoning());
  });
  const auto settings = AgentHarness::settings(server.port());

  // A first turn: reasoning, then the reply.
  server.replies({scriptedStream({{{"reasoning", "Think first."}}, {{"content", "Hello there."}}})});
  // The request starts with blanks and has two lines, to show that the title is trimmed and cut to
  // "Fix the build" while the stored message keeps its text unchanged.
  h.turn(settings, AgentController::sending("  Fix the build \nwith more detail"));
  EXPECT_FALSE(h.controller->isRunning());
  EXPECT_EQ(h.finished.size(), 1u) << "exactly one done per turn";
  // No tool was called and nothing was asked, so all the counters are still zero.
  EXPECT_EQ(h.finished.back(), AgentController::TurnCounts{});
  EXPECT_GE(h.storedCalls, 3) << "after each message and at the end of the turn";
  EXPECT_TRUE(std::find(shown.begin(), shown.end(), "Think first.") != shown.end())
      << "the first piece is shown at once";
  EXPECT_EQ(h.controller->streamingText(), "") << "the stored reply is no longer drawn from the stream";
  EXPECT_EQ(h.controller->lastEnd(), AgentKit::TurnEnd::finished());
  EXPECT_TRUE(h.controller->lastRunSummary());
  EXPECT_FALSE(h.controller->runningModelID());
  auto messages = h.messages();
  ASSERT_EQ(storedRoles(messages), (std::vector<ChatRole>{ChatRole::user, ChatRole::assistant}));
  EXPECT_EQ(messages[0].content, "  Fix the build \nwith more detail");
  EXPECT_EQ(messages[1].content, "Hello there.");
  EXPECT_EQ(messages[1].reasoning, "Think first.");
  EXPECT_EQ(messages[1].modelID, "tiny");
  EXPECT_EQ(messages[1].engineVersion, "b12451");
  EXPECT_TRUE(messages[1].runSummary) << "the run summary is stored with the turn's last reply";
  EXPECT_EQ(h.store->thread(h.threadID)->title, "Fix the build");
  const auto firstSession = h.controller->agent();

  // Equal settings: the same session; reasoning went with the earlier reply only.
  server.replies({scriptedText("Second reply.")});
  h.turn(settings, AgentController::sending("Another request"));
  // The same session object, compared by pointer: equal settings do not lead to a rebuild.
  EXPECT_EQ(h.controller->agent(), firstSession);
  EXPECT_TRUE(std::find(shown.begin(), shown.end(), "Second reply.") != shown.end());
  messages = h.messages();
  ASSERT_EQ(messages.size(), 4u);
  // The script for this reply had no reasoning, so a value here would have been carried over from
  // the first turn.
  EXPECT_EQ(messages[3].reasoning, std::nullopt);
  EXPECT_EQ(h.store->thread(h.threadID)->title, "Fix the build") << "a titled thread keeps its title";

  // The first two messages folded into a summary by hand: a changed
  // temperature builds a new session from the live messages, summary first.
  const auto summary =
      h.store->appendMessage(ChatRole::system, "[Compacted 2 earlier messages]\n\nEarlier work.", h.threadID);
  // The summary has to be appended first, because the two messages are marked with its id.
  h.store->markCompacted({messages[0].id, messages[1].id}, summary.id, h.threadID);
  // One changed setting is enough to make the running session unfit for the next turn, which
  // forces the rebuild from the store.
  auto warmer = settings;
  warmer.temperature = 0.9;
  server.replies({scriptedText("Third reply.")});
  h.turn(warmer, AgentController::sending("Go on"));
  ASSERT_NE(h.controller->agent(), firstSession);
  // get() blocks this thread, which is also the one that pumps h.main, so the task is spawned on
  // the global executor instead.
  const auto history = conc::spawn(conc::globalExecutor(), h.controller->agent()->history()).get();
  ASSERT_GE(history.size(), 4u);
  // The store holds the summary after the second reply, yet it comes first here, and the two
  // marked messages are gone. The rest follows in its stored order.
  EXPECT_EQ(history[0].role, ChatRole::system);
  EXPECT_TRUE(history[0].content.starts_with("[Compacted 2"));
  EXPECT_EQ(history[1].content, "Another request");
  EXPECT_EQ(history[2].content, "Second reply.");
  EXPECT_EQ(history[3].content, "Go on");
  // Index 0 is the request of the third turn, as the changed temperature shows.
  const auto request = server.chatRequests().at(0);
  EXPECT_DOUBLE_EQ(request["temperature"].get<double>(), 0.9);
  EXPECT_EQ(h.finished.size(), 3u);

  // A plan-mode turn that finishes with a reply leaves a ready plan, recorded
  // and stored; messages queued meanwhile are handed on joined.
  std::vector<std::string> leftovers;
  h.controller->onSendLeftover = [&](const std::string& text) { leftovers.push_back(text); };
  // Plan mode is set on the controller as well as in the settings given to the turn.
  h.controller->planMode.set(true);
  auto planning = warmer;
  planning.planMode = true;
  server.replies({scriptedText("1. Read.\n2. Fix.")});
  // Started without waiting, unlike h.turn, so that messages can be queued before the turn has
  // ended.
  h.controller->runTurn(AgentHarness::model(), planning, AgentController::sending("Plan it"));
  h.controller->queuedMessages.set({"first", "second"});
  // The fourth turn on this harness, after the three above.
  ASSERT_TRUE(h.pumpUntil([&] { return h.closedTurns == 4; }));
  EXPECT_TRUE(h.controller->planReady());
  EXPECT_EQ(h.controller->planText(), "1. Read.\n2. Fix.");
  EXPECT_EQ(h.controller->session().planState, "ready");
  ASSERT_EQ(h.controller->planVersions().size(), 1u);
  EXPECT_EQ(h.controller->planVersions()[0].text, "1. Read.\n2. Fix.");
  // One call with both texts, separated by a blank line, so they go out as a single request; the
  // queue is empty afterwards.
  EXPECT_EQ(leftovers, std::vector<std::string>{"first\n\nsecond"});
  EXPECT_TRUE(h.controller->queuedMessages().empty());
}

// Records the controller's state with each event and looks at the record just after the retry,
// since both the notice and the cleared text are gone again by the end of the turn.
TEST(AgentControllerTurns, ARetryClearsTheStreamedTextAndShowsItsNoticeUntilTheNextPiece) {
  AgentHarness h;
  auto& server = standIn();
  // What the state was as each event arrived.
  struct Seen {
    std::size_t index;
    std::optional<std::string> retryNote;
    std::string shown;
  };
  std::vector<AgentEvent> events;
  std::vector<Seen> seen;
  h.controller->onProgress = [&](const AgentController::Progress& p) {
    // Other kinds of progress are left out of both lists, so an index into events points at the
    // matching entry in seen.
    if (p.kind != AgentController::Progress::Kind::event) return;
    // Taken as the event arrives, before its own effect is in the state. The effect of event n
    // therefore shows in entry n + 1.
    seen.push_back({p.event->index(), h.controller->retryNote(), h.controller->streamingText()});
    events.push_back(*p.event);
  };
  // The first stream breaks off with an error after some text, and the second answers in full. The
  // failure has to come after the text, or there would be nothing for the retry to clear.
  server.replies({scriptedStream({{{"content", "Half an ans"}}, {{"error", "busy"}}}), scriptedText("Whole answer.")});
  h.turn(AgentHarness::settings(server.port()), AgentController::sending("Answer me"));
  const auto retry = std::find_if(events.begin(), events.end(),
                                  [](const AgentEvent& e) { return std::holds_alternative<AE::Retrying>(e); });
  ASSERT_NE(retry, events.end()) << "the failed stream was retried";
  const auto at = static_cast<std::size_t>(retry - events.begin());
  // The check needs an event after the retry, since that one's entry holds the retry's effect.
  ASSERT_LT(at + 1, seen.size());
  // The first attempt failed, so the notice announces the second.
  EXPECT_EQ(seen[at + 1].retryNote, "The engine didn't answer. Trying again (attempt 2)\u2026");
  EXPECT_EQ(seen[at + 1].shown, "") << "the retry threw the streamed text away";
  EXPECT_EQ(h.controller->retryNote(), std::nullopt) << "the next piece cleared the notice";
  EXPECT_EQ(h.messages().back().content, "Whole answer.");
}

// Runs the same scripted write three times, with the approval answered by approve, by skip, and by
// choosing a scope while it waits. The stored conversation has the same shape in all three.
TEST(AgentControllerTurns, AWriteFileCallAsksAndApprovingWritesWhileSkippingCountsADenial) {
  using Scope = AgentController::ApproveScope;
  struct Case {
    std::optional<ApprovalAnswer> answer;  // none: the edit scope is chosen instead
    bool written;
    AgentController::TurnCounts counts;
  };
  // The counters stand for tool calls, approvals and denials, in that order, before a last one
  // that stays zero. Choosing the scope counts as an approval just like a direct answer; skipping
  // counts one denial, and the call itself is still counted.
  for (const Case& c : {Case{ApprovalAnswer::approve, true, {1, 1, 0, 0}},
                        Case{ApprovalAnswer::skip, false, {1, 0, 1, 0}}, Case{std::nullopt, true, {1, 1, 0, 0}}}) {
    // A new harness for each case, so that neither the counters nor notes.txt carry over from the
    // one before.
    AgentHarness h;
    // The window draws the call before it asks about it, as the session
    // emitted them.
    std::vector<bool> callShownFirst;
    // Assigning the callback replaces the one set before, so the request has to be added to
    // approvalsNeeded here for the checks below.
    h.controller->onApprovalNeeded = [&](const PendingAction& a) {
      callShownFirst.push_back(h.controller->calls().contains(a.callID));
      h.approvalsNeeded.push_back(a);
    };
    auto& server = standIn();
    server.replies({scriptedCalls({{"write_file", R"({"path":"notes.txt","content":"hi"})"}}), scriptedText("Done.")});
    h.controller->runTurn(AgentHarness::model(), AgentHarness::settings(server.port()),
                          AgentController::sending("Write notes"));
    // The turn stops at this point until it is answered, so nothing has been written yet when the
    // checks that follow look at the request.
    ASSERT_TRUE(h.pumpUntil([&] { return h.controller->pending().has_value(); }));
    ASSERT_EQ(h.approvalsNeeded.size(), 1u);
    EXPECT_EQ(callShownFirst, std::vector<bool>{true});
    EXPECT_EQ(h.controller->pending()->callID, "call_0");
    EXPECT_TRUE(std::holds_alternative<AgentKit::PlannedWrite>(h.controller->pending()->kind));
    if (c.answer) {
      h.controller->answerApproval(*c.answer);
    } else {
      h.controller->approveScope.set(Scope::edits);  // covers the waiting file change
    }
    ASSERT_TRUE(h.pumpUntil([&] { return h.closedTurns == 1; }));
    EXPECT_EQ(fs::exists(h.project / "notes.txt"), c.written);
    EXPECT_EQ(h.finished.back(), c.counts);
    EXPECT_FALSE(h.controller->pending());
    const auto messages = h.messages();
    // A skipped call gets a tool message too, and the model is asked once more after it. The
    // assistant message that made the call is thus followed by its result in every case.
    ASSERT_EQ(storedRoles(messages),
              (std::vector<ChatRole>{ChatRole::user, ChatRole::assistant, ChatRole::tool, ChatRole::assistant}));
    const auto reply = messages[1].chatMessage();
    ASSERT_TRUE(reply.toolCalls);
    ASSERT_EQ(reply.toolCalls->size(), 1u);
    EXPECT_EQ(reply.toolCalls->at(0).function.name, "write_file");
    EXPECT_EQ(messages[2].toolCallID, "call_0");
    EXPECT_EQ(messages[2].toolName, "write_file");
    EXPECT_FALSE(messages[2].content.empty());
    EXPECT_EQ(messages[3].content, "Done.");
    ASSERT_TRUE(h.controller->calls().contains("call_0"));
    EXPECT_TRUE(h.controller->calls().at("call_0").outcome) << "the call's result reached its entry";
  }
}

// Stops a turn once while an approval waits and once while a question does. In both cases the
// waiter must be resumed, or the turn could not come to its end.
TEST(AgentControllerTurns, StoppingWhileAnApprovalOrAQuestionWaitsResumesItOnceAndEndsTheTurn) {
  for (const bool question : {false, true}) {
    AgentHarness h;
    auto& server = standIn();
    // Whatever waits is shown after the call that asks it.
    std::vector<bool> callShownFirst;
    h.controller->onQuestionAsked = [&](const Orvane::AgentQuestion& q) {
      callShownFirst.push_back(h.controller->calls().contains("call_0"));
      h.questions.push_back(q);
    };
    h.controller->onApprovalNeeded = [&](const PendingAction& a) {
      callShownFirst.push_back(h.controller->calls().contains(a.callID));
      h.approvalsNeeded.push_back(a);
    };
    if (question) {
      h.lendQuestions();
      // Keeps approvals out of this half: one asked before the question would add a second entry
      // to callShownFirst.
      h.controller->approveScope.set(AgentController::ApproveScope::everything);
      server.replies(
          {scriptedCalls({{"ask_user", R"({"question":"Which file?","choices":["a","b"]})"}}), scriptedText("Late.")});
    } else {
      // The reply "Late." is there for a turn that wrongly went on after the stop; it is not
      // expected to be used.
      server.replies({scriptedCalls({{"write_file", R"({"path":"a.txt","content":"x"})"}}), scriptedText("Late.")});
    }
    h.controller->runTurn(AgentHarness::model(), AgentHarness::settings(server.port()),
                          AgentController::sending("Do it"));
    ASSERT_TRUE(h.pumpUntil([&] { return question ? !h.questions.empty() : !h.approvalsNeeded.empty(); }));
    EXPECT_EQ(callShownFirst, std::vector<bool>{true});
    h.controller->queuedMessages.set({"later"});
    // What the application's stop does.
    h.controller->turnTask()->cancel();
    h.controller->answerApproval(ApprovalAnswer::skip);
    h.controller->answerQuestion(std::nullopt);
    ASSERT_TRUE(h.pumpUntil([&] { return h.closedTurns == 1; })) << "nothing hangs";
    if (question) {
      ASSERT_EQ(h.questions.size(), 1u);
      EXPECT_EQ(h.questions[0].question, "Which file?");
      EXPECT_EQ(h.questions[0].choices, (std::vector<std::string>{"a", "b"}));
      EXPECT_FALSE(h.controller->pendingQuestion());
    } else {
      // The skip that releases the waiter is counted as a denial, and the file is not written.
      EXPECT_EQ(h.finished.back().denials, 1);
      EXPECT_FALSE(fs::exists(h.project / "a.txt"));
    }
    EXPECT_FALSE(h.controller->isRunning());
    EXPECT_EQ(h.finished.size(), 1u);
    EXPECT_EQ(h.controller->lastEnd(), AgentKit::TurnEnd::cancelled());
    // A stopped turn differs here from a finished one, which hands its queue on and empties it.
    EXPECT_EQ(h.controller->queuedMessages(), std::vector<std::string>{"later"}) << "a stopped turn keeps its queue";
  }
}

// Lets the store fail after the first message and checks that the turn still runs to its end: the
// tool works, each message is offered to the store in order, and the error text is shown.
TEST(AgentControllerTurns, AStoreThatStartsFailingMidTurnShowsTheErrorAndStillTriesEveryMessageInOrder) {
  AgentHarness h;
  auto& server = standIn();
  // The number counts appends from zero, so append 0 succeeds and 1 is the first to fail.
  h.backend->failAppendsFrom = 1;  // the user's message is stored, nothing after it
  server.replies({scriptedCalls({{"write_file", R"({"path":"b.txt","content":"x"})"}}), scriptedText("Finished.")});
  // Covers the file change beforehand, so the turn does not stop for an approval that nobody here
  // would answer.
  h.controller->approveScope.set(AgentController::ApproveScope::edits);
  h.turn(AgentHarness::settings(server.port()), AgentController::sending("Write b"));
  EXPECT_EQ(h.controller->errorMessage(), "disk I/O error");
  // The attempts are recorded whether or not they succeed: one failed append does not keep the
  // later messages from being tried.
  EXPECT_EQ(h.backend->appendAttempts,
            (std::vector<ChatRole>{ChatRole::user, ChatRole::assistant, ChatRole::tool, ChatRole::assistant}));
  EXPECT_EQ(storedRoles(h.messages()), std::vector<ChatRole>{ChatRole::user});
  // Four messages and the end of the turn make five.
  EXPECT_GE(h.storedCalls, 5) << "onStored after every message, failed or not, and at the end";
  EXPECT_TRUE(h.approvalsNeeded.empty()) << "the edit scope approved the change";
  // The change to the project does not depend on the conversation being stored.
  EXPECT_TRUE(fs::exists(h.project / "b.txt"));
  EXPECT_FALSE(h.controller->isRunning());
  EXPECT_EQ(h.finished.size(), 1u);
}

// The history is read before a session is built, so a failure there leaves no agent and nothing
// appended, not even the user's message. The turn must still report its end once.
TEST(AgentControllerTurns, AStoreErrorWhileReadingTheHistoryEndsTheTurnWithItsText) {
  AgentHarness h;
  h.backend->failReads = true;
  // No reply is scripted, because the turn ends before a request is made.
  h.turn(AgentHarness::settings(standIn().port()), AgentController::sending("Hello"));
  EXPECT_EQ(h.controller->errorMessage(), "database disk image is malformed");
  EXPECT_FALSE(h.controller->isRunning());
  EXPECT_FALSE(h.controller->agent());
  ASSERT_EQ(h.finished.size(), 1u);
  EXPECT_EQ(h.backend->appendAttempts.size(), 0u);
}

// Calls startTurn by itself and looks at the configuration of the session it returns, without
// sending a message. The chooser is installed once, and the beginner setting alone decides whether
// the session gets it.
TEST(AgentControllerTurns, BeginnersGetNoSubAgentModelChooserWhateverTheCallback) {
  AgentHarness h;
  h.controller->subAgentModel = [](std::string, std::string,
                                   OrvaneCore::OrvaneModelID) -> conc::Task<AgentKit::SubAgentModelChoice> {
    co_return AgentKit::SubAgentModelChoice::sessionModel("chosen");
  };
  for (const bool beginner : {true, false}) {
    auto s = AgentHarness::settings(standIn().port());
    s.isBeginner = beginner;
    s.appleFoundation = true;
    s.mode = AgentKit::PermissionMode::modelDecides;
    const auto session = h.run(h.controller->startTurn(s));
    // The conversion tells whether a chooser was set in the configuration: absent for a beginner,
    // present otherwise.
    EXPECT_EQ(static_cast<bool>(session->configuration().subAgentModel), !beginner);
    EXPECT_EQ(session->configuration().model, "apple-foundation") << "the on-device model does not exist here";
    EXPECT_EQ(session->configuration().threadID, h.threadID);
    if (!beginner) {
      // Called through the configuration to show that it leads to the callback set above and does
      // not merely exist.
      const auto choice = h.run(session->configuration().subAgentModel("big", "helper"));
      EXPECT_EQ(choice.note, "chosen");
    }
  }
  EXPECT_EQ(h.controller->session().permissionMode, "modelDecides");
  // The record in memory has the new mode at once, but its save runs in the background, so the
  // store has to be waited for. A timeout is not checked here; the next line then fails and shows
  // the stored value.
  h.pumpUntil([&] { return h.store->activeSession(h.threadID)->permissionMode == "modelDecides"; }, 5s);
  EXPECT_EQ(h.store->activeSession(h.threadID)->permissionMode, "modelDecides") << "the new mode was saved";
}

// Keeps the session and the approver alive after the controller has gone, and checks that neither
// holds on to it and that the approver can still be called.
TEST(AgentControllerTurns, ADroppedControllerIsDestroyedWhileItsSessionLivesAndItsApproverThenSkips) {
  AgentHarness h;
  auto& server = standIn();
  server.replies({scriptedText("Fine.")});
  AgentController::SessionPointer kept;
  // Takes a copy of the session pointer on its way through and leaves the sending itself to the
  // usual function.
  h.turn(AgentHarness::settings(server.port()), [&kept](AgentController::SessionPointer session) {
    kept = session;
    return AgentController::sending("Hi")(std::move(session));
  });
  ASSERT_TRUE(kept);
  // Fetched while the controller still exists, and called only after it has been destroyed.
  const auto approver = h.controller->approver();
  std::weak_ptr<AgentController> weak = h.controller;
  h.controller.reset();
  // Both the kept session and the approver are alive here, so a strong reference in either would
  // keep the controller from expiring.
  EXPECT_TRUE(weak.expired()) << "no reference cycle through the session";
  // Runs what the finished turn may have left on the main executor, now that the controller it
  // belonged to is gone.
  h.main.runUntilIdle();
  PendingAction action{"c1", AgentKit::PendingAction::Command{"ls", "."}, {}, std::nullopt, "run_command"};
  auto answer = conc::spawn(h.main, approver(action));
  ASSERT_TRUE(h.pumpUntil([&] { return answer.isDone(); }));
  // With nobody left to ask, the command is refused rather than approved, and the caller gets its
  // answer instead of waiting.
  EXPECT_EQ(answer.get(), ApprovalAnswer::skip);
}

}  // namespace agentcontrollertest
