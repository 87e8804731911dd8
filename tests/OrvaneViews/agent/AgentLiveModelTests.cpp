// The live agent section's view model over a real agent controller, a real
// chat store and the llama-server stand-in with scripted replies: the
// approval card's answers reach the session (and a second answer changes
// nothing), the approve-all confirmation sets the scope, a question is
// answered by a choice or a typed answer, a failed turn offers its recovery,
// the plan banner's edited plan is recorded, and the waiting messages are
// edited and sent.
#include <Orvane/Views/agent/AgentLiveModel.hpp>

#include <fstream>

#include "AgentLiveFixture.hpp"

namespace {

using namespace agentlivetest;

using AgentLiveModelTest = agentlivetest::AgentLiveFixture;

// Two turns run on one fixture, the first approved and the second skipped. The second pass uses
// another file name, so a file left by the first cannot make the skip look like a write.
TEST_F(AgentLiveModelTest, ApprovingOrSkippingAFileChangeReachesTheSessionOnce) {
  for (const bool approve : {true, false}) {
    // closedTurns keeps counting over both passes, so the end of this turn is recognised as one
    // more than the value held here.
    const int closed = h.closedTurns;
    const auto file = approve ? "notes.txt" : "skipped.txt";
    // Inside the raw string, \n stays a backslash and an n, which JSON turns into a line break.
    // The content is therefore the single line "hi", and the last diff row reads "+ hi". The
    // second reply lets the turn finish once the call has been answered.
    startTurn({scriptedCalls({{"write_file", std::string(R"({"path":")") + file + R"(","content":"hi\n"})"}}),
               scriptedText("Done.")});
    ASSERT_TRUE(h.pumpUntil([&] { return model->approval(); }));
    EXPECT_FALSE(model->statusLine()) << "the card takes the status line's place";
    EXPECT_EQ(model->approvalTitle(), QStringLiteral("Create %1?").arg(file));
    EXPECT_EQ(model->approvalIcon(), "pencil");
    EXPECT_EQ(model->approvalBody(), "diff");
    // The list must not be empty before constFirst() and constLast() are called on it, so this
    // check ends the test instead of letting it go on.
    ASSERT_FALSE(model->diffRows().isEmpty());
    EXPECT_EQ(model->diffRows().constFirst().toMap().value("kind").toString(), "header");
    EXPECT_EQ(model->diffRows().constLast().toMap().value("text").toString(), "+ hi");
    EXPECT_EQ(model->primaryTitle(), "Apply");
    EXPECT_EQ(model->approveAllTitle(), QStringLiteral("Approve All Edits\u2026")) << "beginner mode";
    EXPECT_FALSE(model->alwaysAllowButton());
    if (approve) {
      model->approve();
    } else {
      model->skip();
    }
    // No events are pumped between the answer and this check, so the pending action has to be
    // cleared inside approve() or skip() itself.
    EXPECT_FALSE(model->approval()) << "the card goes with the controller's pending action";
    // This matters most in the skip pass: if the late approval counted, the file would be written
    // and the counts would be 1 approval instead of 0.
    model->approve();  // an answer for an action already answered
    ASSERT_TRUE(h.pumpUntil([&] { return h.closedTurns == closed + 1; }));
    EXPECT_EQ(fs::exists(h.project / file), approve);
    EXPECT_EQ(h.finished.back().approvals, approve ? 1 : 0);
    EXPECT_EQ(h.finished.back().denials, approve ? 0 : 1);
    EXPECT_TRUE(model->turnEndNotice().isEmpty()) << "a finished turn shows no notice";
    EXPECT_FALSE(model->failedTurn());
  }
}

TEST_F(AgentLiveModelTest, ConfirmingApproveAllEditsSetsTheScopeAndApproves) {
  startTurn({scriptedCalls({{"write_file", R"({"path":"a.txt","content":"x"})"}}), scriptedText("Done.")});
  ASSERT_TRUE(h.pumpUntil([&] { return model->approval(); }));
  EXPECT_EQ(model->confirmTitle(), "Approve all file edits in this session?");
  EXPECT_EQ(model->confirmButton(), "Approve All Edits");
  // One call does two things: it widens the scope and answers the action that is already waiting.
  // With the scope alone the card would stay up and the turn below would never close.
  model->confirmApproveAll();
  EXPECT_EQ(h.controller->approveScope(), Orvane::AgentController::ApproveScope::edits);
  ASSERT_TRUE(h.pumpUntil([&] { return h.closedTurns == 1; }));
  EXPECT_TRUE(fs::exists(h.project / "a.txt"));
  EXPECT_EQ(h.finished.back().approvals, 1);
}

TEST_F(AgentLiveModelTest, PowerModeCommandsOfferTheMenuAndSayWhereTheyRun) {
  // The mode changes the wording and the controls: power mode gives "Approve All…" and the
  // always-allow menu, where beginner mode gives "Approve All Edits…" and no always-allow button.
  settings.mode.set(Orvane::AppMode::power);
  h.controller->shellMode.set(AgentKit::ShellMode::ask);
  // The turn is started by hand so that its own settings carry the ask mode; the controller's
  // shell mode is set to the same value above.
  auto run = AgentHarness::settings(standIn().port());
  run.shellMode = AgentKit::ShellMode::ask;
  standIn().replies({scriptedCalls({{"run_command", R"({"command":"echo hi"})"}}), scriptedText("Done.")});
  h.controller->runTurn(AgentHarness::model(), run, Orvane::AgentController::sending("Run it"));
  ASSERT_TRUE(h.pumpUntil([&] { return model->approval(); }));
  EXPECT_EQ(model->approvalTitle(), "Run a command?");
  EXPECT_EQ(model->approvalSubtitle(), "In project") << "the project folder's name for the project folder";
  EXPECT_EQ(model->approvalBodyText(), "echo hi");
  EXPECT_TRUE(model->alwaysAllowMenu());
  EXPECT_EQ(model->approveAllTitle(), QStringLiteral("Approve All\u2026"));
  EXPECT_EQ(model->confirmTitle(), "Approve everything in this session?");
  model->skip();
  // A skipped command does not end the turn by itself: the model still gets its second reply, and
  // the test waits for that before the fixture goes away.
  ASSERT_TRUE(h.pumpUntil([&] { return h.closedTurns == 1; }));
}

TEST_F(AgentLiveModelTest, AQuestionIsAnsweredByAChoiceOrATrimmedTypedAnswer) {
  h.lendQuestions();
  for (const bool typed : {false, true}) {
    const int closed = h.closedTurns;
    startTurn({scriptedCalls({{"ask_user", R"({"question":"Which file?","choices":["a.txt","b.txt"]})"}}),
               scriptedText("Thanks.")});
    ASSERT_TRUE(h.pumpUntil([&] { return model->question(); }));
    EXPECT_TRUE(model->statusLine()) << "a question keeps the status line";
    EXPECT_EQ(model->questionText(), "Which file?");
    ASSERT_EQ(model->questionChoices().size(), 2);
    const auto second = model->questionChoices().at(1).toMap();
    EXPECT_EQ(second.value("title").toString(), "b.txt");
    // The digit is the position counted from one, so the choice at index 1 gets 2, and its help
    // text names the same key, Alt+2.
    EXPECT_EQ(second.value("digit").toInt(), 2);
    EXPECT_EQ(second.value("help").toString(), QStringLiteral("Answer \u201Cb.txt\u201D (Alt+2)"));
    const auto firstID = model->questionID();
    if (typed) {
      // The text is trimmed before it is judged: " \n " becomes empty, so the call returns false
      // and the question stays open, while "  c.txt \n" is sent as "c.txt" and returns true.
      EXPECT_FALSE(model->answerTyped(" \n "));
      EXPECT_TRUE(model->question()) << "a blank answer sends nothing";
      EXPECT_TRUE(model->answerTyped("  c.txt \n"));
    } else {
      model->answerChoice("b.txt");
    }
    EXPECT_FALSE(model->question());
    ASSERT_TRUE(h.pumpUntil([&] { return h.closedTurns == closed + 1; }));
    // The last request of the turn is the one made after the answer, so the answer has to be in
    // its text.
    const auto requests = standIn().chatRequests();
    ASSERT_FALSE(requests.empty());
    EXPECT_NE(requests.back().dump().find(typed ? "c.txt" : "b.txt"), std::string::npos)
        << "the answer reached the model";
    // "c.txt" is not among the offered choices, so it can only come from the typed answer. Finding
    // no copy with the two leading blanks shows that the trimming happens before sending.
    if (typed) {
      EXPECT_EQ(requests.back().dump().find("  c.txt"), std::string::npos);
    }
  }
}

// No turn runs here. The test writes the controller's values directly and reads the model after
// each change, so the order of the steps decides which state each check sees.
TEST_F(AgentLiveModelTest, AFailedTurnOffersRetryAndItsRecovery) {
  // Both the message and the end of the turn are set. With an engine error the card already
  // explains the failure, so the separate error line is held back.
  h.controller->errorMessage.set("The engine stopped.");
  h.controller->lastEnd.set(TurnEnd::engineError("socket closed"));
  EXPECT_TRUE(model->failedTurn());
  EXPECT_TRUE(model->failedEngine());
  EXPECT_EQ(model->failedTitle(), "The turn failed");
  EXPECT_EQ(model->failedExplanation(), "socket closed");
  EXPECT_FALSE(model->errorLine()) << "the failure is shown once";
  EXPECT_FALSE(model->retryEnabled());
  // The recovery depends on the loaded model: without one it is "Reload Model", and after
  // loadModel() below it becomes "Get Help".
  EXPECT_EQ(model->recoveryTitle(), "Reload Model");
  model->retry();
  EXPECT_FALSE(h.controller->isRunning()) << "no model: retry does nothing";
  // Reload Model loads the inspected model again (which, with no engine
  // here, ends at once saying that the engine is missing).
  Orvane::InspectedModel inspected;
  inspected.info.displayName = "Tiny";
  state->models.inspected.set(inspected);
  // The status has to be empty first, so that an entry found after recover() can only come from
  // that call.
  ASSERT_FALSE(state->status.status());
  model->recover();
  ASSERT_TRUE(state->status.status()) << "Reload Model tried no load";
  const auto* failed = state->status.status()->errorValue();
  ASSERT_NE(failed, nullptr);
  EXPECT_EQ(failed->kind(), OrvaneCore::UserFacingError::Case::engineMissing);
  // The missing-engine error is cleared so that the next checks see only the effect of the loaded
  // model.
  state->status.status.set(std::nullopt);

  loadModel();
  EXPECT_TRUE(model->retryEnabled());
  EXPECT_EQ(model->recoveryTitle(), "Get Help");
  // A model is loaded by now, so it is the loading status alone that turns retry off again.
  state->status.status.set(Orvane::StatusItem::loading("tiny", EngineKit::LoadPhase{}));
  EXPECT_FALSE(model->retryEnabled()) << "no retry during a load";

  // The two summaries in this test share the 5'000 and differ in their last two numbers: 0 and 0
  // give an empty text, 1 and 2 give a row.
  h.controller->lastRunSummary.set(ChatKit::RunSummary{OrvaneCore::Date{}, 5'000, 0, 0});
  h.controller->lastEnd.set(TurnEnd::callLimit(1000));
  EXPECT_TRUE(model->summaryText().isEmpty()) << "no summary row without steps";
  // The test has not touched the error message since its start. It was hidden for the engine error
  // and shows now, because this kind of end explains something else.
  EXPECT_TRUE(model->errorLine());
  EXPECT_EQ(model->failedExplanation(),
            "The agent made 1000 tool calls, the most one turn may make. Continue to let it carry on with fresh "
            "limits.");
  h.controller->lastRunSummary.set(ChatKit::RunSummary{OrvaneCore::Date{}, 5'000, 1, 2});
  EXPECT_FALSE(model->summaryText().isEmpty());

  // A cancelled turn is not a failure: the card goes away, and a short notice with a Continue
  // offer takes its place.
  h.controller->lastEnd.set(TurnEnd::cancelled());
  EXPECT_FALSE(model->failedTurn());
  EXPECT_EQ(model->turnEndNotice(), "Stopped.");
  EXPECT_TRUE(model->turnEndContinue());
}

TEST_F(AgentLiveModelTest, ThePlanBannerRecordsAnEditedPlanAndLeavesPlanMode) {
  // The banner needs plan mode, a ready plan and no running turn. These lines set the first two,
  // and the current text starts out equal to the model's own text.
  h.controller->setPlanMode(true);
  h.controller->planText.set("1. Read\n2. Write");
  h.controller->modelPlanText.set("1. Read\n2. Write");
  h.controller->planReady.set(true);
  EXPECT_TRUE(model->planBanner());
  EXPECT_TRUE(model->canEditPlan());
  EXPECT_FALSE(model->hasChatModel()) << "approving waits for a model";
  EXPECT_FALSE(model->planIsApprovable("1. Read"));
  EXPECT_TRUE(model->planHistoryTitle().isEmpty());
  // Both texts are compared without their outer blanks, so the extra space and line break here are
  // no edit, while changing "Write" to "Wrote" is one.
  EXPECT_EQ(model->planApproveTitle(" 1. Read\n2. Write\n", "1. Read\n2. Write"), "Approve Plan");
  EXPECT_EQ(model->planApproveTitle("1. Read\n2. Wrote", "1. Read\n2. Write"), "Approve Edited Plan");
  // The first text has é as one character, the second as e followed by a combining accent. A plain
  // string comparison would call them different, so they have to be normalised first.
  EXPECT_FALSE(model->planIsEdited(QStringLiteral("caf\u00E9"), QStringLiteral("cafe\u0301")))
      << "canonically equal texts are unedited";

  // The flag is set by hand, with no turn behind it, so the test must also clear it again before
  // it can approve the plan.
  h.controller->isRunning.set(true);
  EXPECT_FALSE(model->planBanner()) << "the banner (and its sheet) goes when a turn starts";
  EXPECT_TRUE(model->planningLabel());
  model->leavePlanMode();
  EXPECT_TRUE(h.controller->planMode()) << "leaving plan mode during a turn does nothing";
  h.controller->isRunning.set(false);

  loadModel();
  EXPECT_TRUE(model->planIsApprovable("1. Read"));
  // Approving leaves plan mode and puts the edited text at the end of the version list with its
  // approval time set. The last entry is therefore the one that was approved.
  model->approveEditedPlan("1. Read\n2. Write tests");
  EXPECT_FALSE(h.controller->planMode());
  ASSERT_FALSE(h.controller->planVersions().empty());
  EXPECT_EQ(h.controller->planVersions().back().text, "1. Read\n2. Write tests");
  EXPECT_TRUE(h.controller->planVersions().back().approvedAt);
}

TEST_F(AgentLiveModelTest, WaitingMessagesAreEditedRemovedAndSentTogether) {
  h.controller->queuedMessages.set({"one", "two", "three"});
  EXPECT_TRUE(model->queue());
  EXPECT_EQ(model->queueHeader(), "Not sent: the turn stopped first");
  EXPECT_FALSE(model->canSendNow()) << "no chat model";
  loadModel();
  EXPECT_TRUE(model->canSendNow());

  model->editQueued(0);
  EXPECT_EQ(model->editingQueued(), 0);
  EXPECT_FALSE(model->canSendNow()) << "not while a message is in edit";
  model->editQueued(1);  // a second pencil ends the first edit unchanged
  EXPECT_EQ(model->editingQueued(), 1);
  // saveQueuedEdit() takes no index: it writes to the message in edit, here index 1, and trims the
  // text to "TWO".
  model->saveQueuedEdit("  TWO \n");
  EXPECT_EQ(h.controller->queuedMessages(), (std::vector<std::string>{"one", "TWO", "three"}));
  model->editQueued(2);
  model->saveQueuedEdit(" \n ");
  EXPECT_EQ(h.controller->queuedMessages(), (std::vector<std::string>{"one", "TWO"})) << "blank Save removes";
  model->editQueued(1);
  // The list shrinks to one message here, so an edit index left at 1 would point past its end; -1
  // stands for no edit.
  model->removeQueued(1);
  EXPECT_EQ(model->editingQueued(), -1) << "removing the message in edit ends the edit";
  EXPECT_EQ(model->queuedMessages(), QStringList{"one"});

  h.controller->queuedMessages.set({"a", "b", "c"});
  // Taking the messages joins them with a blank line between them and empties the queue in the
  // same call, so they cannot be sent twice.
  EXPECT_EQ(h.controller->takeQueuedForSending(), "a\n\nb\n\nc");
  EXPECT_FALSE(model->queue());
  h.controller->queuedMessages.set({"a"});
  // The header depends on the running flag: the same waiting message reads as not sent while idle
  // and as waiting during a turn.
  h.controller->isRunning.set(true);
  EXPECT_EQ(model->queueHeader(), "Waiting for the agent's next step");
  EXPECT_EQ(model->queueChip(), "1 waiting");
  h.controller->isRunning.set(false);
}

}  // namespace

namespace {

TEST_F(AgentLiveModelTest, WaitingMessagesShowAChipPerNamedFile) {
  // Only src/main.cpp is created. docs/gone.md is named in the message but never made, which gives
  // the chip for a missing file.
  fs::create_directories(h.project / "src");
  std::ofstream(h.project / "src/main.cpp") << "int main() {}\n";
  const auto absolute = (h.project / "src/main.cpp").string();
  // One file is named twice, once with "./" and once by its absolute path. Both must come down to
  // src/main.cpp, relative to the project, to count as one.
  h.controller->queuedMessages.set({"Look at @./src/main.cpp and @" + absolute +
                                    " with @skill:review, @session:x "
                                    "and @docs/gone.md"});
  // The outer list has one entry for each waiting message, and the inner list holds that message's
  // chips.
  ASSERT_EQ(model->queuedChips().size(), 1);
  const auto chips = model->queuedChips().at(0).toList();
  ASSERT_EQ(chips.size(), 2) << "one chip for the file named twice, none for skills and sessions";
  EXPECT_EQ(chips[0].toMap().value("text").toString(), "src/main.cpp");
  EXPECT_EQ(chips[0].toMap().value("icon").toString(), "doc.text");
  EXPECT_EQ(chips[1].toMap().value("text").toString(), "docs/gone.md: not in this project");
  EXPECT_TRUE(chips[1].toMap().value("missing").toBool());
  EXPECT_EQ(chips[0].toMap().value("removeHelp").toString(), "Take src/main.cpp off this message");

  // Taking a chip off edits the text of message 0. The chips follow from that text, so their
  // number falls from two to one.
  model->removeMention("docs/gone.md", 0);
  EXPECT_EQ(h.controller->queuedMessages().front().find("gone.md"), std::string::npos);
  EXPECT_EQ(model->queuedChips().at(0).toList().size(), 1);
}

}  // namespace

namespace {

TEST_F(AgentLiveModelTest, DroppedFilesGoIntoTheDraftOfTheRowInEditElseIntoTheMessage) {
  fs::create_directories(h.project / "src");
  std::ofstream(h.project / "src/a.cpp") << "a\n";
  const auto file = QUrl::fromLocalFile(QString::fromStdString((h.project / "src/a.cpp").string()));
  h.controller->queuedMessages.set({"first", "second"});
  // An empty list and a web address both give false: there has to be a local file before a drop is
  // taken.
  EXPECT_FALSE(model->dropFiles(0, {}, "")) << "a drop of text only is refused";
  EXPECT_FALSE(model->dropFiles(0, {QUrl("https://example.com/a.cpp")}, ""));

  model->editQueued(1);
  QString draft;
  // A drop on the row in edit hands its result back through this signal, since the typed text
  // lives in the view and not in the queue.
  QObject::connect(model.get(), &AgentLiveModel::draftFilesAdded, [&](const QString& d) { draft = d; });
  EXPECT_TRUE(model->dropFiles(1, {file}, "second, edited"));
  EXPECT_EQ(draft, "second, edited @src/a.cpp");
  EXPECT_EQ(h.controller->queuedMessages()[1], "second") << "only the draft changed";
  // With no row in edit, the next drop goes straight into the stored message.
  model->cancelQueuedEdit();

  EXPECT_TRUE(model->dropFiles(0, {file}, ""));
  EXPECT_EQ(h.controller->queuedMessages()[0], "first @src/a.cpp");
  EXPECT_EQ(model->queuedChips().at(0).toList().size(), 1);
}

}  // namespace
