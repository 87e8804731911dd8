// Checkpoints, rewinds and plan versions through the controller: a real
// checkpoint store on the project folder, the chat store on a SQLite file,
// the plan history file and whole turns against the llama-server stand-in.
#include <AgentKit/checkpoints/CheckpointManifest.hpp>
#include <AgentKit/plans/PlanHistory.hpp>

#include "AgentControllerFixture.hpp"

namespace agentcontrollertest {

using AgentKitTurnTests::scriptedCalls;
using AgentKitTurnTests::scriptedStream;
using AgentKitTurnTests::scriptedText;

// Returns the whole file. A missing file gives an empty string, the same as an empty one, so tests
// about deleted files ask fs::exists instead.
std::string rewindTestRead(const fs::path& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

AgentRunSettings autoEdits(int port) {
  auto s = AgentHarness::settings(port);
  s.mode = AgentKit::PermissionMode::auto_;
  return s;
}

// Three writes of the agent in one turn, then a reply.
void rewindTestWritingTurn(AgentHarness& h, const std::string& request) {
  auto& server = standIn();
  // Approval is given for everything beforehand, so none of the three writes waits for an answer
  // that no one in the test would give.
  h.controller->approveScope.set(AgentController::ApproveScope::everything);
  // One turn adds six messages to the thread: the request, the message with the three calls, three
  // results and the reply. The sequence numbers in the tests below count on this.
  server.replies({scriptedCalls({{"write_file", R"({"path":"a.txt","content":"agent a"})"},
                                 {"write_file", R"({"path":"b.txt","content":"agent b"})"},
                                 {"write_file", R"({"path":"c.txt","content":"agent c"})"}}),
                  scriptedText("Written.")});
  h.turn(autoEdits(server.port()), AgentController::sending(request));
}

TEST(AgentControllerCheckpoints, RowsTieCheckpointsToTheConversationAndFollowTheStore) {
  AgentHarness h;
  auto& c = *h.controller;
  // A manual checkpoint in an empty thread, with no session yet.
  h.run(c.createCheckpoint("Start"));
  ASSERT_EQ(c.checkpoints().size(), 1u);
  // A checkpoint carries the seq that the next message will get, which is 0 in an empty thread.
  EXPECT_EQ(c.checkpoints()[0].messageSeq, 0);
  EXPECT_EQ(c.checkpoints()[0].label, "Start");
  EXPECT_EQ(c.checkpoints()[0].snapshotPath,
            ChatKit::StoredCheckpoint::snapshotPathFor(h.store->checkpointFolder(c.session().id, h.threadID), 1));

  // Seven messages (seq 0 to 6): the next request gets seq 7.
  for (int i = 0; i < 7; ++i) h.store->appendMessage(i % 2 ? ChatRole::assistant : ChatRole::user, "m", h.threadID);
  // b.txt exists before the turn while a.txt and c.txt do not, so the checkpoint covers both a
  // file the agent overwrites and files it creates.
  std::ofstream(h.project / "b.txt") << "original b";
  rewindTestWritingTurn(h, "Write three files");
  ASSERT_EQ(c.checkpoints().size(), 2u);
  EXPECT_EQ(c.checkpoints()[1].messageSeq, 7) << "a turn's checkpoint belongs before its request";
  EXPECT_EQ(c.changedFiles().size(), 3u);
  EXPECT_EQ(c.checkpointContents().size(), 2u);
  EXPECT_EQ(c.projectFiles(), (std::vector<std::string>{"a.txt", "b.txt", "c.txt"}));

  // Between turns, after messages up to seq 12 (request, call, three results,
  // reply), through the live session.
  ASSERT_EQ(h.messages().back().seq, 12);
  h.run(c.createCheckpoint("Between"));
  // The row can arrive after createCheckpoint has finished, so the test pumps until it is there.
  ASSERT_TRUE(h.pumpUntil([&] { return c.checkpoints().size() == 3u; }));
  // The last message has seq 12, so the checkpoint belongs before seq 13.
  EXPECT_EQ(c.checkpoints()[2].messageSeq, 13);
  EXPECT_EQ(h.store->checkpoints(c.session()).size(), 3u);

  // Two manifests with one seq: the later one's summary is shown.
  auto copy = *c.checkpointStore->manifest(3);
  // The added file gives the copy a different summary; otherwise the test could not tell which of
  // the two manifests was shown.
  copy.files.push_back({"z.txt", false, std::nullopt, std::nullopt, std::nullopt, std::nullopt});
  // The folder is called 9, but the manifest inside still says seq 3, which makes the two collide
  // on one key of checkpointContents.
  fs::create_directories(c.checkpointStore->directory() / "9");
  std::ofstream(c.checkpointStore->directory() / "9" / "manifest.json") << copy.json();
  h.run(c.reloadCheckpoints());
  EXPECT_EQ(c.checkpointContents().at(3), copy.summary());
  EXPECT_NE(copy.summary(), c.checkpointStore->manifest(3)->summary());
  // The duplicate goes before retention is tested, so that only the three real checkpoints are
  // counted.
  fs::remove_all(c.checkpointStore->directory() / "9");

  // Retention drops the oldest checkpoint: its row goes at the next reload.
  c.checkpointStore->retention.maxCount = 2;
  // Pruning three checkpoints down to two drops seq 1 from the checkpoint store. The rows in the
  // controller and the chat store follow only when reloadCheckpoints compares them with it.
  c.checkpointStore->prune();
  h.run(c.reloadCheckpoints());
  ASSERT_EQ(c.checkpoints().size(), 2u);
  EXPECT_EQ(c.checkpoints()[0].seq, 2);
  EXPECT_EQ(h.store->checkpoints(c.session()).size(), 2u);

  // The user changes b.txt after the agent: only it conflicts, in order.
  std::ofstream(h.project / "b.txt") << "user b";
  // a.txt and c.txt still hold what the agent wrote, and missing.txt is not a file it changed, so
  // none of these conflicts.
  const auto conflicts = c.rewindConflicts({"a.txt", "b.txt", "missing.txt", "c.txt"});
  ASSERT_EQ(conflicts.size(), 1u);
  EXPECT_EQ(conflicts[0].relPath, "b.txt");
  EXPECT_EQ(conflicts[0].reason, AgentKit::RewindConflict::changed);

  // Restoring chosen files: the user's edit kept, then overwritten.
  auto kept = h.run(c.restoreFiles({"b.txt"}, false));
  // A conflict is not a failure: the call still returns a result, which names the file it left
  // alone.
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->conflicts.size(), 1u);
  EXPECT_EQ(rewindTestRead(h.project / "b.txt"), "user b");
  auto overwritten = h.run(c.restoreFiles({"b.txt"}, true));
  ASSERT_TRUE(overwritten);
  EXPECT_EQ(overwritten->restored, std::vector<std::string>{"b.txt"});
  // The content from before the agent's turn comes back, not "agent b", which the user had
  // overwritten.
  EXPECT_EQ(rewindTestRead(h.project / "b.txt"), "original b");
  const auto diff = h.run(c.changedFileDiff("a.txt"));
  EXPECT_TRUE(diff) << "a file the agent created differs from its missing copy";
}

TEST(AgentControllerCheckpoints, RewindingTheConversationBringsBackFilesAndCutsTheTranscript) {
  AgentHarness h;
  auto& c = *h.controller;
  auto& server = standIn();
  h.store->appendMessage(ChatRole::user, "Earlier", h.threadID);
  h.store->appendMessage(ChatRole::assistant, "Earlier reply", h.threadID);
  rewindTestWritingTurn(h, "Write three files");
  ASSERT_EQ(c.checkpoints().size(), 1u);
  // A copy, because the rewind below empties the list it comes from.
  const auto checkpoint = c.checkpoints()[0];
  // The two earlier messages have seq 0 and 1, so the request of the writing turn has seq 2.
  EXPECT_EQ(checkpoint.messageSeq, 2);
  ASSERT_FALSE(c.calls().empty());
  // A ready plan is set by hand so that the rewind has plan state to clear.
  c.planMode.set(true);
  c.planReady.set(true);
  c.planText.set("a plan");
  c.persistPlanState();
  ASSERT_EQ(c.session().planState, "ready");

  // During a turn both rewinds give nothing and change nothing.
  server.replies({scriptedStream({{{"pause_ms", 3000}}, {{"content", "Slow."}}})});
  c.runTurn(AgentHarness::model(), autoEdits(server.port()), AgentController::sending("Wait"));
  // The turn is still in its three-second pause here. An empty result means the rewind was
  // refused, even with overwriting allowed.
  EXPECT_FALSE(h.run(c.rewindConversation(checkpoint, true)));
  EXPECT_FALSE(h.run(c.restoreFiles({"a.txt"}, true)));
  EXPECT_TRUE(fs::exists(h.project / "a.txt"));
  ASSERT_TRUE(h.pumpUntil([&] { return h.closedTurns == 2; }));
  // The slow turn ran without plan mode, so the ready state is set again before the rewind that
  // has to clear it.
  c.planMode.set(true);
  c.planReady.set(true);
  c.persistPlanState();

  const int storedBefore = h.storedCalls;
  // Overwriting is off, yet the files go, because they are unchanged since the agent wrote them.
  // They did not exist at the checkpoint, so going back to it means deleting them.
  auto result = h.run(c.rewindConversation(checkpoint, false));
  ASSERT_TRUE(result);
  EXPECT_FALSE(fs::exists(h.project / "a.txt"));
  EXPECT_FALSE(fs::exists(h.project / "c.txt"));
  const auto messages = h.messages();
  // Everything from seq 2 on is gone, including the slow turn that came after the checkpoint; only
  // the messages with seq 0 and 1 are left.
  ASSERT_EQ(messages.size(), 2u) << "archived from the checkpoint's request on";
  EXPECT_EQ(messages[1].content, "Earlier reply");
  // The checkpoint that was rewound to goes as well, since the request it belonged to is no longer
  // in the thread.
  EXPECT_TRUE(c.checkpoints().empty());
  EXPECT_TRUE(h.store->checkpoints(c.session()).empty());
  EXPECT_TRUE(c.calls().empty());
  EXPECT_FALSE(c.lastEnd());
  EXPECT_FALSE(c.planReady());
  EXPECT_FALSE(c.planText());
  EXPECT_NE(c.session().planState, "ready");
  // The live session holds its own history. If only the stored transcript were cut, the next
  // request would still carry the removed messages.
  const auto history = conc::spawn(conc::globalExecutor(), c.agent()->history()).get();
  EXPECT_EQ(history.size(), 2u) << "the session keeps the remaining messages";
  EXPECT_EQ(h.storedCalls, storedBefore + 1) << "the thread's owner hears of the cut";

  server.replies({scriptedText("Again.")});
  h.turn(AgentHarness::settings(server.port()), AgentController::sending("Next"));
  // The rewind is counted and reported with the next turn that finishes.
  EXPECT_EQ(h.finished.back().rewinds, 1);

  // A failing chat store during a rewind reaches the caller.
  rewindTestWritingTurn(h, "Write again");
  ASSERT_FALSE(c.checkpoints().empty());
  // Reads start to fail only now, after the turn has made its checkpoint. The rewind is spawned as
  // a task so that its exception stays there until get() throws it.
  h.backend->failReads = true;
  auto failing = conc::spawn(h.main, c.rewindConversation(c.checkpoints().back(), true));
  ASSERT_TRUE(h.pumpUntil([&] { return failing.isDone(); }));
  EXPECT_THROW(failing.get(), std::exception);
  h.backend->failReads = false;
}

TEST(AgentControllerPlans, PlanModeApprovalsAndRestoredVersions) {
  AgentHarness h;
  auto& c = *h.controller;
  auto& server = standIn();
  auto planning = AgentHarness::settings(server.port());
  planning.planMode = true;

  // No change while a turn runs, not even planReady.
  server.replies({scriptedStream({{{"pause_ms", 1500}}, {{"content", "1. Look.\n2. Change."}}})});
  // Switching plan mode on stores "planning" at once, before any turn has run.
  c.setPlanMode(true);
  EXPECT_EQ(c.session().planState, "planning");
  c.runTurn(AgentHarness::model(), planning, AgentController::sending("Plan"));
  // Set by hand in the middle of the turn: setPlanMode(false) would clear it between turns, so its
  // survival shows that the call did nothing at all.
  c.planReady.set(true);
  c.setPlanMode(false);
  EXPECT_TRUE(c.planMode());
  EXPECT_TRUE(c.planReady());
  EXPECT_FALSE(c.restorePlanVersion(1));
  ASSERT_TRUE(h.pumpUntil([&] { return h.closedTurns == 1; }));
  // When the turn closes, its reply becomes the plan text and is recorded as version 1, written by
  // the agent.
  EXPECT_EQ(c.session().planState, "ready");
  EXPECT_EQ(c.planText(), "1. Look.\n2. Change.");
  ASSERT_EQ(c.planVersions().size(), 1u);
  EXPECT_EQ(c.planVersions()[0].author, AgentKit::PlanVersion::Author::agent);

  // Approving without an edit marks the agent's version; no new one.
  c.approvePlan(std::nullopt);
  // Approval without an edit only sets approvedAt on version 1.
  ASSERT_EQ(c.planVersions().size(), 1u);
  EXPECT_TRUE(c.planVersions()[0].approvedAt);

  // Approving with an edit while the agent's plan is not recorded yet: two versions.
  c.planText.set("A new plan.");
  // Both texts now hold a plan that the history does not know, as the history still ends at
  // version 1.
  c.modelPlanText.set("A new plan.");
  // The agent's text is recorded first as version 2, then the edit as version 3 by the user.
  // Without the first step the history would lose what the user started from. Only version 3, the
  // text that was approved, gets approvedAt.
  c.approvePlan(std::string("A new plan, edited."));
  ASSERT_EQ(c.planVersions().size(), 3u);
  EXPECT_EQ(c.planVersions()[1].author, AgentKit::PlanVersion::Author::agent);
  EXPECT_EQ(c.planVersions()[2].author, AgentKit::PlanVersion::Author::user);
  EXPECT_TRUE(c.planVersions()[2].approvedAt);
  EXPECT_FALSE(c.planVersions()[1].approvedAt);

  // Restoring the model's own plan (version 2) is not a restored plan.
  auto restored = c.restorePlanVersion(2);
  ASSERT_TRUE(restored);
  EXPECT_EQ(c.planText(), "A new plan.");
  EXPECT_EQ(c.restoredPlanFrom(), std::nullopt);
  EXPECT_TRUE(c.planReady());
  // Restoring version 1 makes a version from 1; restoring that one again still points at 1.
  restored = c.restorePlanVersion(1);
  ASSERT_TRUE(restored);
  EXPECT_EQ(c.restoredPlanFrom(), 1);
  // The restored version has a number of its own. Restoring that number must lead back to its
  // origin, so restoredPlanFrom gives 1 and not the number of the copy.
  const auto again = restored->number;
  restored = c.restorePlanVersion(again);
  ASSERT_TRUE(restored);
  EXPECT_EQ(c.restoredPlanFrom(), 1);
  EXPECT_EQ(c.session().planState, "ready");
  EXPECT_FALSE(c.restorePlanVersion(99));

  // Turning plan mode off clears everything and stores no state.
  c.setPlanMode(false);
  EXPECT_FALSE(c.planReady());
  EXPECT_FALSE(c.planText());
  EXPECT_FALSE(c.restoredPlanFrom());
  EXPECT_EQ(c.session().planState, std::nullopt);
  // Saving runs as a task, so the stored row is read only after it is done; this checks the
  // database as well as the session in memory.
  auto last = c.saveSession();
  ASSERT_TRUE(h.pumpUntil([&] { return last.isDone(); }));
  EXPECT_EQ(h.store->sessions(h.threadID).back().planState, std::nullopt);
}

TEST(AgentControllerPlans, RestoringTheStoredReadyStateAndSavingOnlyChanges) {
  struct Case {
    std::string name;
    std::vector<std::pair<ChatRole, std::string>> transcript;
    bool pendingVersion;
    // The plan text expected after restoring; empty when there is no plan to show, in which case
    // planReady must be off too.
    std::optional<std::string> shown;
    std::string stored;
  };
  const std::vector<Case> cases{
      {"ends in a reply", {{ChatRole::user, "Plan"}, {ChatRole::assistant, "The plan."}}, false, "The plan.", "ready"},
      {"restored version waits",
       {{ChatRole::user, "Plan"}, {ChatRole::assistant, "The plan."}},
       true,
       "Old plan.",
       "ready"},
      {"ends in a tool call", {{ChatRole::user, "Plan"}}, false, std::nullopt, "planning"},
  };
  for (const auto& k : cases) {
    AgentHarness h;
    for (const auto& [role, text] : k.transcript) h.store->appendMessage(role, text, h.threadID);
    // True only for the third case. Its transcript then ends in an assistant message with a tool
    // call and no text, so there is no reply that could be the plan.
    if (!k.pendingVersion && !k.shown) {
      EngineKit::ChatToolCall call;
      call.id = "call_0";
      call.function.name = "read_file";
      call.function.arguments = R"({"path":"a.txt"})";
      h.store->appendMessage(ChatRole::assistant, "", h.threadID, std::nullopt, std::nullopt,
                             {ChatKit::MessagePart::toolCall(call)});
    }
    if (k.pendingVersion) {
      // The history is written to the harness's session folder before the controller is rebuilt,
      // so the new controller finds it there.
      const AgentKit::PlanHistory history(h.dir.path() / "session");
      const auto now = std::chrono::system_clock::now();
      history.record("Old plan.", AgentKit::PlanVersion::Author::agent, now);
      history.record("The plan.", AgentKit::PlanVersion::Author::agent, now);
      // Versions 1 and 2 are the old plan and the model's plan; restoring 1 puts the old text back
      // on top. The waiting plan therefore differs from the last reply in the transcript.
      history.restore(1, now);
    }
    h.stored.planState = "ready";
    h.store->updateSession(h.stored);
    // The ready state has to be in the store before a new controller is built from it. The old
    // controller is dropped first, so that two never work on one session.
    h.controller.reset();
    h.build();
    auto& c = *h.controller;
    // Plan mode is on as soon as the controller is built; the plan's text and readiness come only
    // with restorePlanState.
    ASSERT_TRUE(c.planMode()) << k.name;
    h.run(c.restorePlanState());
    EXPECT_EQ(c.planText(), k.shown) << k.name;
    EXPECT_EQ(c.planReady(), k.shown.has_value()) << k.name;
    auto last = c.saveSession();
    ASSERT_TRUE(h.pumpUntil([&] { return last.isDone(); }));
    // Without a plan to show, the stored "ready" falls back to "planning"; in the other two cases
    // it stays.
    EXPECT_EQ(h.store->sessions(h.threadID).back().planState, k.stored) << k.name;
    if (k.pendingVersion) {
      EXPECT_EQ(c.restoredPlanFrom(), 1) << k.name;
      // The text shown comes from the history, while the model's own plan is still the last reply,
      // which is how the controller knows the plan is a restored one.
      EXPECT_EQ(c.modelPlanText(), "The plan.") << k.name;
    } else if (k.shown) {
      // This case starts without a history, so restoring records the reply from the transcript as
      // its first version.
      ASSERT_EQ(c.planVersions().size(), 1u) << k.name;
      EXPECT_EQ(c.planVersions()[0].text, *k.shown) << k.name;
    }
  }
  // persistPlanState twice with no change saves once.
  AgentHarness h;
  int saves = 0;
  auto watch = h.controller->registrar().observe([&](std::string_view property) {
    if (property == "session") ++saves;
  });
  h.controller->planMode.set(true);
  h.controller->persistPlanState();
  h.controller->persistPlanState();
  // The first call changes the state from none to "planning" and so changes the session; the
  // second finds the same state and leaves it alone.
  EXPECT_EQ(saves, 1);
  auto last = h.controller->saveSession();  // nothing may land after the harness is gone
  ASSERT_TRUE(h.pumpUntil([&] { return last.isDone(); }));
}

}  // namespace agentcontrollertest
