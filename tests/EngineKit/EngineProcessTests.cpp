#include "EngineProcessFixture.hpp"
#include "PidNamespace.hpp"

#include <EngineKit/EngineLogWriter.hpp>
#include <EngineKit/EngineProcess.hpp>
#include <EngineKit/EngineReaper.hpp>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <atomic>
#include <csignal>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace EngineKitTests {
namespace {

using EngineKit::EngineFailure;
using EngineKit::EngineLogWriter;
using EngineKit::EngineProcess;
using EngineKit::LoadPhase;
using StartError = EngineProcess::StartError;
using testing::Contains;
using testing::HasSubstr;
using namespace std::chrono_literals;

// Looks for a part of a line, so callers can leave out what varies, such as the port. An empty
// list gives false.
bool anyLineContains(const std::vector<std::string>& lines, const std::string& text) {
  for (const auto& l : lines)
    if (l.find(text) != std::string::npos) return true;
  return false;
}

// A last line without a newline is still returned, and a file that can't be opened gives an empty
// list.
std::vector<std::string> fileLines(const std::filesystem::path& file) {
  std::ifstream in(file);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// ---- pure parts

TEST(EngineProcessEnvironment, DropsEngineTuningAndDynamicLoaderVariablesOnly) {
  // The near misses matter as much as the hits. DYLD_FALLBACK and OLD_PATH both contain "LD_" but
  // don't start with it, and the lower-case name shows that the match respects case.
  std::map<std::string, std::string> app = {{"PATH", "/usr/bin"},
                                            {"HOME", "/root"},
                                            {"LLAMA_ARG_THREADS", "4"},
                                            {"GGML_METAL_PATH_RESOURCES", "/x"},
                                            {"DYLD_INSERT_LIBRARIES", "a"},
                                            {"DYLD_LIBRARY_PATH", "b"},
                                            {"DYLD_FALLBACK", "c"},
                                            {"LD_PRELOAD", "/tmp/evil.so"},
                                            {"LD_LIBRARY_PATH", "/tmp"},
                                            {"LD_AUDIT", "/tmp/audit.so"},
                                            {"LD_DEBUG", "all"},
                                            {"LD_BIND_NOW", "1"},
                                            {"GLIBC_TUNABLES", "glibc.malloc.check=3"},
                                            {"OLD_PATH", "kept: not a loader variable"},
                                            {"llama_arg_threads", "lower case stays"},
                                            {"ORVANE_FAKE_ENGINE", "exit=0"}};
  // ORVANE_FAKE_ENGINE has to pass the filter, because a later test sets it in the application's
  // environment and relies on the engine inheriting it.
  std::map<std::string, std::string> expected = {{"PATH", "/usr/bin"},
                                                 {"HOME", "/root"},
                                                 {"DYLD_FALLBACK", "c"},
                                                 {"OLD_PATH", "kept: not a loader variable"},
                                                 {"llama_arg_threads", "lower case stays"},
                                                 {"ORVANE_FAKE_ENGINE", "exit=0"}};
  EXPECT_EQ(EngineProcess::engineEnvironment(app), expected);
}

TEST(EngineProcessStartLine, NamesProgramPortAndUTCTime) {
  auto at = std::chrono::system_clock::from_time_t(1769850300);  // 2026-01-31 09:05:00 UTC
  // Only the program's file name appears, not its folder, and the time is in UTC whatever the
  // machine's time zone.
  EXPECT_EQ(EngineProcess::startLine("/opt/engines/llama-server", 8123, at),
            "--- llama-server port 8123 started 2026-01-31T09:05:00Z");
}

TEST(EngineProcessPort, FreePortCanBeBoundOnLoopback) {
  int port = EngineProcess::freePort();
  ASSERT_GT(port, 0);
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  a.sin_addr.s_addr = ::inet_addr("127.0.0.1");
  // No address reuse is set on this socket, so the bind succeeds only if freePort() no longer
  // holds the port itself.
  EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ::close(fd);
}

TEST_F(EngineProcessTest, MissingProgramFailsToLaunchAndLogsTheStartLine) {
  auto log = EngineLogWriter::shared(dir / "logs" / "llama.cpp.log");
  try {
    // The constructor does the launch, so a missing program is reported here and not by a later
    // start().
    EngineProcess p(dir / "no-such-server", {}, 9, log);
    FAIL() << "the missing program started";
  } catch (const StartError& e) {
    EXPECT_EQ(e.kind, StartError::Kind::failedToLaunch);
    EXPECT_EQ(e.message, std::strerror(ENOENT));
  }
  // The start line is in the file although the launch failed, and it is the only line: with no
  // process there is no exit to log.
  auto lines = fileLines(log->url());
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_THAT(lines[0], HasSubstr("--- no-such-server port 9 started "));
}

// ---- readiness

TEST_F(EngineProcessTest, ReadyAfterLoadingThenStopsOnSIGTERMWithCode143) {
  ORVANE_IN_PID_NAMESPACE();
  int port = EngineProcess::freePort();
  auto log = EngineLogWriter::shared(dir / "logs" / "ready.log");
  // The port is given twice: in the arguments for the engine to listen on, and to the constructor
  // for the client's address and the log lines. Loading for 300 ms against a poll every 20 ms
  // leaves time for about 15 polls, so the loading phase is seen before the ready one.
  EngineProcess engine(fakeServer(), arguments(port), port, log, environment("load_ms=300"));
  EXPECT_TRUE(engine.isRunning());
  EXPECT_EQ(engine.client().baseURLText(), "http://127.0.0.1:" + std::to_string(port));

  std::vector<LoadPhase> phases;
  std::mutex phaseMutex;
  // The callback belongs to a task that runs on the pool, so it takes the lock to add a phase. The
  // reads below need none, because await() returns only after start() has finished.
  await(engine.start(fast(), std::nullopt, [&](LoadPhase p) {
    std::lock_guard lock(phaseMutex);
    phases.push_back(p);
  }));
  // How often loading is reported depends on timing, so only the first, the last and the last but
  // one phase are checked. The size check also keeps the index size() - 2 in range.
  ASSERT_GE(phases.size(), 3u);
  EXPECT_EQ(phases.front(), LoadPhase::starting());
  EXPECT_EQ(phases.back(), LoadPhase::ready());
  EXPECT_EQ(phases[phases.size() - 2].kind, LoadPhase::Kind::loading);

  auto health = await(engine.client().healthReport());
  EXPECT_EQ(health.health, EngineKit::EngineClient::Health::ok());
  EXPECT_TRUE(engine.memoryFootprint().value_or(0) > 0);

  int code = -1;
  // The callback must have run by the time stop() returns, since the code is compared right after
  // it.
  engine.setOnExit([&](std::int32_t c) { code = c; });
  auto began = std::chrono::steady_clock::now();
  EXPECT_EQ(await(engine.stop(5s)), 143);
  // The grace is 5 s, so a result within 2 s shows that stop() returns when the engine ends and
  // doesn't sit out the grace.
  EXPECT_LT(std::chrono::steady_clock::now() - began, 2s);
  EXPECT_EQ(code, 143);
  EXPECT_FALSE(engine.isRunning());
  EXPECT_TRUE(anyLineContains(engine.recentLines(), "server is listening on http://127.0.0.1:"));

  auto lines = fileLines(log->url());
  ASSERT_GE(lines.size(), 3u);
  EXPECT_THAT(lines.front(), HasSubstr("--- llama-server port " + std::to_string(port) + " started "));
  EXPECT_TRUE(anyLineContains(lines, "server is listening"));  // the engine's own output
  // The exit line must be the very last one, after whatever the engine printed while it was
  // stopping.
  EXPECT_EQ(lines.back(), "--- port " + std::to_string(port) + " exited 143");
}

TEST_F(EngineProcessTest, EngineThatExitsAtOnceEndsTheWaitWithItsCodeAndOutput) {
  ORVANE_IN_PID_NAMESPACE();
  // One way to end before being ready: the arguments and switches that cause it, then the exit
  // code, the failure and the output line that the error must carry.
  struct Case {
    std::vector<std::string> extra;
    std::string switches;
    std::int32_t code;
    EngineFailure failure;
    std::string line;
  };
  // The failure can't be told from the exit code alone: code 1 is unknown here, but portInUse in
  // the next test, where the bind fails.
  const std::vector<Case> cases = {
      {{"--bogus-flag"}, "", 1, EngineFailure::unknown, "error: invalid argument: --bogus-flag"},
      {{}, "abort", 134, EngineFailure::outOfMemory, "failed to allocate buffer"},
      {{"--model-draft", "x"}, "exit=3", 3, EngineFailure::unknown, "exiting with status 3"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    int port = EngineProcess::freePort();
    // The three codes differ, so each case gets a log file of its own and the check of its last
    // line can't see another case's output.
    auto log = EngineLogWriter::shared(dir / "logs" / ("exit-" + std::to_string(c.code) + ".log"));
    EngineProcess engine(fakeServer(), arguments(port, c.extra), port, log, environment(c.switches));
    try {
      await(engine.start(fast()));
      // ADD_FAILURE() lets the loop go on to the other cases, where FAIL() would return from the
      // test.
      ADD_FAILURE() << "the engine became ready";
    } catch (const StartError& e) {
      EXPECT_EQ(e.kind, StartError::Kind::exited);
      EXPECT_EQ(e.code, c.code);
      EXPECT_EQ(e.failure, c.failure);
      EXPECT_TRUE(anyLineContains(e.log, c.line)) << testing::PrintToString(e.log);
    }
    // The exit line must already be in the file when start() throws, as nothing waits for it here.
    EXPECT_EQ(fileLines(log->url()).back(), "--- port " + std::to_string(port) + " exited " + std::to_string(c.code));
    // Already exited: the code at once, without a signal; a late exit
    // callback is called at once.
    EXPECT_EQ(await(engine.stop(5s)), c.code);
    std::int32_t seen = -1;
    engine.setOnExit([&](std::int32_t code) { seen = code; });
    EXPECT_EQ(seen, c.code);
    EXPECT_EQ(await(engine.waitForExit()), c.code);
  }
}

TEST_F(EngineProcessTest, PortInUseIsReportedAsPortInUse) {
  ORVANE_IN_PID_NAMESPACE();
  // Another program listens on the port the engine was given.
  int holder = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  // Port 0 lets the kernel choose, and getsockname() reads the choice back. The holder stays open
  // for the whole test, so this port is certain to be taken, which a number from freePort() would
  // not be.
  a.sin_port = 0;
  a.sin_addr.s_addr = ::inet_addr("127.0.0.1");
  ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(holder, 1), 0);
  socklen_t length = sizeof a;
  ::getsockname(holder, reinterpret_cast<sockaddr*>(&a), &length);
  int port = ntohs(a.sin_port);

  {
    EngineProcess engine(fakeServer(), arguments(port), port, nullptr, environment(""));
    try {
      await(engine.start(fast()));
      ADD_FAILURE() << "the engine became ready on a taken port";
    } catch (const StartError& e) {
      EXPECT_EQ(e.kind, StartError::Kind::exited);
      // This engine gives up by itself when it can't bind, so there is a real exit code, unlike in
      // the second half of the test.
      EXPECT_EQ(e.code, 1);
      EXPECT_EQ(e.failure, EngineFailure::portInUse);
    }
  }
  {
    // An engine that reports the failed bind but keeps running: the
    // start time-out names the port, with no exit code.
    int other = EngineProcess::freePort();
    EngineProcess engine(fakeServer(), arguments(other), other, nullptr, environment("bind_fail_hang"));
    auto t = fast();
    // Long enough for the stand-in to print its bind failure on a busy
    // machine; the engine never gets ready, so the wait always lasts this long.
    t.start = 2000ms;
    try {
      await(engine.start(t));
      ADD_FAILURE() << "the engine became ready";
    } catch (const StartError& e) {
      // The kind is exited even though the process still runs; the missing code is what tells this
      // case from a real exit.
      EXPECT_EQ(e, StartError::exited(std::nullopt, EngineFailure::portInUse, engine.recentLines()));
    }
    // A start() that gives up doesn't end the engine, so the caller still has to stop it.
    EXPECT_TRUE(engine.isRunning());
    EXPECT_EQ(await(engine.stop(1s)), 143);
  }
  ::close(holder);
}

TEST_F(EngineProcessTest, TimeOutsAndEngineAPIChecks) {
  ORVANE_IN_PID_NAMESPACE();
  // Starts a fresh engine and returns the error that ended start(), or nothing if it became ready.
  // In every case the engine must still be running afterwards: the 143 from stop() can only come
  // from a SIGTERM, so it shows that start() neither killed the engine nor saw it exit.
  auto startWith = [&](const std::string& switches, EngineProcess::Timeouts t,
                       std::optional<std::int64_t> api) -> std::optional<StartError> {
    int port = EngineProcess::freePort();
    EngineProcess engine(fakeServer(), arguments(port), port, nullptr, environment(switches));
    std::optional<StartError> error;
    try {
      await(engine.start(t, api));
    } catch (const StartError& e) {
      error = e;
    }
    EXPECT_EQ(await(engine.stop(1s)), 143);
    return error;
  };
  auto shortLoad = fast();
  // Far below the 60 s of loading asked for, while the start limit stays at 10 s, so the load
  // limit is the one that runs out.
  shortLoad.load = 300ms;

  auto loadingTooLong = startWith("load_ms=60000", shortLoad, std::nullopt);
  ASSERT_TRUE(loadingTooLong);
  EXPECT_EQ(loadingTooLong->kind, StartError::Kind::timedOut);
  EXPECT_TRUE(loadingTooLong->answered);

  // A loading answer without the version header ends the wait at once.
  auto noVersion = startWith("load_ms=60000", fast(), 1);
  ASSERT_TRUE(noVersion);
  EXPECT_EQ(*noVersion, StartError::incompatibleEngineAPI(std::nullopt));

  auto otherVersion = startWith("engine_api=2", fast(), 1);
  ASSERT_TRUE(otherVersion);
  // The error carries the version that was found, 2, and not the one that was asked for, 1.
  EXPECT_EQ(*otherVersion, StartError::incompatibleEngineAPI(2));

  // With the right version the check must also let the loading answers through until the engine is
  // ready.
  EXPECT_FALSE(startWith("engine_api=1,load_ms=100", fast(), 1));
}

TEST_F(EngineProcessTest, CancellingTheWaitLeavesTheEngineRunning) {
  ORVANE_IN_PID_NAMESPACE();
  int port = EngineProcess::freePort();
  EngineProcess engine(fakeServer(), arguments(port), port, nullptr, environment("load_ms=60000"));
  // Set from the pool and polled by the test's thread, hence atomic.
  std::atomic<bool> answered{false};
  auto wait = conc::spawn(pool(), engine.start(fast(), std::nullopt, [&](LoadPhase p) {
    if (p.kind == LoadPhase::Kind::loading) answered = true;
  }));
  // Cancelling only after a loading answer makes sure that start() is in the middle of its wait.
  // The loop lasts about 500 x 10 ms = 5 s, less than the 10 s load limit, so a time-out should
  // not get in first.
  for (int i = 0; i < 500 && !answered; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(answered);
  wait.cancel();
  EXPECT_THROW(wait.get(), conc::CancellationError);
  EXPECT_TRUE(engine.isRunning());
  EXPECT_EQ(await(engine.stop(1s)), 143);
}

// ---- the stand-in's routes through the engine client

struct Streamed {
  // The text received up to the end of the stream or up to the error.
  std::string content;
  std::optional<std::string> error;
};

// Keeps the error instead of throwing it, so a test can check the text that came before it as
// well. The stream is taken by value so that it lives in the coroutine's frame across each
// suspension.
conc::Task<Streamed> readStream(conc::AsyncStream<EngineKit::ChatChunk> stream) {
  Streamed out;
  try {
    while (auto chunk = co_await stream.next()) out.content += chunk->content;
  } catch (const std::exception& e) {
    out.error = e.what();
  }
  co_return out;
}

TEST_F(EngineProcessTest, StandInServesTheClientRoutesAndCanCutAStreamShort) {
  ORVANE_IN_PID_NAMESPACE();
  int port = EngineProcess::freePort();
  EngineProcess engine(fakeServer(), arguments(port, {"--parallel", "2"}), port, nullptr,
                       environment("cut_stream_after=2"));
  await(engine.start(fast()));
  auto client = engine.client();
  EngineKit::ChatRequest request("tiny", {EngineKit::ChatMessage(EngineKit::ChatRole::user, "hi")});
  request.stream = true;
  auto cut = await(readStream(client.streamChat(request)));
  // The switch cuts the reply after two pieces; the text received so far is kept and the cut shows
  // up as an error.
  EXPECT_EQ(cut.content, "Hello from");
  EXPECT_TRUE(cut.error) << "a stream cut short must not end like a finished reply";

  auto slots = await(client.slots());
  ASSERT_EQ(slots.size(), 2u);
  // The context of 4096 from arguments() is shared by the two slots of --parallel 2: 4096 / 2 =
  // 2048.
  EXPECT_EQ(slots[1].nCtx, 2048);
  EXPECT_EQ(await(client.tokenize("ab", true)), (std::vector<std::int64_t>{1, 100, 101}));
  auto embeddings = await(client.embeddings({"abc", "de"}));
  ASSERT_EQ(embeddings.vectors.size(), 2u);
  // The expected numbers fit the lengths of the inputs: "de" has 2 characters, and "abc" and "de"
  // together have 3 + 2 = 5.
  EXPECT_EQ(embeddings.vectors[1][0], 2.0);
  EXPECT_EQ(embeddings.promptTokens, 5);
  EXPECT_THAT(await(client.applyTemplate(R"({"messages":[{"role":"user","content":"hi"}]})")), HasSubstr("<|user|>hi"));
  EXPECT_EQ(await(engine.stop(1s)), 143);

  // Without the switch the reply streams to its end.
  port = EngineProcess::freePort();
  EngineProcess whole(fakeServer(), arguments(port), port, nullptr, environment(""));
  await(whole.start(fast()));
  auto full = await(readStream(whole.client().streamChat(request)));
  EXPECT_EQ(full.content, "Hello from the stand-in.");
  // The message is evaluated only when the check fails, which is just when the optional holds a
  // value to read.
  EXPECT_FALSE(full.error) << *full.error;
  EXPECT_EQ(await(whole.stop(1s)), 143);
}

// ---- stopping

TEST_F(EngineProcessTest, StopKillsTheWholeGroupAfterTheGraceAndSendsSIGTERMOnce) {
  ORVANE_IN_PID_NAMESPACE();
  int port = EngineProcess::freePort();
  EngineProcess engine(fakeServer(), arguments(port), port, nullptr, environment("count_term,child"));
  await(engine.start(fast()));
  // The members are listed before the stop, because a group that is gone can't be listed any more.
  auto members = groupMembers(engine.pid());
  ASSERT_EQ(members.size(), 2u) << "the engine and its child";

  // Two stops overlap on purpose: both must report the same exit, but the engine may be sent only
  // one SIGTERM.
  auto first = conc::spawn(pool(), engine.stop(400ms));
  auto second = conc::spawn(pool(), engine.stop(400ms));
  EXPECT_EQ(first.get(), 137);
  EXPECT_EQ(second.get(), 137);
  int terms = 0;
  for (const auto& l : engine.recentLines()) terms += l == "fake engine: SIGTERM";
  EXPECT_EQ(terms, 1);
  // The exit code speaks for the engine alone, so its child has to be checked by pid.
  for (auto pid : members) EXPECT_TRUE(waitUntilEnded(pid)) << pid;
}

TEST_F(EngineProcessTest, DroppingTheProcessKillsARunningEngine) {
  ORVANE_IN_PID_NAMESPACE();
  int port = EngineProcess::freePort();
  // Declared outside the block so that the pid can still be checked once the EngineProcess is
  // gone.
  std::int32_t pid;
  {
    // The engine ignores SIGTERM, so this also shows that dropping the object doesn't depend on
    // the engine's cooperation.
    EngineProcess engine(fakeServer(), arguments(port), port, nullptr, environment("ignore_term"));
    pid = engine.pid();
    await(engine.start(fast()));
  }
  EXPECT_TRUE(waitUntilEnded(pid));
}

// ---- environment and output

TEST_F(EngineProcessTest, EngineGetsTheFilteredApplicationEnvironmentOrTheGivenOne) {
  ORVANE_IN_PID_NAMESPACE();
  ::setenv("LLAMA_ARG_THREADS", "4", 1);
  ::setenv("GGML_METAL_PATH_RESOURCES", "/res", 1);
  ::setenv("DYLD_INSERT_LIBRARIES", "/lib.dylib", 1);
  ::setenv("HOME", "/home/tester", 1);
  ::setenv("ORVANE_FAKE_ENGINE", "print_env,exit=0", 1);
  {
    int port = EngineProcess::freePort();
    EngineProcess engine(fakeServer(), arguments(port), port);
    EXPECT_EQ(await(engine.waitForExit()), 0);
    auto lines = engine.recentLines();
    EXPECT_TRUE(anyLineContains(lines, "env PATH="));
    EXPECT_THAT(lines, Contains("env HOME=/home/tester"));
    EXPECT_FALSE(anyLineContains(lines, "LLAMA_ARG_THREADS"));
    EXPECT_FALSE(anyLineContains(lines, "GGML_METAL_PATH_RESOURCES"));
    EXPECT_FALSE(anyLineContains(lines, "DYLD_INSERT_LIBRARIES"));
  }
  {
    int port = EngineProcess::freePort();
    // A given environment is used as it is: LLAMA_ARG_THREADS is not filtered out and PATH is not
    // added, so the caller must supply whatever the engine needs.
    std::map<std::string, std::string> given = {{"ORVANE_FAKE_ENGINE", "print_env,exit=0"}, {"LLAMA_ARG_THREADS", "8"}};
    EngineProcess engine(fakeServer(), arguments(port), port, nullptr, given);
    EXPECT_EQ(await(engine.waitForExit()), 0);
    auto lines = engine.recentLines();
    EXPECT_THAT(lines, Contains("env LLAMA_ARG_THREADS=8"));
    EXPECT_FALSE(anyLineContains(lines, "env PATH="));
  }
}

TEST_F(EngineProcessTest, LaunchRunsInItsWorkingFolderAndKeepsTheLastLinesOfLongOutput) {
  ORVANE_IN_PID_NAMESPACE();
  // /bin/sh stands in for an engine that prints a lot and ends.
  EngineKit::EngineLaunch launch;
  launch.executableURL = "/bin/sh";
  launch.arguments = {"-c", "pwd; i=0; while [ $i -lt 300 ]; do echo line $i; i=$((i+1)); done; echo -n tail"};
  launch.currentDirectoryURL = dir;
  launch.environment = std::map<std::string, std::string>{{"PATH", "/bin:/usr/bin"}};
  auto log = EngineLogWriter::shared(dir / "logs" / "sh.log");
  // Nothing listens on 1234; here the port only labels the log lines.
  EngineProcess engine(launch, 1234, log);
  EXPECT_EQ(await(engine.waitForExit()), 0);
  auto lines = engine.recentLines();
  ASSERT_EQ(lines.size(), 200u);
  EXPECT_EQ(lines.front(), "line 101");
  EXPECT_EQ(lines.back(), "tail");
  auto file = fileLines(log->url());
  // The shell prints the real path, which differs from dir if the temporary folder is reached
  // through a symbolic link.
  EXPECT_EQ(file[1], std::filesystem::canonical(dir).string());
  EXPECT_EQ(file.size(), 1u + 1u + 300u + 1u);  // start, pwd, 300 lines, "tail" joined with the exited line
  EXPECT_EQ(file.back(), "tail--- port 1234 exited 0");
}

// ---- the watchdog

TEST_F(EngineProcessTest, WatchdogKillsTheEngineGroupWhenTheApplicationIsKilled) {
  ORVANE_IN_PID_NAMESPACE();
  int report[2];
  ASSERT_EQ(::pipe(report), 0);
  int port = EngineProcess::freePort();
  // Arguments and environment are ready before the fork, and nothing is awaited before it: await()
  // would start the pool's threads, and a forked child gets only the thread that called fork().
  auto args = arguments(port);
  auto env = environment("child,ignore_term");
  // The "application": a child of the test that starts the engine and is
  // then killed without a chance to clean up.
  pid_t app = ::fork();
  if (app == 0) {
    ::close(report[0]);
    try {
      // Never deleted, because the destructor would kill the engine and the watchdog would have
      // nothing left to prove.
      auto* engine = new EngineProcess(fakeServer(), args, port, nullptr, env);
      std::int32_t pid = engine->pid();
      (void)!::write(report[1], &pid, sizeof pid);
    } catch (...) {}
    // The child must not leave this block, or it would run the rest of the test as a second copy.
    for (;;) ::pause();
  }
  ::close(report[1]);
  std::int32_t engine = 0;
  ASSERT_EQ(::read(report[0], &engine, sizeof engine), static_cast<ssize_t>(sizeof engine));
  ::close(report[0]);

  // Wait for the engine's child to join its group.
  std::vector<std::int32_t> members;
  for (int i = 0; i < 500 && members.size() < 2; ++i) {
    members = groupMembers(engine);
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_EQ(members.size(), 2u);
  // Confirms that the application is still there, so that the engine's end can be put down to the
  // kill that follows.
  auto appFacts = EngineKit::ProcessFacts::read(app);
  ASSERT_TRUE(appFacts);

  ::kill(app, SIGKILL);
  int status = 0;
  ::waitpid(app, &status, 0);
  // The engine ignores SIGTERM and its owner had no chance to run a destructor, so the group can
  // only end by a forced kill from outside the application.
  for (auto pid : members) EXPECT_TRUE(waitUntilEnded(pid)) << "group member " << pid << " outlived the application";
  // The test's own group is untouched.
  EXPECT_TRUE(EngineKit::ProcessFacts::read(::getpid()).has_value());
}

}  // namespace
}  // namespace EngineKitTests
