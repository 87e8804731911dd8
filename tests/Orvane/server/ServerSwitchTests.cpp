// The local server's switch and the quit sequence, with the real controller
// and server on 127.0.0.1, a real library database, an engine manager without
// engines, the secret store in a file, and a manual main executor and clock.
#include <Orvane/server/APIServerController.hpp>
#include <Orvane/state/AppState.hpp>
#include <Orvane/launch/AppFlows.hpp>
#include <Orvane/server/NetworkChangeWatcher.hpp>

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <ChatKit/store/ChatStore.hpp>
#include <ChatKit/store/EphemeralChatStore.hpp>
#include <EngineKit/EngineManager.hpp>
#include <StorageKit/ModelLibrary.hpp>
#include <conc/Clock.hpp>
#include <conc/MainExecutor.hpp>
#include <conc/Sleep.hpp>
#include <sql/Database.hpp>
#include <sys/Log.hpp>
#include <sys/SettingsStore.hpp>

#include <Orvane/launch/AppDatabase.hpp>

#include "APIServerSwitchFixture.hpp"
#include "RunningReply.hpp"
#include "support/LoopbackPort.hpp"
#include "support/TempDirectory.hpp"
#include "support/PumpMain.hpp"

using namespace Orvane;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

using TestSupport::freeLoopbackPort;
using HeldPort = TestSupport::HeldLoopbackPort;

}  // namespace

TEST(APIServerSwitch, ModeChangesStopAndResumeWithoutClearingTheSwitch) {
  OrvaneTesting::APIServerSwitchFixture f;
  f.settings.mode.set(AppMode::power);
  // Starting through the flow does more than the controller's own start(): it also turns the
  // stored switch on and reports the feature's use, as the checks below show.
  f.run(f.state->flows().server.start());
  ASSERT_TRUE(f.server->isRunning());
  EXPECT_TRUE(f.settings.apiServerEnabled());
  EXPECT_EQ(f.telemetry->features, std::vector<std::string>{"api_server"});
  EXPECT_FALSE(f.watcher->isActive());  // loopback only
  EXPECT_TRUE(f.state->flows().server.keepsRunningWithoutWindows());

  f.settings.mode.set(AppMode::beginner);
  // applyMode() returns before the stop has finished, so settle() has to let the work run out
  // before the state is read.
  f.state->flows().server.applyMode();
  f.settle();
  EXPECT_FALSE(f.server->isRunning());
  // The stored switch keeps the user's wish while beginner mode holds the server down. If it were
  // cleared here, going back to power mode would have nothing to resume.
  EXPECT_TRUE(f.settings.apiServerEnabled());
  EXPECT_EQ(f.serverStoppedCalls, 1);

  f.settings.mode.set(AppMode::power);
  f.state->flows().server.applyMode();
  f.settle();
  EXPECT_TRUE(f.server->isRunning());
  EXPECT_EQ(f.telemetry->features.size(), 1u);  // no second usage event

  // A stop asked for by the user clears the switch, in contrast to the stop caused by the mode.
  f.run(f.state->flows().server.stop());
  EXPECT_FALSE(f.server->isRunning());
  EXPECT_FALSE(f.settings.apiServerEnabled());
  EXPECT_EQ(f.serverStoppedCalls, 2);
  f.state->flows().server.applyMode();  // switched off: nothing starts
  f.settle();
  EXPECT_FALSE(f.server->isRunning());
}

TEST(APIServerSwitch, SettingChangesRestartOnlyWhatNeedsANewListener) {
  OrvaneTesting::APIServerSwitchFixture f;
  f.settings.mode.set(AppMode::power);
  f.run(f.state->flows().server.start());
  ASSERT_TRUE(f.server->isRunning());
  int stateWrites = 0;
  // The observer gets the name of each property written. A restart would pass through "state", so
  // a count of zero shows that the listener was left alone.
  const auto token = f.server->registrar().observe([&](std::string_view p) {
    if (p == "state") ++stateWrites;
  });

  f.settings.apiServerRequestsPerMinute.set(30);
  f.state->flows().server.settingsChanged();
  f.settle();
  EXPECT_EQ(stateWrites, 0);
  // The running server took the new limit without a restart.
  EXPECT_EQ(f.server->currentSettings().requestsPerMinute, 30);

  // A taken port: the restart fails; a later change of port retries it.
  HeldPort taken;
  f.settings.apiServerPort.set(taken.port);
  f.state->flows().server.settingsChanged();
  f.settle();
  ASSERT_TRUE(f.server->isFailed());
  EXPECT_EQ(std::get<APIServerKit::APIServerError>(f.server->state()).kind,
            APIServerKit::APIServerError::Kind::portInUse);
  EXPECT_FALSE(f.watcher->isActive());
  // A failed server counts as one that should run as long as the switch is on, so a usable port is
  // enough to bring it up, with no call to start().
  const std::int64_t next = freeLoopbackPort();
  f.settings.apiServerPort.set(next);
  f.state->flows().server.settingsChanged();
  f.settle();
  ASSERT_TRUE(f.server->isRunning());
  EXPECT_EQ(std::get<APIServerKit::APIServer::Running>(f.server->state()).port, next);

  // Switched off: a port change starts nothing.
  f.run(f.state->flows().server.stop());
  f.settings.apiServerPort.set(freeLoopbackPort());
  f.state->flows().server.settingsChanged();
  f.settle();
  EXPECT_FALSE(f.server->isRunning());
  // Not failed either: an attempt to start would have left one of the two states.
  EXPECT_FALSE(f.server->isFailed());
}

TEST(APIServerSwitch, NetworkWatchFollowsRunningOnEveryInterface) {
  OrvaneTesting::APIServerSwitchFixture f;
  f.settings.mode.set(AppMode::power);
  f.settings.apiServerBindAll.set(true);
  // Every interface without a key: the start fails and nothing is watched.
  f.run(f.state->flows().server.start());
  ASSERT_TRUE(f.server->isFailed());
  EXPECT_FALSE(f.watcher->isActive());
  // A start that failed isn't reported as use of the feature.
  EXPECT_TRUE(f.telemetry->features.empty());
  // The rule itself, for a server that runs on every interface.
  f.server->state.set(APIServerKit::APIServer::Running{"0.0.0.0", 1234});
  f.state->flows().server.applyNetworkWatch();
  EXPECT_TRUE(f.watcher->isActive());
  f.settings.apiServerBindAll.set(false);
  f.state->flows().server.applyNetworkWatch();
  EXPECT_FALSE(f.watcher->isActive());
  // No listener stands behind the state set by hand, so it is put back before the fixture is taken
  // down.
  f.server->state.set(APIServerKit::APIServer::Stopped{});
}

TEST(APIServerSwitch, IdleUnloadReachesTheEngineManagerInPowerModeOnly) {
  OrvaneTesting::APIServerSwitchFixture f;
  struct Case {
    std::optional<AppMode> mode;
    std::int64_t minutes;
    std::optional<conc::Duration> expected;
  };
  // Minutes become seconds, 15 to 900 s and 1 to 60 s, and 0 turns unloading off. The second and
  // last cases follow one that set a time, so they also show that an earlier value is cleared and
  // not just left unset. A mode not chosen yet counts as not power.
  for (const Case& c : {Case{AppMode::power, 15, conc::Duration(900s)}, Case{AppMode::power, 0, std::nullopt},
                        Case{AppMode::beginner, 15, std::nullopt}, Case{AppMode::power, 1, conc::Duration(60s)},
                        Case{std::nullopt, 30, std::nullopt}}) {
    f.settings.mode.set(c.mode);
    f.settings.apiServerIdleUnloadMinutes.set(c.minutes);
    f.state->flows().server.settingsChanged();
    // The engine manager is read next, so the work queued on main has to run first.
    f.main.runUntilIdle();
    EXPECT_EQ(f.idleUnload(), c.expected) << c.minutes;
  }
}

TEST(APIServerSwitch, KeepsRunningWithoutWindowsInItsOrder) {
  OrvaneTesting::APIServerSwitchFixture f;
  EXPECT_FALSE(f.state->flows().server.keepsRunningWithoutWindows());
  // Each of these three states alone keeps the app alive without windows. A paused download
  // doesn't, since nothing would be lost by quitting.
  for (const auto s : {DownloadKit::DownloadState::queued, DownloadKit::DownloadState::running,
                       DownloadKit::DownloadState::verifying}) {
    DownloadKit::DownloadJob job;
    job.state = s;
    f.state->downloads.downloadJobs.set({job});
    EXPECT_TRUE(f.state->flows().server.keepsRunningWithoutWindows());
  }
  DownloadKit::DownloadJob paused;
  paused.state = DownloadKit::DownloadState::paused;
  f.state->downloads.downloadJobs.set({paused});
  EXPECT_FALSE(f.state->flows().server.keepsRunningWithoutWindows());
  // The paused job is still in the list and gives no reason to stay, so the two settings are each
  // tested alone. The first is switched back off before the second is set.
  f.settings.keepInMenuBar.set(true);
  EXPECT_TRUE(f.state->flows().server.keepsRunningWithoutWindows());
  f.settings.keepInMenuBar.set(false);
  f.settings.hideDockIcon.set(true);
  EXPECT_TRUE(f.state->flows().server.keepsRunningWithoutWindows());
}

TEST(APIServerSwitch, ControllerWithoutEngineOrLibraryReportsItself) {
  OrvaneTesting::APIServerSwitchFixture f;
  APIServerController bare(
      APIServerController::Inputs{.hardware = HardwareKit::HardwareSnapshot::reference(8, std::nullopt, 8),
                                  .keychain = OrvaneCore::Keychain{"com.brisvale.orvane.switch-tests"}},
      f.settings, f.main);
  // A controller without a server still manages its keys: the list is read and counts as loaded.
  EXPECT_FALSE(bare.hasServer());
  EXPECT_TRUE(bare.keysLoaded());
  f.run(bare.start());
  ASSERT_TRUE(bare.isFailed());
  EXPECT_EQ(std::get<APIServerKit::APIServerError>(bare.state()).description(),
            "The API server couldn't start: No engine or model library is available.");
  // Stopping clears the failure even though there is no server to stop.
  f.run(bare.stop());
  EXPECT_EQ(bare.state(), APIServerKit::APIServer::State(APIServerKit::APIServer::Stopped{}));
}

TEST(APIServerSwitch, RequestLogUsageAndKeyUseAreThrottled) {
  auto now = std::chrono::system_clock::now();
  OrvaneTesting::APIServerSwitchFixture f(true);
  // The fixture's key is already in the store. The controller below opens the keychain under the
  // same service name and finds it there, which the key-use part at the end relies on.
  ASSERT_EQ(f.server->keys().size(), 1u);
  // The controller's clock, for the throttles.
  APIServerController controller(
      APIServerController::Inputs{.hardware = HardwareKit::HardwareSnapshot::reference(8, std::nullopt, 8),
                                  .usageURL = f.folder.path() / "usage" / "api-usage.json",
                                  .keychain = OrvaneCore::Keychain{"com.brisvale.orvane.switch-tests"},
                                  .now = [&] { return now; }},
      f.settings, f.main);
  const auto usageFile = f.folder.path() / "usage" / "api-usage.json";
  APIServerKit::RequestLogEntry entry;
  entry.date = now;
  entry.status = 200;
  entry.modelID = "m";
  controller.record(entry);  // the first save comes at once
  EXPECT_TRUE(fs::exists(usageFile));
  EXPECT_FALSE(controller.usageUnsaved());
  now += 30s;  // not over 30 s: no save
  controller.record(entry);
  EXPECT_TRUE(controller.usageUnsaved());
  EXPECT_EQ(APIServerKit::UsageHistory::load(usageFile).totals(1, now, APIServerKit::UsageCalendar::current()).requests,
            1);
  // 31 s after the first save the next request writes the file. Its total goes from 1 to 3,
  // because the request held back at 30 s is written along with it.
  now += 1s;
  controller.record(entry);
  EXPECT_FALSE(controller.usageUnsaved());
  EXPECT_EQ(APIServerKit::UsageHistory::load(usageFile).totals(1, now, APIServerKit::UsageCalendar::current()).requests,
            3);
  // Together with the three above this makes 208 entries, more than the log keeps.
  for (int i = 0; i < 205; ++i) controller.record(entry);
  EXPECT_EQ(controller.requestLog().size(), APIServerController::requestLogLimit);

  // Key use: written at once, then at most once a minute.
  const auto id = controller.keys()[0].id;
  const auto storedUse = [&] { return controller.keyStore().load()[0].lastUsedAt; };
  controller.noteKeyUsed(id);
  EXPECT_TRUE(storedUse());
  const auto first = storedUse();
  // Exactly a minute after the write: the use shows in memory, but the stored date stays.
  now += 60s;
  controller.noteKeyUsed(id);
  EXPECT_EQ(storedUse(), first);
  EXPECT_EQ(controller.keys()[0].lastUsedAt, now);
  // Now 60 + 61 = 121 s after the last write, so the stored date moves on as well.
  now += 61s;
  controller.noteKeyUsed(id);
  EXPECT_NE(storedUse(), first);
}

TEST(APIServerSwitch, UnreadableKeysAreReportedAndNeverOverwritten) {
  OrvaneTesting::APIServerSwitchFixture f;
  const OrvaneCore::Keychain keychain{"com.brisvale.orvane.switch-tests"};
  // Written before the controller is built, because its constructor reads the list.
  keychain.writeString(std::string("not a key list"), OrvaneCore::Keychain::Account::apiServerKeys);
  APIServerController controller(
      APIServerController::Inputs{.hardware = HardwareKit::HardwareSnapshot::reference(8, std::nullopt, 8),
                                  .keychain = keychain},
      f.settings, f.main);
  EXPECT_FALSE(controller.keysLoaded());
  ASSERT_TRUE(controller.keyError());
  EXPECT_EQ(controller.keyError()->rfind("API keys couldn't be read from the secret store: ", 0), 0u);
  // Empty here means unread, not that no keys exist, so keysLoaded() has to be checked before the
  // list is relied on.
  EXPECT_TRUE(controller.keys().empty());
}

// Quitting.

TEST(QuitSequence, StepsRunInOrderAndTheStoppedTurnsWriteLands) {
  OrvaneTesting::APIServerSwitchFixture f(true);
  f.settings.mode.set(AppMode::power);
  f.run(f.state->flows().server.start());
  ASSERT_TRUE(f.server->isRunning());
  // Notes the moment the server stops in the same list as the other steps, which makes their order
  // testable.
  const auto token = f.server->registrar().observe([&](std::string_view p) {
    if (p == "state" && !f.server->isRunning()) f.steps.push_back("server stopped");
  });
  // A request counted but not yet saved, and the key list read.
  APIServerKit::RequestLogEntry entry;
  entry.date = std::chrono::system_clock::now();
  // The first record is saved at once and the second falls under the 30 s throttle. That leaves
  // something unsaved for quitting to write.
  f.server->record(entry);
  f.server->record(entry);
  ASSERT_TRUE(f.server->usageUnsaved());
  // Changes the list in memory and skips the store. Finding this name in the store afterwards
  // proves that quitting writes the keys.
  f.server->keys.modify([](auto& keys) { keys[0].name = "renamed before quitting"; });

  // The stopped turn writes its partial reply 3 s later. A chat waiting
  // for its memory extraction loses its wait (the extraction itself, and
  // its time limit, are the memory tests' concern).
  f.state->tasks.stoppingTurn = StoppingTurn{
      UUID::random(), conc::spawn(f.main, [](OrvaneTesting::APIServerSwitchFixture* fx) -> conc::Task<void> {
        // The fixture comes in as a parameter, not as a capture. The lambda object is a temporary
        // and is gone once the coroutine is suspended, while parameters live in the coroutine's
        // own frame.
        co_await conc::sleepFor(3s, fx->clock);
        fx->steps.push_back("turn written");
      }(&f))};
  const auto waiting = conc::spawn(f.main, [](OrvaneTesting::APIServerSwitchFixture* fx) -> conc::Task<void> {
    // The clock moves 3 s in this test, so a wait of 120 s can't run out. The task can be done at
    // the end only by being cancelled, and its step must not appear in the list.
    co_await conc::sleepFor(120s, fx->clock);
    fx->steps.push_back("idle wait ended");
  }(&f));
  f.state->tasks.memoryIdleTasks.insert_or_assign(UUID::random(), waiting);
  // A subfolder in each makes sure that folders with content are removed too.
  fs::create_directories(f.locations.privateAttachmentsFolder() / "t");
  fs::create_directories(f.locations.privateCheckpointsFolder() / "t");
  // The reply running when quitting begins.
  TestSupport::RunningReply reply(*f.state, f.clock, [&] { f.steps.push_back("stop generation"); });

  auto quit = conc::spawn(f.main, f.state->flows().quit.prepareToQuit());
  f.main.runUntilIdle();
  // The running reply is stopped first. Nothing after it may happen yet, because the stopped turn
  // still has its partial text to write and the later steps must wait for that.
  EXPECT_EQ(f.steps, std::vector<std::string>{"stop generation"});  // waiting for the turn
  // 3 s lies within the time that quitting waits for a turn, so here the turn ends by itself and
  // its write comes before the server stops.
  f.clock.advance(3s);
  ASSERT_TRUE(f.pumpUntil([&] { return quit.isDone(); }));
  quit.get();
  EXPECT_EQ(f.steps, (std::vector<std::string>{"stop generation", "turn written", "server stopped"}));
  EXPECT_TRUE(f.state->tasks.memoryIdleTasks.empty());
  EXPECT_TRUE(waiting.isDone()) << "the idle wait was cancelled";
  EXPECT_EQ(f.server->keyStore().load()[0].name, "renamed before quitting");
  EXPECT_FALSE(f.server->usageUnsaved());
  EXPECT_FALSE(fs::exists(f.locations.privateAttachmentsFolder()));
  EXPECT_FALSE(fs::exists(f.locations.privateCheckpointsFolder()));
}

TEST(QuitSequence, ATurnThatNeverEndsIsAwaitedFiveSecondsAndFailuresDoNotStopLaterSteps) {
  TestSupport::TempDirectory elsewhere;
  std::ofstream(elsewhere.path() / "file") << "a file where the usage folder should be";
  // Three arguments set up the failures: no key is created, the usage path runs through a regular
  // file so that its folder can't be made, and the stored key list is unreadable.
  OrvaneTesting::APIServerSwitchFixture f(false, elsewhere.path() / "file" / "api-usage.json", true);
  ASSERT_FALSE(f.server->keysLoaded());
  APIServerKit::RequestLogEntry entry;
  entry.date = std::chrono::system_clock::now();
  f.server->record(entry);  // its save fails and is logged
  ASSERT_TRUE(f.server->usageUnsaved());
  f.state->tasks.stoppingTurn =
      StoppingTurn{UUID::random(), conc::spawn(f.main, [](conc::Clock* clock) -> conc::Task<void> {
                     // An hour is far beyond what quitting waits for, so only the time limit can
                     // let it go on. The clock is passed as a parameter to outlast the temporary
                     // lambda.
                     co_await conc::sleepFor(1h, *clock);
                   }(&f.clock))};
  fs::create_directories(f.locations.privateAttachmentsFolder());
  // Keys that were never read are not written back.
  const OrvaneCore::Keychain keychain{"com.brisvale.orvane.switch-tests"};

  auto quit = conc::spawn(f.main, f.state->flows().quit.prepareToQuit());
  f.main.runUntilIdle();
  // After 4 s quitting is still waiting. The fifth second reaches the limit, and the remaining
  // steps run although the turn hasn't ended.
  f.clock.advance(4s);
  f.main.runUntilIdle();
  EXPECT_FALSE(quit.isDone());
  f.clock.advance(1s);
  ASSERT_TRUE(f.pumpUntil([&] { return quit.isDone(); }));
  quit.get();
  // The save was tried again and failed again, yet the removal of the private folder, checked
  // next, still took place.
  EXPECT_TRUE(f.server->usageUnsaved());
  EXPECT_FALSE(fs::exists(f.locations.privateAttachmentsFolder()));
  // The list in memory is empty because the read failed. Writing it back would have replaced the
  // stored item, so quitting leaves that alone.
  EXPECT_EQ(keychain.readString(OrvaneCore::Keychain::Account::apiServerKeys), "broken");
  // Lets the sleeping turn run out while the clock and executor it uses still exist.
  f.clock.advance(1h);
  f.main.runUntilIdle();
}
