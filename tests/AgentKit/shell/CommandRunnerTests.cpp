// The command runner with real shells and real processes: how a run ends,
// the output cap, the environment and descriptors a command sees, streamed
// UTF-8, and stopping (time-out, cancellation, background children). Tests
// that make the runner signal process groups run in a PID namespace of their
// own; processes they start themselves are ended by their own PID.
#include <AgentKit/shell/CommandRunner.hpp>

#include <gtest/gtest.h>

#include <conc/TaskHandle.hpp>
#include <conc/ThreadPool.hpp>
#include <textcoding/UTF8.hpp>

#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <fstream>
#include <mutex>
#include <thread>
#include <unistd.h>

#include "../../EngineKit/PidNamespace.hpp"
#include "support/TempDirectory.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using AgentKit::CommandResult;
using AgentKit::CommandRunner;
using Ending = sys::ProcessEnding;

CommandRunner plainRunner(std::int64_t cap = CommandRunner::defaultOutputCap) {
  CommandRunner runner(cap);
  runner.path = std::string(CommandRunner::defaultPath);  // no login-shell probe in these tests
  return runner;
}

conc::ThreadPool& runnerTestPool() {
  static conc::ThreadPool pool(2);
  return pool;
}

CommandResult runLine(const CommandRunner& runner, const std::string& line, std::chrono::duration<double> timeout = 20s,
                      const fs::path& folder = fs::temp_directory_path(), CommandRunner::OutputCallback onOutput = {}) {
  return conc::spawn(runnerTestPool(), runner.run(line, folder, timeout, std::move(onOutput))).get();
}

double secondsOf(const CommandResult& r) { return r.duration.count(); }

bool processGone(pid_t pid) { return EngineKitTests::waitUntilEnded(pid, 3000); }

TEST(CommandRunnerTest, EndingsAndToolTexts) {
  struct Case {
    const char* line;
    std::int64_t cap;
    Ending ending;
    std::int64_t dropped;
    std::string text;  // the whole tool text, or its start when `prefixOnly`
    bool prefixOnly = false;
  };
  const std::vector<Case> cases{
      {"echo hello", 102'400, Ending::exited(0), 0, "Exit code 0.\nhello\n"},
      {"exit 3", 102'400, Ending::exited(3), 0, "Exit code 3. (no output)"},
      {"kill -9 $$", 102'400, Ending::signalled(9), 0, "Killed by signal 9. (no output)"},
      // Standard input is empty: cat ends at once.
      {"cat; echo done", 102'400, Ending::exited(0), 0, "Exit code 0.\ndone\n"},
      {"head -c 150000 /dev/zero | tr '\\0' a", 102'400, Ending::exited(0), 47'600,
       "Exit code 0. Output was 150000 bytes; showing the last 102400.\naaaa", true},
      {"echo hi", 0, Ending::exited(0), 3, "Exit code 0. Output was 3 bytes; showing the last 0. (no output)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    auto result = runLine(plainRunner(c.cap), c.line);
    EXPECT_EQ(result.ending, c.ending);
    EXPECT_EQ(result.droppedBytes, c.dropped);
    if (c.prefixOnly) {
      EXPECT_EQ(AgentKit::toolText(result).substr(0, c.text.size()), c.text);
      EXPECT_EQ(result.output, std::string(102'400, 'a'));
    } else {
      EXPECT_EQ(AgentKit::toolText(result), c.text);
    }
  }
}

TEST(CommandRunnerTest, ShellWordsForZshAndBash) {
  auto runner = plainRunner();
  runner.shell = "/bin/bash";  // where zsh is not installed
  EXPECT_EQ(runner.arguments("echo $0"),
            (std::vector<std::string>{"/bin/bash", "--noprofile", "--norc", "-c", "echo $0"}));
  EXPECT_EQ(runLine(runner, "echo $0").output, "/bin/bash\n");
  runner.shell = "/bin/zsh";
  EXPECT_EQ(runner.arguments("ls"),
            (std::vector<std::string>{"/bin/zsh", "-f", "-o", "nobareglobqual", "-o", "nomultios", "-c", "ls"}));
}

TEST(CommandRunnerTest, MissingFolderFailsToStart) {
  auto result = runLine(plainRunner(), "echo hi", 5s, "/nonexistent/orvane-folder");
  EXPECT_EQ(result.ending, Ending::failedToStart("No such file or directory"));
  EXPECT_EQ(AgentKit::toolText(result), "Could not start the command: No such file or directory");
}

TEST(CommandRunnerTest, EnvironmentIsSmallAndFiltered) {
  ::setenv("ORVANE_RUNNER_TEST_SECRET", "leak", 1);
  auto runner = plainRunner();
  runner.extraEnvironment = {{"1BAD", "x"}, {"BAD-KEY", "y"}, {"PATH", "/usr/bin:/bin"}, {"_GOOD1", "z"}};
  auto env = runner.environment("/home/someone");
  EXPECT_EQ(env, (std::map<std::string, std::string>{{"HOME", "/home/someone"},
                                                     {"LANG", CommandRunner::language()},
                                                     {"PATH", "/usr/bin:/bin"},
                                                     {"TERM", "dumb"},
                                                     {"_GOOD1", "z"}}));
  auto result = runLine(runner, "/usr/bin/env");
  ::unsetenv("ORVANE_RUNNER_TEST_SECRET");
  EXPECT_NE(result.output.find("PATH=/usr/bin:/bin\n"), std::string::npos) << result.output;
  EXPECT_NE(result.output.find("_GOOD1=z\n"), std::string::npos);
  EXPECT_EQ(result.output.find("ORVANE_RUNNER_TEST_SECRET"), std::string::npos) << result.output;
  EXPECT_EQ(result.output.find("BAD"), std::string::npos);
}

TEST(CommandRunnerTest, ChildSeesOnlyStandardDescriptors) {
  // A descriptor the application holds without close-on-exec.
  const int held = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(held, 3);
  auto result = runLine(plainRunner(), "/bin/ls /proc/self/fd");
  ::close(held);
  // ls itself has its own listing open as one more descriptor.
  std::vector<std::string> fds;
  std::istringstream lines(result.output);
  for (std::string line; std::getline(lines, line);) fds.push_back(line);
  ASSERT_EQ(fds.size(), 4u) << result.output;
  EXPECT_EQ((std::vector<std::string>{fds[0], fds[1], fds[2]}), (std::vector<std::string>{"0", "1", "2"}));
}

TEST(CommandRunnerTest, StreamsWholeCharacters) {
  std::mutex mutex;
  std::vector<std::string> pieces;
  // "é" is C3 A9: the pause makes the pipe deliver its two bytes apart.
  auto result = runLine(plainRunner(), "printf 'a\\303'; sleep 0.3; printf '\\251b\\n'", 10s, fs::temp_directory_path(),
                        [&](const std::string& text) {
                          std::lock_guard lock(mutex);
                          pieces.push_back(text);
                        });
  EXPECT_EQ(result.output,
            "a\xC3\xA9"
            "b\n");
  ASSERT_GE(pieces.size(), 2u);
  std::string joined;
  for (const auto& piece : pieces) {
    EXPECT_TRUE(textcoding::isValidUTF8(piece));
    joined += piece;
  }
  EXPECT_EQ(joined, result.output);
}

TEST(CommandRunnerTest, DecodeCompleteUTF8) {
  struct Case {
    std::string bytes, text, rest;
  };
  const std::vector<Case> cases{
      {"", "", ""},
      {"abc", "abc", ""},
      {"a\xC3", "a", "\xC3"},
      {"a\xE2\x82", "a", "\xE2\x82"},
      {"\xF0\x9F\x98", "", "\xF0\x9F\x98"},
      {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80", ""},
      {"\x80\x80", "\xEF\xBF\xBD\xEF\xBF\xBD", ""},  // only continuation bytes: all text, replaced
  };
  for (const auto& c : cases) {
    auto [text, rest] = sys::decodeCompleteUTF8(c.bytes);
    EXPECT_EQ(text, c.text);
    EXPECT_EQ(rest, c.rest);
  }
}

TEST(CommandRunnerGroupTest, TimeOutsStopTheGroup) {
  ORVANE_IN_PID_NAMESPACE();
  auto slow = runLine(plainRunner(), "sleep 30", 1s);
  EXPECT_EQ(slow.ending, Ending::timedOut());
  EXPECT_GE(secondsOf(slow), 1.0);
  EXPECT_LT(secondsOf(slow), 1.6);
  EXPECT_EQ(AgentKit::toolText(slow), "Timed out; the command and its child processes were stopped. (no output)");

  // Ignored SIGTERM is inherited by the sleeps; the SIGKILL a second later ends them.
  auto stubborn = runLine(plainRunner(), "trap '' TERM; sleep 30; sleep 30", 1s);
  EXPECT_EQ(stubborn.ending, Ending::timedOut());
  EXPECT_GE(secondsOf(stubborn), 1.9);
  EXPECT_LT(secondsOf(stubborn), 3.0);

  auto zero = runLine(plainRunner(), "sleep 30", 0s);
  EXPECT_EQ(zero.ending, Ending::timedOut());
  EXPECT_LT(secondsOf(zero), 0.6);
}

TEST(CommandRunnerGroupTest, LeaderStaysReservedUntilTheDelayedKill) {
  ORVANE_IN_PID_NAMESPACE();
  auto result = runLine(plainRunner(), "echo $$; exec sleep 30", 0.2s);
  ASSERT_EQ(result.ending, Ending::timedOut());
  const pid_t leader = std::stoi(result.output);
  // Ended but not reaped: its number, and its group's, cannot be given to
  // another process before the delayed SIGKILL to the group has gone out.
  std::string state;
  std::ifstream(("/proc/" + std::to_string(leader) + "/stat").c_str()) >> state >> state >> state;
  EXPECT_EQ(state, "Z");
  EXPECT_TRUE(processGone(leader));
  std::this_thread::sleep_for(1500ms);
  EXPECT_FALSE(fs::exists("/proc/" + std::to_string(leader)));
}

TEST(CommandRunnerGroupTest, BackgroundChildrenAreCutOff) {
  ORVANE_IN_PID_NAMESPACE();
  // Same group: killed about 0.5 s after the shell's exit; the ending is the shell's.
  auto background = runLine(plainRunner(), "sleep 30 & echo $!; exit 4");
  EXPECT_EQ(background.ending, Ending::exited(4));
  EXPECT_GE(secondsOf(background), 0.5);
  EXPECT_LT(secondsOf(background), 1.2);
  EXPECT_TRUE(processGone(std::stoi(background.output)));

  // Its own session: out of reach of the group kill; the run stops waiting after 2 s.
  auto escaped = runLine(plainRunner(), "setsid -f /bin/sh -c 'echo $$; exec sleep 30'; sleep 0.2");
  EXPECT_EQ(escaped.ending, Ending::exited(0));
  EXPECT_GE(secondsOf(escaped), 2.0);
  EXPECT_LT(secondsOf(escaped), 3.0);
  const pid_t survivor = std::stoi(escaped.output);
  ASSERT_GT(survivor, 1);
  ::kill(survivor, SIGKILL);
  EXPECT_TRUE(processGone(survivor));
}

TEST(CommandRunnerGroupTest, CancellingTheTaskStopsTheRun) {
  ORVANE_IN_PID_NAMESPACE();
  std::mutex mutex;
  std::string seen;
  auto handle = conc::spawn(runnerTestPool(), plainRunner().run("echo started; sleep 30", fs::temp_directory_path(),
                                                                60s, [&](const std::string& text) {
                                                                  std::lock_guard lock(mutex);
                                                                  seen += text;
                                                                }));
  for (int i = 0; i < 100; ++i) {
    {
      std::lock_guard lock(mutex);
      if (!seen.empty()) break;
    }
    std::this_thread::sleep_for(20ms);
  }
  const auto cancelledAt = std::chrono::steady_clock::now();
  handle.cancel();
  auto result = handle.get();
  EXPECT_LT(std::chrono::steady_clock::now() - cancelledAt, 400ms);
  EXPECT_EQ(result.ending, Ending::cancelled());
  EXPECT_EQ(AgentKit::toolText(result), "Stopped by the user.\nstarted\n");
}

}  // namespace
