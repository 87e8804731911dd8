/*
 * Tests the records that tie an engine to the application that started it, and the clean-up of
 * engines whose application is gone. An identity is a pid together with its start time, so a pid
 * that has passed to another process no longer matches. The main test forks two applications that
 * write records to one shared folder, crashes one of them, and has reapOrphans() stop the orphans
 * while the other's engine runs on. Orphans are found in two ways: by their record, and by a scan
 * for engine programs under the helper folders.
 */
#include "EngineProcessFixture.hpp"
#include "PidNamespace.hpp"

#include <EngineKit/EngineProcess.hpp>
#include <EngineKit/EngineReaper.hpp>
#include <EngineKit/ProcessControl.hpp>
#include <EngineKit/ProcessIdentity.hpp>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <thread>
#include <sys/wait.h>
#include <unistd.h>

namespace EngineKitTests {
namespace {

using EngineKit::EngineProcess;
using EngineKit::ProcessIdentity;
using EngineKit::TrackedHelper;
namespace EngineReaper = EngineKit::EngineReaper;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// ---- records and identities

TEST(ProcessIdentity, NamesThisProcessAndNoOtherStartTime) {
  auto self = ProcessIdentity::of(static_cast<std::int32_t>(::getpid()));
  ASSERT_TRUE(self);
  EXPECT_TRUE(self->isRunning());
  EXPECT_LT(self->startUsec, 1'000'000u);
  EXPECT_EQ(ProcessIdentity::of(static_cast<std::int32_t>(::getpid())), self);
  auto reused = *self;
  // Same pid, other start time: what a reused pid looks like. The remainder keeps the microseconds
  // below one million, so 995'000 + 10'000 becomes 5'000.
  reused.startUsec = (reused.startUsec + 10'000) % 1'000'000;
  reused.startSec += 1;
  EXPECT_FALSE(reused.isRunning());
  // Zero and negative numbers mean process groups to kill(), so they must never become an identity
  // that could be signalled.
  EXPECT_FALSE(ProcessIdentity::of(0));
  EXPECT_FALSE(ProcessIdentity::of(-5));
  EXPECT_FALSE((ProcessIdentity{0, 0, 0}).isRunning());
}

TEST(TrackedHelper, EncodesCompactlyInDeclaredOrderAndDecodesStrictly) {
  TrackedHelper t{{812, 1700000000, 250}, 812, {400, 1699999990, 999999}, "/opt/engines/llama-server"};
  const std::string json =
      R"({"process":{"pid":812,"startSec":1700000000,"startUsec":250},"pgid":812,)"
      R"("owner":{"pid":400,"startSec":1699999990,"startUsec":999999},"executablePath":"/opt/engines/llama-server"})";
  EXPECT_EQ(t.encode(), json);
  EXPECT_EQ(TrackedHelper::decode(json), t);
  // substr(1) drops the opening brace so that an extra key can go in front; unknown keys are
  // ignored.
  EXPECT_EQ(TrackedHelper::decode(R"({"extra":1,)" + json.substr(1)), t);
  // In order: empty text, a cut-off object, an array, no executablePath, a process without
  // startUsec, a negative startSec, and a pgid given as a string. Each must give no record at all,
  // not a partly filled one.
  for (
      const char* bad :
      {"", "{", "[]",
       R"({"process":{"pid":1,"startSec":1,"startUsec":1},"pgid":1,"owner":{"pid":1,"startSec":1,"startUsec":1}})",
       R"({"process":{"pid":1,"startSec":1},"pgid":1,"owner":{"pid":1,"startSec":1,"startUsec":1},"executablePath":"x"})",
       R"({"process":{"pid":1,"startSec":-1,"startUsec":1},"pgid":1,"owner":{"pid":1,"startSec":1,"startUsec":1},"executablePath":"x"})",
       R"({"process":{"pid":1,"startSec":1,"startUsec":1},"pgid":"1","owner":{"pid":1,"startSec":1,"startUsec":1},"executablePath":"x"})"})
    EXPECT_FALSE(TrackedHelper::decode(bad)) << bad;
}

TEST_F(EngineProcessTest, RecordAndForgetAReaperRecord) {
  // Neither folder exists yet, so record() has to create both levels.
  auto ledger = dir / "run" / "nested";
  auto self = static_cast<std::int32_t>(::getpid());
  // The test records itself as the helper. The owner is the calling process, so both identities
  // must come out equal. The dots in the path are there to be normalised away.
  EngineReaper::record(self, self, "/opt/./engines/../engines/llama-server", ledger);
  auto file = EngineReaper::recordURL(self, ledger);
  EXPECT_EQ(file.filename(), "engine-" + std::to_string(self) + ".json");
  std::ifstream in(file);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto t = TrackedHelper::decode(text);
  ASSERT_TRUE(t);
  EXPECT_EQ(t->process, ProcessIdentity::of(self));
  EXPECT_EQ(t->owner, ProcessIdentity::of(self));
  EXPECT_EQ(t->executablePath, "/opt/engines/llama-server");
  EngineReaper::forget(self, ledger);
  EXPECT_FALSE(fs::exists(file));
  EngineReaper::forget(self, ledger);  // nothing to remove: no error
  // Pid 0 has no identity, so no file may be written.
  EngineReaper::record(0, 0, "/x", ledger);
  EXPECT_TRUE(fs::is_empty(ledger));
}

TEST(EngineReaperScan, EngineExecutablesUnderHelperFolders) {
  // The closing slash makes the prefix end at a folder boundary: "/a/b/" matches "/a/b/v2/..." but
  // not "/a/bc/llama-server".
  std::vector<std::string> prefixes = {EngineReaper::folderPrefix("/a/b"), EngineReaper::folderPrefix("/c/d/")};
  EXPECT_EQ(prefixes[0], "/a/b/");
  EXPECT_EQ(prefixes[1], "/c/d/");
  struct Case {
    const char* path;
    bool engine;
  };
  for (auto c : std::vector<Case>{{"/a/b/llama-server", true},
                                  {"/a/b/v2/orvane-mlx-helper", true},
                                  {"/c/d/llama-server", true},
                                  {"/a/bc/llama-server", false},
                                  {"/a/b/llama-server-old", false},
                                  {"/a/b/Llama-Server", false},
                                  {"/usr/bin/llama-server", false}})
    EXPECT_EQ(EngineReaper::isEngineExecutable(c.path, prefixes), c.engine) << c.path;
  auto ids = EngineReaper::allProcessIDs();
  EXPECT_NE(std::find(ids.begin(), ids.end(), static_cast<std::int32_t>(::getpid())), ids.end());
}

// ---- reaping

// Starts an "application" child that starts one engine with records in
// `ledger`, and reports the engine's pid. The child waits to be killed.
struct Application {
  pid_t pid = 0;
  // Stays 0 when the pipe, the launch or the read fails, so callers check that it is above 0.
  std::int32_t engine = 0;
};

Application startApplication(const fs::path& program, const std::vector<std::string>& args, int port,
                             const std::map<std::string, std::string>& env, const fs::path& ledger) {
  int report[2];
  if (::pipe(report) != 0) return {};
  pid_t app = ::fork();
  if (app == 0) {
    ::close(report[0]);
    // Written even when the launch throws, so the parent always has a number to read and doesn't
    // wait on a child that only pauses.
    std::int32_t pid = 0;
    try {
      // Built in the child, so the record names the child as owner. It is never deleted, because
      // the destructor would kill the engine that is meant to be orphaned.
      auto* engine = new EngineProcess(program, args, port, nullptr, env, std::nullopt, ledger);
      pid = engine->pid();
    } catch (...) {}
    (void)!::write(report[1], &pid, sizeof pid);
    for (;;) ::pause();
  }
  ::close(report[1]);
  Application a{app, 0};
  if (::read(report[0], &a.engine, sizeof a.engine) != static_cast<ssize_t>(sizeof a.engine)) a.engine = 0;
  ::close(report[0]);
  return a;
}

std::vector<std::int32_t> childrenOf(std::int32_t parent) {
  std::vector<std::int32_t> out;
  for (auto pid : EngineReaper::allProcessIDs()) {
    auto f = EngineKit::ProcessFacts::read(pid);
    // A process may end between the listing and the read, which leaves no facts. Zombies are
    // skipped: they still have a parent but no longer run.
    if (f && f->parentPID == parent && f->state != 'Z') out.push_back(pid);
  }
  return out;
}

TEST_F(EngineProcessTest, OrphansOfACrashedRunAreReapedAtTheNextStart) {
  ORVANE_IN_PID_NAMESPACE();
  // This test runs as process 1 of its namespace, so everything it orphans
  // comes to it; the "applications" are children of it, as a real
  // application is a child of something other than process 1.
  auto ledger = dir / "run";
  auto helpers = dir / "helpers";
  fs::create_directories(helpers);
  // A private copy under the name llama-server gives the scan a folder that holds only this test's
  // engines.
  fs::copy_file(fakeServer(), helpers / "llama-server");
  const auto program = helpers / "llama-server";

  // The crashed run: its engine ignores SIGTERM and has a child in its group.
  int portA = EngineProcess::freePort();
  auto crashed = startApplication(program, arguments(portA), portA, environment("ignore_term,child"), ledger);
  ASSERT_GT(crashed.engine, 0);
  // The running instance: its engine must survive.
  int portB = EngineProcess::freePort();
  auto alive = startApplication(program, arguments(portB), portB, environment(""), ledger);
  ASSERT_GT(alive.engine, 0);

  std::vector<std::int32_t> crashedGroup;
  for (int i = 0; i < 500 && crashedGroup.size() < 2; ++i) {
    crashedGroup = groupMembers(crashed.engine);
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_EQ(crashedGroup.size(), 2u);
  // The crash takes the watchdog along, as when the whole session dies.
  for (auto pid : childrenOf(crashed.pid))
    if (pid != crashed.engine) ::kill(pid, SIGKILL);
  ::kill(crashed.pid, SIGKILL);
  ::waitpid(crashed.pid, nullptr, 0);
  std::this_thread::sleep_for(100ms);
  // Makes sure the engine really outlived its application; otherwise the reaper would have nothing
  // to prove.
  ASSERT_FALSE(EngineKit::ProcessControl::hasEnded(crashed.engine));

  // An engine program orphaned without a record, in no group of its own.
  int portC = EngineProcess::freePort();
  // The shell starts the engine in the background, prints its pid with $! and ends. Output goes to
  // /dev/null so that the engine doesn't hold the pipe of popen() open.
  std::string command = "ORVANE_FAKE_ENGINE= '" + program.string() + "' -m '" + model.string() +
                        "' --host 127.0.0.1 --port " + std::to_string(portC) + " >/dev/null 2>&1 & echo $!";
  FILE* shell = ::popen(command.c_str(), "r");
  ASSERT_TRUE(shell);
  int unrecorded = 0;
  ASSERT_EQ(std::fscanf(shell, "%d", &unrecorded), 1);
  ::pclose(shell);
  // The engine counts as an orphan only once the kernel has handed it to process 1, which can take
  // a moment after the shell's end. The wait is at most about 200 x 10 ms = 2 s.
  for (int i = 0; i < 200; ++i) {
    auto facts = EngineKit::ProcessFacts::read(unrecorded);
    ASSERT_TRUE(facts);
    if (facts->parentPID == 1) break;
    std::this_thread::sleep_for(10ms);
  }

  // Records that are not what they seem.
  auto aliveIdentity = *ProcessIdentity::of(alive.engine);
  // This record has the live engine's pid with a start time 7 s off, and an owner that doesn't
  // run. Only the start time keeps the live engine from being taken for an orphan, so the record
  // must go without a signal being sent.
  auto reused = aliveIdentity;
  reused.startSec += 7;
  TrackedHelper reusedRecord{reused, alive.engine, {999'999, 1, 1}, "/x/llama-server"};
  std::ofstream(ledger / "engine-77.json") << reusedRecord.encode();
  std::ofstream(ledger / "engine-12.json") << "{not json";
  std::ofstream(ledger / "engine-13.json") << R"({"pgid":1})";
  std::ofstream(ledger / "engine-12.txt") << "left alone";
  std::ofstream(ledger / "notes.json") << "{}";

  auto stopped = await(EngineReaper::reapOrphans(ledger, {helpers}, 300ms));
  // The order counts: first the orphan with a record, then the one found by the scan. The live
  // engine is missing from the list although its program lies in the same helper folder.
  EXPECT_EQ(stopped, (std::vector<std::int32_t>{crashed.engine, unrecorded}));
  for (auto pid : crashedGroup) EXPECT_TRUE(waitUntilEnded(pid)) << pid;
  EXPECT_TRUE(waitUntilEnded(unrecorded));

  EXPECT_FALSE(fs::exists(EngineReaper::recordURL(crashed.engine, ledger)));
  EXPECT_TRUE(fs::exists(EngineReaper::recordURL(alive.engine, ledger)));
  // Files named engine-<number>.json are removed when they are stale or unreadable; other names in
  // the folder are left alone.
  EXPECT_FALSE(fs::exists(ledger / "engine-77.json"));
  EXPECT_FALSE(fs::exists(ledger / "engine-12.json"));
  EXPECT_FALSE(fs::exists(ledger / "engine-13.json"));
  EXPECT_TRUE(fs::exists(ledger / "engine-12.txt"));
  EXPECT_TRUE(fs::exists(ledger / "notes.json"));
  EXPECT_TRUE(aliveIdentity.isRunning()) << "the live instance's engine was signalled";

  // A second start finds nothing more to do.
  EXPECT_TRUE(await(EngineReaper::reapOrphans(ledger, {helpers}, 300ms)).empty());
  EXPECT_TRUE(aliveIdentity.isRunning());
  ::kill(alive.pid, SIGKILL);
  ::waitpid(alive.pid, nullptr, 0);
  // This time only the application was killed and not its watchdog, so the engine must end without
  // the reaper.
  EXPECT_TRUE(waitUntilEnded(alive.engine)) << "the watchdog of the live instance";
}

TEST_F(EngineProcessTest, TerminateSparesAnEngineThatEndsWithinTheGrace) {
  ORVANE_IN_PID_NAMESPACE();
  int port = EngineProcess::freePort();
  EngineProcess engine(fakeServer(), arguments(port), port, nullptr, environment(""));
  await(engine.start(fast()));
  auto began = std::chrono::steady_clock::now();
  // The engine leads its own group, so its pid serves as both the process and the group.
  await(EngineReaper::terminate(engine.pid(), engine.pid(), 5s));
  EXPECT_LT(std::chrono::steady_clock::now() - began, 3s);
  // 143 and not 137: SIGTERM was enough, and the forced kill at the end of the 5 s grace was never
  // needed.
  EXPECT_EQ(await(engine.waitForExit()), 143);
}

}  // namespace
}  // namespace EngineKitTests
