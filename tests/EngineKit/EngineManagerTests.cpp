// The engine manager driving real engine processes: the llama-server
// stand-in (also standing in for the helper program where its Engine API
// version is what matters) and the helper program itself with a tiny model.
// Every test that starts engines runs in a PID namespace of its own, since
// unloading signals the engine's process group.
#include "EngineProcessFixture.hpp"
#include "PidNamespace.hpp"

#include <EngineKit/ChatChunk.hpp>
#include <EngineKit/CrashRestartPolicy.hpp>
#include <EngineKit/EngineManager.hpp>

#include <OrvaneCore/UserFacingError.hpp>

#include <conc/Clock.hpp>
#include <conc/TaskHandle.hpp>

#include <http/Client.hpp>

#include <tinymodel/TinyModel.hpp>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include <algorithm>
#include <condition_variable>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <sstream>

namespace EngineKitTests {
namespace {

using namespace EngineKit;
using namespace std::chrono_literals;
using OrvaneCore::OrvaneModelID;
using Case = OrvaneCore::UserFacingError::Case;
using Kind = EngineEvent::Kind;
using testing::HasSubstr;
namespace fs = std::filesystem;

// Collects a subscription's events on a pool thread.
class EventLog {
 public:
  void push(EngineEvent e) {
    std::lock_guard lock(mutex_);
    events_.push_back(std::move(e));
    changed_.notify_all();
  }
  std::vector<EngineEvent> events() {
    std::lock_guard lock(mutex_);
    return events_;
  }
  // Waits until `count` events of `kind` have arrived; false after 15 s.
  bool waitFor(Kind kind, std::size_t count = 1) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, 15s, [&] { return countLocked(kind) >= count; });
  }
  std::size_t count(Kind kind) {
    std::lock_guard lock(mutex_);
    return countLocked(kind);
  }
  // The kinds and ids of everything but load phases, in order, once at least
  // `wanted` of them have arrived (or after 15 s): events reach the log on a
  // pool thread and may trail the call that caused them.
  std::vector<std::pair<Kind, std::string>> outline(std::size_t wanted = 0) {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, 15s, [&] {
      return static_cast<std::size_t>(std::count_if(events_.begin(), events_.end(), [](const EngineEvent& e) {
               return e.kind != Kind::loading;
             })) >= wanted;
    });
    std::vector<std::pair<Kind, std::string>> out;
    for (const auto& e : events_)
      if (e.kind != Kind::loading) out.emplace_back(e.kind, e.modelID.rawValue());
    return out;
  }

 private:
  std::size_t countLocked(Kind kind) const {
    return static_cast<std::size_t>(
        std::count_if(events_.begin(), events_.end(), [&](const EngineEvent& e) { return e.kind == kind; }));
  }
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<EngineEvent> events_;
};

conc::Task<void> record(conc::AsyncStream<EngineEvent> stream, std::shared_ptr<EventLog> log) {
  while (auto e = co_await stream.next()) log->push(std::move(*e));
}

class EngineManagerTest : public EngineProcessTest {
 protected:
  // The HTTP library's one-time set-up keeps state per thread; done on the
  // main thread it is released at exit instead of staying with a pool
  // thread that outlives the test.
  static void SetUpTestSuite() { http::Client warmUp; }

  void TearDown() override {
    if (subscription_) subscription_->cancel();
    if (manager) await(manager->stopAll());
    // A pool thread may still hold the manager for a moment after the test;
    // it must be gone before the fixture's clock, which its timers use.
    const std::weak_ptr<EngineManager> going = manager;
    manager.reset();
    for (int i = 0; i < 1000 && !going.expired(); ++i) std::this_thread::sleep_for(10ms);
    ::unsetenv("ORVANE_FAKE_ENGINE");
    EngineProcessTest::TearDown();
  }

  fs::path helpers() const { return dir / "helpers"; }
  fs::path logs() const { return dir / "logs"; }

  // A shipped llama-server build that is the stand-in.
  void installLlama(const std::string& folder = "b12451") {
    link(fakeServer(), helpers() / "llama-cpp" / folder / "llama-server");
  }
  // A shipped helper program build: the stand-in or the real program.
  void installHelper(const fs::path& program, const std::string& folder = "1_0_0") {
    link(program, helpers() / "mlx" / folder / "orvane-mlx-helper");
  }
  static void link(const fs::path& target, const fs::path& at) {
    fs::create_directories(at.parent_path());
    fs::create_symlink(target, at);
  }

  EngineManager::Configuration configuration(EngineProcess::Timeouts timeouts = fast()) const {
    return EngineManager::Configuration{EngineRegistry(helpers(), std::nullopt), logs(), std::nullopt, {}, timeouts, 2};
  }
  void makeManager(EngineProcess::Timeouts timeouts = fast(), conc::Clock& clock = conc::systemClock()) {
    manager = EngineManager::make(configuration(timeouts), clock);
    subscribe();
  }
  void subscribe() {
    events = std::make_shared<EventLog>();
    subscription_.emplace(conc::spawn(pool(), record(manager->events(), events)));
  }

  LoadRequest gguf(const std::string& id, std::int64_t context = 4096) const {
    LoadRequest r;
    r.modelID = OrvaneModelID(id);
    r.modelURL = model;
    r.format = OrvaneCore::ModelFormat::gguf;
    r.contextLength = context;
    return r;
  }
  LoadRequest mlx(const std::string& id, fs::path folder) const {
    LoadRequest r = gguf(id);
    r.format = OrvaneCore::ModelFormat::mlx;
    r.modelURL = std::move(folder);
    return r;
  }

  LoadedModel load(const LoadRequest& r) { return await(manager->load(r)); }
  std::optional<EngineLoadError> loadError(const LoadRequest& r) {
    try {
      load(r);
    } catch (const EngineLoadError& e) {
      return e;
    }
    return std::nullopt;
  }
  std::vector<LoadedModel> loaded() { return await(manager->loadedModels()); }
  // Waits up to 5 s for a request to queue behind the held slot.
  bool waitForWaiter(const RequestQueue& queue) {
    for (int i = 0; i < 1000; ++i) {
      if (await(queue.waiting()) > 0) return true;
      std::this_thread::sleep_for(5ms);
    }
    return false;
  }

  // The start lines the engine processes wrote to today's llama.cpp log.
  std::size_t startsLogged(const std::string& engine = "llama.cpp") const {
    std::ifstream in(logs() / EngineLogWriter::fileName(engine, std::chrono::system_clock::now()));
    std::size_t n = 0;
    for (std::string line; std::getline(in, line);)
      if (line.starts_with("--- ") && line.find(" started ") != std::string::npos) ++n;
    return n;
  }

  // Idle times in the tests that move time by hand; it outlives the manager.
  conc::ManualClock clock;
  std::shared_ptr<EngineManager> manager;
  std::shared_ptr<EventLog> events;

 private:
  std::optional<conc::TaskHandle<void>> subscription_;
};

// ---- loading

TEST_F(EngineManagerTest, EqualLoadsAreJoinedAndTheLoadedModelIsReturnedAsItIs) {
  ORVANE_IN_PID_NAMESPACE();
  installLlama();
  ::setenv("ORVANE_FAKE_ENGINE", "load_ms=300", 1);
  makeManager();

  auto first = conc::spawn(pool(), manager->load(gguf("m")));
  auto second = conc::spawn(pool(), manager->load(gguf("m")));
  const LoadedModel a = first.get();
  const LoadedModel b = second.get();
  EXPECT_EQ(a, b);
  ASSERT_TRUE(events->waitFor(Kind::loaded));
  EXPECT_EQ(startsLogged(), 1u);

  const LoadedModel again = load(gguf("m"));
  EXPECT_EQ(again, a);
  EXPECT_EQ(startsLogged(), 1u);
  EXPECT_EQ(events->outline(1), (std::vector<std::pair<Kind, std::string>>{{Kind::loaded, "m"}}));

  // The wait polled a loading engine, so its phases were reported.
  auto all = events->events();
  EXPECT_TRUE(std::any_of(all.begin(), all.end(), [](const EngineEvent& e) {
    return e.kind == Kind::loading && e.phase.kind == LoadPhase::Kind::loading;
  }));
  EXPECT_EQ(a.engine.id, OrvaneCore::EngineID::llamaCpp);
  EXPECT_EQ(a.baseURL(), "http://127.0.0.1:" + std::to_string(a.port));
}

TEST_F(EngineManagerTest, ADifferentRequestUnloadsTheOldEngineAndStartsANewOne) {
  ORVANE_IN_PID_NAMESPACE();
  installLlama();
  makeManager();
  const LoadedModel old = load(gguf("m", 4096));
  // A subscriber made after that load sees nothing of it.
  auto late = std::make_shared<EventLog>();
  auto lateHandle = conc::spawn(pool(), record(manager->events(), late));
  const LoadedModel now = load(gguf("m", 8192));

  EXPECT_NE(now.pid, old.pid);
  EXPECT_TRUE(waitUntilEnded(old.pid));
  EXPECT_EQ(events->outline(3), (std::vector<std::pair<Kind, std::string>>{
                                   {Kind::loaded, "m"}, {Kind::unloaded, "m"}, {Kind::loaded, "m"}}));
  ASSERT_TRUE(late->waitFor(Kind::loaded));
  EXPECT_EQ(late->outline(2), (std::vector<std::pair<Kind, std::string>>{{Kind::unloaded, "m"}, {Kind::loaded, "m"}}));
  lateHandle.cancel();
  auto models = loaded();
  ASSERT_EQ(models.size(), 1u);
  EXPECT_EQ(models[0].request.contextLength, 8192);
}

TEST_F(EngineManagerTest, ModelsAreListedInTheOrderTheirLoadsFinished) {
  ORVANE_IN_PID_NAMESPACE();
  installLlama();
  makeManager();
  ::setenv("ORVANE_FAKE_ENGINE", "load_ms=700", 1);
  auto slow = conc::spawn(pool(), manager->load(gguf("slow")));
  ASSERT_TRUE(events->waitFor(Kind::loading));
  ::setenv("ORVANE_FAKE_ENGINE", "", 1);
  load(gguf("quick"));
  slow.get();

  auto models = loaded();
  ASSERT_EQ(models.size(), 2u);
  EXPECT_EQ(models[0].id().rawValue(), "quick");
  EXPECT_EQ(models[1].id().rawValue(), "slow");
}

TEST_F(EngineManagerTest, AnEngineThatFindsItsPortTakenIsStartedThreeTimes) {
  ORVANE_IN_PID_NAMESPACE();
  installLlama();
  ::setenv("ORVANE_FAKE_ENGINE", "bind_fail_hang", 1);
  auto timeouts = fast();
  timeouts.start = 1500ms;
  makeManager(timeouts);

  auto error = loadError(gguf("m"));
  ASSERT_TRUE(error);
  EXPECT_EQ(error->error.kind(), Case::engineFailedToStart);
  ASSERT_FALSE(error->log.empty());
  EXPECT_THAT(error->log.back(), HasSubstr("couldn't bind HTTP server socket"));
  EXPECT_EQ(startsLogged(), 3u);
  EXPECT_TRUE(loaded().empty());
  EXPECT_EQ(events->count(Kind::loaded), 0u);
}

TEST_F(EngineManagerTest, FailedStartsBecomeUserFacingErrorsWithTheEngineOutput) {
  ORVANE_IN_PID_NAMESPACE();
  installLlama();
  installHelper(fakeServer());
  struct Row {
    std::string switches;
    bool helper;
    Case expected;
    std::vector<std::string> log;  // the exact log, or empty: the engine's output, checked by its last line
    std::string lastLine;
  };
  const std::vector<Row> rows = {
      {"abort", false, Case::modelNeedsMoreMemory, {}, "failed to allocate buffer"},
      {"exit=3", false, Case::engineCrashed, {}, "fake engine: exiting with status 3"},
      {"load_ms=60000", false, Case::engineLoadTimedOut, {}, "starting the main loop"},
      // The helper must announce Engine API 1.
      {"", true, Case::engineMissing, {"orvane-engine-api missing, expected 1"}, ""},
      {"engine_api=2", true, Case::engineMissing, {"orvane-engine-api 2, expected 1"}, ""},
  };
  auto timeouts = fast();
  timeouts.load = 400ms;
  makeManager(timeouts);
  for (const auto& row : rows) {
    SCOPED_TRACE(row.switches + (row.helper ? " (helper)" : ""));
    ::setenv("ORVANE_FAKE_ENGINE", row.switches.c_str(), 1);
    auto request = row.helper ? mlx("h", model) : gguf("g");
    auto error = loadError(request);
    ASSERT_TRUE(error);
    EXPECT_EQ(error->error.kind(), row.expected);
    if (!row.log.empty()) {
      EXPECT_EQ(error->log, row.log);
    } else {
      ASSERT_FALSE(error->log.empty());
      EXPECT_THAT(error->log.back(), HasSubstr(row.lastLine));
    }
  }
  EXPECT_TRUE(loaded().empty());
  EXPECT_EQ(events->count(Kind::loaded), 0u);

  // llama-server is never refused for its version.
  ::setenv("ORVANE_FAKE_ENGINE", "engine_api=2", 1);
  EXPECT_EQ(load(gguf("g")).id().rawValue(), "g");
}

TEST_F(EngineManagerTest, MissingOrUnusableEnginesFailWithoutStartingAnything) {
  struct Row {
    std::string name;
    std::function<void()> install;
    bool mlxRequest;
  };
  const std::vector<Row> rows = {
      {"nothing installed", [] {}, false},
      {"llama.cpp build 12450", [this] { installLlama("b12450"); }, false},
      {"helper with a build number", [this] { installHelper(fakeServer(), "b12451"); }, true},
      {"only llama.cpp for an MLX model", [this] { installLlama(); }, true},
      {"program not executable",
       [this] {
         fs::create_directories(helpers() / "llama-cpp" / "b12451");
         std::ofstream(helpers() / "llama-cpp" / "b12451" / "llama-server") << "#!/bin/sh\n";
       },
       false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    fs::remove_all(helpers());
    row.install();
    makeManager();
    auto error = loadError(row.mlxRequest ? mlx("m", model) : gguf("m"));
    ASSERT_TRUE(error);
    EXPECT_EQ(*error, EngineLoadError::failed(Case::engineMissing));
    EXPECT_FALSE(fs::exists(logs()));
    EXPECT_TRUE(loaded().empty());
  }

  fs::remove_all(helpers());
  installLlama("b12450");
  installLlama("b12451");
  installHelper(fakeServer(), "b12451");
  makeManager();
  auto engines = manager->availableEngines();
  ASSERT_EQ(engines.size(), 1u);
  EXPECT_EQ(engines.begin()->first, OrvaneCore::EngineID::llamaCpp);
}

TEST_F(EngineManagerTest, WithoutALogsFolderNoLogFileIsWritten) {
  ORVANE_IN_PID_NAMESPACE();
  installLlama();
  auto config = configuration();
  config.logsDirectory.reset();
  manager = EngineManager::make(config);
  load(gguf("m"));
  EXPECT_FALSE(fs::exists(logs()));
  EXPECT_FALSE(await(manager->recentLog("m")).empty());
}

// ---- queues, unloading and crashes

TEST_F(EngineManagerTest, UnloadingStopsTheEngineSendsOneEventAndFailsWaitingRequests) {
  ORVANE_IN_PID_NAMESPACE();
  installLlama();
  makeManager();
  auto request = gguf("m");
  request.parallelSlots = 0;
  const LoadedModel m = load(request);

  auto queue = await(manager->requestQueue("m"));
  ASSERT_TRUE(queue);
  EXPECT_EQ(queue->slots(), 1);
  await(queue->acquire());
  // Asked again, the manager gives the same queue: this request waits.
  auto again = await(manager->requestQueue("m"));
  ASSERT_TRUE(again);
  auto waiter = conc::spawn(pool(), again->acquire());
  ASSERT_TRUE(waitForWaiter(*queue));

  await(manager->unload("m"));
  EXPECT_THROW(waiter.get(), conc::CancellationError);
  EXPECT_TRUE(waitUntilEnded(m.pid));
  await(manager->unload("m"));
  EXPECT_FALSE(await(manager->requestQueue("m")));
  EXPECT_FALSE(await(manager->client("m")));
  EXPECT_TRUE(await(manager->recentLog("m")).empty());
  // The engine's exit during its unload is no crash.
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(events->outline(2), (std::vector<std::pair<Kind, std::string>>{{Kind::loaded, "m"}, {Kind::unloaded, "m"}}));
}

TEST_F(EngineManagerTest, StopAllUnloadsEveryModelInTurn) {
  ORVANE_IN_PID_NAMESPACE();
  installLlama();
  makeManager();
  for (const char* id : {"a", "b", "c"}) load(gguf(id));

  await(manager->stopAll());
  EXPECT_TRUE(loaded().empty());
  EXPECT_EQ(events->outline(6), (std::vector<std::pair<Kind, std::string>>{{Kind::loaded, "a"},
                                                                          {Kind::loaded, "b"},
                                                                          {Kind::loaded, "c"},
                                                                          {Kind::unloaded, "a"},
                                                                          {Kind::unloaded, "b"},
                                                                          {Kind::unloaded, "c"}}));
}

TEST_F(EngineManagerTest, ACrashIsReportedAndThePolicyHasTheModelLoadedAgain) {
  ORVANE_IN_PID_NAMESPACE();
  installLlama();
  makeManager();
  const auto request = gguf("m");
  const LoadedModel first = load(request);
  await(manager->setKeepAlive(KeepAlive::forever(), "m"));
  auto queue = await(manager->requestQueue("m"));
  await(queue->acquire());
  auto waiter = conc::spawn(pool(), queue->acquire());
  ASSERT_TRUE(waitForWaiter(*queue));

  ASSERT_EQ(::kill(first.pid, SIGKILL), 0);
  ASSERT_TRUE(events->waitFor(Kind::crashed));
  const auto all = events->events();
  const auto crash =
      *std::find_if(all.begin(), all.end(), [](const EngineEvent& e) { return e.kind == Kind::crashed; });
  EXPECT_EQ(crash.modelID, OrvaneModelID("m"));
  EXPECT_EQ(crash.exitCode, 128 + SIGKILL);
  EXPECT_EQ(crash.error, OrvaneCore::UserFacingError(Case::engineCrashed));
  ASSERT_FALSE(crash.log.empty());
  EXPECT_THAT(crash.log.back(), HasSubstr("starting the main loop"));

  EXPECT_THROW(waiter.get(), conc::CancellationError);
  EXPECT_TRUE(loaded().empty());
  EXPECT_FALSE(await(manager->keepAlive("m")));
  EXPECT_FALSE(await(manager->metrics("m")));
  // The manager restarts nothing by itself.
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(events->count(Kind::loaded), 1u);

  // The application asks its policy and loads again.
  CrashRestartPolicy policy(2, 600s);
  const auto reason = crash.error->kind() == Case::engineCrashed ? EngineStopReason::crashed : EngineStopReason::other;
  ASSERT_TRUE(policy.shouldRestart(crash.modelID, reason, conc::BootClock::now()));
  const LoadedModel second = load(request);
  EXPECT_NE(second.pid, first.pid);
  EXPECT_EQ(events->outline(3), (std::vector<std::pair<Kind, std::string>>{
                                   {Kind::loaded, "m"}, {Kind::crashed, "m"}, {Kind::loaded, "m"}}));
}

// ---- metrics

TEST_F(EngineManagerTest, TimingsOfRepliesAndTheProcessTreeMakeTheMetrics) {
  ORVANE_IN_PID_NAMESPACE();
  installLlama();
  makeManager();
  load(gguf("m", 4096));
  EXPECT_FALSE(await(manager->metrics("other")));

  auto fresh = await(manager->metrics("m"));
  ASSERT_TRUE(fresh);
  EXPECT_EQ(fresh->contextTotal, 4096);
  EXPECT_FALSE(fresh->contextUsed);
  EXPECT_FALSE(fresh->tokensPerSecond);
  ASSERT_TRUE(fresh->memoryBytes);  // llama-server serves no metrics: the process tree's memory
  EXPECT_GT(*fresh->memoryBytes, 0u);

  EngineTimings reply;
  reply.promptN = 100;
  reply.cacheN = 50;
  reply.predictedN = 20;
  reply.predictedPerSecond = 30;
  reply.promptPerSecond = 400;
  reply.draftN = 10;
  reply.draftNAccepted = 5;
  await(manager->recordTimings(reply, "m"));
  auto after = await(manager->metrics("m"));
  EXPECT_EQ(after->contextUsed, 170);
  EXPECT_EQ(after->tokensPerSecond, 30.0);
  EXPECT_EQ(after->promptTokensPerSecond, 400.0);
  EXPECT_EQ(after->draftAcceptance, 0.5);

  // Without prompt or predicted counts the context use stays; a reply
  // without drafts clears the acceptance.
  EngineTimings next;
  next.predictedPerSecond = 25;
  next.draftN = 0;
  next.draftNAccepted = 0;
  await(manager->recordTimings(next, "m"));
  auto last = await(manager->metrics("m"));
  EXPECT_EQ(last->contextUsed, 170);
  EXPECT_EQ(last->tokensPerSecond, 25.0);
  EXPECT_EQ(last->promptTokensPerSecond, 400.0);
  EXPECT_FALSE(last->draftAcceptance);
  EXPECT_EQ(last->contextTotal, 4096);
}

TEST_F(EngineManagerTest, TheHelperProgramServesATinyModelAndItsMetricsAreMerged) {
  ORVANE_IN_PID_NAMESPACE();
  installHelper(ORVANE_HELPER_PROGRAM);
  tinymodel::writeFolder(dir / "tiny", tinymodel::TinyModelOptions{});
  auto timeouts = fast();
  timeouts.load = 60s;
  makeManager(timeouts);

  const LoadedModel m = load(mlx("tiny", dir / "tiny"));
  EXPECT_EQ(m.engine.id, OrvaneCore::EngineID::mlx);
  auto client = await(manager->client("tiny"));
  ASSERT_TRUE(client);
  auto health = await(client->healthReport());
  EXPECT_EQ(health.health, EngineClient::Health::ok());
  EXPECT_EQ(health.engineAPI, 1);

  EngineTimings reply;
  reply.promptN = 7;
  reply.predictedN = 3;
  reply.predictedPerSecond = 12;
  await(manager->recordTimings(reply, "tiny"));
  // The helper has generated nothing: its reply carries no speed, so the
  // recorded one stays, while its context use (always sent, here 0)
  // replaces the recorded 10; its memory figure is merged.
  auto metrics = await(manager->metrics("tiny"));
  ASSERT_TRUE(metrics);
  EXPECT_EQ(metrics->tokensPerSecond, 12.0);
  EXPECT_EQ(metrics->contextUsed, 0);
  EXPECT_EQ(metrics->contextTotal, 4096);
  ASSERT_TRUE(metrics->memoryBytes);
  EXPECT_GT(*metrics->memoryBytes, 0u);

  await(manager->unload("tiny"));
  EXPECT_TRUE(waitUntilEnded(m.pid));
  EXPECT_EQ(events->outline(2),
            (std::vector<std::pair<Kind, std::string>>{{Kind::loaded, "tiny"}, {Kind::unloaded, "tiny"}}));
}

// ---- idle unloading and memory relief, on a clock the test moves

std::vector<std::string> ids(const std::vector<LoadedModel>& models) {
  std::vector<std::string> out;
  for (const auto& m : models) out.push_back(m.id().rawValue());
  return out;
}
std::vector<std::string> ids(const std::vector<OrvaneModelID>& list) {
  std::vector<std::string> out;
  for (const auto& id : list) out.push_back(id.rawValue());
  return out;
}

// One period of the idle timer: waits for it to sleep, moves the clock past
// its deadline and waits until the sweep it ran has ended.
void tick(conc::ManualClock& clock, conc::Duration period) {
  clock.waitForPendingTimers(1);
  clock.advance(period);
  clock.waitForPendingTimers(1);
}

TEST(EngineManagerIdleCheck, TheTimerRunsFourTimesPerShortestIdleTimeWithinBounds) {
  const std::vector<std::pair<conc::Duration, conc::Duration>> rows = {
      {10min, 30s}, {40s, 10s}, {2s, 500ms}, {500ms, 250ms}, {0s, 250ms}};
  for (const auto& [shortest, interval] : rows) EXPECT_EQ(EngineManager::idleCheckInterval(shortest), interval);
}

TEST_F(EngineManagerTest, TheIdleTimerUnloadsModelsThatAreNotKeptAlive) {
  ORVANE_IN_PID_NAMESPACE();
  installLlama();
  makeManager(fast(), clock);
  load(gguf("kept"));
  load(gguf("plain"));
  await(manager->setKeepAlive(KeepAlive::forever(), "kept"));
  EXPECT_EQ(clock.pendingTimers(), 0u);  // nothing to time

  await(manager->setIdleUnloadAfter(10min));
  for (int i = 0; i < 19; ++i) tick(clock, 30s);
  EXPECT_EQ(ids(loaded()), (std::vector<std::string>{"kept", "plain"}));
  tick(clock, 30s);
  EXPECT_EQ(ids(loaded()), (std::vector<std::string>{"kept"}));
  for (int i = 0; i < 4; ++i) tick(clock, 30s);
  EXPECT_EQ(ids(loaded()), (std::vector<std::string>{"kept"}));

  // An explicit sweep with a threshold does not look at keep-alives.
  EXPECT_EQ(ids(await(manager->unloadModels(1min))), (std::vector<std::string>{"kept"}));
  EXPECT_EQ(events->outline(4),
            (std::vector<std::pair<Kind, std::string>>{
                {Kind::loaded, "kept"}, {Kind::loaded, "plain"}, {Kind::unloaded, "plain"}, {Kind::unloaded, "kept"}}));
  // The default idle time alone keeps the timer running; clearing it ends it.
  EXPECT_EQ(clock.pendingTimers(), 1u);
  await(manager->setIdleUnloadAfter(std::nullopt));
  EXPECT_EQ(clock.pendingTimers(), 0u);
}

TEST_F(EngineManagerTest, AKeepAliveCountsFromItsSettingAndABusyModelIsNeverIdle) {
  ORVANE_IN_PID_NAMESPACE();
  installLlama();
  makeManager(fast(), clock);
  await(manager->setKeepAlive(KeepAlive::ofDuration(5min), "absent"));
  EXPECT_FALSE(await(manager->keepAlive("absent")));
  EXPECT_EQ(clock.pendingTimers(), 0u);

  load(gguf("five"));
  load(gguf("busy"));
  clock.advance(10min);  // idle since the loads, but the keep-alives count from now
  await(manager->setKeepAlive(KeepAlive::ofDuration(5min), "five"));
  await(manager->setKeepAlive(KeepAlive::ofDuration(5min), "busy"));
  EXPECT_EQ(await(manager->keepAlive("five")), KeepAlive::ofDuration(5min));
  auto queue = await(manager->requestQueue("busy"));
  await(queue->acquire());
  tick(clock, 30s);
  tick(clock, 30s);
  EXPECT_EQ(loaded().size(), 2u);

  auto due = await(manager->expiresAt("five"));
  ASSERT_TRUE(due);
  EXPECT_NEAR(std::chrono::duration<double>(*due - std::chrono::system_clock::now()).count(), 240.0, 2.0);
  EXPECT_FALSE(await(manager->expiresAt("busy")));
  EXPECT_FALSE(await(manager->expiresAt("absent")));

  // A keep-alive of 0 acts as 2 s; the timer then checks every 0.5 s.
  await(manager->setKeepAlive(KeepAlive::ofDuration(0ms), "five"));
  for (int i = 0; i < 3; ++i) tick(clock, 500ms);
  EXPECT_EQ(loaded().size(), 2u);
  tick(clock, 500ms);
  EXPECT_EQ(ids(loaded()), (std::vector<std::string>{"busy"}));
  EXPECT_FALSE(await(manager->keepAlive("five")));

  // The busy model is skipped by every sweep until its request ends.
  EXPECT_TRUE(await(manager->unloadModels(0s)).empty());
  EXPECT_TRUE(await(manager->relieveMemoryPressure(MemoryPressureLevel::critical, {}, 0s)).empty());
  await(queue->release());
  EXPECT_EQ(ids(await(manager->unloadModels(0s))), (std::vector<std::string>{"busy"}));
}

TEST_F(EngineManagerTest, MemoryReliefUnloadsTheLongestIdleModelsFirst) {
  ORVANE_IN_PID_NAMESPACE();
  installLlama();
  makeManager(fast(), clock);
  load(gguf("c"));
  clock.advance(9min);
  load(gguf("pinned"));
  clock.advance(1min);
  load(gguf("a"));
  clock.advance(5min);
  load(gguf("recent"));
  clock.advance(1min);  // idle: c 16 min, pinned 7, a 6, recent 1
  await(manager->setKeepAlive(KeepAlive::forever(), "pinned"));

  using Level = MemoryPressureLevel;
  EXPECT_TRUE(await(manager->relieveMemoryPressure(Level::normal, {}, 0s)).empty());
  EXPECT_EQ(ids(await(manager->relieveMemoryPressure(Level::warning, {}, 6min))), (std::vector<std::string>{"c", "a"}));
  EXPECT_EQ(ids(await(manager->relieveMemoryPressure(Level::critical, {OrvaneModelID("recent")}, 6min))),
            (std::vector<std::string>{"pinned"}));
  EXPECT_EQ(ids(loaded()), (std::vector<std::string>{"recent"}));
}

}  // namespace
}  // namespace EngineKitTests
