// Automatic loading and the engine target against a scripted engine host
// (loads that take a while, fail, or leave no client) and a scripted planner
// whose estimates are fed to the real multi-model fit.
#include <APIServerKit/loading/AutoLoader.hpp>
#include <APIServerKit/loading/EngineTarget.hpp>
#include <APIServerKit/server/RouteEnvironment.hpp>
#include <APIServerKit/core/APIRequestContext.hpp>

#include <EngineKit/EngineEvent.hpp>
#include <EngineKit/EngineHost.hpp>
#include <conc/Sleep.hpp>
#include <http/RequestContext.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <map>
#include <set>
#include <mutex>
#include <thread>

using namespace APIServerKit;
using namespace std::chrono_literals;

namespace {

// Binary unit for all sizes here; the expected messages print it as GB, so 20 * gib must read
// "20.0 GB".
constexpr std::uint64_t gib = 1ull << 30;

EngineKit::LoadRequest requestFor(const std::string& id) {
  EngineKit::LoadRequest r;
  r.modelID = OrvaneCore::OrvaneModelID(id);
  return r;
}

EngineKit::LoadedModel runningModel(const std::string& id) {
  EngineKit::LoadedModel m;
  m.request = requestFor(id);
  m.port = 1;
  return m;
}

// Only the total is set; the other fields of the result keep their defaults.
FitKit::FitResult fitOf(std::uint64_t bytes) {
  FitKit::FitResult f;
  f.totalBytes = bytes;
  return f;
}

// Loads take `loadDelay`, then fail with `loadError` or run the model with a
// queue; `withoutQueue` leaves the models named without one.
class ScriptedEngines : public EngineKit::EngineHost {
 public:
  std::mutex mutex;
  std::vector<EngineKit::LoadedModel> models;
  std::map<std::string, EngineKit::RequestQueue> queues;
  std::set<std::string> withoutQueue;
  // Set this and loadError before a load starts: load() reads both without taking the mutex.
  std::chrono::milliseconds loadDelay{0};
  std::exception_ptr loadError;
  std::atomic<int> loads{0};
  std::atomic<int> listings{0};

  // Makes a model running at once, with a one-slot queue. A repeated id is listed twice in models,
  // while emplace keeps the queue that is already there.
  void add(const std::string& id) {
    std::lock_guard lock(mutex);
    models.push_back(runningModel(id));
    queues.emplace(id, EngineKit::RequestQueue(1));
  }
  bool isRunning(const std::string& id) {
    std::lock_guard lock(mutex);
    for (const auto& m : models)
      if (m.request.modelID.rawValue() == id) return true;
    return false;
  }

  conc::Task<std::vector<EngineKit::LoadedModel>> loadedModels() override {
    // Counted so that a test can prove the running models were not asked for.
    ++listings;
    std::lock_guard lock(mutex);
    co_return models;
  }
  conc::Task<std::optional<EngineKit::EngineClient>> client(OrvaneCore::OrvaneModelID id) override {
    std::lock_guard lock(mutex);
    for (const auto& m : models)
      if (m.request.modelID == id) co_return EngineKit::EngineClient(m);
    co_return std::nullopt;
  }
  conc::Task<std::optional<EngineKit::RequestQueue>> requestQueue(OrvaneCore::OrvaneModelID id) override {
    std::lock_guard lock(mutex);
    auto it = queues.find(id.rawValue());
    // An id in withoutQueue wins over an existing queue, which gives a model that is listed and
    // has a client but no queue, as if it had been unloaded in between.
    if (it == queues.end() || withoutQueue.count(id.rawValue())) co_return std::nullopt;
    co_return it->second;
  }
  conc::Task<EngineKit::LoadedModel> load(EngineKit::LoadRequest request) override {
    // Counted before the delay and the error, so failed and unfinished loads are included.
    ++loads;
    // The wait comes before add() takes the mutex, so other calls can go on meanwhile and
    // isRunning() stays false until the delay is over.
    if (loadDelay.count() > 0) co_await conc::sleepFor(loadDelay);
    if (loadError) std::rethrow_exception(loadError);
    add(request.modelID.rawValue());
    co_return runningModel(request.modelID.rawValue());
  }
  conc::Task<void> unload(OrvaneCore::OrvaneModelID) override { co_return; }
  conc::Task<void> setKeepAlive(std::optional<EngineKit::KeepAlive>, OrvaneCore::OrvaneModelID) override { co_return; }
  conc::Task<std::optional<std::chrono::system_clock::time_point>> expiresAt(OrvaneCore::OrvaneModelID) override {
    co_return std::nullopt;
  }
};

// Plans every model with the estimate given for its id (none when absent),
// and gives running models the same estimates.
class ScriptedPlanner : public LoadPlanner {
 public:
  std::map<std::string, std::uint64_t> estimates;
  std::uint64_t budget = 22 * gib;
  std::exception_ptr planError;
  std::atomic<int> plans{0};

  LoadPlan plan(const StorageKit::LocalModel& model) override {
    // Counted before the scripted error is thrown, so a failed plan counts as well.
    ++plans;
    if (planError) std::rethrow_exception(planError);
    return LoadPlan{requestFor(model.id), estimate(model.id)};
  }
  std::optional<FitKit::FitResult> fit(const EngineKit::LoadedModel& model) override {
    return estimate(model.request.modelID.rawValue());
  }
  HardwareKit::HardwareSnapshot hardware() override {
    // Main memory far larger than the working set, so the budget is exactly
    // the working set.
    HardwareKit::HardwareSnapshot h;
    h.physicalMemoryBytes = 4096 * gib;
    h.gpuWorkingSetBytes = budget;
    return h;
  }

 private:
  // Serves both plan() and fit(), so a model weighs the same before and after it is loaded. An id
  // missing from the map gives no estimate, which is different from an estimate of zero.
  std::optional<FitKit::FitResult> estimate(const std::string& id) const {
    auto it = estimates.find(id);
    if (it == estimates.end()) return std::nullopt;
    return fitOf(it->second);
  }
};

// The display name falls back to the id; refusal messages use the display name, while the host and
// planner are keyed by id.
ResolvedModel library(const std::string& id, const std::string& name = "") {
  StorageKit::LocalModel m;
  m.id = id;
  m.displayName = name.empty() ? id : name;
  return ResolvedModel{m};
}

class AutoLoaderTest : public testing::Test {
 protected:
  // Every loader made here shares the fixture's host, planner and pending loads, so separate
  // loaders in one test see each other's loads. The setting is captured by value because the
  // lambda outlives this call.
  AutoLoader loader(bool enabled = true) {
    return AutoLoader{engines, planner, [enabled] { return enabled; }, 5s, pending, nullptr};
  }
  // Returns the APIError that ensureLoaded throws. If the model loads instead, the test is marked
  // as failed and a placeholder error lets the caller go on; exceptions of other types pass
  // through.
  APIError refusal(const AutoLoader& l, const ResolvedModel& model, bool force = false) {
    try {
      l.ensureLoaded(model, force);
    } catch (const APIError& e) {
      return e;
    }
    ADD_FAILURE() << "loaded";
    return APIError::serverError("loaded");
  }

  std::shared_ptr<ScriptedEngines> engines = std::make_shared<ScriptedEngines>();
  std::shared_ptr<ScriptedPlanner> planner = std::make_shared<ScriptedPlanner>();
  // Shared by the loaders of a test, and what lets one of them see a load that another has
  // started.
  std::shared_ptr<PendingLoads> pending = std::make_shared<PendingLoads>();
};

}  // namespace

TEST_F(AutoLoaderTest, AutoLoadOffRefusesLibraryModelsButServesRunningOnesAndForceLoads) {
  engines->add("running");
  // A model that is already running is served even with the setting off, and without a plan, as
  // the zero count below confirms.
  EXPECT_EQ(loader(false).ensureLoaded(ResolvedModel{runningModel("running")}, false).request.modelID.rawValue(), "running");

  const APIError off = refusal(loader(false), library("org/big", "Big Model"));
  EXPECT_EQ(off, APIError(503, "Service Unavailable", APIError::Kind::overloaded,
                          "Big Model isn't loaded and auto-load is off. Load it in Orvane, or turn on \"Auto-load "
                          "models on request\" in Settings \u2192 Developer.",
                          "model_unavailable", 60));
  // The refusal comes before planning, so a disabled loader does no planning work.
  EXPECT_EQ(planner->plans, 0);

  // Force overrides the setting but still goes through the planner, hence exactly one plan.
  EXPECT_EQ(loader(false).ensureLoaded(library("org/big"), true).request.modelID.rawValue(), "org/big");
  EXPECT_EQ(planner->plans, 1);
  EXPECT_TRUE(engines->isRunning("org/big"));
}

TEST_F(AutoLoaderTest, PlanWithoutEstimateLoadsWithoutListingRunningModels) {
  loader().ensureLoaded(library("no-estimate"), false);
  // Without an estimate there is nothing to fit against the budget, so the host is never asked for
  // its models.
  EXPECT_EQ(engines->listings, 0);
  EXPECT_EQ(engines->loads, 1);
}

TEST_F(AutoLoaderTest, NoRoomMessagesListOtherModelsAndTheShortfall) {
  // Two other models, one without an estimate; a running copy of the model
  // itself is not counted.
  planner->estimates = {{"org/big", 20 * gib}, {"small-chat", 6 * gib}};
  // The message names the models in the order they are added here.
  engines->add("small-chat");
  engines->add("embedder");
  engines->add("org/big");
  // 20 GiB wanted plus 6 GiB for small-chat is 26 GiB against a budget of 22, so 4.0 is missing.
  // The embedder has no estimate: it is named but adds nothing to the sum.
  EXPECT_EQ(
      refusal(loader(), library("org/big", "Big Model")),
      APIError(503, "Service Unavailable", APIError::Kind::overloaded,
               "Big Model doesn't fit in memory alongside small-chat, embedder: it needs about 20.0 GB and 4.0 GB "
               "more than is free. Unload a model and retry.",
               "model_unavailable", 30));

  // Nothing else running: no "alongside" part.
  auto alone = std::make_shared<ScriptedEngines>();
  planner->estimates = {{"huge", 150 * gib}};
  // 127.5 GiB, so a 150 GiB model is short by 22.5. The larger figure is expected without a
  // decimal, the smaller one with it.
  planner->budget = 127 * gib + gib / 2;
  AutoLoader l{alone, planner, [] { return true; }, 5s, pending, nullptr};
  EXPECT_EQ(refusal(l, library("huge", "Huge")).message,
            "Huge doesn't fit in memory: it needs about 150 GB and 22.5 GB more than is free. Unload a model and "
            "retry.");
  EXPECT_EQ(alone->loads, 0);
}

TEST_F(AutoLoaderTest, SlowLoadAnswersStillLoadingAndFinishesInTheBackground) {
  engines->loadDelay = 400ms;
  planner->estimates = {{"slow", 1 * gib}};
  AutoLoader l = loader();
  // Far below the 400 ms load, so the wait ends first; the 1 GiB estimate fits easily and cannot
  // be the cause of the refusal.
  l.timeout = 50ms;
  EXPECT_EQ(refusal(l, library("slow", "Slow")),
            APIError::modelUnavailable("Slow is still loading. Retry in a moment.", 15));
  EXPECT_FALSE(engines->isRunning("slow"));
  // The load goes on after its request was answered, so its entry must still be there.
  EXPECT_EQ(pending->entries().size(), 1u);
  // Polls for up to about two seconds instead of sleeping a fixed time.
  for (int i = 0; i < 200 && !engines->isRunning("slow"); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(engines->isRunning("slow"));
  // The model appears in the host before load() returns, so its pending entry can outlast that
  // moment and needs its own wait.
  for (int i = 0; i < 100 && !pending->entries().empty(); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(pending->entries().empty());
}

TEST_F(AutoLoaderTest, FailuresOfTheEngineAndThePlanner) {
  const OrvaneCore::UserFacingError reason = OrvaneCore::UserFacingError::modelFileUnreadable("truncated header");
  engines->loadError = std::make_exception_ptr(EngineKit::EngineLoadError(reason, {"engine log line"}));
  const APIError failed = refusal(loader(), library("m", "Model"));
  EXPECT_EQ(failed.status, 503u);
  EXPECT_EQ(failed.retryAfter, 60);
  EXPECT_EQ(failed.message, "Model couldn't be loaded: " + reason.message());
  // The engine's log lines stay out of the message sent to the client; only the user-facing reason
  // goes in.
  EXPECT_EQ(failed.message.find("engine log line"), std::string::npos);

  const APIError own = APIError::invalidRequest("no such quantisation");
  planner->planError = std::make_exception_ptr(own);
  // An APIError thrown by the planner reaches the caller unchanged, whereas the plain exception
  // below is wrapped in a server error that carries its text.
  EXPECT_EQ(refusal(loader(), library("m")), own);

  planner->planError = std::make_exception_ptr(std::runtime_error("disk gone"));
  EXPECT_EQ(refusal(loader(), library("m", "Model")),
            APIError::serverError("Couldn't prepare Model to load: disk gone"));
}

TEST_F(AutoLoaderTest, CancelledRequestStopsWaitingButNotTheLoad) {
  engines->loadDelay = 300ms;
  auto cancellation = std::make_shared<http::Cancellation>();
  AutoLoader l = loader();
  l.cancellation = cancellation;
  // Cancels at about 30 ms, well before the 300 ms load and the 5 s timeout, so only the
  // cancellation can end the wait.
  std::thread canceller([&] {
    std::this_thread::sleep_for(30ms);
    cancellation->cancel();
  });
  EXPECT_THROW(l.ensureLoaded(library("m"), false), conc::CancellationError);
  // EXPECT_THROW is not fatal, so this is reached even when the check fails; destroying a thread
  // that was not joined would terminate the program.
  canceller.join();
  for (int i = 0; i < 200 && !engines->isRunning("m"); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(engines->isRunning("m"));
}

// Two models that fit only one at a time: while the first loads, the second
// is refused, naming the first; a request for the first again joins it.
TEST_F(AutoLoaderTest, ConcurrentLoadsCountTheLoadsUnderWay) {
  // 15 + 15 = 30 GiB against a budget of 22: each fits alone, and together they are 8 GiB over.
  planner->estimates = {{"first", 15 * gib}, {"second", 15 * gib}};
  engines->loadDelay = 300ms;
  auto firstLoad = std::async(std::launch::async, [&] { return loader().ensureLoaded(library("first"), false); });
  // The second request must be judged while the first load is under way, so wait until its entry
  // is visible.
  for (int i = 0; i < 200 && pending->entries().empty(); ++i) std::this_thread::sleep_for(5ms);
  ASSERT_EQ(pending->entries().size(), 1u);

  auto refused = refusal(loader(), library("second", "Second"));
  EXPECT_EQ(refused.message,
            "Second doesn't fit in memory alongside first: it needs about 15.0 GB and 8.0 GB more than is free. "
            "Unload a model and retry.");
  EXPECT_EQ(refused.retryAfter, 30);
  // The same model again is not counted twice.
  auto again = std::async(std::launch::async, [&] { return loader().ensureLoaded(library("first"), false); });

  EXPECT_EQ(firstLoad.get().request.modelID.rawValue(), "first");
  EXPECT_EQ(again.get().request.modelID.rawValue(), "first");
  // Once the entry is gone, the refusal below can only come from the host's list of running
  // models.
  for (int i = 0; i < 100 && !pending->entries().empty(); ++i) std::this_thread::sleep_for(5ms);
  EXPECT_TRUE(pending->entries().empty());
  EXPECT_EQ(refusal(loader(), library("second", "Second")).retryAfter, 30);  // now counted as running
}

TEST_F(AutoLoaderTest, EngineTargetLoadsNotesTheModelAndRefusesAVanishedOne) {
  RouteEnvironment environment;
  environment.engines = engines;
  environment.planner = planner;
  environment.settings = [] {
    ServerSettings s;
    s.autoLoad = true;
    return s;
  };
  http::RequestContext request;
  EngineTarget target = makeEngineTarget(library("org/chat"), request, environment);
  EXPECT_EQ(target.model.request.modelID.rawValue(), "org/chat");
  // The one slot comes from the queue that the scripted host created on loading.
  EXPECT_EQ(target.queue.slots(), 1);
  EXPECT_EQ(APIRequestContext::of(request).annotations->modelID(), "org/chat");

  // The model counts as running, so no load is needed; the missing queue is noticed only
  // afterwards and leads to the short 5 second retry.
  engines->add("gone");
  engines->withoutQueue.insert("gone");
  http::RequestContext second;
  try {
    makeEngineTarget(ResolvedModel{runningModel("gone")}, second, environment);
    ADD_FAILURE() << "no error";
  } catch (const APIError& e) {
    EXPECT_EQ(e, APIError::modelUnavailable("gone was unloaded while the request was waiting. Retry.", 5));
  }

  // The setting is read at every request.
  environment.settings = [] {
    ServerSettings s;
    s.autoLoad = false;
    return s;
  };
  http::RequestContext third;
  try {
    makeEngineTarget(library("other"), third, environment);
    ADD_FAILURE() << "loaded with auto-load off";
  } catch (const APIError& e) {
    // 60 seconds marks the refusal for auto-load being off; a lack of room gives 30, a load still
    // running 15 and a vanished model 5.
    EXPECT_EQ(e.retryAfter, 60);
  }
}
