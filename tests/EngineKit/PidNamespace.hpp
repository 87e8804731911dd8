// Runs a test that starts and signals process groups inside a PID namespace
// of its own (unshare --pid --fork --mount-proc), so that every group it can
// signal is one it created. The outer run re-runs the test in the namespace
// and reports its result; the test is skipped where namespaces are refused.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace EngineKitTests {

// True in the run inside the namespace, where the test's process is pid 1.
bool inPidNamespace();
// Why this machine cannot make PID namespaces, or none when it can.
std::optional<std::string> pidNamespaceUnavailable();
// Runs the current test in a new namespace and fails it when that run fails.
void runCurrentTestInPidNamespace();

// The processes of a process group, read from /proc.
std::vector<std::int32_t> groupMembers(std::int32_t group);
// Waits up to `millis` for `pid` to end (gone, or ended and not collected).
bool waitUntilEnded(std::int32_t pid, int millis = 5000);

}  // namespace EngineKitTests

// First statement of a test that signals process groups.
#define ORVANE_IN_PID_NAMESPACE()                                                       \
  do {                                                                                  \
    if (!::EngineKitTests::inPidNamespace()) {                                          \
      if (auto why = ::EngineKitTests::pidNamespaceUnavailable()) GTEST_SKIP() << *why; \
      ::EngineKitTests::runCurrentTestInPidNamespace();                                 \
      return;                                                                           \
    }                                                                                   \
  } while (0)
