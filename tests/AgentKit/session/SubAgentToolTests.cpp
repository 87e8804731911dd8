// Whole turns that hand work to sub-agents: explore questions answered by
// read-only loops, and a delegated child session whose approvals, progress
// and file changes reach the parent.
#include "AgentTurnFixture.hpp"

#include <algorithm>

#include <AgentKit/agents/DelegationGate.hpp>

namespace AgentKitTurnTests {

namespace fs = std::filesystem;
using AgentKit::AgentPersona;
using AgentKit::ApprovalAnswer;
using AgentKit::PendingAction;
using AgentKit::ToolOutcome;

// Adds a turn that can be cancelled midway. sendTurn gives back control when the turn is over,
// while startTurn returns at once and leaves a handle, so that a test, or an approver running
// inside the turn, can stop it.
class SubAgentTurnTest : public AgentTurnTest {
 protected:
  // Just the name and the model vary between the tests; without a model argument the persona's
  // model stays unset.
  static AgentPersona subAgentPersona(const std::string& name, std::optional<std::string> model = std::nullopt) {
    return AgentPersona(name, "Do it well.", std::nullopt, "", std::move(model), {}, std::nullopt, false,
                        AgentKit::AgentOptions{});
  }
  // Each match overwrites the one before, so the newest result of the tool wins. A tool that gave
  // no result yields nullopt, which makes a comparison fail instead of reading a missing value.
  std::optional<ToolOutcome> lastOutcome(const std::string& tool) {
    std::optional<ToolOutcome> found;
    for (const auto& r : eventsOf<AE::ToolResult>())
      if (r.name == tool) found = r.outcome;
    return found;
  }
  // The handle is stored under the lock, so that a task of the turn that
  // stops it (stopTurn) never reads it half assigned.
  void startTurn() {
    std::lock_guard lock(runningLock);
    running = conc::spawn(pool, session->send("Do the task."));
  }
  // Needs an earlier startTurn, because the handle is dereferenced without a check.
  void stopTurn() {
    std::lock_guard lock(runningLock);
    running->cancel();
  }

  // The test's own thread calls get and cancel without this lock; that holds because the same
  // thread assigned the handle in startTurn.
  std::mutex runningLock;
  std::optional<conc::TaskHandle<TurnEnd>> running;
};

// Counts how many sub-sessions are open at each moment by walking the events in order.
TEST_F(SubAgentTurnTest, ExploreRunsThreeQuestionsTwoAtATime) {
  makeSession(turnConfiguration());
  std::vector<json> replies{
      scriptedCalls({{"explore", json{{"tasks", {"Where is a?", "Where is b?", "Where is c?"}}}.dump()}})};
  // The pause keeps the first worker busy while the second starts; with instant answers one could
  // end before the other began, and the highest count would be 1. All three answers are alike
  // because which question gets which reply is not fixed.
  for (int i = 0; i < 3; ++i) replies.push_back(scriptedStream({{{"pause_ms", 200}}, {{"content", "Found."}}}));
  replies.push_back(scriptedText("Done."));
  server->replies(replies);
  ASSERT_EQ(sendTurn(), TurnEnd::finished());

  // A start event has no summary and an end event has one. Start, start, end, start, end, end
  // moves `now` through 1, 2, 1, 2, 1, 0, so `most` ends at 2.
  int now = 0, most = 0;
  std::vector<std::int64_t> starts;
  for (const auto& e : eventsOf<AE::SubSession>()) {
    EXPECT_EQ(e.callID, "call_0");
    if (!e.summary) {
      starts.push_back(e.index);
      most = std::max(most, ++now);
    } else {
      --now;
      EXPECT_EQ(*e.summary, "Found.");
    }
  }
  // The two workers that start at once report in either order; the third
  // starts only after one of them ended.
  ASSERT_EQ(starts.size(), 3u);
  // Checked before the sort, which would lose the order of arrival.
  EXPECT_EQ(starts[2], 2);
  std::sort(starts.begin(), starts.end());
  EXPECT_EQ(starts, (std::vector<std::int64_t>{0, 1, 2}));
  EXPECT_EQ(most, 2);
  // The report lists the tasks in the order they were asked and numbers them from 1, while the
  // events count from 0.
  EXPECT_EQ(lastOutcome("explore"), ToolOutcome::done("### Sub-task 1: Where is a?\nFound.\n\n### Sub-task 2: Where is "
                                                      "b?\nFound.\n\n### Sub-task 3: Where is c?\nFound."));
}

// The agent is asked for as "Scout" and reported under its persona's own name, "scout".
TEST_F(SubAgentTurnTest, ExploreReadsASkillTheUserDisabledAndNamesTheAgent) {
  fs::create_directories(project.path() / ".agents" / "skills" / "house-style");
  std::ofstream(project.path() / ".agents" / "skills" / "house-style" / "SKILL.md")
      << "---\nname: house-style\ndescription: How we write\n---\nUse tabs.\n";
  auto c = turnConfiguration();
  c.skillSources = {AgentKit::AgentSkill::Source::projectAgents};
  // The project's one skill is switched off here, yet the sub-agent's read_skill must still return
  // its text.
  c.disabledSkillNames = {"house-style"};
  c.subAgents = {subAgentPersona("scout")};
  makeSession(c);
  // The parent takes the first and the last reply; the two between go to the sub-agent, which
  // reads the skill and then answers.
  server->replies({scriptedCalls({{"explore", json{{"tasks", {"Style?"}}, {"agent", "Scout"}}.dump()}}),
                   scriptedCalls({{"read_skill", R"({"name": "house-style"})"}}), scriptedText("Tabs."),
                   scriptedText("Done.")});
  ASSERT_EQ(sendTurn(), TurnEnd::finished());
  EXPECT_EQ(lastOutcome("explore"), ToolOutcome::done("### Sub-task 1 (agent scout): Style?\nTabs."));
  const auto requests = server->chatRequests();
  ASSERT_EQ(requests.size(), 4u);
  // The third request is the sub-agent's second, so its last message is the result of read_skill.
  const std::string answer = requests[2]["messages"].back()["content"];
  EXPECT_NE(answer.find("Use tabs."), std::string::npos) << answer;
  const auto sub = eventsOf<AE::SubSession>();
  ASSERT_FALSE(sub.empty());
  EXPECT_EQ(sub[0].task, "scout: Style?");
}

TEST_F(SubAgentTurnTest, UnknownAgentsAndAGateAtItsLimit) {
  auto c = turnConfiguration();
  // One persona more than can be named: agent13 is configured, yet the call for it is answered as
  // unknown and the message lists the first twelve. The message also shows the asked name in lower
  // case.
  for (int i = 1; i <= 13; ++i) c.subAgents.push_back(subAgentPersona("agent" + std::to_string(i)));
  makeSession(c);
  server->replies(
      {scriptedCalls({{"explore", json{{"tasks", {"q"}}, {"agent", "AGENT13"}}.dump()}}), scriptedText("Done.")});
  ASSERT_EQ(sendTurn(), TurnEnd::finished());
  std::string names;
  // Gives "agent1, agent2, ..., agent12"; the first name goes without the separator.
  for (int i = 1; i <= 12; ++i) names += (i > 1 ? ", agent" : "agent") + std::to_string(i);
  EXPECT_EQ(lastOutcome("explore"), ToolOutcome::failed("There is no agent named 'agent13'. Agents: " + names +
                                                        ". Or call explore without 'agent'."));

  c.subAgents.clear();
  c.delegation = true;
  c.delegationGate = AgentKit::DelegationGate::make();
  ASSERT_TRUE(conc::spawn(pool, c.delegationGate->enter(1)).get());  // another session's run
  // The recorded events outlive a session, so without this the explore result would be counted
  // among the two results below.
  events.clear();
  makeSession(c);
  // The first call names an agent that does not exist and fails without queueing; the second gets
  // as far as the gate and waits there.
  server->replies({scriptedCalls({{"delegate", json{{"task", "t"}, {"agent", "helper"}}.dump()}}),
                   scriptedCalls({{"delegate", json{{"task", "t"}}.dump()}}), scriptedText("unused")});
  startTurn();
  auto gate = c.delegationGate;
  // Polls up to 2000 times with 5 ms between, thus for at least 10 s, before giving up. Cancelling
  // earlier could stop the call before it reached the gate, and the wait would go untested.
  for (int i = 0; i < 2000 && conc::spawn(pool, gate->waitingCount()).get() == 0; ++i) std::this_thread::sleep_for(5ms);
  ASSERT_EQ(conc::spawn(pool, gate->waitingCount()).get(), 1);
  running->cancel();
  EXPECT_EQ(running->get(), TurnEnd::cancelled());
  const auto results = eventsOf<AE::ToolResult>();
  ASSERT_EQ(results.size(), 2u);
  EXPECT_EQ(results[0].outcome,
            ToolOutcome::failed("There is no agent named 'helper'. Call delegate without 'agent'."));
  EXPECT_EQ(results[1].outcome, ToolOutcome::failed("Not run: the user stopped the turn."));
  // The place taken at the start is still held, and the cancelled call has left the queue without
  // taking one.
  EXPECT_EQ(conc::spawn(pool, gate->running()).get(), 1);
  EXPECT_EQ(conc::spawn(pool, gate->waitingCount()).get(), 0);
}

// Follows one delegated run from the choice of its model to the undo of its file, with parent and
// child served by the same scripted engine.
TEST_F(SubAgentTurnTest, DelegateRunsAChildWhoseChangesJoinTheParentsCheckpoint) {
  TestSupport::TempDirectory data;
  checkpoints =
      std::make_shared<AgentKit::CheckpointStore>(data.path() / "checkpoints", AgentKit::ProjectRoot(project.path()));
  // Shared with the release callback, which keeps its own pointer and so does not depend on this
  // scope.
  auto released = std::make_shared<std::atomic<int>>(0);
  auto c = turnConfiguration();
  c.subAgents = {subAgentPersona("writer", "child-model")};
  c.delegation = true;
  c.delegationGate = AgentKit::DelegationGate::make();
  auto engine = std::make_shared<EngineKit::EngineClient>(EngineKit::EngineClient::baseURL(server->port()), true,
                                                          std::map<std::string, std::string>{}, streams);
  // Maps the persona's model to an engine. It is the same server under another model name, so the
  // child's requests take their replies from the parent's script.
  c.subAgentModel = [engine, released](std::string model,
                                       std::string persona) -> conc::Task<AgentKit::SubAgentModelChoice> {
    EXPECT_EQ(model, "child-model");
    EXPECT_EQ(persona, "writer");
    co_return AgentKit::SubAgentModelChoice::use(AgentKit::SubAgentModel(engine, "child-model", "Child Model", 8192,
                                                                         AgentKit::ToolCallStyle::native, false, false,
                                                                         [released]() -> conc::Task<void> {
                                                                           released->fetch_add(1);
                                                                           co_return;
                                                                         }));
  };
  std::vector<PendingAction> asked;
  std::mutex askedMutex;
  // Captures the locals by reference, which holds because sendTurn returns after the turn has
  // ended; the reads below need no lock for the same reason.
  approver = [&](PendingAction action) -> conc::Task<ApprovalAnswer> {
    std::lock_guard lock(askedMutex);
    asked.push_back(action);
    co_return ApprovalAnswer::approve;
  };
  makeSession(c);
  // The parent delegates, the child writes the file and reports, and the parent closes: the second
  // and third replies are the child's.
  server->replies({scriptedCalls({{"delegate", json{{"task", "Write out.txt"}, {"agent", "writer"}}.dump()}}),
                   scriptedCalls({{"write_file", R"({"path": "out.txt", "content": "made\n"})"}}),
                   scriptedText("I wrote out.txt."), scriptedText("Done.")});
  ASSERT_EQ(sendTurn(), TurnEnd::finished());

  // The heading shows the model's display name, not the id "child-model"; the changed files are
  // added after the child's own words.
  const std::string report =
      "### Sub-agent report (agent writer, model Child Model)\nI wrote out.txt.\n\nFiles "
      "changed: out.txt";
  EXPECT_EQ(lastOutcome("delegate"), ToolOutcome::done(report));
  ASSERT_EQ(asked.size(), 1u);
  // The origin tells the user which agent is asking, since the question arrives through the
  // parent's approver.
  EXPECT_EQ(asked[0].origin, "writer");
  EXPECT_EQ(asked[0].tool, "write_file");
  ASSERT_EQ(eventsOf<AE::AwaitingApproval>().size(), 1u);
  EXPECT_EQ(eventsOf<AE::AwaitingApproval>()[0].action.origin, "writer");
  std::vector<std::string> lines;
  for (const auto& o : eventsOf<AE::CommandOutput>()) lines.push_back(o.text);
  EXPECT_EQ(lines, (std::vector<std::string>{"\u2192 write_file out.txt\n"}));
  const auto sub = eventsOf<AE::SubSession>();
  ASSERT_EQ(sub.size(), 2u);
  // The start event has no summary; the end event carries the same report that the parent's model
  // receives.
  EXPECT_EQ(sub[0], (AE::SubSession{"call_0", 0, "writer: Write out.txt", std::nullopt}));
  EXPECT_EQ(sub[1].summary, report);
  // The model is given back exactly once for the run, and the gate's place is free again.
  EXPECT_EQ(released->load(), 1);
  EXPECT_EQ(conc::spawn(pool, c.delegationGate->running()).get(), 0);
  const auto requests = server->chatRequests();
  ASSERT_EQ(requests.size(), 4u);
  EXPECT_EQ(requests[1]["model"], "child-model");
  const std::string childSystem = requests[1]["messages"][0]["content"];
  EXPECT_TRUE(childSystem.ends_with(std::string(AgentKit::Delegation::subAgentPreamble))) << childSystem;

  // One checkpoint for the parent's turn; rewinding it undoes the child's file.
  const auto manifests = checkpoints->list();
  ASSERT_EQ(manifests.size(), 1u);
  // Without this check the file's absence after the rewind would prove nothing.
  ASSERT_TRUE(fs::exists(project.path() / "out.txt"));
  checkpoints->rewind(manifests[0].seq, true);
  EXPECT_FALSE(fs::exists(project.path() / "out.txt"));
}

// The approver cancels the turn and then says yes, so the stop has to win over an approval that
// arrives after it.
TEST_F(SubAgentTurnTest, StoppingTheParentStopsTheChildAndTheReportSaysSo) {
  auto c = turnConfiguration();
  c.delegation = true;
  approver = [this](PendingAction) -> conc::Task<ApprovalAnswer> {
    stopTurn();  // the user stops the turn while the child asks
    co_return ApprovalAnswer::approve;
  };
  makeSession(c);
  server->replies(
      {scriptedCalls({{"delegate", json{{"task", "Write it"}}.dump()}}),
       scriptedCalls({{"write_file", R"({"path": "out.txt", "content": "made\n"})"}}, "I will write out.txt."),
       scriptedText("unused")});
  startTurn();
  EXPECT_EQ(running->get(), TurnEnd::cancelled());
  const auto outcome = lastOutcome("delegate");
  ASSERT_TRUE(outcome);
  // A stopped child still counts as done: its partial report goes to the parent, with the reason
  // for the early end in the text.
  EXPECT_EQ(outcome->kind, ToolOutcome::Kind::done);
  // rfind with position 0 can match just at the start, so this is a prefix test. The heading has
  // no brackets because the call named no agent.
  EXPECT_EQ(outcome->text.rfind("### Sub-agent report\n", 0), 0u) << outcome->text;
  EXPECT_NE(outcome->text.find("\nThe sub-agent stopped early: the user stopped it."), std::string::npos)
      << outcome->text;
  EXPECT_FALSE(fs::exists(project.path() / "out.txt"));
}

}  // namespace AgentKitTurnTests
