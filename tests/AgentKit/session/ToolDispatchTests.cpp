// Whole turns whose replies call tools: lookups in groups and alone, the
// user's hooks, the checks of one call, file changes with approvals and the
// turn's checkpoint, patches as one unit, and the tools the session answers
// itself. The engine is the scripted stand-in; files, hooks, git and the
// checkpoint store are real.
#include "AgentTurnFixture.hpp"

#include <AgentKit/tools/OptionalToolProvider.hpp>

#include <sys/ProcessRunner.hpp>

#include <sys/stat.h>

#include "../../EngineKit/PidNamespace.hpp"

namespace AgentKitTurnTests {

namespace fs = std::filesystem;
using AgentKit::ApprovalAnswer;
using AgentKit::PendingAction;
using AgentKit::ToolOutcome;

// Application tools beside the optional ones: one that wants approval and
// has a display name, a changing one and a read-only one with a class.
class DispatchAppTools final : public AgentKit::ExternalToolProvider {
 public:
  // Offers no schemas: the scripted replies call these tools by name, and the descriptor is enough
  // for the session to recognise them.
  conc::Task<std::vector<EngineKit::JSONValue>> toolSchemas() override {
    co_return std::vector<EngineKit::JSONValue>{};
  }
  conc::Task<std::optional<AgentKit::ExternalToolDescriptor>> descriptor(std::string name) override {
    if (name == "web_fetch")
      co_return AgentKit::ExternalToolDescriptor(name, "Fetch a page", true, std::nullopt, true, false);
    if (name == "app_change")
      co_return AgentKit::ExternalToolDescriptor(name, std::nullopt, false, AgentKit::ToolClass::write, false, false);
    if (name == "app_classified")
      co_return AgentKit::ExternalToolDescriptor(name, std::nullopt, false, AgentKit::ToolClass::read, true, false);
    // nullopt says that the name is not one of this provider's, as with calculator, which the
    // optional provider beside it answers for.
    co_return std::nullopt;
  }
  conc::Task<std::string> call(std::string name, std::string arguments) override {
    // Echoes name and arguments, so a test can tell from the tool message which call ran and what
    // it received.
    co_return name + " ran with " + arguments;
  }
};

// Runs several scenarios inside one test: answerWith scripts the user, fresh makes a session with
// an empty event list, the server gets its replies, and then the turn is sent. Helpers reduce the
// recorded events and the history to short strings and lists that can be compared whole.
class DispatchTurnTest : public AgentTurnTest {
 protected:
  // The user's answers in order (approve once they run out), and what was asked.
  struct AnswerScript {
    // Guards the list of questions, which the approver fills from inside the running turn.
    std::mutex mutex;
    std::vector<ApprovalAnswer> answers;
    std::vector<PendingAction> asked;
    // Runs when a question arrives and before its answer goes back, so a test can change files or
    // stop the turn while the session waits.
    std::function<void(const PendingAction&)> onAsk;
  };

  // Makes a new script each time, so answers and questions start over. The approver keeps its own
  // pointer to the script, and one left over from an earlier session cannot write into the new
  // list.
  void answerWith(std::vector<ApprovalAnswer> answers, std::function<void(const PendingAction&)> onAsk = {}) {
    script = std::make_shared<AnswerScript>();
    script->answers = std::move(answers);
    script->onAsk = std::move(onAsk);
    approver = [s = script](PendingAction action) -> conc::Task<ApprovalAnswer> {
      // Called before the lock is taken, so that a callback that looks at the questions asked so
      // far does not block on the same mutex.
      if (s->onAsk) s->onAsk(action);
      std::lock_guard lock(s->mutex);
      s->asked.push_back(action);
      // The question is stored first, so the count minus one is its index. With the answers
      // approve and skip, a third question has index 2 and gets the default, approve.
      const std::size_t index = s->asked.size() - 1;
      co_return index < s->answers.size() ? s->answers[index] : ApprovalAnswer::approve;
    };
  }
  // Needs an earlier answerWith, because the script is null until then.
  std::vector<std::string> askedTools() {
    std::lock_guard lock(script->mutex);
    std::vector<std::string> out;
    for (const auto& action : script->asked) out.push_back(action.tool);
    return out;
  }

  AgentSessionConfiguration dispatchConfiguration(AgentKit::PermissionMode mode = AgentKit::PermissionMode::ask,
                                                  AgentKit::ToolRules rules = {}) const {
    auto c = turnConfiguration();
    std::vector<AgentKit::ToolRules> layers;
    // Empty rules add no layer, so the mode alone decides.
    if (!rules.empty()) layers.push_back(rules);
    c.policy = AgentKit::PermissionPolicy(mode, false, {}, layers);
    return c;
  }
  AgentSession& fresh(AgentSessionConfiguration c) {
    // Events pile up across sessions of the same fixture, and ids start again at call_0; without
    // the clearing, outcomeOf could find a result of an earlier scenario.
    events.clear();
    return makeSession(std::move(c));
  }

  // Creates the folders on the way and replaces a file that already exists. Binary mode keeps line
  // breaks as they are given.
  void putFile(const std::string& relative, const std::string& text) {
    fs::create_directories((project.path() / relative).parent_path());
    std::ofstream(project.path() / relative, std::ios::binary) << text;
  }
  // A missing file gives nullopt and an empty file gives an empty string, so tests can tell the
  // two apart.
  std::optional<std::string> fileText(const std::string& relative) {
    std::ifstream in(project.path() / relative, std::ios::binary);
    if (!in) return std::nullopt;
    return std::string((std::istreambuf_iterator<char>(in)), {});
  }

  // Runs a turn whose task `stopTurn` can cancel from an approver or a tool.
  TurnEnd sendStoppable(const std::string& text = "Do the task.") {
    {
      // Held until the handle is stored: the turn may already run on the pool, and an approver
      // that calls stopTurn has to wait for a complete handle.
      std::lock_guard lock(runningMutex);
      running = conc::spawn(pool, session->send(text));
    }
    // Waits outside the lock. Holding it here would block stopTurn, which is called from inside
    // the turn, and the turn would then never end.
    return running->get();
  }
  // Works during sendStoppable; a turn sent with sendTurn does not set this handle.
  void stopTurn() {
    std::lock_guard lock(runningMutex);
    running->cancel();
  }

  // The events of tool calls in order: "call", "ask", "result", "message"
  // (tool messages), "shell", "checkpoint" and the call id where there is one.
  std::vector<std::string> trace() {
    // The events are recorded while the turn runs, so they are read under the fixture's lock.
    std::lock_guard lock(mutex);
    std::vector<std::string> out;
    for (const auto& e : events) {
      if (auto* p = std::get_if<AE::ToolCall>(&e)) out.push_back("call " + p->id);
      if (auto* p = std::get_if<AE::ExternalToolCall>(&e)) out.push_back("call " + p->id);
      if (auto* p = std::get_if<AE::AwaitingApproval>(&e)) out.push_back("ask " + p->action.callID);
      if (auto* p = std::get_if<AE::ToolResult>(&e)) out.push_back("result " + p->id);
      // Assistant and user messages carry no tool call id and are left out of the trace.
      if (auto* p = std::get_if<AE::Message>(&e); p && p->message.toolCallID)
        out.push_back("message " + *p->message.toolCallID);
      if (std::holds_alternative<AE::ShellActivity>(e)) out.push_back("shell");
      if (std::holds_alternative<AE::Checkpoint>(e)) out.push_back("checkpoint");
    }
    return out;
  }
  // Returns the first match. Each reply numbers its calls from call_0, so in a turn with two
  // replies that call tools this is the result of the earlier one.
  std::optional<ToolOutcome> outcomeOf(const std::string& id) {
    for (const auto& r : eventsOf<AE::ToolResult>())
      if (r.id == id) return r.outcome;
    return std::nullopt;
  }
  std::string toolMessage(const std::string& id) {
    for (const auto& m : turnHistory())
      if (m.role == ChatRole::tool && m.toolCallID == id) return m.content;
    // Differs from an empty message, so a call that was never answered is visible in a failed
    // comparison.
    return "(none)";
  }
  // Lists the ids in history order, which is the order in which the model sees the answers.
  std::vector<std::string> answeredIDs() {
    std::vector<std::string> out;
    for (const auto& m : turnHistory())
      if (m.role == ChatRole::tool) out.push_back(m.toolCallID.value_or(""));
    return out;
  }

  // Null until answerWith is called; tests in which nothing is asked may leave it so.
  std::shared_ptr<AnswerScript> script;
  std::mutex runningMutex;
  std::optional<conc::TaskHandle<TurnEnd>> running;
};

// The form in which the model reads failures and refusals. The event of the same call keeps the
// plain text, so many checks compare both.
std::string errorText(const std::string& message) { return AgentSession::errorJSON(message); }

// Reads the grouping of calls off the trace: in a group all "call" entries come before the first
// "result", while a call that runs alone has its result right after it.
TEST_F(DispatchTurnTest, LookupsRunInGroupsAndEveryCallIsAnsweredInCallOrder) {
  // Sixty lines of 37 or 38 characters make 2,270 in total, well over the limit of 1000 set below,
  // so the result has to be clipped.
  std::string longText;
  for (int i = 0; i < 60; ++i) longText += "line " + std::to_string(i) + " of a file that is long enough\n";
  putFile("a.txt", longText);
  putFile("b.txt", "bee\n");
  auto config = dispatchConfiguration();
  config.maxToolResultCharacters = 1000;
  answerWith({});
  fresh(config);
  // One reply with five calls: three lookups, then a write that splits the run, then another
  // lookup.
  server->replies({scriptedCalls({{"read_file", readFileCall("a.txt").dump()},
                                  {"read_file", readFileCall("b.txt").dump()},
                                  {"search", R"({"pattern": "bee"})"},
                                  {"write_file", R"({"path": "c.txt", "content": "new\n"})"},
                                  {"glob", R"({"pattern": "*.txt"})"}}),
                   scriptedText("Done.")});
  ASSERT_EQ(sendTurn(), TurnEnd::finished());
  // The three lookups form one group; the write runs alone after them and is
  // asked; the glob is held and runs after the last call.
  EXPECT_EQ(trace(), (std::vector<std::string>{"call call_0", "call call_1", "call call_2", "result call_0",
                                               "message call_0", "result call_1", "message call_1", "result call_2",
                                               "message call_2", "call call_3", "ask call_3", "result call_3",
                                               "message call_3", "call call_4", "result call_4", "message call_4"}));
  EXPECT_EQ(answeredIDs(), (std::vector<std::string>{"call_0", "call_1", "call_2", "call_3", "call_4"}));
  // A long lookup result: whole in its event, clipped in the history.
  const auto first = outcomeOf("call_0");
  ASSERT_TRUE(first && first->kind == ToolOutcome::Kind::done);
  EXPECT_GT(first->text.size(), 1000u);
  // The clipped message must equal what the shared truncation gives for the event's full text, so
  // both come from one result.
  EXPECT_EQ(toolMessage("call_0"), TR::truncated(first->text, 1000));
  EXPECT_NE(toolMessage("call_1").find("bee"), std::string::npos);
  EXPECT_NE(toolMessage("call_4").find("c.txt"), std::string::npos);
  // The glob after the write lists c.txt, so the file was in place before the held lookup ran.
  EXPECT_EQ(fileText("c.txt"), "new\n");

  // Ten lookups: a group of eight, then a group of two.
  std::vector<std::pair<std::string, std::string>> ten;
  // The offsets run from 1 to 10, which makes all ten calls different from one another.
  for (int i = 0; i < 10; ++i) ten.emplace_back("read_file", json{{"path", "b.txt"}, {"offset", i + 1}}.dump());
  fresh(config);
  server->replies({scriptedCalls(ten), scriptedText("Done.")});
  ASSERT_EQ(sendTurn(), TurnEnd::finished());
  std::vector<std::string> expected;
  // The half-open ranges 0 to 8 and 8 to 10 describe the two groups. In each, every call is
  // announced first, and then result and message follow in pairs, in call order and not in order
  // of completion.
  for (auto [from, to] : {std::pair{0, 8}, std::pair{8, 10}}) {
    for (int i = from; i < to; ++i) expected.push_back("call call_" + std::to_string(i));
    for (int i = from; i < to; ++i) {
      expected.push_back("result call_" + std::to_string(i));
      expected.push_back("message call_" + std::to_string(i));
    }
  }
  EXPECT_EQ(trace(), expected);

  // A read-only app tool joins a group, one with a tool class runs alone; a
  // lookup that fails is answered in the error form, the others normally.
  auto withApps = config;
  // Turns on one optional ability, so that the calculator is there as a read-only app tool without
  // a tool class.
  auto onlyCalculator = []() -> conc::Task<std::set<AgentKit::AgentAbility>> {
    co_return std::set<AgentKit::AgentAbility>{AgentKit::AgentAbility::calculator};
  };
  withApps.externalTools =
      std::make_shared<AgentKit::CompositeToolProvider>(std::vector<std::shared_ptr<AgentKit::ExternalToolProvider>>{
          std::make_shared<AgentKit::OptionalToolProvider>(onlyCalculator, nullptr, nullptr),
          std::make_shared<DispatchAppTools>()});
  fresh(withApps);
  // The first three calls form a group that includes the calculator and a read bound to fail.
  // app_classified has a tool class and runs alone, which leaves the last read as a group of one.
  server->replies({scriptedCalls({{"read_file", readFileCall("b.txt").dump()},
                                  {"calculator", R"({"expression": "1 + 2"})"},
                                  {"read_file", readFileCall("missing.txt").dump()},
                                  {"app_classified", "{}"},
                                  {"read_file", readFileCall("a.txt").dump()}}),
                   scriptedText("Done.")});
  ASSERT_EQ(sendTurn(), TurnEnd::finished());
  EXPECT_EQ(trace(), (std::vector<std::string>{"call call_0", "call call_1", "call call_2", "result call_0",
                                               "message call_0", "result call_1", "message call_1", "result call_2",
                                               "message call_2", "call call_3", "result call_3", "message call_3",
                                               "call call_4", "result call_4", "message call_4"}));
  EXPECT_EQ(toolMessage("call_1"), "1 + 2 = 3");
  // The failure stays with its own call: the group goes on, and the calculator and the later calls
  // are answered as usual.
  const auto missing = outcomeOf("call_2");
  ASSERT_TRUE(missing && missing->kind == ToolOutcome::Kind::failed);
  EXPECT_EQ(toolMessage("call_2"), errorText(missing->text));
  EXPECT_EQ(toolMessage("call_3"), "app_classified ran with {}");

  // Without parallel reads every call runs alone.
  config.parallelReads = false;
  // Two reads that would share a group by default; with the setting off, the second is announced
  // after the first has been answered.
  fresh(config);
  server->replies({scriptedCalls({{"read_file", readFileCall("a.txt").dump()}, {"search", R"({"pattern": "x"})"}}),
                   scriptedText("Done.")});
  ASSERT_EQ(sendTurn(), TurnEnd::finished());
  EXPECT_EQ(trace(), (std::vector<std::string>{"call call_0", "result call_0", "message call_0", "call call_1",
                                               "result call_1", "message call_1"}));
}

// Calls the label function directly; no turn is run.
TEST_F(DispatchTurnTest, ProgressLabelsOfLookupsRunningAtOnce) {
  using AgentKit::ToolInvocation;
  const ToolInvocation read = ToolInvocation::ReadFile{"a", {}, {}};
  const ToolInvocation search = ToolInvocation::Search{"x", {}};
  const ToolInvocation glob = ToolInvocation::Glob{"*"};
  const ToolInvocation write = ToolInvocation::WriteFile{"a", "b"};
  struct LabelCase {
    std::vector<ToolInvocation> invocations;
    std::int64_t external;
    std::optional<std::string> label;
  };
  // The external count is added to the built-in calls, so one read and one app tool make 2. Reads
  // alone are counted as files, search and glob alone as searches, and a mixture as lookups. A
  // change among the calls, or a single call, gives no label.
  for (const LabelCase& c : std::vector<LabelCase>{{{read, read, read}, 0, "Reading 3 files at once"},
                                                   {{read, search}, 0, "Running 2 lookups at once"},
                                                   {{search, glob}, 0, "Running 2 searches at once"},
                                                   {{read}, 1, "Running 2 lookups at once"},
                                                   {{write, read}, 0, std::nullopt},
                                                   {{}, 1, std::nullopt}}) {
    EXPECT_EQ(AgentSession::parallelLabel(c.invocations, c.external), c.label);
  }
}

// Puts a hook before, after or around different tools and reads from the trace where each hook
// ran.
TEST_F(DispatchTurnTest, HooksBlockAnnotateAndKeepTheirCallsAlone) {
  putFile("a.txt", "alpha\n");
  // Only event, tool filter and command vary; the other fields of the hook keep their defaults.
  auto hook = [](AgentKit::AgentHook::Event event, const std::string& tools, const std::string& command) {
    AgentKit::AgentHook h;
    h.event = event;
    h.tools = tools;
    h.command = command;
    return h;
  };
  using Event = AgentKit::AgentHook::Event;
  auto config = dispatchConfiguration();
  // One hook blocks by its exit code 3, one adds a note after the call, and one succeeds and so
  // has no effect but its activity entry.
  config.hooks = {hook(Event::beforeTool, "read_file", "echo no reading; exit 3"),
                  hook(Event::afterTool, "list_files", "echo listed"), hook(Event::beforeTool, "glob", "true")};
  fresh(config);
  // The fourth call tests two things together: spaces around the tool name and arguments that are
  // not JSON.
  server->replies({scriptedCalls({{"search", R"({"pattern": "alpha"})"},
                                  {"list_files", R"({"path": "."})"},
                                  {"read_file", readFileCall("a.txt").dump()},
                                  {" read_file ", "{oops"},
                                  {"glob", R"({"pattern": "*.txt"})"}}),
                   scriptedText("Done.")});
  ASSERT_EQ(sendTurn(), TurnEnd::finished());
  // The held search runs before the hooked list_files; hooked calls never wait in a group.
  EXPECT_EQ(trace(),
            (std::vector<std::string>{"call call_0", "result call_0", "message call_0", "call call_1", "result call_1",
                                      "shell", "message call_1", "shell", "call call_2", "result call_2",
                                      "message call_2", "shell", "call call_3", "result call_3", "message call_3",
                                      "shell", "call call_4", "result call_4", "message call_4"}));
  // The after hook's note reaches the model only.
  const auto listed = outcomeOf("call_1");
  // The assertion comes first because the next line reads the outcome's text.
  ASSERT_TRUE(listed && listed->kind == ToolOutcome::Kind::done);
  // The event's text is what the tool returned, and the message is that text plus the hook's
  // command, exit code and output.
  EXPECT_EQ(toolMessage("call_1"), listed->text + "\n\n[Hook `echo listed`: exit code 0]\nlisted");
  // A failing before hook blocks the call with its message.
  const std::string blocked = "Blocked by the user's hook `echo no reading; exit 3` (exit code 3).\nno reading";
  // The refusal carries the hook's output, "no reading", so the model learns the reason and not
  // merely the code.
  EXPECT_EQ(outcomeOf("call_2"), ToolOutcome::refused(blocked));
  EXPECT_EQ(toolMessage("call_2"), errorText(blocked));
  // Arguments that do not parse: the call is shown by its trimmed name and raw text.
  const auto external = eventsOf<AE::ExternalToolCall>();
  // The other four calls parsed and are recorded as ToolCall events, so just one is of this kind.
  ASSERT_EQ(external.size(), 1u);
  EXPECT_EQ(external[0], (AE::ExternalToolCall{"call_3", "read_file", "{oops", std::nullopt}));
  // History holds the user message, the assistant message and then the answers, so index 5 is the
  // answer to call_3. The name is kept as the model wrote it, spaces included.
  EXPECT_EQ(turnHistory()[5].name, " read_file ");
  // A missing outcome becomes skipped, which fails the comparison instead of throwing.
  EXPECT_EQ(outcomeOf("call_4").value_or(ToolOutcome::skipped()).kind, ToolOutcome::Kind::done);
  std::vector<std::string> reasons;
  for (const auto& s : eventsOf<AE::ShellActivity>()) {
    EXPECT_EQ(s.entry.clearance, AgentKit::ShellActivityEntry::Clearance::hook);
    reasons.push_back(s.entry.reason.value_or(""));
  }
  // The read_file hook appears twice: it also ran for the call with spaces in its name, so hooks
  // are matched by the trimmed name, and before the arguments are judged.
  EXPECT_EQ(reasons,
            (std::vector<std::string>{"after_tool list_files: exit code 0", "before_tool read_file: exit code 3",
                                      "before_tool read_file: exit code 3", "before_tool glob: exit code 0"}));

  // A turn-end hook is reported without a tool name.
  config.hooks = {hook(Event::turnEnd, "", "true")};
  fresh(config);
  server->replies({scriptedText("Done.")});
  ASSERT_EQ(sendTurn(), TurnEnd::finished());
  // The event list was cleared by fresh, so the single entry is the one of the turn-end hook.
  ASSERT_EQ(eventsOf<AE::ShellActivity>().size(), 1u);
  EXPECT_EQ(eventsOf<AE::ShellActivity>()[0].entry.reason, "turn_end: exit code 0");
}

// Checks that a hook past its time limit counts as a refusal and does not hold up the turn.
TEST_F(DispatchTurnTest, AHangingBeforeHookIsStoppedAndBlocksTheCall) {
  ORVANE_IN_PID_NAMESPACE();
  putFile("a.txt", "alpha\n");
  AgentKit::AgentHook hang;
  hang.event = AgentKit::AgentHook::Event::beforeTool;
  // The numbers are far apart: the hook would take 60 s, its limit is 1 s, and the turn must end
  // within 10 s, which leaves room for a slow machine. No tool filter is set, and the hook still
  // applies to read_file.
  hang.command = "sleep 60";
  hang.timeoutSeconds = 1;
  auto config = dispatchConfiguration();
  config.hooks = {hang};
  fresh(config);
  server->replies({scriptedCalls({{"read_file", readFileCall("a.txt").dump()}}), scriptedText("Done.")});
  // A steady clock is used because changes of the system time do not move it.
  const auto started = std::chrono::steady_clock::now();
  ASSERT_EQ(sendTurn(), TurnEnd::finished());
  EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
  // The message gives the time limit where a failing hook would give its exit code.
  EXPECT_EQ(outcomeOf("call_0"), ToolOutcome::refused("Blocked by the user's hook `sleep 60` (timed out after 1 s)."));
  ASSERT_EQ(eventsOf<AE::ShellActivity>().size(), 1u);
  EXPECT_EQ(eventsOf<AE::ShellActivity>()[0].entry.reason, "before_tool read_file: timed out after 1 s");
}

// A table of calls that are turned away before they run, followed by approvals and stops that need
// their own setup. Each row states what the event holds and what the model reads.
TEST_F(DispatchTurnTest, OneCallIsCheckedBeforeItRuns) {
  putFile("a.txt", "alpha\n");
  // The common ending of the refusals by a persona and by a command's tool limit.
  const std::string notRun = "; it was not run. Use one of your listed tools, or tell the user what you could not do.";
  // The same text serves built-in and app tools, with just the name filled in.
  auto plan = [](const std::string& tool) {
    return "Plan mode is on: " + tool +
           " was not run and nothing was changed. Finish investigating with read-only tools, then reply with your "
           "plan for the user to approve.";
  };
  struct CallCase {
    std::string label;
    // Changes the default configuration for this row; an empty function leaves it alone.
    std::function<void(AgentSessionConfiguration&)> setUp;
    std::string tool;
    std::string arguments;
    ToolOutcome outcome;
    std::string message;  // the tool message
    // Set in one row; for the others the test also proves that the user was not bothered.
    bool asked = false;
  };
  const std::string readA = readFileCall("a.txt").dump();
  const std::vector<CallCase> cases{
      {"plan mode, built-in", [](auto& c) { c.planMode = true; }, "write_file", R"({"path": "b", "content": "x"})",
       ToolOutcome::refused(plan("write_file")), errorText(plan("write_file"))},
      {"plan mode, changing app tool",
       [](auto& c) {
         c.planMode = true;
         c.externalTools = std::make_shared<DispatchAppTools>();
       },
       "app_change", "{}", ToolOutcome::refused(plan("app_change")), errorText(plan("app_change"))},
      {"plan mode, read-only app tool with a class",
       [](auto& c) {
         // This tool is described as read-only, yet plan mode refuses it, because it also has a
         // tool class. Being read-only is not enough on its own here.
         c.planMode = true;
         c.externalTools = std::make_shared<DispatchAppTools>();
       },
       "app_classified", "{}", ToolOutcome::refused(plan("app_classified")), errorText(plan("app_classified"))},
      {"withheld", [](auto&) {}, "delegate", R"({"task": "t"})",
       ToolOutcome::refused("delegate is not available in this session; it was not run. Do the work yourself with "
                            "your listed tools."),
       errorText("delegate is not available in this session; it was not run. Do the work yourself with your listed "
                 "tools.")},
      {"persona",
       [](auto& c) {
         // The persona may use tools that match "read_*", and list_files does not match.
         c.persona = AgentKit::AgentPersona("Reader", "Read.", std::vector<std::string>{"read_*"}, "", std::nullopt, {},
                                            std::nullopt, false, {});
       },
       "list_files", "{}", ToolOutcome::refused("The agent \"Reader\" may not use list_files" + notRun),
       errorText("The agent \"Reader\" may not use list_files" + notRun)},
      {"command limit",
       [](auto& c) {
         // The limit names the command without a slash; the refusal shows it as /review.
         c.commandTools = AgentKit::CommandToolLimit{"review", {"read_file"}};
       },
       "list_files", "{}", ToolOutcome::refused("The command /review may not use list_files in this turn" + notRun),
       errorText("The command /review may not use list_files in this turn" + notRun)},
      {"deny rule",
       [](auto& c) {
         // The rule is added to the existing policy, so the mode and whatever else it holds stay
         // in force.
         c.policy = c.policy.adding(AgentKit::ToolRules({{"read_file", AgentKit::ToolRule::deny}}));
       },
       "read_file", readA, ToolOutcome::refused(AgentKit::PermissionPolicy::denialMessage("read_file")),
       errorText(AgentKit::PermissionPolicy::denialMessage("read_file"))},
      {"ask rule, declined",
       [](auto& c) {
         // A declined call is skipped and not refused: its message is plain text and not in the
         // error form.
         c.policy = c.policy.adding(AgentKit::ToolRules({{"read_file", AgentKit::ToolRule::ask}}));
       },
       "read_file", readA, ToolOutcome::skipped(), "The user declined this read_file call. Don't retry it unchanged.",
       true},
      {"unknown tool", [](auto&) {}, "no_such_tool", "{}", ToolOutcome::failed(""), "", false},
      {"arguments that do not parse", [](auto&) {}, " read_file ", "{oops",
       ToolOutcome::failed("Arguments for read_file are not valid JSON. Send a JSON object such as {\"path\": "
                           "\"README.md\"}."),
       errorText("Arguments for read_file are not valid JSON. Send a JSON object such as {\"path\": \"README.md\"}.")},
  };
  for (const CallCase& c : cases) {
    SCOPED_TRACE(c.label);
    auto config = dispatchConfiguration();
    c.setUp(config);
    // Scripted for every row, though just the row with the ask rule gets to use it.
    answerWith({ApprovalAnswer::skip});
    fresh(config);
    server->replies({scriptedCalls({{c.tool, c.arguments}}), scriptedText("Done.")});
    ASSERT_EQ(sendTurn(), TurnEnd::finished());
    const auto outcome = outcomeOf("call_0");
    ASSERT_TRUE(outcome);
    // The message goes on with the list of available tools, so only its beginning is compared and
    // the row's own texts are not used.
    if (c.label == "unknown tool") {
      EXPECT_EQ(outcome->kind, ToolOutcome::Kind::failed);
      EXPECT_EQ(outcome->text.rfind("Unknown tool 'no_such_tool'. Available tools: list_files, ", 0), 0u);
      EXPECT_EQ(toolMessage("call_0"), errorText(outcome->text));
      continue;
    }
    EXPECT_EQ(*outcome, c.outcome);
    EXPECT_EQ(toolMessage("call_0"), c.message);
    EXPECT_EQ(askedTools(), c.asked ? std::vector<std::string>{c.tool} : std::vector<std::string>{});
    // A parsed call is shown before it is refused; an app tool by its name.
    const auto trail = trace();
    ASSERT_GE(trail.size(), 2u);
    // Arguments that do not parse give no call event here, so the trail starts with the result. In
    // the hooks test the same call is shown, because there a hook blocked it.
    EXPECT_EQ(trail[0], c.outcome.kind == ToolOutcome::Kind::failed ? "result call_0" : "call call_0");
  }

  // The generic approval of an ask rule: an app-tool action named after the tool.
  auto config = dispatchConfiguration();
  config.policy = config.policy.adding(AgentKit::ToolRules({{"read_file", AgentKit::ToolRule::ask}}));
  answerWith({ApprovalAnswer::approve});
  fresh(config);
  server->replies({scriptedCalls({{"read_file", readA}}), scriptedText("Done.")});
  ASSERT_EQ(sendTurn(), TurnEnd::finished());
  // Read without the lock because the turn has ended and nothing adds questions any more.
  ASSERT_EQ(script->asked.size(), 1u);
  // A built-in tool has no display name of its own in this question, so the tool name stands in
  // both places, followed by the raw arguments.
  EXPECT_EQ(script->asked[0].kind, (PendingAction::Kind{PendingAction::ExternalTool{"read_file", "read_file", readA}}));
  EXPECT_NE(toolMessage("call_0").find("alpha"), std::string::npos);

  // Stopped while the user decides about a call that a rule asks for: it
  // never runs, though the approver said yes.
  answerWith({ApprovalAnswer::approve}, [this](const PendingAction&) { stopTurn(); });
  fresh(config);
  // No closing reply is scripted: a stopped turn asks the model nothing more.
  server->replies({scriptedCalls({{"read_file", readA}})});
  EXPECT_EQ(sendStoppable(), TurnEnd::cancelled());
  EXPECT_EQ(outcomeOf("call_0"), ToolOutcome::skipped());
  // The approver's yes came after the stop, so the call counts as skipped and the model's history
  // says why.
  EXPECT_EQ(toolMessage("call_0"), "Not run: the user stopped the turn.");

  // Stopped while the user decides about an app tool: it never runs.
  config = dispatchConfiguration();
  config.externalTools = std::make_shared<DispatchAppTools>();
  answerWith({ApprovalAnswer::approve}, [this](const PendingAction&) { stopTurn(); });
  fresh(config);
  // Two calls in one reply, so that the stop during the first also shows what becomes of the one
  // behind it.
  server->replies({scriptedCalls({{"web_fetch", "{}"}, {"web_fetch", R"({"n": 2})"}})});
  EXPECT_EQ(sendStoppable(), TurnEnd::cancelled());
  EXPECT_EQ(outcomeOf("call_0"), ToolOutcome::skipped());
  EXPECT_EQ(toolMessage("call_0"), "Not run: the user stopped the turn.");
  EXPECT_EQ(toolMessage("call_1"), "Not run: the user stopped the turn.");
  // The second call was not reached and has no result event, yet it has a tool message: every call
  // in the history keeps an answer, even after a stop.
  EXPECT_EQ(outcomeOf("call_1"), std::nullopt);
}

// Starts with a table of mode against rule for a single change, then turns to answers that reach
// beyond one call.
TEST_F(DispatchTurnTest, FileChangesFollowTheRulesTheModeAndApproveAll) {
  using AgentKit::PermissionMode;
  using AgentKit::ToolRule;
  struct ChangeCase {
    std::string tool;
    PermissionMode mode;
    // nullopt means that no rule names the tool and the mode decides.
    std::optional<ToolRule> rule;
    bool asked;
    bool refused;
  };
  // A rule outweighs the mode: allow silences the question in ask mode, and ask brings it back in
  // auto mode. Deleting is the exception, as it is asked even in auto mode with an allow rule.
  for (const ChangeCase& c :
       std::vector<ChangeCase>{{"write_file", PermissionMode::ask, std::nullopt, true, false},
                               {"write_file", PermissionMode::auto_, std::nullopt, false, false},
                               {"write_file", PermissionMode::modelDecides, {}, false, false},
                               {"write_file", PermissionMode::ask, ToolRule::allow, false, false},
                               {"write_file", PermissionMode::auto_, ToolRule::ask, true, false},
                               {"write_file", PermissionMode::auto_, ToolRule::deny, false, true},
                               {"delete_file", PermissionMode::auto_, ToolRule::allow, true, false},
                               {"delete_file", PermissionMode::auto_, std::nullopt, true, false}}) {
    SCOPED_TRACE(c.tool + " " + std::string(AgentKit::PermissionModes::rawValue(c.mode)) + " " +
                 (c.rule ? std::string(AgentKit::rawValue(*c.rule)) : "none"));
    // Puts both files back to their starting state, since an earlier row may have deleted old.txt
    // or written new.txt.
    putFile("old.txt", "old\n");
    fs::remove(project.path() / "new.txt");
    AgentKit::ToolRules rules;
    // Without a rule the set stays empty, and dispatchConfiguration then adds no layer.
    if (c.rule) rules.byTool[c.tool] = *c.rule;
    answerWith({});
    fresh(dispatchConfiguration(c.mode, rules));
    const bool write = c.tool == "write_file";
    // The two tools need different arguments: a new file to write, or the existing one to delete.
    server->replies(
        {scriptedCalls({{c.tool, write ? R"({"path": "new.txt", "content": "n\n"})" : R"({"path": "old.txt"})"}}),
         scriptedText("Done.")});
    ASSERT_EQ(sendTurn(), TurnEnd::finished());
    EXPECT_EQ(askedTools().size(), c.asked ? 1u : 0u);
    const auto outcome = outcomeOf("call_0");
    ASSERT_TRUE(outcome);
    if (c.refused) {
      const std::string text = AgentKit::PermissionPolicy::denialMessage(c.tool);
      // The executor refuses a denied tool before its change is planned.
      EXPECT_EQ(*outcome, ToolOutcome::refused(text));
      EXPECT_EQ(toolMessage("call_0"), errorText(text));
      EXPECT_FALSE(fs::exists(project.path() / "new.txt"));
    } else {
      EXPECT_EQ(outcome->kind, ToolOutcome::Kind::done);
      // One expression covers both tools: after a write new.txt must exist, after a deletion
      // old.txt must not.
      EXPECT_EQ(fs::exists(project.path() / (write ? "new.txt" : "old.txt")), write);
    }
  }

  // approveAll lets later edits of the turn through, but not a deletion and
  // not a tool whose rule is ask.
  putFile("a.txt", "one\n");
  putFile("b.txt", "bee\n");
  answerWith({ApprovalAnswer::approveAll});
  // multi_edit gets an ask rule so that it can be shown to survive approveAll.
  fresh(dispatchConfiguration(PermissionMode::ask, AgentKit::ToolRules({{"multi_edit", ToolRule::ask}})));
  // Each edit builds on the one before, from "one" to "two" to "three" to "four", so the final
  // text proves that all of them were applied in order.
  server->replies({scriptedCalls({{"write_file", R"({"path": "a.txt", "content": "two\n"})"},
                                  {"edit_file", R"({"path": "a.txt", "old": "two", "new": "three"})"},
                                  {"delete_file", R"({"path": "b.txt"})"},
                                  {"multi_edit", R"({"path": "a.txt", "edits": [{"old": "three", "new": "four"}]})"}}),
                   scriptedText("Done.")});
  ASSERT_EQ(sendTurn(), TurnEnd::finished());
  // edit_file is missing from the list: it is the call that the first answer let through.
  EXPECT_EQ(askedTools(), (std::vector<std::string>{"write_file", "delete_file", "multi_edit"}));
  EXPECT_EQ(fileText("a.txt"), "four\n");
  EXPECT_FALSE(fs::exists(project.path() / "b.txt"));

  // alwaysAllow puts the tool among the allowed tools of the session.
  answerWith({ApprovalAnswer::alwaysAllow});
  fresh(dispatchConfiguration());
  // The two writes sit in separate replies, so the permission has to last beyond the reply in
  // which it was given.
  server->replies({scriptedCalls({{"write_file", R"({"path": "a.txt", "content": "1\n"})"}}),
                   scriptedCalls({{"write_file", R"({"path": "a.txt", "content": "2\n"})"}}), scriptedText("Done.")});
  ASSERT_EQ(sendTurn(), TurnEnd::finished());
  EXPECT_EQ(askedTools(), (std::vector<std::string>{"write_file"}));
  // The answer is stored as an allow rule of the session, so it shows up in the policy that later
  // calls are judged by.
  EXPECT_EQ(conc::spawn(pool, session->effectivePolicy()).get().rule("write_file"), ToolRule::allow);
  EXPECT_EQ(fileText("a.txt"), "2\n");

  // Skipped changes leave the files alone.
  answerWith({ApprovalAnswer::skip, ApprovalAnswer::skip});
  fresh(dispatchConfiguration());
  // A write and a deletion of the same file, to show that both kinds of change share one message
  // for a skip.
  server->replies({scriptedCalls({{"write_file", R"({"path": "a.txt", "content": "x\n"})"},
                                  {"delete_file", R"({"path": "a.txt"})"}}),
                   scriptedText("Done.")});
  ASSERT_EQ(sendTurn(), TurnEnd::finished());
  // The message says that the file was not modified, so the model does not go on as if the change
  // were in place.
  EXPECT_EQ(toolMessage("call_0"), "The user skipped this change; a.txt was not modified. Don't retry it unchanged.");
  EXPECT_EQ(toolMessage("call_1"), toolMessage("call_0"));
  EXPECT_EQ(outcomeOf("call_1"), ToolOutcome::skipped());
  EXPECT_EQ(fileText("a.txt"), "2\n");

  // The turn stopped while the user decides: nothing is written.
  answerWith({ApprovalAnswer::approve}, [this](const PendingAction&) { stopTurn(); });
  fresh(dispatchConfiguration());
  // The callback stops the turn and the scripted answer is still approve, so an approval given
  // after the stop must not write anything.
  server->replies({scriptedCalls({{"write_file", R"({"path": "a.txt", "content": "late\n"})"}})});
  EXPECT_EQ(sendStoppable(), TurnEnd::cancelled());
  // A file change is reported as "Not applied", while a stopped tool call reads "Not run".
  EXPECT_EQ(toolMessage("call_0"), "Not applied: the user stopped the turn.");
  EXPECT_EQ(outcomeOf("call_0"), ToolOutcome::skipped());
  EXPECT_EQ(fileText("a.txt"), "2\n");

  // A call named with spaces around is judged by the rules of its wire name.
  answerWith({});
  fresh(dispatchConfiguration(PermissionMode::auto_, AgentKit::ToolRules({{"write_file", ToolRule::deny}})));
  // Auto mode would let the write through, so a refusal here can only come from the rule, which
  // has to match despite the spaces.
  server->replies({scriptedCalls({{" write_file ", R"({"path": "a.txt", "content": "x\n"})"}}), scriptedText("Done.")});
  ASSERT_EQ(sendTurn(), TurnEnd::finished());
  EXPECT_EQ(outcomeOf("call_0"), ToolOutcome::refused(AgentKit::PermissionPolicy::denialMessage("write_file")));
}

// Goes through the life of a checkpoint: opened at the first change of a turn, shared by the later
// ones, absent without changes, and handled when it cannot be written.
TEST_F(DispatchTurnTest, ChangesOfATurnGoIntoOneCheckpoint) {
  TestSupport::TempDirectory data;
  // The store lies in a separate temporary folder, so its own files do not mix with those of the
  // project.
  const fs::path store = data.path() / "checkpoints";
  putFile("a.txt", "one\n");
  checkpoints = std::make_shared<AgentKit::CheckpointStore>(store, AgentKit::ProjectRoot(project.path()));
  answerWith({});
  fresh(dispatchConfiguration(AgentKit::PermissionMode::auto_));
  // One write changes a file that exists and the other creates one, because undoing them takes
  // different work: restoring the text or removing the file.
  server->replies({scriptedCalls({{"write_file", R"({"path": "a.txt", "content": "two\n"})"},
                                  {"write_file", R"({"path": "b.txt", "content": "bee\n"})"}}),
                   scriptedText("Done.")});
  ASSERT_EQ(sendTurn(), TurnEnd::finished());
  ASSERT_EQ(eventsOf<AE::Checkpoint>().size(), 1u);
  const auto manifests = checkpoints->list();
  ASSERT_EQ(manifests.size(), 1u);
  EXPECT_EQ(manifests[0].label, "Before turn 1");
  // The event carries the number under which the store knows the checkpoint, so a listener can
  // rewind to it.
  EXPECT_EQ(manifests[0].seq, eventsOf<AE::Checkpoint>()[0].seq);
  // Both files are recorded, even b.txt, which did not exist before; otherwise the rewind could
  // not remove it.
  EXPECT_EQ(manifests[0].files.size(), 2u);
  // The checkpoint holds the files as they were.
  checkpoints->rewind(manifests[0].seq, true);
  EXPECT_EQ(fileText("a.txt"), "one\n");
  EXPECT_FALSE(fs::exists(project.path() / "b.txt"));

  // A turn without changes opens none.
  events.clear();
  // Goes on in the same session, since the events alone are cleared; this is its second turn.
  server->replies({scriptedText("Nothing to change.")});
  ASSERT_EQ(sendTurn("next"), TurnEnd::finished());
  EXPECT_TRUE(eventsOf<AE::Checkpoint>().empty());

  // A file that cannot be recorded before it changes is still changed, and
  // the owner learns that this change cannot be undone.
  answerWith({}, [store](const PendingAction& action) {
    // Acts on the second file only, after x.txt has opened the checkpoint and been recorded in it.
    // std::get requires a planned write, which holds because the turn makes no other kind of
    // change.
    if (std::get<AgentKit::PlannedWrite>(action.kind).path.relative != "y.txt") return;
    // Removes the checkpoint's folder while the session waits for the answer, so that recording
    // y.txt fails.
    for (const auto& entry : fs::directory_iterator(store))
      if (entry.is_directory()) fs::remove_all(entry.path());
  });
  // Ask mode is needed here, because without a question the callback would not run.
  fresh(dispatchConfiguration());
  server->replies({scriptedCalls({{"write_file", R"({"path": "x.txt", "content": "x\n"})"},
                                  {"write_file", R"({"path": "y.txt", "content": "y\n"})"}}),
                   scriptedText("Done.")});
  ASSERT_EQ(sendTurn(), TurnEnd::finished());
  // One event, not two: x.txt was recorded before the folder went away.
  ASSERT_EQ(eventsOf<AE::UndoUnavailable>().size(), 1u);
  EXPECT_EQ(eventsOf<AE::UndoUnavailable>()[0].path, "y.txt");
  EXPECT_FALSE(eventsOf<AE::UndoUnavailable>()[0].reason.empty());
  EXPECT_EQ(fileText("y.txt"), "y\n");

  // A delegated child records into its parent's checkpoint and opens none.
  const std::int64_t parent = checkpoints->begin("Before turn 4");
  // Must be set before the session is made by fresh; the checkpoint itself was opened by hand
  // above, as a parent's turn would have done.
  sharedCheckpoint = parent;
  answerWith({});
  fresh(dispatchConfiguration(AgentKit::PermissionMode::auto_));
  server->replies({scriptedCalls({{"write_file", R"({"path": "z.txt", "content": "z\n"})"}}), scriptedText("Done.")});
  ASSERT_EQ(sendTurn(), TurnEnd::finished());
  EXPECT_TRUE(eventsOf<AE::Checkpoint>().empty());
  ASSERT_TRUE(checkpoints->manifest(parent));
  // The child's one change is listed in the parent's manifest, so a rewind of the parent covers
  // it.
  ASSERT_EQ(checkpoints->manifest(parent)->files.size(), 1u);
  EXPECT_EQ(checkpoints->manifest(parent)->files[0].relPath, "z.txt");
  // Left in place, it would make the next session record into this checkpoint instead of opening
  // its own.
  sharedCheckpoint.reset();

  // The checkpoint cannot be opened: nothing is written, and the next change
  // (asked after the store's folder came back) tries again.
  const fs::path broken = data.path() / "broken";
  checkpoints = std::make_shared<AgentKit::CheckpointStore>(broken, AgentKit::ProjectRoot(project.path()));
  // The store is made first and its folder is then replaced by a plain file, so the failure comes
  // when a checkpoint is opened and not when the store is built.
  fs::remove_all(broken);
  std::ofstream(broken) << "not a folder";
  answerWith({}, [broken](const PendingAction& action) {
    // Repairs the folder while the user is asked about c.txt, thus before that change needs its
    // checkpoint. The write of b.txt before it still meets the plain file.
    if (std::get<AgentKit::PlannedWrite>(action.kind).path.relative == "c.txt") {
      fs::remove(broken);
      fs::create_directories(broken);
    }
  });
  fresh(dispatchConfiguration());
  // Both calls are named call_0, because each reply numbers its own calls. outcomeOf returns the
  // first, the failed write of b.txt.
  server->replies({scriptedCalls({{"write_file", R"({"path": "b.txt", "content": "b\n"})"}}),
                   scriptedCalls({{"write_file", R"({"path": "c.txt", "content": "c\n"})"}}), scriptedText("Done.")});
  ASSERT_EQ(sendTurn(), TurnEnd::finished());
  const auto failed = outcomeOf("call_0");
  ASSERT_TRUE(failed && failed->kind == ToolOutcome::Kind::failed);
  // The brackets hold the reason given by the system, so just the fixed parts before and after it
  // are compared.
  EXPECT_EQ(failed->text.rfind("Could not save a checkpoint before changing files (", 0), 0u) << failed->text;
  EXPECT_TRUE(failed->text.ends_with("); nothing was changed."));
  EXPECT_FALSE(fs::exists(project.path() / "b.txt"));
  EXPECT_EQ(fileText("c.txt"), "c\n");
  // The failed attempt reported no checkpoint; the one event belongs to c.txt.
  ASSERT_EQ(eventsOf<AE::Checkpoint>().size(), 1u);
}

// Sends patches that touch several files and checks when they count as a whole, and what is said
// when a write fails partway.
TEST_F(DispatchTurnTest, APatchIsAskedAndAppliedAsOneUnit) {
  using AgentKit::PermissionMode;
  // Every scenario starts from the same four files. remove_all also copes with "dir" being a plain
  // file, which one scenario leaves behind.
  auto reset = [this] {
    for (const char* name : {"a.txt", "b.txt", "c.txt", "new.txt", "old.txt"}) fs::remove(project.path() / name);
    fs::remove_all(project.path() / "dir");
    putFile("a.txt", "a\n");
    putFile("b.txt", "b\n");
    putFile("c.txt", "c\n");
    putFile("old.txt", "old\n");
  };
  const std::string threeFiles =
      "*** Begin Patch\n*** Update File: a.txt\n@@\n-a\n+A\n*** Update File: b.txt\n@@\n-b\n+B\n"
      "*** Update File: c.txt\n@@\n-c\n+C\n*** End Patch\n";
  // dump escapes the line breaks and quotes, so that the patch is a valid JSON string.
  auto patchCall = [](const std::string& patch) { return json{{"patch", patch}}.dump(); };

  // A skip of one change leaves every file as it was.
  reset();
  answerWith({ApprovalAnswer::approve, ApprovalAnswer::skip});
  fresh(dispatchConfiguration());
  // The files are asked in patch order: a.txt is approved, b.txt is skipped, and c.txt is not
  // asked at all.
  server->replies({scriptedCalls({{"apply_patch", patchCall(threeFiles)}}), scriptedText("Done.")});
  ASSERT_EQ(sendTurn(), TurnEnd::finished());
  EXPECT_EQ(askedTools(), (std::vector<std::string>{"apply_patch", "apply_patch"}));
  EXPECT_EQ(toolMessage("call_0"),
            "The user skipped the change to b.txt, so the whole patch was left out; no file was modified. Don't retry "
            "it unchanged.");
  // a.txt was approved and is still unchanged, so writing starts after every question has been
  // answered.
  EXPECT_EQ(fileText("a.txt"), "a\n");

  // A deny rule refuses the patch before anything is planned or asked.
  reset();
  answerWith({});
  fresh(dispatchConfiguration(PermissionMode::ask, AgentKit::ToolRules({{"apply_patch", AgentKit::ToolRule::deny}})));
  server->replies({scriptedCalls({{"apply_patch", patchCall(threeFiles)}}), scriptedText("Done.")});
  ASSERT_EQ(sendTurn(), TurnEnd::finished());
  const std::string denial = AgentKit::PermissionPolicy::denialMessage("apply_patch");
  EXPECT_EQ(outcomeOf("call_0"), ToolOutcome::refused(denial));
  EXPECT_EQ(toolMessage("call_0"), errorText(denial));
  // The refusal comes without a question, though ask mode would raise one for each file.
  EXPECT_TRUE(askedTools().empty());

  // A creation and a deletion: only the deletion is asked in auto mode.
  reset();
  answerWith({});
  fresh(dispatchConfiguration(PermissionMode::auto_));
  // Auto mode lets the creation through, while the deletion in the same patch still needs an
  // answer.
  server->replies(
      {scriptedCalls(
           {{"apply_patch",
             patchCall(
                 "*** Begin Patch\n*** Add File: new.txt\n+1\n+2\n+3\n*** Delete File: old.txt\n*** End Patch\n")}}),
       scriptedText("Done.")});
  ASSERT_EQ(sendTurn(), TurnEnd::finished());
  EXPECT_EQ(askedTools(), (std::vector<std::string>{"apply_patch"}));
  // The three added lines give the "+3"; a deletion is listed without a count.
  EXPECT_EQ(toolMessage("call_0"), "Patched 2 files:\nCreated new.txt (+3)\nDeleted old.txt");
  EXPECT_EQ(fileText("new.txt"), "1\n2\n3\n");
  EXPECT_FALSE(fs::exists(project.path() / "old.txt"));

  // A later write that really fails names the files already changed.
  reset();
  answerWith({}, [this](const PendingAction& action) {
    // Asked about the new file: a file now stands where its folder goes.
    if (std::get<AgentKit::PlannedWrite>(action.kind).path.relative == "dir/new.txt") putFile("dir", "in the way");
  });
  fresh(dispatchConfiguration());
  // The update of a.txt comes first and succeeds; the new file needs the folder "dir", whose place
  // is taken once the question about it arrives.
  server->replies({scriptedCalls({{"apply_patch", patchCall("*** Begin Patch\n*** Update File: a.txt\n@@\n-a\n+A\n"
                                                            "*** Add File: dir/new.txt\n+x\n*** End Patch\n")}}),
                   scriptedText("Done.")});
  ASSERT_EQ(sendTurn(), TurnEnd::finished());
  const auto failed = outcomeOf("call_0");
  ASSERT_TRUE(failed && failed->kind == ToolOutcome::Kind::failed);
  // The system's reason comes first and varies, so the fixed ending is what is compared.
  EXPECT_TRUE(failed->text.ends_with(" Already changed: a.txt; the rest of the patch was not applied."))
      << failed->text;
  // The first change stays on disk, which is why the message has to name it.
  EXPECT_EQ(fileText("a.txt"), "A\n");

  // A moved file keeps its permissions; a moved folder's emptied source goes.
  reset();
  putFile("src/run.sh", "echo hi\n");
  // An unusual mode, so that the file cannot have it by chance: a newly created file would get
  // another one.
  ASSERT_EQ(::chmod((project.path() / "src/run.sh").c_str(), 0751), 0);
  putFile("docs/a.md", "a\n");
  putFile("docs/sub/b.md", "b\n");
  answerWith({});
  fresh(dispatchConfiguration(PermissionMode::auto_));
  // Two patches in two calls. The first moves a file and edits it at once; the second moves a
  // folder and has no hunks.
  server->replies(
      {scriptedCalls(
           {{"apply_patch", patchCall("*** Begin Patch\n*** Update File: src/run.sh\n*** Move to: bin/run.sh\n"
                                      "@@\n-echo hi\n+echo hello\n*** End Patch\n")},
            {"apply_patch", patchCall("*** Begin Patch\n*** Update File: docs\n*** Move to: archive/docs\n"
                                      "*** End Patch\n")}}),
       scriptedText("Done.")});
  ASSERT_EQ(sendTurn(), TurnEnd::finished());
  EXPECT_EQ(outcomeOf("call_0").value_or(ToolOutcome::skipped()).kind, ToolOutcome::Kind::done)
      << toolMessage("call_0");
  struct stat moved {};
  ASSERT_EQ(::stat((project.path() / "bin/run.sh").c_str(), &moved), 0);
  // The mask drops the bits for the file type and leaves the permission bits, which must be
  // unchanged after the move and the edit.
  EXPECT_EQ(moved.st_mode & 07777, 0751u);
  EXPECT_FALSE(fs::exists(project.path() / "src/run.sh"));
  // The count covers the whole tree: docs/a.md and docs/sub/b.md.
  EXPECT_EQ(toolMessage("call_1"), "Moved folder docs \u2192 archive/docs (2 files)");
  EXPECT_FALSE(fs::exists(project.path() / "docs"));
  EXPECT_EQ(fileText("archive/docs/sub/b.md"), "b\n");
}

// Uses a manual clock, so a minute passes without any waiting.
TEST_F(DispatchTurnTest, ASearchGetsWhatIsLeftOfTheTurnsTime) {
  putFile("a.txt", "alpha\n");
  conc::ManualClock clock;
  auto config = probeConfiguration();
  config.clock = &clock;
  // The clock jumps 61 s during the first tool, past the limit of 60 s, so the search that follows
  // has no time left.
  config.maxTurnDuration = std::chrono::duration<double>(60);
  // The app tool's work takes the rest of the turn's minute (and more).
  probes->answer = [&clock](const std::string&) {
    clock.advance(std::chrono::seconds(61));
    return std::string("slow");
  };
  fresh(config);
  // Both calls are in one reply: the limit is already passed when the search starts, yet the call
  // still gets its answer before the turn ends.
  server->replies({scriptedCalls({{"probe", "{}"}, {"search", R"({"pattern": "alpha"})"}}), scriptedText("Done.")});
  EXPECT_EQ(sendTurn(), TurnEnd::timeLimit());
  // a.txt does contain "alpha". The note says that not every file was read, so the model does not
  // take "No matches" as final.
  EXPECT_EQ(toolMessage("call_1"),
            "No matches for /alpha/.\n… (the search stopped after 0 s, before every file was read; narrow the pattern "
            "or add a glob)");
}

// One long turn calls tools that the session answers itself along with app tools, and each tool
// message is checked; a second turn repeats some of the calls without a session reader.
TEST_F(DispatchTurnTest, LookupsAndAppToolsTheSessionRuns) {
  putFile("a.txt", "alpha\n");
  // The skill lists run_command, which this session does not have, so that reading it brings up
  // the note about missing tools.
  putFile(".agents/skills/review/SKILL.md",
          "---\nname: review\ndescription: Reviews code\nallowed-tools: read_file, run_command\n---\n\nRead every "
          "line.\n");
  // A real repository with one commit.
  auto git = [this](std::vector<std::string> arguments) {
    // Runs git directly, not through the session, and reports success just for exit code 0.
    sys::ProcessRequest request;
    request.arguments = {"/usr/bin/git"};
    request.arguments.insert(request.arguments.end(), arguments.begin(), arguments.end());
    // The fixed environment keeps the machine's own git settings out: HOME points to the project
    // and the system configuration is skipped. The names and addresses are then needed, because
    // git refuses a commit without an identity.
    request.environment = {{"PATH", "/usr/bin:/bin"},           {"HOME", project.path().string()},
                           {"GIT_CONFIG_NOSYSTEM", "1"},        {"GIT_AUTHOR_NAME", "Tester"},
                           {"GIT_AUTHOR_EMAIL", "t@example"},   {"GIT_COMMITTER_NAME", "Tester"},
                           {"GIT_COMMITTER_EMAIL", "t@example"}};
    request.directory = project.path().string();
    request.discardErrors = true;
    sys::ProcessControl control;
    return sys::runProcess(request, control).ending == sys::ProcessEnding::exited(0);
  };
  // The order matters: the branch name is set at creation, so that git_status can be checked for
  // "main", and a commit needs a staged file.
  ASSERT_TRUE(git({"init", "-q", "-b", "main"}));
  ASSERT_TRUE(git({"add", "a.txt"}));
  ASSERT_TRUE(git({"commit", "-q", "-m", "first commit"}));

  auto config = dispatchConfiguration();
  config.skillSources = {AgentKit::AgentSkill::Source::projectAgents};
  config.shellMode = AgentKit::ShellMode::off;  // run_command is unavailable
  // This is the id that "self" stands for in read_session.
  config.threadID = OrvaneCore::UUID::random();
  auto readerCalls = std::make_shared<std::vector<std::string>>();
  // Records what the session passes on, so the test sees the arguments after they were adjusted
  // and not as the model sent them.
  config.sessionReader = [readerCalls](std::string id, std::int64_t offset,
                                       std::int64_t limit) -> conc::Task<std::string> {
    readerCalls->push_back(id + " " + std::to_string(offset) + " " + std::to_string(limit));
    co_return "[0] user: stored text";
  };
  // With checklist among the abilities the tool is available, though the session answers it
  // itself.
  auto abilities = []() -> conc::Task<std::set<AgentKit::AgentAbility>> {
    co_return std::set<AgentKit::AgentAbility>{AgentKit::AgentAbility::checklist, AgentKit::AgentAbility::calculator};
  };
  config.externalTools =
      std::make_shared<AgentKit::CompositeToolProvider>(std::vector<std::shared_ptr<AgentKit::ExternalToolProvider>>{
          std::make_shared<AgentKit::OptionalToolProvider>(abilities, nullptr, nullptr),
          std::make_shared<DispatchAppTools>()});
  // Just web_fetch asks in this turn, so a single answer is enough.
  answerWith({ApprovalAnswer::skip});
  fresh(config);
  // Three items with one completed, which gives the 1/3 below. The second has no status and is
  // still accepted.
  const std::string items =
      R"({"items": [{"id": "1", "content": "look", "status": "completed"}, {"id": "2", "content": "fix"},)"
      R"( {"id": "3", "content": "test", "status": "in_progress"}]})";
  server->replies({scriptedCalls({{"todo_write", items},
                                  {"read_session", R"({"session_id": "self", "offset": -3, "limit": 200})"},
                                  {"read_session", R"({"session_id": "other"})"},
                                  {"list_skills", "{}"},
                                  {"read_skill", R"({"name": "REVIEW"})"},
                                  {"git_status", "{}"},
                                  {"git_log", "{}"},
                                  {"calculator", R"({"expression": "6 * 7"})"},
                                  {"web_fetch", R"({"url": "x"})"},
                                  {"checklist", items},
                                  {"checklist", "{}"}}),
                   scriptedText("Done.")});
  ASSERT_EQ(sendTurn(), TurnEnd::finished());

  EXPECT_EQ(toolMessage("call_0"), "Updated todo list (1/3 completed).");
  ASSERT_EQ(eventsOf<AE::Todos>().size(), 2u);
  EXPECT_EQ(eventsOf<AE::Todos>()[0].items.size(), 3u);
  // The reader's text is used as it is, for the thread itself and for another session.
  EXPECT_EQ(toolMessage("call_1"), "[0] user: stored text");
  EXPECT_EQ(toolMessage("call_2"), "[0] user: stored text");
  // The offset -3 is raised to 0 and the limit 200 lowered to 50; without either argument they are
  // 0 and 20.
  EXPECT_EQ(*readerCalls, (std::vector<std::string>{config.threadID->uuidString() + " 0 50", "other 0 20"}));
  EXPECT_EQ(toolMessage("call_3"), "- review (Project (.agents)): Reviews code");
  // The skill was asked for as "REVIEW", so its name is matched without regard to case.
  const std::string skill = toolMessage("call_4");
  EXPECT_NE(skill.find("Read every line."), std::string::npos);
  EXPECT_TRUE(
      skill.ends_with("\n\nNote: this skill uses run_command, which this session does not have. Do the parts "
                      "you can, and tell the user what would need turning on (for example the agent's \"Run "
                      "commands\" ability) instead of trying those steps."))
      << skill;
  EXPECT_NE(toolMessage("call_5").find("## main"), std::string::npos) << toolMessage("call_5");
  EXPECT_NE(toolMessage("call_6").find("first commit"), std::string::npos);
  EXPECT_EQ(toolMessage("call_7"), "6 * 7 = 42");
  // An app tool that wants approval is asked by its display name and declined.
  ASSERT_EQ(script->asked.size(), 1u);
  // The question carries both the tool's name and its display name; the message to the model below
  // uses the display name.
  EXPECT_EQ(script->asked[0].kind,
            (PendingAction::Kind{PendingAction::ExternalTool{"web_fetch", "Fetch a page", R"({"url": "x"})"}}));
  EXPECT_EQ(toolMessage("call_8"), "The user declined this Fetch a page call. Don't retry it unchanged.");
  // The checklist is the session's own: it replaces the todo list.
  EXPECT_EQ(toolMessage("call_9"), "Checklist updated (1/3 done).");
  const auto bad = outcomeOf("call_10");
  // Calling the checklist without items is an error and does not clear the list.
  ASSERT_TRUE(bad && bad->kind == ToolOutcome::Kind::failed);
  EXPECT_NE(bad->text.find("checklist"), std::string::npos);
  // The three items of the earlier call are still there after the failed one.
  EXPECT_EQ(conc::spawn(pool, session->todos()).get().size(), 3u);

  // Without a reader, the own history is read and other sessions are refused.
  config.sessionReader = {};
  fresh(config);
  // The first call asks for 0 messages, to test the lower bound of the limit.
  server->replies({scriptedCalls({{"read_session", R"({"session_id": "self", "offset": 0, "limit": 0})"},
                                  {"read_session", R"({"session_id": "other"})"},
                                  {"read_skill", R"({"name": "missing"})"}}),
                   scriptedText("Done.")});
  ASSERT_EQ(sendTurn(), TurnEnd::finished());
  // A limit of 0 still gives the first message, so the answer is not empty.
  EXPECT_EQ(toolMessage("call_0"), "[0] user: Do the task.");
  // Its own history is all the session can read without a reader, so another id is a failure and
  // not an empty result.
  EXPECT_EQ(outcomeOf("call_1"), ToolOutcome::failed("Reading other sessions is disabled."));
  EXPECT_EQ(outcomeOf("call_2"), ToolOutcome::failed("Skill 'missing' not found or not enabled."));
}

}  // namespace AgentKitTurnTests
