// The local server's switch over the real root state: the real controller
// and server on 127.0.0.1, a real library database, an engine manager without
// engines, the secret store in a file, and a manual main executor and clock.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <ChatKit/store/ChatStore.hpp>
#include <ChatKit/store/EphemeralChatStore.hpp>
#include <EngineKit/EngineManager.hpp>
#include <StorageKit/ModelLibrary.hpp>
#include <conc/Clock.hpp>
#include <conc/MainExecutor.hpp>
#include <sql/Database.hpp>
#include <sys/Log.hpp>
#include <sys/SettingsStore.hpp>

#include <Orvane/server/APIServerController.hpp>
#include <Orvane/launch/AppDatabase.hpp>
#include <Orvane/state/AppState.hpp>
#include <Orvane/launch/AppFlows.hpp>
#include <Orvane/server/NetworkChangeWatcher.hpp>

#include "support/LoopbackPort.hpp"
#include "support/PumpMain.hpp"
#include "support/TempDirectory.hpp"

namespace OrvaneTesting {

using namespace Orvane;
using namespace std::chrono_literals;

// Keeps the names of used features in the order they were sent and drops events of other kinds.
struct APIServerSwitchTelemetry : Telemetry {
  std::vector<std::string> features;
  void send(const TelemetryEvent& e) override {
    if (e.kind == TelemetryEvent::Kind::featureUsed) features.push_back(e.feature);
  }
};

// Members are built from top to bottom and destroyed in reverse, so their order matters: the
// folder comes first because the settings, log and locations take their paths from it, and the
// executor and clock outlive the server and state that are given them. The constructor fills in
// the shared services in the order they need each other.
struct APIServerSwitchFixture {
  TestSupport::TempDirectory folder;
  sys::SettingsStore defaults{folder.path() / "config" / "settings.json"};
  AppSettings settings{defaults};
  conc::MainExecutor main;
  conc::ManualClock clock;
  // The options are built in a lambda because the path depends on the folder member, which already
  // exists at this point.
  sys::Log log{[this] {
    sys::Log::Options o;
    o.folder = folder.path() / "state" / "logs";
    o.toStandardError = false;
    return o;
  }()};
  AppLocations locations = AppLocations::from(sys::Folders::under(folder.path()));
  std::shared_ptr<sql::Database> database;
  std::shared_ptr<StorageKit::ModelLibrary> library;
  std::shared_ptr<EngineKit::EngineManager> engine;
  std::shared_ptr<ChatKit::ChatStore> store;
  std::shared_ptr<APIServerController> server;
  std::shared_ptr<NetworkChangeWatcher> watcher = std::make_shared<NetworkChangeWatcher>();
  std::shared_ptr<APIServerSwitchTelemetry> telemetry = std::make_shared<APIServerSwitchTelemetry>();
  std::vector<std::string> steps;
  std::shared_ptr<AppState> state;
  int serverStoppedCalls = 0;

  // The environment variables are set before the first keychain write, so that secrets go to a
  // file under the temporary folder. Keys are stored before the controller is made, so it finds
  // them from the start. A test that passes usageURL chooses the usage file; otherwise it lies
  // with the other locations.
  explicit APIServerSwitchFixture(bool withKeys = false, std::optional<std::filesystem::path> usageURL = std::nullopt,
                                  bool brokenKeys = false) {
    ::setenv("ORVANE_SECRET_STORE", "file", 1);
    ::setenv("XDG_CONFIG_HOME", (folder.path() / "config").c_str(), 1);
    const OrvaneCore::Keychain keychain{"com.brisvale.orvane.switch-tests"};
    if (withKeys) {
      APIServerKit::APIKeyStore keyStore;
      keyStore.keychain = keychain;
      keyStore.save({APIServerKit::APIKeyStore::generate("first").first});
    }
    // Puts a bare word where the server's keys are stored, for tests of stored keys that cannot be
    // read.
    if (brokenKeys) keychain.writeString(std::string("broken"), OrvaneCore::Keychain::Account::apiServerKeys);
    database = std::make_shared<sql::Database>(openAppDatabase(locations.database()));
    library = std::make_shared<StorageKit::ModelLibrary>(*database);
    std::filesystem::create_directories(folder.path() / "helpers");
    // The registry looks in the folder created just above, which is still empty, so the manager
    // has no engine to offer.
    engine = EngineKit::EngineManager::make(EngineKit::EngineManager::Configuration{
        EngineKit::EngineRegistry(folder.path() / "helpers", std::nullopt), std::nullopt, std::nullopt, {}, {}, 2});
    // The first backend is null, so this store has no database behind it and works with the
    // ephemeral backend.
    store = std::make_shared<ChatKit::ChatStore>(
        nullptr, std::make_unique<ChatKit::EphemeralChatStore>(), true,
        ChatKit::AttachmentStore(locations.attachments(), locations.privateAttachmentsFolder()),
        locations.checkpoints(), locations.privateCheckpointsFolder());
    // The port is asked for anew for each fixture, so tests do not depend on a fixed port being
    // free on the machine.
    settings.apiServerPort.set(TestSupport::freeLoopbackPort());
    server = std::make_shared<APIServerController>(
        APIServerController::Inputs{.engine = engine,
                                    .library = library,
                                    .hardware = HardwareKit::HardwareSnapshot::reference(16, std::nullopt, 8),
                                    .usageURL = usageURL.value_or(locations.apiUsage()),
                                    .keychain = keychain,
                                    .log = log.logger("api")},
        settings, main);
    // The state gets the same objects that the fixture keeps, so a test can change a setting or
    // the clock here and watch the state react.
    state = makeAppState(AppStateServices{
        .defaults = defaults,
        .settings = settings,
        .mainExecutor = main,
        .clock = clock,
        .locations = locations,
        .database = database,
        .store = store,
        .library = library,
        .engine = engine,
        .server = server,
        .networkWatcher = watcher,
        .modelsRoot = StorageKit::ModelsRoot(folder.path() / "models"),
        .pastedPictures = OrvaneCore::PastedPictures{locations.pastedPicturesFolder()},
        .telemetry = telemetry,
        .log = log.logger("app"),
    });
    // The callback holds `this`, so the fixture has to stay at the address where it was built.
    state->onServerStopped = [this] { ++serverStoppedCalls; };
  }

  // The server is stopped while the main executor can still be driven, since stopping runs as a
  // task on it. The variables are removed only after the last reactions have come back, so late
  // work still sees the file store.
  ~APIServerSwitchFixture() {
    run(server->stop());
    // Reactions started on the pool (the engine's idle-unload time) come back first.
    TestSupport::settle(main);
    ::unsetenv("ORVANE_SECRET_STORE");
    ::unsetenv("XDG_CONFIG_HOME");
  }

  template <class Pred>
  bool pumpUntil(Pred done, std::chrono::milliseconds limit = 10s) {
    // Returns false when the limit passes before the condition holds; the caller decides whether
    // that is a failure.
    return TestSupport::pumpUntil(main, done, limit);
  }
  // On a timeout ASSERT_TRUE returns from this function, so get() is not reached for a task that
  // nobody drives any more. An error thrown by the task comes out of get().
  void run(conc::Task<void> task) {
    auto handle = conc::spawn(main, std::move(task));
    ASSERT_TRUE(pumpUntil([&] { return handle.isDone(); }));
    handle.get();
  }
  // Lets the main-thread tasks that a reaction started run to their end.
  void settle() {
    // A start or stop of the server has to end first, because its completion can queue more work
    // on the main executor, which the next line then runs.
    pumpUntil([&] { return !server->isTransitioning(); });
    main.runUntilIdle();
  }
  std::optional<conc::Duration> idleUnload() {
    // get() blocks the test thread, which is also the one that drives `main`. The task is
    // therefore spawned on the global executor; on `main` it would wait for ever.
    return conc::spawn(conc::globalExecutor(), engine->idleUnloadAfter()).get();
  }
};

}  // namespace OrvaneTesting
