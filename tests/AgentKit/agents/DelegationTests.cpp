// The pieces of delegation: the admission gate, the stored limits, the model
// plan, the sub-agent's configuration, its progress lines, the files it
// changed and its report.
#include <AgentKit/agents/DelegationGate.hpp>
#include <AgentKit/agents/DelegationLimits.hpp>
#include <AgentKit/agents/DelegationSteps.hpp>
#include <AgentKit/agents/SubAgentModel.hpp>

#include <conc/TaskHandle.hpp>
#include <conc/ThreadPool.hpp>

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "support/TempDirectory.hpp"

namespace {

using namespace std::chrono_literals;
using AgentKit::AgentPersona;
using AgentKit::AgentSessionConfiguration;
using AgentKit::DelegationGate;
using AgentKit::DelegationLimits;
using AgentKit::SubAgentModelPlan;
using AgentKit::ToolInvocation;
using AgentKit::TurnEnd;
namespace AE = AgentKit::AgentEvents;
namespace D = AgentKit::Delegation;

// Runs the task on the pool and blocks the calling test thread until its result is there, which
// lets plain test code use the gate's coroutines.
template <class T>
T delegationValue(conc::ThreadPool& pool, conc::Task<T> task) {
  return conc::spawn(pool, std::move(task)).get();
}

// Polls until the gate has `count` waiters (at most 10 s).
void waitForWaiters(conc::ThreadPool& pool, DelegationGate& gate, std::int64_t count) {
  // 2000 rounds with a 5 ms sleep make up the 10 s. The loop ends early once the count matches.
  for (int i = 0; i < 2000 && delegationValue(pool, gate.waitingCount()) != count; ++i)
    std::this_thread::sleep_for(5ms);
  // Asks once more so that a timeout shows the actual count. A fatal check in a helper leaves only
  // the helper, so the calling test carries on after a failure.
  ASSERT_EQ(delegationValue(pool, gate.waitingCount()), count);
}

// Two places are taken first, so a caller with a limit of 1 must wait, and a later caller with a
// limit of 3 shows whether the queue can be jumped.
TEST(DelegationGate, AdmitsStrictlyInOrderWithEachCallersLimit) {
  conc::ThreadPool pool(2);
  auto gate = DelegationGate::make();
  EXPECT_TRUE(delegationValue(pool, gate->enter(3)));
  EXPECT_TRUE(delegationValue(pool, gate->enter(3)));
  auto a = conc::spawn(pool, gate->enter(1));  // a session with room for one
  // The first waiter has to be in the queue before the second is started; with two pool threads
  // their order would otherwise be open.
  waitForWaiters(pool, *gate, 1);
  auto b = conc::spawn(pool, gate->enter(3));  // a later one with room for three
  waitForWaiters(pool, *gate, 2);

  delegationValue(pool, gate->leave());  // running 1: a cannot start, b must not overtake it
  EXPECT_EQ(delegationValue(pool, gate->waitingCount()), 2);
  EXPECT_FALSE(a.isDone());
  EXPECT_FALSE(b.isDone());
  // One is running, so a limit of 3 has room even with two callers waiting: this question looks at
  // the running count, not at the queue.
  EXPECT_TRUE(delegationValue(pool, gate->hasRoom(3)));
  EXPECT_FALSE(delegationValue(pool, gate->hasRoom(0)));  // a limit below 1 counts as 1

  delegationValue(pool, gate->leave());  // running 0: a, then b behind it
  // A single leave admits both: a enters as 0 is below 1, then b as 1 is below 3, which makes two
  // running.
  EXPECT_TRUE(a.get());
  EXPECT_TRUE(b.get());
  EXPECT_EQ(delegationValue(pool, gate->running()), 2);
  // A new caller with room still queues behind nobody and enters at once.
  EXPECT_TRUE(delegationValue(pool, gate->enter(3)));
}

TEST(DelegationGate, CancelledWaiterGivesUpAndLeaveNeverGoesBelowZero) {
  conc::ThreadPool pool(2);
  auto gate = DelegationGate::make();
  // Leaving an empty gate must keep the count at 0. At -1, a limit of 1 would later let two
  // callers in.
  delegationValue(pool, gate->leave());
  EXPECT_EQ(delegationValue(pool, gate->running()), 0);

  EXPECT_TRUE(delegationValue(pool, gate->enter(1)));
  auto waiter = conc::spawn(pool, gate->enter(1));
  waitForWaiters(pool, *gate, 1);
  waiter.cancel();
  EXPECT_FALSE(waiter.get());
  // The one still counted is the first caller; the cancelled waiter never took a place.
  EXPECT_EQ(delegationValue(pool, gate->running()), 1);
  waitForWaiters(pool, *gate, 0);

  // Cancelled before it even asks: answered false without queueing.
  auto early = conc::spawn(pool, [](std::shared_ptr<DelegationGate> g) -> conc::Task<bool> {
    co_await conc::isCancelled();
    co_return co_await g->enter(1);
  }(gate));
  early.cancel();
  EXPECT_FALSE(early.get());
  EXPECT_EQ(delegationValue(pool, gate->running()), 1);
}

// With one running, b has room under its own limit of 3 and waits only because a is ahead of it.
// No leave is called here, so a's cancellation itself must make the gate look at the queue again;
// otherwise b.get() would block.
TEST(DelegationGate, AGivenUpWaiterNoLongerHoldsBackTheOnesBehindIt) {
  conc::ThreadPool pool(2);
  auto gate = DelegationGate::make();
  EXPECT_TRUE(delegationValue(pool, gate->enter(3)));
  auto a = conc::spawn(pool, gate->enter(1));
  waitForWaiters(pool, *gate, 1);
  auto b = conc::spawn(pool, gate->enter(3));
  waitForWaiters(pool, *gate, 2);
  a.cancel();
  EXPECT_FALSE(a.get());
  EXPECT_TRUE(b.get());  // room for b's own limit, and nobody before it any more
  EXPECT_EQ(delegationValue(pool, gate->running()), 2);
}

// Repeats the race 100 times, because either side may win in a given round. Both outcomes are
// accepted as long as the running count agrees with the answer.
TEST(DelegationGate, CancelRacingAnAdmissionResumesTheWaiterOnce) {
  conc::ThreadPool pool(4);
  auto gate = DelegationGate::make();
  for (int round = 0; round < 100; ++round) {
    // Each round starts from an empty gate, so a limit of 1 is admitted at once.
    ASSERT_TRUE(delegationValue(pool, gate->enter(1)));
    auto waiter = conc::spawn(pool, gate->enter(1));
    waitForWaiters(pool, *gate, 1);
    // A separate thread lets the cancel overlap with the leave on the next line. It holds the
    // waiter by reference and is joined before the waiter is used again.
    std::thread canceller([&] { waiter.cancel(); });
    delegationValue(pool, gate->leave());
    canceller.join();
    const bool admitted = waiter.get();
    waitForWaiters(pool, *gate, 0);
    // An admitted waiter holds the only place. A cancelled one must leave nothing behind, or a
    // place would be lost for good.
    ASSERT_EQ(delegationValue(pool, gate->running()), admitted ? 1 : 0) << "round " << round;
    // Gives the place back; without this the next round's first enter would wait forever.
    if (admitted) delegationValue(pool, gate->leave());
  }
}

TEST(DelegationLimits, DecodesFromTheSettings) {
  struct Case {
    const char* name;
    std::optional<std::string> data;
    DelegationLimits expected;
  };
  const DelegationLimits defaults;
  // Numbers outside a range move to its nearest end, while keys that are not given keep their
  // defaults. So 100 turns become 40, 99999 tokens 32768 and 9 local agents 4; at the low end 5
  // seconds become 30, 1 token 256 and 0 local agents 1. Data that can't be read, or has a wrong
  // type, gives the defaults instead of an error.
  const std::vector<Case> cases{
      {"no data", std::nullopt, defaults},
      {"empty object", "{}", defaults},
      {"above the ranges", R"({"maxTurns": 100, "maxOutputTokens": 99999, "maxConcurrentLocal": 9})",
       DelegationLimits(std::nullopt, 32768, 40, 900, 4, false)},
      {"below the ranges", R"({"maxDurationSeconds": 5, "maxOutputTokens": 1, "maxConcurrentLocal": 0})",
       DelegationLimits(std::nullopt, 256, 24, 30, 1, false)},
      {"agents and swap", R"({"allowedAgents": ["tester"], "swapModelIfNeeded": true})",
       DelegationLimits(std::vector<std::string>{"tester"}, 8192, 24, 900, 1, true)},
      {"snake case keys are not ours", R"({"max_turns": 3})", defaults},
      {"not JSON", "{maxTurns", defaults},
      {"not an object", "[1]", defaults},
      {"wrong type", R"({"maxTurns": "many"})", defaults},
  };
  for (const auto& c : cases) EXPECT_EQ(DelegationLimits::fromSettings(c.data), c.expected) << c.name;

  const DelegationLimits limits(std::vector<std::string>{"a"}, 512, 3, 60, 2, true);
  const auto encoded = OrvaneCore::JSONEncoder{}.value(limits);
  // Compared as text, so the order of the keys is pinned too: it is the encoder's own order, not
  // an alphabetical one.
  EXPECT_EQ(encoded.dump(), R"({"allowedAgents":["a"],"maxOutputTokens":512,"maxTurns":3,"maxDurationSeconds":60,)"
                            R"("maxConcurrentLocal":2,"swapModelIfNeeded":true})");
  EXPECT_EQ(DelegationLimits::fromSettings(encoded.dump()), limits);
  // An unset list is left out, not written as null, so it decodes as unset again.
  EXPECT_FALSE(OrvaneCore::JSONEncoder{}.value(defaults).contains("allowedAgents"));
}

TEST(SubAgentModelPlan, ChoosesTheModelOrExplainsTheFallBack) {
  // Each inner list holds the names one installed model answers to. Its position is the model's
  // index, shared with the display names below and with the session index.
  const std::vector<std::vector<std::string>> candidates{{"qwen-7b"}, {"llama-3"}, {"qwen-14b"}};
  const std::vector<std::string> names{"Qwen 7B", "Llama 3", "Qwen 14B"};
  struct Case {
    const char* name;
    std::string agentModel;
    std::optional<std::size_t> sessionIndex;
    std::vector<std::string> names;
    SubAgentModelPlan expected;
  };
  // Matching ignores case and accepts part of a name, so "qwen" fits indexes 0 and 2. If the
  // session's model is among the matches it is used without a notice; if not, several matches are
  // ambiguous and the session's model steps in with an explanation. In the case with one display
  // name, index 2 has none and is left out of the sentence.
  const std::vector<Case> cases{
      {"the session's own model", "Qwen-7B", 0, names, SubAgentModelPlan::session(std::nullopt)},
      {"another single match", "llama-3", 0, names, SubAgentModelPlan::other(1)},
      {"several with the session's", "qwen", 2, names, SubAgentModelPlan::session(std::nullopt)},
      {"several without it", "qwen", 1, names,
       SubAgentModelPlan::session("The agent's model \u201Cqwen\u201D matches several installed models (Qwen 7B, Qwen "
                                  "14B), so the sub-agent worked with the session's model.")},
      {"names outside the list skipped",
       "qwen",
       std::nullopt,
       {"Qwen 7B"},
       SubAgentModelPlan::session("The agent's model \u201Cqwen\u201D matches several installed models (Qwen 7B), so "
                                  "the sub-agent worked with the session's model.")},
      {"nothing", "mistral", 0, names,
       SubAgentModelPlan::session("The agent's model \u201Cmistral\u201D is not installed, so the sub-agent worked "
                                  "with the session's model.")},
  };
  for (const auto& c : cases)
    EXPECT_EQ(SubAgentModelPlan::make(c.agentModel, candidates, c.names, c.sessionIndex), c.expected) << c.name;
  EXPECT_EQ(D::doesNotFitNotice("Qwen 14B"),
            "The agent's model Qwen 14B does not fit in memory next to the session's model, so the sub-agent worked "
            "with the session's model.");
  EXPECT_EQ(D::loadFailedNotice("Qwen 14B"),
            "The agent's model Qwen 14B could not be loaded, so the sub-agent worked with the session's model.");
}

// The copy is made before the first release, so the fact that a model was released has to be
// shared between copies. Otherwise the second call would run the action again and the counter
// would reach 2.
TEST(SubAgentModel, ReleaseActsOnceForAllCopies) {
  conc::ThreadPool pool(2);
  // Atomic because the action runs on pool threads while the test thread reads the result.
  auto released = std::make_shared<std::atomic<int>>(0);
  AgentKit::SubAgentModel model(nullptr, "m", "M", 4096, AgentKit::ToolCallStyle::native, false, false,
                                [released]() -> conc::Task<void> {
                                  released->fetch_add(1);
                                  co_return;
                                });
  const AgentKit::SubAgentModel copy = model;
  delegationValue(pool, model.release());
  delegationValue(pool, copy.release());
  delegationValue(pool, model.release());
  EXPECT_EQ(released->load(), 1);
}

// Only the name, the approvals and the model differ between the personas here; the other fields
// stay fixed so that they can't affect a comparison.
AgentPersona delegationPersona(const std::string& name, AgentKit::ToolRules approvals,
                               std::optional<std::string> model = std::nullopt) {
  return AgentPersona(name, "Work carefully.", std::nullopt, "", std::move(model), std::move(approvals), std::nullopt,
                      false, AgentKit::AgentOptions{});
}

// Builds a parent session in which the settings a sub-agent must not inherit are all filled in, so
// a field that is copied by mistake shows up in the test.
class DelegationChild : public ::testing::Test {
 protected:
  TestSupport::TempDirectory project;
  AgentSessionConfiguration parent(bool beginner) const {
    AgentSessionConfiguration c("session-model", AgentKit::ProjectRoot(project.path()),
                                AgentKit::PermissionPolicy(AgentKit::PermissionMode::ask, beginner, {},
                                                           {AgentKit::ToolRules::fromText("read_file=allow")}),
                                8192, beginner, std::nullopt);
    // One deny and one allow rule, because only the deny rule is to reach the sub-agent.
    c.persona = delegationPersona("lead", AgentKit::ToolRules::fromText("run_command=deny, write_file=allow"));
    c.subAgents = {delegationPersona("helper", {})};
    c.delegation = true;
    c.delegationGate = DelegationGate::make();
    // 100000 tokens and 5 seconds lie outside the ranges on purpose; the sub-agent is expected to
    // get 32768 and 30.
    c.delegationLimits = DelegationLimits(std::nullopt, 100000, 10, 5, 2, false);
    c.maxCallsPerTurn = 7;
    c.maxReplyTokens = 1000;
    c.planMode = true;
    c.threadID = OrvaneCore::UUID::random();
    // The callbacks are not run for their results. They only have to be set, so that the test can
    // see them cleared or replaced in the child.
    c.sessionReader = [](std::string, std::int64_t, std::int64_t) -> conc::Task<std::string> { co_return ""; };
    c.subAgentModel = [](std::string, std::string) -> conc::Task<AgentKit::SubAgentModelChoice> {
      co_return AgentKit::SubAgentModelChoice::sessionModel(std::nullopt);
    };
    c.childExternalTools =
        [](std::optional<AgentPersona>) -> conc::Task<std::shared_ptr<AgentKit::ExternalToolProvider>> {
      co_return nullptr;
    };
    AgentKit::AgentHook kept;
    // One hook of each kind: the one that follows a tool call is passed on, the one for the end of
    // a turn is not.
    kept.event = AgentKit::AgentHook::Event::afterTool;
    AgentKit::AgentHook dropped;
    dropped.event = AgentKit::AgentHook::Event::turnEnd;
    c.hooks = {kept, dropped};
    return c;
  }
};

// Checks the derived configuration with and without a persona, a model of its own and beginner
// mode. Most expectations hold in every case; those that differ are chosen by the case's own
// fields.
TEST_F(DelegationChild, DerivesTheSubAgentsConfiguration) {
  const AgentPersona persona =
      delegationPersona("tester", AgentKit::ToolRules::fromText("git_commit=ask, search=deny"));
  const AgentKit::SubAgentModel model(nullptr, "child-model", "Child", 2048, AgentKit::ToolCallStyle::text, true, true,
                                      {});
  struct Case {
    const char* name;
    bool beginner;
    std::optional<AgentPersona> persona;
    std::optional<AgentKit::SubAgentModel> model;
  };
  const std::vector<Case> cases{{"persona and model", false, persona, model},
                                {"beginner", true, persona, std::nullopt},
                                {"neither", false, std::nullopt, std::nullopt}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const AgentSessionConfiguration p = parent(c.beginner);
    const AgentSessionConfiguration child = D::childConfiguration(p, c.persona, c.model, nullptr);
    // A model of its own replaces the session's name, context length, call style and both prompt
    // flags together. Without one, the parent's values stay.
    EXPECT_EQ(child.model, c.model ? "child-model" : "session-model");
    EXPECT_EQ(child.contextLength, c.model ? 2048 : 8192);
    EXPECT_EQ(child.toolCallStyle, c.model ? AgentKit::ToolCallStyle::text : AgentKit::ToolCallStyle::native);
    EXPECT_EQ(child.textCallGrammar, c.model.has_value());
    EXPECT_EQ(child.compactPrompt, c.model.has_value());
    EXPECT_FALSE(child.subAgentModel);
    EXPECT_FALSE(child.childExternalTools);
    EXPECT_EQ(child.persona, c.persona);
    // Fatal, since the persona behind it is read on the next line.
    ASSERT_TRUE(child.delegatedBy);
    EXPECT_EQ(child.delegatedBy->persona, p.persona);
    // The sub-agent can't delegate further: the flag, the list of agents and the gate are all
    // cleared.
    EXPECT_FALSE(child.delegation);
    EXPECT_TRUE(child.subAgents.empty());
    EXPECT_FALSE(child.planMode);
    EXPECT_FALSE(child.delegationGate);
    EXPECT_EQ(child.maxCallsPerTurn, 7);  // the parent's is smaller than the limits' 10
    EXPECT_EQ(child.maxTurnDuration.count(), 30);
    EXPECT_EQ(child.maxReplyTokens, 1000);  // the parent's is smaller than the clamped 32768
    ASSERT_EQ(child.hooks.size(), 1u);
    EXPECT_EQ(child.hooks[0].event, AgentKit::AgentHook::Event::afterTool);
    EXPECT_FALSE(child.threadID);
    EXPECT_FALSE(child.sessionReader);
    EXPECT_EQ(child.root, p.root);
    // The rule layers are compared as text and in order, so a layer in the wrong place fails as
    // well as a missing one.
    std::vector<std::string> layers;
    for (const auto& layer : child.policy.ruleLayers) layers.push_back(layer.text());
    if (!c.persona) {
      // Without a persona of its own, the sub-agent works under exactly the parent's policy.
      EXPECT_EQ(child.policy, p.policy);
    } else if (c.beginner) {
      // A beginner's policy keeps deny rules only, its own layer's included.
      EXPECT_EQ(layers, (std::vector<std::string>{"run_command=deny", "search=deny"}));
    } else {
      // The lead's deny rule comes first and its write_file=allow is dropped, so delegating can't
      // widen what the lead was refused. The sub-agent's own rules follow, then the layer the
      // parent already had.
      EXPECT_EQ(layers,
                (std::vector<std::string>{"run_command=deny", "git_commit=ask, search=deny", "read_file=allow"}));
    }
  }
  // The opposite of the main cases: with no reply limit and 100 calls in the parent, the
  // delegation limits are the smaller ones and decide.
  AgentSessionConfiguration loose = parent(false);
  loose.maxReplyTokens.reset();
  loose.maxCallsPerTurn = 100;
  const auto child = D::childConfiguration(loose, std::nullopt, std::nullopt, nullptr);
  EXPECT_EQ(child.maxReplyTokens, 32768);
  EXPECT_EQ(child.maxCallsPerTurn, 10);
}

// If parsing gives anything but a parsed call, std::get throws, so bad test arguments stop the
// test at once.
ToolInvocation delegationCall(AgentKit::AgentToolName name, const std::string& arguments) {
  auto parsed = ToolInvocation::parse(AgentKit::AgentToolNames::rawValue(name), arguments);
  return std::get<ToolInvocation::Parsed>(parsed).invocation;
}

TEST(DelegationProgress, LabelsCallsAndCollectsChangedFiles) {
  using T = AgentKit::AgentToolName;
  const std::string longPattern(100, 'p');
  // Moves a.txt to b.txt and adds c.txt. Labels and changed files are both expected to name the
  // new path b.txt, not a.txt.
  const std::string patch =
      "*** Begin Patch\n*** Update File: a.txt\n*** Move to: b.txt\n@@\n-x\n+y\n*** Add File: "
      "c.txt\n+new\n*** End Patch\n";
  // A label is the tool's name and its most telling argument, or the name alone if there is none.
  // The 100-letter pattern is cut to 80, and a commit message is shortened to its first line that
  // isn't blank.
  const std::vector<std::pair<ToolInvocation, std::string>> labels{
      {delegationCall(T::readFile, R"({"path": "src/a.cpp"})"), "read_file src/a.cpp"},
      {delegationCall(T::search, R"({"pattern": ")" + longPattern + "\"}"), "search " + std::string(80, 'p')},
      {delegationCall(T::runCommand, R"({"command": "make test"})"), "run_command make test"},
      {delegationCall(T::gitDiff, "{}"), "git_diff"},
      {delegationCall(T::gitDiff, R"({"path": "x.c"})"), "git_diff x.c"},
      {delegationCall(T::gitCommit, R"({"message": "\n  \nFix the parser\nDetails"})"), "git_commit Fix the parser"},
      {delegationCall(T::applyPatch, nlohmann::json{{"patch", patch}}.dump()), "apply_patch b.txt, c.txt"},
      {delegationCall(T::gitLog, "{}"), "git_log"},
  };
  for (const auto& [call, label] : labels) EXPECT_EQ(D::callLabel(call), label);

  const auto write = delegationCall(T::writeFile, R"({"path": "w.txt", "content": "x"})");
  const auto command = delegationCall(T::runCommand, R"({"command": "gen"})");
  const auto patched = delegationCall(T::applyPatch, nlohmann::json{{"patch", patch}}.dump());
  // The call itself parses, but its text is no patch, so no paths can be read from it and the
  // result must be an empty list.
  const auto broken = delegationCall(T::applyPatch, R"({"patch": "not a patch"})");
  EXPECT_EQ(D::changedPaths(write, "Wrote"), (std::vector<std::string>{"w.txt"}));
  // A command's own output may contain the same phrase, so the last such line counts: old.txt is
  // ignored. The closing "and 3 more" is not taken for a file name.
  EXPECT_EQ(D::changedPaths(command,
                            "Exit 0\nFiles changed by this command: old.txt\nout\nFiles changed by this "
                            "command: g1.txt, g2.txt and 3 more"),
            (std::vector<std::string>{"g1.txt", "g2.txt"}));
  EXPECT_TRUE(D::changedPaths(command, "Exit 0\nno files").empty());
  EXPECT_EQ(D::changedPaths(patched, "Patched"), (std::vector<std::string>{"b.txt", "c.txt"}));
  EXPECT_TRUE(D::changedPaths(broken, "").empty());

  // One progress object goes through all the events, so their order matters: a result is tied to
  // its call by the id stored when the call was seen.
  D::Progress progress;
  const std::string refusal(500, 'r');
  // Calls and failed, refused or skipped results give a line; a successful result gives none but
  // may add files. The failures need no earlier call, while the result with id 8 adds no file
  // because its call was never seen. The refusal of 500 letters is cut to 160.
  const std::vector<std::pair<AgentKit::AgentEvent, std::optional<std::string>>> events{
      {AE::ToolCall{"1", write}, "\u2192 write_file w.txt\n"},
      {AE::ToolCall{"1", write}, std::nullopt},  // the same id again
      {AE::ToolResult{"1", "write_file", AgentKit::ToolOutcome::done("Wrote")}, std::nullopt},
      {AE::ToolCall{"2", command}, "\u2192 run_command gen\n"},
      {AE::ToolResult{
           "2", "run_command",
           AgentKit::ToolOutcome::done("ok\nFiles changed by this command: g1.txt, w.txt, g2.txt and 1 more")},
       std::nullopt},
      {AE::ToolCall{"3", patched}, "\u2192 apply_patch b.txt, c.txt\n"},
      {AE::ToolResult{"3", "apply_patch", AgentKit::ToolOutcome::done("Patched")}, std::nullopt},
      {AE::ExternalToolCall{"4", "probe", "{}", std::nullopt}, "\u2192 probe\n"},
      {AE::ToolResult{"5", "x", AgentKit::ToolOutcome::failed("no such file")}, "   failed: no such file\n"},
      {AE::ToolResult{"6", "x", AgentKit::ToolOutcome::refused(refusal)},
       "   refused: " + std::string(160, 'r') + "\n"},
      {AE::ToolResult{"7", "x", AgentKit::ToolOutcome::skipped()}, "   skipped by you\n"},
      {AE::ToolResult{"8", "write_file", AgentKit::ToolOutcome::done("never started")}, std::nullopt},
      {AE::Text{"hello"}, std::nullopt},
  };
  for (std::size_t i = 0; i < events.size(); ++i)
    EXPECT_EQ(D::progressLine(events[i].first, progress), events[i].second) << "event " << i;
  // Files stand in the order they were first seen. The command names w.txt again after the write,
  // and it is still listed once.
  EXPECT_EQ(progress.changedPaths(), (std::vector<std::string>{"w.txt", "g1.txt", "g2.txt", "b.txt", "c.txt"}));
  // The external call never gets a result, yet nothing is left over, so such calls are not kept
  // among the running ones.
  EXPECT_TRUE(progress.running.empty());
}

TEST(DelegationReport, NamesTheAgentFilesStopAndNotice) {
  std::vector<std::string> many;
  // With 31 files, one more than the report lists, the smallest possible remainder appears: f1 to
  // f30, then "and 1 more".
  for (int i = 1; i <= 31; ++i) many.push_back("f" + std::to_string(i));
  std::string first30;
  for (int i = 1; i <= 30; ++i) first30 += (i > 1 ? ", f" : "f") + std::to_string(i);
  EXPECT_EQ(D::report("tester", "  Done it.\n", many, TurnEnd::finished(), "Qwen", std::nullopt),
            "### Sub-agent report (agent tester, model Qwen)\nDone it.\n\nFiles changed: " + first30 + " and 1 more");
  // A blank text is replaced by a fixed sentence. Without an agent name the heading also leaves
  // out the model, although one is given.
  EXPECT_EQ(D::report(std::nullopt, " \n", {}, TurnEnd::finished(), "Qwen", "A notice."),
            "### Sub-agent report\n(The sub-agent ended without a report.)\n\nNo files were changed.\nNote: A notice.");
  EXPECT_EQ(D::report("tester", "ok", {"a"}, TurnEnd::finished(), std::nullopt, std::nullopt),
            "### Sub-agent report (agent tester)\nok\n\nFiles changed: a");

  // These ends cut the work short, and limits, tool names and error texts are carried into the
  // sentence: callLimit(24) becomes "its limit of 24 tool calls".
  const std::vector<std::pair<TurnEnd, std::string>> reasons{
      {TurnEnd::callLimit(24), "it reached its limit of 24 tool calls"},
      {TurnEnd::repeatedCall("read_file"), "it repeated the same read_file call"},
      {TurnEnd::engineError("boom"), "the model request failed (boom)"},
      {TurnEnd::replyLimit(8192), "one reply reached its limit of 8192 tokens"},
      {TurnEnd::timeLimit(), "it ran out of time"},
      {TurnEnd::cancelled(), "the user stopped it"},
      {TurnEnd::runawayReply(), "it got stuck writing the same text over and over"},
      {TurnEnd::noReply(), "it ended without an answer"},
  };
  for (const auto& [end, reason] : reasons) {
    // The warning stands between the list of files and the note. A finished turn, as in the
    // reports above, gets no such line.
    EXPECT_EQ(D::report(std::nullopt, "r", {}, end, std::nullopt, "n"),
              "### Sub-agent report\nr\n\nNo files were changed.\nThe sub-agent stopped early: " + reason +
                  ". Its work may be unfinished; check it before you rely on it.\nNote: n");
  }
}

}  // namespace
