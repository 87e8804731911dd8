/*
 * Runs the test binary a second time through a shell, limited to one test and marked by an
 * environment variable, and turns its exit status and output into expectations. The marker tells
 * the second run that it is already inside, which stops it from starting a third. A cached probe
 * finds out beforehand whether namespaces can be made. The remaining helpers look up processes by
 * group and wait for one to end.
 */
#include "PidNamespace.hpp"

#include <EngineKit/EngineReaper.hpp>
#include <EngineKit/ProcessControl.hpp>
#include <EngineKit/ProcessIdentity.hpp>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace EngineKitTests {

namespace {

constexpr const char* innerVariable = "ORVANE_ENGINEKIT_PID_NAMESPACE";

struct Outcome {
  // Stays at -1 when the shell cannot be started, so that is not mistaken for success.
  int status = -1;
  std::string output;
};

Outcome runShell(const std::string& command) {
  Outcome o;
  FILE* pipe = ::popen((command + " 2>&1").c_str(), "r");
  if (!pipe) return o;
  char buffer[4096];
  std::size_t n;
  while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) o.output.append(buffer, n);
  // Returns a wait status, not the bare exit code: exit code 1 typically shows as 256. Zero still
  // means a normal exit with code 0.
  o.status = ::pclose(pipe);
  return o;
}

// A single quote cannot be escaped inside single quotes, so the text is closed, an escaped quote
// added and the text reopened: it's becomes 'it'\''s'.
std::string quoted(const std::string& s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'')
      out += "'\\''";
    else
      out += c;
  }
  return out + "'";
}

std::string selfPath() {
  char buffer[4096];
  // readlink writes no terminating zero, so the string is built from the returned length.
  ssize_t n = ::readlink("/proc/self/exe", buffer, sizeof buffer);
  return n > 0 ? std::string(buffer, static_cast<std::size_t>(n)) : std::string();
}

}  // namespace

// Both conditions count: child processes inherit the variable, and a process can be pid 1 in a
// container without it.
bool inPidNamespace() { return std::getenv(innerVariable) != nullptr && ::getpid() == 1; }

std::optional<std::string> pidNamespaceUnavailable() {
  // A static local is initialised once per process, so later tests reuse the answer without
  // another probe.
  static const std::optional<std::string> why = []() -> std::optional<std::string> {
    // The single quotes keep the outer shell from expanding $$; the inner shell fills in its own
    // pid, which is 1 in a new namespace.
    auto probe = runShell("unshare --pid --fork --mount-proc /bin/sh -c 'test $$ -eq 1'");
    if (probe.status == 0) return std::nullopt;
    return "this test signals process groups and runs only inside a PID namespace, but "
           "'unshare --pid --fork --mount-proc' is not permitted here: " +
           (probe.output.empty() ? std::string("exit status ") + std::to_string(probe.status) : probe.output);
  }();
  return why;
}

void runCurrentTestInPidNamespace() {
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  const std::string name = std::string(info->test_suite_name()) + "." + info->name();
  // Process 1 of a namespace ignores signals it has no handler for, so an
  // abort inside would never end it: the inner run exits on a sanitizer
  // report instead, and a run that still hangs is ended with its namespace
  // (unshare kills its child when it is itself ended).
  auto run = runShell(std::string(innerVariable) + "=1 ASAN_OPTIONS=detect_leaks=1:abort_on_error=0 " +
                      "timeout -k 10 500 unshare --pid --fork --mount-proc --kill-child " + quoted(selfPath()) + " " +
                      quoted("--gtest_filter=" + name));
  EXPECT_EQ(run.status, 0) << "inside the PID namespace:\n" << run.output;
  // A run whose filter matches nothing, or whose test is skipped, also exits with 0, so the
  // summary has to show one passed test.
  EXPECT_NE(run.output.find("[  PASSED  ] 1 test"), std::string::npos) << run.output;
}

std::vector<std::int32_t> groupMembers(std::int32_t group) {
  std::vector<std::int32_t> out;
  for (auto pid : EngineKit::EngineReaper::allProcessIDs()) {
    // A process can end between being listed and being read, hence the check for missing facts.
    // Ended but uncollected processes (state Z) do not count as members.
    auto facts = EngineKit::ProcessFacts::read(pid);
    if (facts && facts->processGroup == group && facts->state != 'Z') out.push_back(pid);
  }
  return out;
}

bool waitUntilEnded(std::int32_t pid, int millis) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(millis);
  while (std::chrono::steady_clock::now() < deadline) {
    if (EngineKit::ProcessControl::hasEnded(pid)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // One last look, so that an end during the final sleep still counts and a wait of 0 ms checks
  // once.
  return EngineKit::ProcessControl::hasEnded(pid);
}

}  // namespace EngineKitTests
