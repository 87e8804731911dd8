// The user's hooks with real hook scripts in a fixture project: which hooks a
// tool call chooses, the variables a hook sees, the texts of its outcome, and
// time limits. Tests that make the runner stop a hook's process group run in
// a PID namespace of their own.
#include <AgentKit/hooks/AgentHooks.hpp>

#include <gtest/gtest.h>

#include <conc/TaskHandle.hpp>
#include <sys/SettingsStore.hpp>
#include <conc/ThreadPool.hpp>

#include <fstream>
#include <sstream>

#include "../../EngineKit/PidNamespace.hpp"
#include "support/TempDirectory.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using AgentKit::AgentHook;
namespace Hooks = AgentKit::AgentHooks;
using HookEvent = AgentHook::Event;

// The first extra variable has a name no hook variable uses, so it must survive. The second
// clashes with a hook variable, which shows whether the hook's value replaces the session's or
// leaves it alone.
AgentKit::CommandRunner hookTestRunner() {
  AgentKit::CommandRunner runner;
  runner.path = std::string(AgentKit::CommandRunner::defaultPath);
  runner.extraEnvironment["KEPT_FROM_SESSION"] = "yes";
  runner.extraEnvironment["ORVANE_TOOL_NAME"] = "replaced";
  return runner;
}

// Created on first use and shared by the tests of this process, so a test does not start threads
// of its own.
conc::ThreadPool& hookTestPool() {
  static conc::ThreadPool pool(2);
  return pool;
}

// The defaults give a hook for any tool with a 30 second limit. The id is random, so two hooks
// with the same text still have different ids.
AgentHook makeHook(HookEvent event, std::string command, std::string tools = {}, std::int64_t timeout = 30) {
  AgentHook hook;
  hook.id = OrvaneCore::UUID::random();
  hook.event = event;
  hook.tools = std::move(tools);
  hook.command = std::move(command);
  hook.timeoutSeconds = timeout;
  return hook;
}

// Blocks the test until the hook has ended. The temporary runner lives until the end of the full
// expression, and `get()` waits within it, so the arguments outlast the task even if it only
// refers to them. Splitting this into two statements would lose that.
Hooks::Outcome runHook(const AgentHook& hook, const Hooks::Context& context, const fs::path& project) {
  return conc::spawn(hookTestPool(), Hooks::run(hook, context, project, hookTestRunner())).get();
}

// A project folder with executable hook scripts under hooks/.
struct HookProject {
  TestSupport::TempDirectory dir;
  // Symbolic links are resolved because a test compares this path with what `pwd` prints inside a
  // hook.
  fs::path root() const { return fs::canonical(dir.path()); }
  // The temporary stream closes the file at the end of its statement, so the script is complete
  // before it is made executable and run.
  void script(const std::string& name, const std::string& body) const {
    fs::create_directories(dir.path() / "hooks");
    std::ofstream(dir.path() / "hooks" / name) << "#!/bin/sh\n" << body;
    fs::permissions(dir.path() / "hooks" / name, fs::perms::owner_all);
  }
};

TEST(AgentHooksTest, ToolPatternsAndChoice) {
  struct Case {
    const char* tools;
    const char* tool;
    bool matches;
  };
  // Names are compared without regard to case, and a pattern must cover the whole name: `read`
  // does not match `read_file`, and `r*d*x` fails because the name ends in `e`. Commas, bars and
  // line breaks separate patterns, and an empty list matches every tool.
  const std::vector<Case> cases{
      {"Edit_File, write_*", "edit_file", true},
      {"Edit_File, write_*", "write_file", true},
      {"Edit_File, write_*", "read_file", false},
      {"Edit_File, write_*", "multi_edit", false},
      {"*", "anything", true},
      {"", "read_file", true},
      {"read", "read_file", false},
      {"read|glob\nsearch", "search", true},
      {"*_file*", "read_file", true},
      {"r*d*e", "read_file", true},
      {"r*d*x", "read_file", false},
      {"git_*", "GIT_DIFF", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.tools) + " / " + c.tool);
    EXPECT_EQ(Hooks::matches(makeHook(HookEvent::beforeTool, "true", c.tools), std::string(c.tool)), c.matches);
  }
  // Without a tool name the hook's tool list does not hold it back.
  EXPECT_TRUE(Hooks::matches(makeHook(HookEvent::turnEnd, "true", "read_file"), std::nullopt));

  auto disabled = makeHook(HookEvent::beforeTool, "true");
  disabled.isEnabled = false;
  // For `edit_file` the blank command, the disabled hook and the after hook drop out, which leaves
  // `first` and `second` in their configured order.
  const std::vector<AgentHook> configured{
      makeHook(HookEvent::beforeTool, "first", "edit_file"), makeHook(HookEvent::beforeTool, " \t "), disabled,
      makeHook(HookEvent::afterTool, "after"), makeHook(HookEvent::beforeTool, "second")};
  auto chosen = Hooks::hooks(configured, HookEvent::beforeTool, std::string("edit_file"));
  ASSERT_EQ(chosen.size(), 2u);
  EXPECT_EQ(chosen[0].command, "first");
  EXPECT_EQ(chosen[1].command, "second");
  // `first` is limited to `edit_file`, so only `second` is left for another tool.
  EXPECT_EQ(Hooks::hooks(configured, HookEvent::beforeTool, std::string("read_file")).size(), 1u);
}

TEST(AgentHooksTest, BeforeHooksBlockAndAfterHooksAddNotes) {
  HookProject project;
  project.script("guard.sh", "echo 'no edits to generated files'\nexit 2\n");
  // This script leaves a file behind as the trace that it ran; the test later checks that the file
  // is missing.
  project.script("second.sh", "touch \"$ORVANE_PROJECT_DIR/second-ran\"\n");
  const std::vector<AgentHook> configured{makeHook(HookEvent::beforeTool, "sh hooks/guard.sh", "edit_file"),
                                          makeHook(HookEvent::beforeTool, "sh hooks/second.sh")};
  Hooks::Context context{HookEvent::beforeTool, "edit_file", "gen/a.c", std::nullopt, R"({"path":"gen/a.c"})"};

  // The session runs the chosen before hooks one after another and stops at
  // the first that does not pass.
  std::optional<Hooks::Outcome> blocked;
  for (const auto& hook : Hooks::hooks(configured, HookEvent::beforeTool, context.tool)) {
    auto outcome = runHook(hook, context, project.root());
    if (!outcome.passed()) {
      blocked = outcome;
      break;
    }
  }
  ASSERT_TRUE(blocked);
  EXPECT_EQ(blocked->blockMessage(),
            "Blocked by the user's hook `sh hooks/guard.sh` (exit code 2).\nno edits to generated files");
  // This rests on the order of the chosen hooks: the guard comes first, and the loop ends before
  // the second hook starts.
  EXPECT_FALSE(fs::exists(project.root() / "second-ran"));

  context.event = HookEvent::afterTool;
  auto quiet = runHook(makeHook(HookEvent::afterTool, "true"), context, project.root());
  EXPECT_TRUE(quiet.passed());
  // Success without output gives no note at all, while output or a failure each give one, as the
  // next two hooks show.
  EXPECT_EQ(quiet.afterNote(), std::nullopt);
  auto talking = runHook(makeHook(HookEvent::afterTool, "echo '  formatted 1 file  '; echo"), context, project.root());
  // The output is trimmed at both ends: the outer spaces and the empty line of the second `echo`
  // are gone, but the command in the heading keeps its spaces.
  EXPECT_EQ(talking.afterNote(), "[Hook `echo '  formatted 1 file  '; echo`: exit code 0]\nformatted 1 file");
  auto failing = runHook(makeHook(HookEvent::afterTool, "exit 1"), context, project.root());
  // A failure without output still gives a note, made of the heading alone.
  EXPECT_EQ(failing.afterNote(), "[Hook `exit 1`: exit code 1]");
  // `$$` is the hook's own shell, so the shell dies from the signal and there is no exit code to
  // report.
  auto missing = runHook(makeHook(HookEvent::afterTool, "kill -9 $$"), context, project.root());
  EXPECT_EQ(missing.endingText(), "killed by signal 9");

  // Only the first 4,000 characters of the output reach the model.
  auto longOutput =
      runHook(makeHook(HookEvent::afterTool, "head -c 9000 /dev/zero | tr '\\0' x; exit 3"), context, project.root());
  EXPECT_EQ(longOutput.blockMessage(),
            "Blocked by the user's hook `head -c 9000 /dev/zero | tr '\\0' x; exit 3` "
            "(exit code 3).\n" +
                std::string(4000, 'x'));
}

TEST(AgentHooksTest, TheVariablesAHookSees) {
  HookProject project;
  // The JSON around the filler takes 8 characters, 6 before it and 2 after, so 31,992 times `z`
  // gives exactly 32,000.
  const std::string args32000 = "{\"a\":\"" + std::string(32000 - 8, 'z') + "\"}";
  ASSERT_EQ(args32000.size(), 32000u);
  struct Case {
    Hooks::Context context;
    std::vector<std::string> expected;
    std::vector<std::string> absent;
  };
  // The first case sits on the limit for the arguments variable and is passed whole. The second
  // adds one space, 32,001 in all, and the variable is left out rather than cut, so the report
  // reads `ARGS= 0 `. The third has a path with a NUL byte, which an environment value cannot
  // hold, so the path variable is missing too.
  const std::vector<Case> cases{
      {{HookEvent::beforeTool, "run_command", std::nullopt, "make test", args32000},
       {"ORVANE_HOOK_EVENT=before_tool", "ORVANE_PROJECT_DIR=" + project.root().string(),
        "ORVANE_TOOL_NAME=run_command", "ORVANE_TOOL_COMMAND=make test", "ARGS=set 32000 {\"a\":\"",
        "KEPT_FROM_SESSION=yes"},
       {"ORVANE_TOOL_PATH="}},
      {{HookEvent::afterTool, "write_file", "a.txt", std::nullopt, args32000 + " "},
       {"ORVANE_HOOK_EVENT=after_tool", "ORVANE_TOOL_PATH=a.txt", "ARGS= 0 "},
       {"ORVANE_TOOL_COMMAND="}},
      {{HookEvent::turnEnd, std::nullopt, std::string("a\0b", 3), std::nullopt, std::nullopt},
       // The session's own variable of that name stays when the hook has no tool.
       {"ORVANE_HOOK_EVENT=turn_end", "ORVANE_TOOL_NAME=replaced", "ARGS= 0 "},
       {"ORVANE_TOOL_PATH="}},
  };
  // In the script, `${NAME+set}` prints `set` only if the variable exists, `${#NAME}` prints its
  // length, and `%%zzzz*` cuts the value at the first run of `z`. The first case therefore reports
  // `set 32000` and the short start of the JSON.
  for (const auto& c : cases) {
    // The arguments are reported by length: a hook's output is cut at 16,384 bytes.
    auto outcome = runHook(makeHook(c.context.event,
                                    "env | grep -v '^ORVANE_TOOL_ARGUMENTS='; echo \"ARGS=${ORVANE_TOOL_ARGUMENTS+set} "
                                    "${#ORVANE_TOOL_ARGUMENTS} ${ORVANE_TOOL_ARGUMENTS%%zzzz*}\"; pwd"),
                           c.context, project.root());
    ASSERT_TRUE(outcome.passed()) << outcome.result.output;
    std::vector<std::string> lines;
    std::istringstream in(outcome.result.output);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    // `pwd` is the last command, so the last line shows the folder the hook ran in.
    EXPECT_EQ(lines.back(), project.root().string());
    for (const auto& want : c.expected)
      EXPECT_NE(std::find(lines.begin(), lines.end(), want), lines.end()) << want.substr(0, 60);
    // The prefixes end in `=`, so a variable that is present but empty fails this check as well.
    for (const auto& prefix : c.absent)
      EXPECT_TRUE(std::none_of(lines.begin(), lines.end(), [&](const auto& l) { return l.rfind(prefix, 0) == 0; }))
          << prefix;
  }
}

TEST(AgentHooksTest, TimeLimitsAreClampedAndTheRunnerCopied) {
  const auto runner = hookTestRunner();
  const Hooks::Context context{HookEvent::turnEnd, {}, {}, {}, {}};
  struct Case {
    std::int64_t timeout;
    std::chrono::seconds expected;
  };
  // Limits are held between 1 and 300 seconds: 0 and -5 become 1, 1000 becomes 300, and values in
  // between stay as they are.
  for (const auto& c : std::vector<Case>{{0, 1s}, {-5, 1s}, {1, 1s}, {45, 45s}, {300, 300s}, {1000, 300s}}) {
    // The test looks only at the prepared call and never starts it, so the 300 second cases cost
    // no time.
    auto call = Hooks::invocation(makeHook(HookEvent::turnEnd, "true", "", c.timeout), context, "/proj", runner);
    EXPECT_EQ(call.timeout, c.expected) << c.timeout;
    EXPECT_EQ(call.runner.outputCap, 16'384);
    EXPECT_EQ(call.runner.shell, runner.shell);
    EXPECT_EQ(call.runner.path, runner.path);
    EXPECT_EQ(call.runner.extraEnvironment.at("KEPT_FROM_SESSION"), "yes");
    EXPECT_EQ(call.runner.extraEnvironment.at("ORVANE_TOOL_NAME"), "replaced");  // overlaid, not cleared
    EXPECT_EQ(call.runner.extraEnvironment.at("ORVANE_HOOK_EVENT"), "turn_end");
    EXPECT_EQ(call.folder, "/proj");
  }
  auto before = Hooks::invocation(makeHook(HookEvent::beforeTool, "true"),
                                  {HookEvent::beforeTool, "read_file", {}, {}, {}}, "/proj", runner);
  // Here the hook has a tool, so its name replaces the session's value that the turn-end calls
  // above kept.
  EXPECT_EQ(before.runner.extraEnvironment.at("ORVANE_TOOL_NAME"), "read_file");
}

TEST(AgentHooksTest, StoredListInTheSettings) {
  TestSupport::TempDirectory dir;
  sys::SettingsStore settings(dir.path() / "settings.json");
  EXPECT_TRUE(Hooks::storedHooks(settings).empty());
  std::vector<AgentHook> many;
  for (int i = 0; i < 25; ++i) many.push_back(makeHook(HookEvent::afterTool, "echo " + std::to_string(i)));
  // Written as 25 by another writer: read as the first 20.
  std::string all = "[";
  // Each hook is encoded as a list of one, stripped of its brackets and joined by commas, so the
  // text surely holds all 25 entries.
  for (std::size_t i = 0; i < many.size(); ++i) {
    const auto one = *AgentHook::encodeList({many[i]});
    all += (i ? "," : "") + one.substr(1, one.size() - 2);
  }
  all += "]";
  settings.set(std::string(Hooks::settingsKey), sys::Data(all.begin(), all.end()));
  // A second store opened on the same path must see the value, so `set` has to have reached the
  // file by now.
  auto loaded = Hooks::storedHooks(sys::SettingsStore(dir.path() / "settings.json"));
  ASSERT_EQ(loaded.size(), 20u);
  EXPECT_EQ(loaded, std::vector<AgentHook>(many.begin(), many.begin() + 20));

  Hooks::storeHooks(settings, many);
  EXPECT_EQ(Hooks::storedHooks(settings).size(), 20u);
  // One entry with an unknown event spoils the whole list.
  std::string bad = *AgentHook::encodeList(many);
  // Both names have 10 characters and only the first match is changed, so the JSON stays well
  // formed and 24 entries stay valid. If the name were not found, `replace` would throw.
  bad.replace(bad.find("after_tool"), 10, "later_tool");
  settings.set(std::string(Hooks::settingsKey), sys::Data(bad.begin(), bad.end()));
  EXPECT_TRUE(Hooks::storedHooks(settings).empty());
}

TEST(AgentHooksGroupTest, AHangingHookIsStoppedAtItsLimit) {
  ORVANE_IN_PID_NAMESPACE();
  HookProject project;
  // The shell starts `sleep` in the background, prints its process id and then waits, so it is
  // still running when the 1 second limit passes.
  auto outcome = runHook(makeHook(HookEvent::beforeTool, "sleep 60 & echo $!; wait", "", 1),
                         {HookEvent::beforeTool, "read_file", {}, {}, {}}, project.root());
  EXPECT_EQ(outcome.result.ending, sys::ProcessEnding::timedOut());
  EXPECT_EQ(outcome.endingText(), "timed out after 1 s");
  EXPECT_FALSE(outcome.passed());
  // Output written before the stop is kept, so the id can be read here; `stoi` ends at the line
  // break.
  const pid_t child = std::stoi(outcome.result.output);
  // Checks the background `sleep` itself: stopping only the shell would leave it running.
  EXPECT_TRUE(EngineKitTests::waitUntilEnded(child, 3000));
  // Leaves slack above the 1 second limit but stays far below the 60 seconds of `sleep`.
  EXPECT_LT(outcome.result.duration.count(), 3.0);
}

}  // namespace
