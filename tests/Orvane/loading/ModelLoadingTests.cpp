// The load road and unloading, against the real engine manager and the
// llama-server stand-in: status, chat model, load times, last use, usage
// events, health verdicts, the server keeping the old chat model, a newer load
// overtaking an older one, and unloads that complete on the engine's report.
#include <cstdlib>

#include <gtest/gtest.h>

#include <EngineKit/EngineClient.hpp>
#include <OrvaneCore/models/LoadTimeHistory.hpp>
#include <tinymodel/TinyModel.hpp>

#include <Orvane/state/ModelNotices.hpp>
#include <Orvane/launch/AppFlows.hpp>

#include "ModelLifecycleFixture.hpp"

using lifecycletest::LifecycleFixture;
using Orvane::StatusItem;
using OrvaneCore::OrvaneModelID;
using OrvaneCore::UserFacingError;
using namespace std::chrono_literals;
using EventKind = Orvane::TelemetryEvent::Kind;

// The blocks build on one another within a single fixture: "a" is loaded three times, so its
// recorded times grow from none to 10 s and then 20 s, and the embedding model joins last while
// "a" is still the chat model. Moving or dropping a block changes the numbers that later ones
// expect.
TEST(ModelLoadRoad, LoadsRecordTimesMarkUseAndKeepEmbeddingModelsBeside) {
  ORVANE_IN_PID_NAMESPACE();
  LifecycleFixture f;
  auto& s = *f.state;
  f.library->registerModel(lifecycletest::lifecycleLocalModel("a", "Alpha"));

  // With false as the last argument the request is completed from the settings, which is where the
  // cacheReuse of 256 below comes from. The later calls pass true and keep the request as it was
  // given.
  s.flows().loading.load(f.gguf("a"), "Alpha", false);
  EXPECT_EQ(s.status.status(), StatusItem::loading("Alpha", EngineKit::LoadPhase::starting()));
  // No load of "a" has finished in this fixture yet, so there is nothing to estimate from.
  EXPECT_FALSE(s.models.loadEstimateSeconds());
  // The queued load has to begin before the clock moves. If its start time were read after the
  // advance, the 10 s would be missing from the measured duration.
  f.main.runUntilIdle();
  f.clock.advance(10s);  // the load takes 10 s on the state's clock
  // An empty load slot says that the load has ended, not that it went well. The cleared status and
  // the chat model checked next show the success.
  ASSERT_TRUE(f.pumpUntil([&] { return !s.tasks.loadTask(); }));
  EXPECT_EQ(s.status.status(), std::nullopt);
  EXPECT_EQ(s.models.chatModelID(), OrvaneModelID("a"));
  ASSERT_EQ(s.models.loadedModels().size(), 1u);
  EXPECT_EQ(s.models.loadedModels()[0].request.cacheReuse, 256) << "completed from the beginner settings";
  ASSERT_EQ(s.models.libraryModels().size(), 1u);
  EXPECT_TRUE(s.models.libraryModels()[0].lastUsedAt) << "last use stored and the library refreshed";
  EXPECT_EQ(f.health->successes, 1);
  // An ASSERT, because the events are read by index right after and a missing one would be an
  // access out of bounds.
  ASSERT_EQ(f.telemetry->events.size(), 2u);
  EXPECT_EQ(f.telemetry->events[0].kind, EventKind::modelLoadStart);
  EXPECT_EQ(f.telemetry->events[1].kind, EventKind::modelLoadComplete);
  // 10 s on the fixture's clock gives 10 × 1000 = 10000 ms. The real time spent pumping does not
  // enter, so the value can be compared closely.
  EXPECT_DOUBLE_EQ(f.telemetry->events[1].milliseconds, 10000.0);
  EXPECT_EQ(f.telemetry->events[1].load.engineVersion, "b12451");
  EXPECT_EQ(f.telemetry->contexts.back(), OrvaneCore::EngineID::llamaCpp);

  // The same model again, as it is: nothing is unloaded first, the entry is
  // replaced and nothing is added to the request.
  s.flows().loading.load(f.gguf("a"), "Alpha", true);
  f.main.runUntilIdle();
  f.clock.advance(20s);
  ASSERT_TRUE(f.pumpUntil([&] { return !s.tasks.loadTask(); }));
  ASSERT_EQ(s.models.loadedModels().size(), 1u);
  EXPECT_EQ(s.models.loadedModels()[0].request.cacheReuse, std::nullopt);
  // Read back from the settings store, not from the state, which shows that both durations were
  // persisted under the model's ID, in load order.
  EXPECT_EQ(OrvaneCore::LoadTimeHistory::load(f.defaults).seconds["a"], (std::vector<double>{10.0, 20.0}));
  s.flows().loading.load(f.gguf("a"), "Alpha", true);
  // The two recorded times give (10 + 20) / 2 = 15. The estimate is there as soon as the load is
  // asked for, before anything is pumped.
  EXPECT_EQ(s.models.loadEstimateSeconds(), 15);
  ASSERT_TRUE(f.pumpUntil([&] { return !s.tasks.loadTask(); }));

  // An embedding model joins without becoming the chat model; its notice shows.
  auto embed = f.gguf("e");
  embed.embeddingsOnly = true;
  ASSERT_TRUE(f.loadAndWait(embed, "Embedder"));
  EXPECT_EQ(s.models.chatModelID(), OrvaneModelID("a"));
  EXPECT_TRUE(f.isLoaded("a") && f.isLoaded("e"));
  EXPECT_EQ(s.agents.agentNotice(), Orvane::nonChatModelNoticeText("Embedder", false));
  EXPECT_EQ(s.models.loadedModels().back().request.cacheReuse, std::nullopt) << "embedding requests stay as given";
}

// The server's state decides what happens to the old chat model: while it runs, "a" stays beside
// "b", and once it is stopped, "b" has to go before "c" is tried. The two failing loads at the end
// differ in the health verdict alone, so they show what the verdict does to the status.
TEST(ModelLoadRoad, TheServerKeepsTheOldChatModelAndFailuresReachHealthVerdicts) {
  ORVANE_IN_PID_NAMESPACE();
  LifecycleFixture f(true, true, false, true);
  auto& s = *f.state;
  // The state value is set by hand, and must be set before the second load, as that load is the
  // one that would otherwise replace "a".
  f.server->state.set(APIServerKit::APIServer::Running{"127.0.0.1", 1234});
  ASSERT_TRUE(f.loadAndWait(f.gguf("a"), "A"));
  ASSERT_TRUE(f.loadAndWait(f.gguf("b"), "B"));
  ASSERT_EQ(s.models.loadedModels().size(), 2u);
  EXPECT_EQ(s.models.loadedModels()[0].request.modelID, OrvaneModelID("a")) << "oldest first";
  EXPECT_EQ(s.models.chatModelID(), OrvaneModelID("b"));

  // With the server stopped the chat model goes first, even though the new
  // load then fails; the health tracker offers the roll-back.
  f.server->state.set(APIServerKit::APIServer::Stopped{});
  ::setenv("ORVANE_FAKE_ENGINE", "exit=3", 1);
  // The verdict is put in place before the load, since the failure is reported to the tracker
  // while the load is being pumped.
  f.health->next = {UpdaterKit::EngineHealthTracker::Verdict::Kind::offerRollback, OrvaneCore::EngineID::llamaCpp,
                    *OrvaneCore::EngineVersion::parse("b12451")};
  TestSupport::RunningReply reply(s, f.clock);
  // True here means that the load came to an end within the wait. The engine exits with code 3, so
  // the load itself fails, as the checks on "c" show.
  ASSERT_TRUE(f.loadAndWait(f.gguf("c"), "C"));
  EXPECT_TRUE(reply.stopped()) << "a load stops the reply";
  // Empties the reply's slot once it has been checked, so that the load of "d" further down finds
  // no reply to stop.
  s.tasks.generationTask.set(std::nullopt);
  // Pumped, not checked at once, because a model leaves the list when the engine reports its end,
  // and that report may arrive after the load has finished.
  ASSERT_TRUE(f.pumpUntil([&] { return !f.isLoaded("b"); }));
  // Just the current chat model gives way. "a" lost that role when "b" was loaded, so it is left
  // alone.
  EXPECT_TRUE(f.isLoaded("a"));
  EXPECT_FALSE(f.isLoaded("c"));
  EXPECT_EQ(s.models.chatModelID(), std::nullopt);
  // The offer takes the place of the error in the status, so the error itself has to be looked up
  // in the recent errors below.
  EXPECT_EQ(s.status.status(),
            StatusItem::rollbackOffer(OrvaneCore::EngineID::llamaCpp, *OrvaneCore::EngineVersion::parse("b12451")));
  ASSERT_FALSE(s.status.recentErrors().empty());
  // A copy, not a reference: the next failing load may change the list, and this error is still
  // compared after it.
  const UserFacingError failure = s.status.recentErrors().front().error;
  EXPECT_NE(f.logText().find("load failed: " + failure.message()), std::string::npos);
  EXPECT_EQ(f.health->failures, 1);
  EXPECT_EQ(f.telemetry->events.back().kind, EventKind::modelLoadFail);

  // A roll-back verdict keeps the error, then the roll-back runs: with no
  // other build installed the found build stays, and the user is told.
  f.health->next.kind = UpdaterKit::EngineHealthTracker::Verdict::Kind::rollBack;
  // ORVANE_FAKE_ENGINE still says exit=3, so this load fails as the one before did and gives an
  // equal error. That is why it can be compared with the failure saved earlier.
  ASSERT_TRUE(f.loadAndWait(f.gguf("d"), "D"));
  EXPECT_EQ(s.status.status(), StatusItem::error(failure));
  const auto rolledBack = StatusItem::error(UserFacingError::engineRolledBack("llama.cpp", "b12451"));
  // The roll-back is still to come when the load ends, so the status shows the load error first
  // and changes to this message only with more pumping. The text streamed at the end names the
  // error found instead if the wait runs out.
  ASSERT_TRUE(f.pumpUntil([&] { return s.status.status() == rolledBack; }))
      << (s.status.status() && s.status.status()->errorValue() ? s.status.status()->errorValue()->message() : "");
  ::unsetenv("ORVANE_FAKE_ENGINE");
}

// Takes a model folder through the load flow to the MLX engine and out again. The folder is
// written on the spot and is not registered in the library, so the model's ID is its path.
TEST(ModelLoadRoad, TheHelperProgramLoadsATinyModelWithThePromptCacheFolder) {
  ORVANE_IN_PID_NAMESPACE();
  LifecycleFixture f(true, true, true);
  auto& s = *f.state;
  const auto folder = f.folder.path() / "Tiny-MLX";
  tinymodel::writeFolder(folder, tinymodel::TinyModelOptions{});
  // The prompt cache folder is added to an MLX request only if this capability is recorded for the
  // engine. Without this line promptCacheDirectory would stay empty.
  s.models.engineCapabilities.set({{OrvaneCore::EngineID::mlx, EngineKit::EngineCapabilities::promptCacheDirectory}});
  // The helper builds a GGUF request, so the format and the URL have to be replaced before it can
  // reach the MLX engine.
  auto request = f.gguf(folder.string());
  request.format = OrvaneCore::ModelFormat::mlx;
  request.modelURL = folder;
  ASSERT_TRUE(f.loadAndWait(request, "Tiny"));
  EXPECT_EQ(s.status.status(), std::nullopt);
  const auto chat = s.loadedChatModel();
  ASSERT_TRUE(chat);
  EXPECT_EQ(chat->engine.id, OrvaneCore::EngineID::mlx);
  EXPECT_EQ(chat->request.promptCacheDirectory, s.locations().promptCache());
  EXPECT_EQ(s.modelDisplayName(chat->request.modelID), "Tiny-MLX") << "named by its folder outside the library";
  s.flows().loading.unloadModel(chat->request.modelID);
  ASSERT_TRUE(f.pumpUntil([&] { return s.models.loadedModels().empty(); }));
}

TEST(ModelLoadRoad, ANewerLoadOwnsTheOutcomeWhenTheOlderFinishesLast) {
  ORVANE_IN_PID_NAMESPACE();
  LifecycleFixture f;
  auto& s = *f.state;
  ::setenv("ORVANE_FAKE_ENGINE", "load_ms=1500", 1);
  s.flows().loading.load(f.gguf("slow"), "Slow", false);
  // Wait until the engine for the first load is up and loading.
  ASSERT_TRUE(f.pumpUntil([&] {
    // The status may be empty or hold another kind of item, so both are ruled out before the phase
    // is read. Waiting for the loading phase matters because the variable is changed right after:
    // an engine process not yet started would take the new value and lose its delay.
    const auto& st = s.status.status();
    const auto* loading = st ? std::get_if<StatusItem::Loading>(&st->value) : nullptr;
    return loading && loading->phase.kind == EngineKit::LoadPhase::Kind::loading;
  }));
  ::setenv("ORVANE_FAKE_ENGINE", "", 1);
  s.flows().loading.load(f.gguf("fast"), "Fast", false);
  // Keeps a handle of its own, as the slot is emptied when the load ends. It is used below to tell
  // that this load finished, and that the slot was not cleared by the older one.
  const auto newer = s.tasks.loadTask();
  ASSERT_TRUE(f.pumpUntil([&] { return !s.tasks.loadTask(); }));
  EXPECT_FALSE(f.isLoaded("slow")) << "the older load was still running";
  EXPECT_EQ(s.models.chatModelID(), OrvaneModelID("fast"));
  EXPECT_EQ(s.status.status(), std::nullopt);
  EXPECT_TRUE(newer && newer->isDone()) << "the slot was cleared by the load it held";

  // The older load ends later: listed, but the newer load's outcome stands.
  ASSERT_TRUE(f.pumpUntil([&] { return f.isLoaded("slow"); }));
  // The condition can't become true, so this pumps for the full 200 ms and its result is ignored.
  // Late effects of the older load get their chance to run before the checks that nothing changed.
  f.pumpUntil([] { return false; }, 200ms);
  EXPECT_EQ(s.models.chatModelID(), OrvaneModelID("fast"));
  EXPECT_EQ(s.status.status(), std::nullopt);
  EXPECT_EQ(s.tasks.loadTask(), std::nullopt);
  ::unsetenv("ORVANE_FAKE_ENGINE");
}

// Each block makes its own fixture, which is gone before the next begins. The first has no engine
// runtime at all, the second has the runtime but no build. Both give the same error, and the reply
// tells how far the load got before it.
TEST(ModelLoadRoad, RequestsAreCompletedFromTheSettingsAndTheEngineMustExist) {
  {
    LifecycleFixture f(false);
    auto& s = *f.state;
    TestSupport::RunningReply reply(s, f.clock);
    s.flows().loading.load(f.gguf("a"), "A", false);
    EXPECT_EQ(s.status.status(), StatusItem::error(UserFacingError(UserFacingError::Case::engineMissing)));
    EXPECT_FALSE(reply.stopped()) << "without an engine runtime nothing else happens";
    s.tasks.generationTask.set(std::nullopt);
  }
  {
    LifecycleFixture f(true, false);
    auto& s = *f.state;
    TestSupport::RunningReply reply(s, f.clock);
    s.flows().loading.load(f.gguf("a"), "A", false);
    EXPECT_EQ(s.status.status(), StatusItem::error(UserFacingError(UserFacingError::Case::engineMissing)));
    EXPECT_TRUE(reply.stopped()) << "the turn is stopped before the build is looked up";
    s.tasks.generationTask.set(std::nullopt);
    // Read without any pumping: a load refused for want of a build leaves no task in the slot.
    EXPECT_EQ(s.tasks.loadTask(), std::nullopt);

    auto gguf = f.gguf("a");
    // The beginner settings supply 256 where the request names no value, and add no tuning.
    EXPECT_EQ(s.flows().loading.finalizeLoadRequest(gguf).cacheReuse, 256);
    EXPECT_EQ(s.flows().loading.finalizeLoadRequest(gguf).tuning, std::nullopt);
    gguf.cacheReuse = 512;
    EXPECT_EQ(s.flows().loading.finalizeLoadRequest(gguf).cacheReuse, 512) << "a value given is kept";

    auto mlx = f.gguf("m");
    mlx.format = OrvaneCore::ModelFormat::mlx;
    EXPECT_EQ(s.flows().loading.finalizeLoadRequest(mlx).promptCacheDirectory, std::nullopt)
        << "no capabilities recorded";
    s.models.engineCapabilities.set({{OrvaneCore::EngineID::mlx, EngineKit::EngineCapabilities::promptCacheDirectory}});
    // The same request as above, now with the capability recorded, so the folder is filled in.
    EXPECT_EQ(s.flows().loading.finalizeLoadRequest(mlx).promptCacheDirectory, s.locations().promptCache());
    auto embeddings = mlx;
    embeddings.embeddingsOnly = true;
    // The whole request is compared. It is an MLX one with the capability recorded, so the
    // embeddings flag alone keeps the cache folder out of it.
    EXPECT_EQ(s.flows().loading.finalizeLoadRequest(embeddings), embeddings);

    // In power mode the user's own settings are used in place of the beginner ones. They are read
    // at each call, so the same flow object gives new results from here on.
    f.settings.mode.set(Orvane::AppMode::power);
    f.settings.cacheReuse.set(0);
    f.settings.engineLockMemory.set(true);
    EXPECT_EQ(s.flows().loading.finalizeLoadRequest(mlx).promptCacheDirectory, std::nullopt) << "cache reuse off";
    const auto tuned = s.flows().loading.finalizeLoadRequest(f.gguf("a"));
    // A setting of 0 leaves the field empty and is not passed on as a zero, whereas beginner mode
    // gave 256 for the same request.
    EXPECT_EQ(tuned.cacheReuse, std::nullopt);
    ASSERT_TRUE(tuned.tuning);
    EXPECT_TRUE(tuned.tuning->lockMemory);
  }
}

// Follows an unload in three stages: the reply stops within the call, the lists stay as they are
// until the engine reports, and then the metrics and the unused helper go along with the chat
// model.
TEST(ModelUnloading, CompletesOnTheEngineReportAndLetsIdleHelpersGo) {
  ORVANE_IN_PID_NAMESPACE();
  LifecycleFixture f;
  auto& s = *f.state;
  ASSERT_TRUE(f.loadAndWait(f.gguf("a"), "A"));
  // Helpers for memory work that compute embeddings, so that neither serves
  // chat once the chat model is gone.
  for (const char* id : {"idle-helper", "busy-helper"}) {
    auto helper = f.gguf(id);
    helper.embeddingsOnly = true;
    // Loaded straight through the engine, not through the load flow, so "a" remains the chat
    // model. The state learns of the helpers from the engine, hence the wait for 1 + 2 = 3 entries
    // below.
    f.await(f.engine->load(helper));
  }
  ASSERT_TRUE(f.pumpUntil([&] { return s.models.loadedModels().size() == 3; }));
  s.helpers.helperModelsLoaded = {OrvaneModelID("idle-helper"), OrvaneModelID("busy-helper")};
  // The use count is the one difference between the two helpers. With a count of 1 this one
  // survives the end of the chat model, while the other has no entry and is let go.
  s.helpers.helperModelsInUse[OrvaneModelID("busy-helper")] = 1;
  EngineKit::EngineMetrics busyMetrics;
  busyMetrics.tokensPerSecond = 5;
  // Gives the state some metrics, so that finding them empty after the unload means that they were
  // cleared.
  s.models.metrics.set(busyMetrics);

  {
    TestSupport::RunningReply reply(s, f.clock);
    s.flows().loading.unloadModel(OrvaneModelID("a"));
    EXPECT_TRUE(reply.stopped()) << "the reply stops before the engine does";
    s.tasks.generationTask.set(std::nullopt);
  }
  EXPECT_TRUE(f.isLoaded("a")) << "nothing changes before the engine reports";
  EXPECT_EQ(s.models.chatModelID(), OrvaneModelID("a"));
  ASSERT_TRUE(f.pumpUntil([&] { return !f.isLoaded("a") && !f.isLoaded("idle-helper"); }));
  EXPECT_EQ(s.models.chatModelID(), std::nullopt);
  EXPECT_EQ(s.models.metrics(), std::nullopt);
  EXPECT_TRUE(f.isLoaded("busy-helper"));
  // The helper bookkeeping has to follow the engine, or the state would go on listing a helper
  // that is no longer loaded.
  EXPECT_FALSE(s.helpers.helperModelsLoaded.contains(OrvaneModelID("idle-helper")));

  // A model that is not the chat model: the reply runs on.
  {
    TestSupport::RunningReply reply(s, f.clock);
    // An unload asked for by ID goes ahead even though the use count is still 1. The count holds
    // back just the automatic clean-up.
    s.flows().loading.unloadModel(OrvaneModelID("busy-helper"));
    EXPECT_FALSE(reply.stopped());
    s.tasks.generationTask.set(std::nullopt);
  }
  ASSERT_TRUE(f.pumpUntil([&] { return s.models.loadedModels().empty(); }));
}

// Without an engine runtime, unloading an engine model leaves the reply running. The on-device
// model doesn't wait for an engine report, so its arrival and its removal are checked right after
// the call.
TEST(ModelUnloading, TheOnDeviceModelGoesAtOnceAndNothingHappensWithoutAnEngine) {
  LifecycleFixture f(false);
  auto& s = *f.state;
  // Whether a reply that runs while `act` does is stopped by it.
  const auto stopsAReply = [&](const std::function<void()>& act) {
    TestSupport::RunningReply reply(s, f.clock);
    act();
    // The slot is emptied while the reply object still exists, and the result is read before it
    // goes out of scope.
    s.tasks.generationTask.set(std::nullopt);
    return reply.stopped();
  };
  EXPECT_FALSE(stopsAReply([&] { s.flows().loading.unloadModel(OrvaneModelID("engine-model")); }));

  EXPECT_FALSE(stopsAReply([&] { EXPECT_FALSE(s.flows().loading.useAppleOnDeviceModel()); }))
      << "unavailable on this system";
  const auto onDevice = std::make_shared<EngineKit::EngineClient>("http://127.0.0.1:9");
  // The hook holds the shared pointer by value and hands out the same client on each call, which
  // lets the engine check below compare pointers.
  s.appleModel = [onDevice] { return Orvane::AppState::AppleModelResult(onDevice); };
  // Run twice on purpose: the second call stops a reply again but must not add a second entry. An
  // ASSERT that fails in here leaves just the lambda, not the test.
  EXPECT_TRUE(stopsAReply([&] { ASSERT_TRUE(s.flows().loading.useAppleOnDeviceModel()); }));
  EXPECT_TRUE(stopsAReply([&] { ASSERT_TRUE(s.flows().loading.useAppleOnDeviceModel()); }));
  EXPECT_EQ(s.flows().loading.chatEngine(s.models.loadedModels()[0], true), onDevice)
      << "the on-device engine, never the header";
  ASSERT_EQ(s.models.loadedModels().size(), 1u) << "one on-device entry";
  EXPECT_EQ(s.models.chatModelID(), OrvaneModelID("apple-foundation"));
  EXPECT_EQ(s.flows().library.chatModelName(), "Apple Intelligence (on device)");

  EXPECT_TRUE(stopsAReply([&] { s.flows().loading.unloadModel(OrvaneModelID("apple-foundation")); }));
  // No pumping comes before this check, unlike for engine models, which stay listed until the
  // engine reports.
  EXPECT_TRUE(s.models.loadedModels().empty());
  EXPECT_EQ(s.models.chatModelID(), std::nullopt);
  // The poll restarted by the removal ends at once with no chat model left.
  ASSERT_TRUE(f.pumpUntil([&] { return s.tasks.metricsTask() && s.tasks.metricsTask()->isDone(); }));
}
