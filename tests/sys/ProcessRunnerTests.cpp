/*
 * Checks which bytes runProcess keeps when a script writes more than the 4-byte output cap.
 */
#include <sys/ProcessRunner.hpp>

#include <gtest/gtest.h>

namespace {

sys::ProcessResult runShell(const std::string& script, bool keepsHead, bool discardErrors) {
  sys::ProcessRequest request;
  request.arguments = {"/bin/sh", "-c", script};
  request.environment = {{"PATH", "/usr/bin:/bin"}};
  request.directory = "/";
  request.timeout = std::chrono::seconds(10);
  request.outputCap = 4;
  request.keepsHead = keepsHead;
  request.discardErrors = discardErrors;
  sys::ProcessControl control;
  return sys::runProcess(request, control);
}

TEST(ProcessRunner, KeepsTheHeadOrTheTailAndCanDropStandardError) {
  // The two streams together give 0123err, 7 bytes: the last 4 stay and 3 are dropped.
  auto tail = runShell("printf 0123; printf err >&2", false, false);
  EXPECT_EQ(tail.output, "3err");
  EXPECT_EQ(tail.droppedBytes, 3);

  // The pause makes the rest arrive after the cap is full; the script must still run on and exit
  // with 0.
  auto head = runShell("printf 0123; sleep 0.05; printf 456789", true, true);
  EXPECT_EQ(head.ending, sys::ProcessEnding::exited(0));
  EXPECT_EQ(head.output, "0123");
  EXPECT_EQ(head.droppedBytes, 6);

  EXPECT_EQ(runShell("printf ab; printf err >&2", true, true).output, "ab");
}

}  // namespace
