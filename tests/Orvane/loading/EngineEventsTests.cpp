// Engine events applied to the root state (load phases, loaded and unloaded
// models, crashes and their restarts through the real load road) and the
// relief of memory pressure through the real engine manager, whose idle times
// run on a manual clock.
#include <gtest/gtest.h>

#include <EngineKit/EngineClient.hpp>
#include <EngineKit/KeepAlive.hpp>

#include "ModelLifecycleFixture.hpp"
#include <Orvane/launch/AppFlows.hpp>

using EngineKit::EngineEvent;
using EngineKit::LoadPhase;
using EngineKit::MemoryPressureLevel;
using lifecycletest::LifecycleFixture;
using Orvane::StatusItem;
using OrvaneCore::OrvaneModelID;
using OrvaneCore::UserFacingError;
using namespace std::chrono_literals;
using ErrorCase = OrvaneCore::UserFacingError::Case;

namespace {

// A loaded entry for events handed in by the test, stamped with the current time; no engine has to
// run for it.
EngineKit::LoadedModel eventsLoaded(const std::string& id, const std::filesystem::path& url) {
  EngineKit::LoadedModel m;
  m.request.modelID = OrvaneModelID(id);
  m.request.modelURL = url;
  m.loadedAt = std::chrono::system_clock::now();
  return m;
}

std::vector<std::string> engineLines(int count) {
  std::vector<std::string> lines;
  for (int i = 1; i <= count; ++i) lines.push_back("line " + std::to_string(i) + ";");
  return lines;
}

EngineEvent crashOf(const std::string& id, ErrorCase c = ErrorCase::engineCrashed) {
  return EngineEvent::crashed(OrvaneModelID(id), 139, UserFacingError(c), engineLines(25));
}

}  // namespace

// Events go straight to the handler and no engine runs, so each expectation shows the effect of a
// single event.
TEST(EngineEventsHandling, PhasesLoadedAndUnloadedModels) {
  LifecycleFixture f(false);
  auto& s = *f.state;
  const auto crashError = StatusItem::error(UserFacingError(ErrorCase::engineCrashed));
  s.status.status.set(crashError);
  s.flows().loading.handleEngineEvent(EngineEvent::loading(OrvaneModelID("x"), LoadPhase::ready()));
  EXPECT_EQ(s.status.status(), crashError) << "phases only while a load is shown";
  s.status.status.set(StatusItem::loading("Shown", LoadPhase::starting()));
  // The event names another model, yet the phase is applied and the shown name stays: the handler
  // updates whichever load is on display.
  s.flows().loading.handleEngineEvent(EngineEvent::loading(OrvaneModelID("other"), LoadPhase::loading(1200ms)));
  EXPECT_EQ(s.status.status(), StatusItem::loading("Shown", LoadPhase::loading(1200ms)));

  const int polls = f.announced["metricsTask"];
  s.flows().loading.handleEngineEvent(EngineEvent::loaded(eventsLoaded("a", "/m/a.gguf")));
  EXPECT_EQ(f.announced["metricsTask"], polls + 1) << "the first chat model starts the poll";
  // With a chat model set, a further loaded model joins the list and the running poll is left as
  // it is.
  s.models.chatModelID.set(OrvaneModelID("a"));
  s.flows().loading.handleEngineEvent(EngineEvent::loaded(eventsLoaded("b", "/m/b.gguf")));
  EXPECT_EQ(f.announced["metricsTask"], polls + 1);
  EXPECT_EQ(s.models.loadedModels().size(), 2u);

  // "a" is still loaded, so the telemetry context must not be touched yet.
  s.flows().loading.handleEngineEvent(EngineEvent::unloaded(OrvaneModelID("b")));
  EXPECT_TRUE(f.telemetry->contexts.empty());
  s.flows().loading.handleEngineEvent(EngineEvent::unloaded(OrvaneModelID("a")));
  ASSERT_EQ(f.telemetry->contexts.size(), 1u) << "the last model gone resets the engine keys";
  EXPECT_EQ(f.telemetry->contexts[0], std::nullopt);
  EXPECT_EQ(s.models.chatModelID(), std::nullopt);
}

// The manual clock moves 60 s after each restart, so the crashes fall at 0, 60 and 120 s, all
// inside the window. The first two bring the model back; the third uses up the allowance and ends
// in an error.
TEST(EngineEventsHandling, TheChatModelIsRestartedTwiceWithinTenMinutes) {
  ORVANE_IN_PID_NAMESPACE();
  LifecycleFixture f;
  auto& s = *f.state;
  f.library->registerModel(lifecycletest::lifecycleLocalModel("a", "Alpha"));
  ASSERT_TRUE(f.loadAndWait(f.gguf("a"), "Alpha"));

  for (int restart = 1; restart <= 2; ++restart) {
    // A reply is running at each crash, and it has to be stopped before the model is loaded again.
    TestSupport::RunningReply reply(s, f.clock);
    s.flows().loading.handleEngineEvent(crashOf("a"));
    EXPECT_TRUE(reply.stopped()) << restart;
    // The stopped reply's task is taken out by hand, so the state no longer holds it when the next
    // round begins.
    s.tasks.generationTask.set(std::nullopt);
    EXPECT_EQ(s.status.status(), StatusItem::loading("Alpha", LoadPhase::starting())) << restart;
    // The load task is cleared once the reload has ended; the next crash must hit a model that is
    // loaded again.
    ASSERT_TRUE(f.pumpUntil([&] { return !s.tasks.loadTask(); }));
    EXPECT_EQ(s.models.chatModelID(), OrvaneModelID("a"));
    f.clock.advance(60s);
  }
  const std::string log = f.logText();
  EXPECT_NE(log.find("restarting a after a crash"), std::string::npos);
  // The log keeps a record on one line, so the break between output lines is searched for as a
  // backslash and an "n".
  EXPECT_NE(log.find("engine crashed (139): line 6;\\nline 7;"), std::string::npos) << log;
  EXPECT_NE(log.find("line 25;"), std::string::npos);
  EXPECT_EQ(log.find("line 5;"), std::string::npos) << "only the last 20 lines";
  ASSERT_FALSE(f.telemetry->events.empty());

  // Third crash, at 120 s: the error is shown, and both the loaded entry and the chat model id are
  // cleared.
  s.flows().loading.handleEngineEvent(crashOf("a"));
  EXPECT_EQ(s.status.status(), StatusItem::error(UserFacingError(ErrorCase::engineCrashed)));
  EXPECT_FALSE(f.isLoaded("a"));
  EXPECT_EQ(s.models.chatModelID(), std::nullopt);
}

// Four cases in one fixture, each with its own model: a cause that rules out a restart, a helper,
// a chat model that was never set as such, and at last one that is restarted, under a different
// name.
TEST(EngineEventsHandling, CrashesThatAreNotRestarted) {
  ORVANE_IN_PID_NAMESPACE();
  LifecycleFixture f;
  auto& s = *f.state;
  // Out of memory: shown, never restarted; the reply was stopped.
  ASSERT_TRUE(f.loadAndWait(f.gguf("a"), "A"));
  {
    TestSupport::RunningReply reply(s, f.clock);
    s.flows().loading.handleEngineEvent(crashOf("a", ErrorCase::modelNeedsMoreMemory));
    EXPECT_TRUE(reply.stopped());
    s.tasks.generationTask.set(std::nullopt);
  }
  EXPECT_EQ(s.status.status(), StatusItem::error(UserFacingError(ErrorCase::modelNeedsMoreMemory)));
  // No load task after the crash means that no restart was begun.
  EXPECT_EQ(s.tasks.loadTask(), std::nullopt);

  // A helper beside the chat model: the reply runs on, nothing restarts.
  ASSERT_TRUE(f.loadAndWait(f.gguf("b"), "B"));
  // Loaded through the engine and not through the state's load road, so "b" stays the chat model.
  f.await(f.engine->load(f.gguf("helper")));
  ASSERT_TRUE(f.pumpUntil([&] { return f.isLoaded("helper"); }));
  {
    // The reply comes from "b", so a crash of the helper must not stop it, although the error is
    // still shown.
    TestSupport::RunningReply reply(s, f.clock);
    s.flows().loading.handleEngineEvent(crashOf("helper"));
    EXPECT_FALSE(reply.stopped());
    s.tasks.generationTask.set(std::nullopt);
  }
  EXPECT_EQ(s.status.status(), StatusItem::error(UserFacingError(ErrorCase::engineCrashed)));
  EXPECT_EQ(s.models.chatModelID(), OrvaneModelID("b"));

  // The model serves chat only as the last one loaded: stopped, not restarted.
  s.models.chatModelID.set(std::nullopt);
  {
    // "b" still answers as the fallback, so its reply has to stop. The restart asks for the chat
    // model id itself, which is empty here.
    TestSupport::RunningReply reply(s, f.clock);
    s.flows().loading.handleEngineEvent(crashOf("b"));
    EXPECT_TRUE(reply.stopped());
    s.tasks.generationTask.set(std::nullopt);
  }
  EXPECT_EQ(s.tasks.loadTask(), std::nullopt);

  // A chat model outside the library restarts under its id.
  ASSERT_TRUE(f.loadAndWait(f.gguf("outside"), "Shown name"));
  // The name given to the first load is not kept for the restart. The library has no entry for
  // this model either, so the status shows the bare id.
  s.flows().loading.handleEngineEvent(crashOf("outside"));
  EXPECT_EQ(s.status.status(), StatusItem::loading("outside", LoadPhase::starting()));
  ASSERT_TRUE(f.pumpUntil([&] { return !s.tasks.loadTask(); }));
}

// Five models are loaded: "a" as chat model, "b" unpinned, and "c", "d" and "e" pinned. Each step
// depends on the level and the models left by the one before, so their order matters.
TEST(MemoryPressureRelief, IdleModelsGoByLevelAndTheNoticeSaysWhat) {
  ORVANE_IN_PID_NAMESPACE();
  LifecycleFixture f;
  auto& s = *f.state;
  f.library->registerModel(lifecycletest::lifecycleLocalModel("b", "Beta"));
  ASSERT_TRUE(f.loadAndWait(f.gguf("a"), "A"));
  // These bypass the state's load road, which leaves "a" as the chat model.
  for (const char* id : {"b", "c", "d", "e"}) f.await(f.engine->load(f.gguf(id)));
  for (const char* id : {"c", "d", "e"}) {
    f.await(f.engine->setKeepAlive(EngineKit::KeepAlive::forever(), OrvaneModelID(id)));
  }
  ASSERT_TRUE(f.pumpUntil([&] { return s.models.loadedModels().size() == 5; }));
  // The notice takes names from the library copy, so "b" can be called Beta only after this
  // refresh.
  f.run(s.flows().library.refreshLibrary());

  f.run(s.flows().loading.unloadUnderMemoryPressure(MemoryPressureLevel::normal));
  EXPECT_EQ(s.models.memoryNoticeLevel, MemoryPressureLevel::normal);

  // Work in progress keeps every model.
  f.engineClock.advance(40s);
  f.quickAsk->phase.set(Orvane::QuickAskController::Phase::answering());
  EXPECT_EQ(s.flows().loading.modelsKeptUnderPressure().size(), 5u);
  f.run(s.flows().loading.unloadUnderMemoryPressure(MemoryPressureLevel::warning));
  // The level is recorded even though nothing could be unloaded, and no notice appears for a
  // relief that freed nothing.
  EXPECT_EQ(s.models.memoryNoticeLevel, MemoryPressureLevel::warning);
  EXPECT_EQ(s.models.memoryNotice(), std::nullopt);
  f.quickAsk->phase.set(Orvane::QuickAskController::Phase::done());
  EXPECT_EQ(s.flows().loading.modelsKeptUnderPressure(), std::unordered_set{OrvaneModelID("a")}) << "the chat model";

  // Warning: only the unpinned model idle for 30 s or more.
  f.run(s.flows().loading.unloadUnderMemoryPressure(MemoryPressureLevel::warning));
  EXPECT_EQ(s.models.memoryNotice(),
            "Your computer was running low on memory, so Orvane unloaded Beta. It loads again when needed.");
  // The list follows the engine's unload events, so it may lag behind the notice.
  ASSERT_TRUE(f.pumpUntil([&] { return !f.isLoaded("b"); }));

  // Critical: pinned ones too, however recently used.
  f.run(s.flows().loading.unloadUnderMemoryPressure(MemoryPressureLevel::critical));
  EXPECT_EQ(s.models.memoryNotice(),
            "Your computer was running low on memory, so Orvane unloaded 3 models. They load again when needed.");
  ASSERT_TRUE(f.pumpUntil([&] { return s.models.loadedModels().size() == 1; }));
  EXPECT_TRUE(f.isLoaded("a"));
  EXPECT_NE(f.logText().find("memory pressure 2: unloaded c, d, e"), std::string::npos);

  // The setting off: the very-low-memory warning at critical, once per rise.
  f.settings.freeMemoryUnderPressure.set(false);
  const std::string veryLow =
      "Your computer is very low on memory, so replies will be slow. Close other apps, or switch to a smaller model or "
      "a "
      "shorter context.";
  // Cleared so that a new notice can be told from the one left by the last step.
  s.models.memoryNotice.set(std::nullopt);
  f.run(s.flows().loading.unloadUnderMemoryPressure(MemoryPressureLevel::critical));
  EXPECT_EQ(s.models.memoryNotice(), std::nullopt) << "already told at this level";
  // Falling to normal resets the recorded level, so the next critical reading is a rise again and
  // brings the warning.
  f.run(s.flows().loading.unloadUnderMemoryPressure(MemoryPressureLevel::normal));
  f.run(s.flows().loading.unloadUnderMemoryPressure(MemoryPressureLevel::critical));
  EXPECT_EQ(s.models.memoryNotice(), veryLow);
  EXPECT_TRUE(f.isLoaded("a"));
}

// The on-device model is loaded but is not something relief can unload. There is no notice, while
// the level is still recorded.
TEST(MemoryPressureRelief, OnlyTheOnDeviceModelGivesNothing) {
  LifecycleFixture f(false);
  auto& s = *f.state;
  s.appleModel = [] {
    return Orvane::AppState::AppleModelResult(std::make_shared<EngineKit::EngineClient>("http://127.0.0.1:9"));
  };
  ASSERT_TRUE(s.flows().loading.useAppleOnDeviceModel());
  f.run(s.flows().loading.unloadUnderMemoryPressure(MemoryPressureLevel::critical));
  EXPECT_EQ(s.models.memoryNotice(), std::nullopt);
  EXPECT_EQ(s.models.memoryNoticeLevel, MemoryPressureLevel::critical);
}

// The monitor calls the lambda every 2 s of the manual clock, so a changed `reading` is noticed
// after the next advance.
TEST(MemoryPressureRelief, TheListenerHandsEachLevelOn) {
  LifecycleFixture f(false);
  auto& s = *f.state;
  MemoryPressureLevel reading = MemoryPressureLevel::critical;
  auto listener = s.flows().loading.listenToMemoryPressure(
      EngineKit::MemoryPressureMonitor::levels(f.clock, 2s, [&reading] { return reading; }));
  // The listener must already be waiting on the clock; time advanced before that would not wake
  // it.
  f.main.runUntilIdle();
  f.clock.advance(2s);
  ASSERT_TRUE(f.pumpUntil([&] { return s.models.memoryNoticeLevel == MemoryPressureLevel::critical; }));
  reading = MemoryPressureLevel::normal;
  f.clock.advance(2s);
  ASSERT_TRUE(f.pumpUntil([&] { return s.models.memoryNoticeLevel == MemoryPressureLevel::normal; }));
  // The lambda refers to the local `reading`, so the listener has to be done before the test
  // returns.
  listener.cancel();
  ASSERT_TRUE(f.pumpUntil([&] { return listener.isDone(); }));
}
