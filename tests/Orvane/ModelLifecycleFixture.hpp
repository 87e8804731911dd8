// The root state with the real engine manager over the llama-server stand-in,
// a real library database, a log file, and a telemetry hub and an engine
// health tracker that record what reaches them. The state runs on a manual
// main executor and clock; the engine manager has a manual clock of its own
// for idle times. Tests that start engines run in a PID namespace.
#pragma once

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <EngineKit/EngineManager.hpp>
#include <StorageKit/ModelLibrary.hpp>
#include <UpdaterKit/EngineInstaller.hpp>
#include <conc/Clock.hpp>
#include <conc/MainExecutor.hpp>
#include <conc/TaskHandle.hpp>
#include <http/Client.hpp>
#include <sql/Database.hpp>
#include <sys/Log.hpp>
#include <sys/SettingsStore.hpp>

#include <Orvane/launch/AppDatabase.hpp>
#include <Orvane/state/AppState.hpp>
#include <Orvane/launch/AppFlows.hpp>
#include <Orvane/quickask/QuickAskController.hpp>
#include <Orvane/server/APIServerController.hpp>
#include <Orvane/telemetry/KnownSecrets.hpp>

#include "../EngineKit/PidNamespace.hpp"
#include "RunningReply.hpp"
#include "support/TempDirectory.hpp"
#include "support/PumpMain.hpp"

namespace lifecycletest {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

struct RecordingTelemetry : Orvane::Telemetry {
  std::vector<Orvane::TelemetryEvent> events;
  std::vector<std::optional<OrvaneCore::EngineID>> contexts;
  void send(const Orvane::TelemetryEvent& e) override { events.push_back(e); }
  void setEngineContext(std::optional<OrvaneCore::EngineID> engine, std::optional<std::string>,
                        std::optional<std::string>) override {
    contexts.push_back(engine);
  }
  void setRedactor(Orvane::Redactor r) override { redactors.push_back(std::move(r)); }
  std::vector<Orvane::Redactor> redactors;
};

// A stored Hugging Face token, in place of the user's secret store.
struct FixedSecrets final : Orvane::SecretSource {
  std::optional<std::string> readString(const std::string& account) const override {
    if (account == OrvaneCore::Keychain::Account::huggingFaceToken) return "hf-secret";
    return std::nullopt;
  }
};

struct ScriptedHealth : UpdaterKit::EngineHealthTracker {
  ScriptedHealth() : UpdaterKit::EngineHealthTracker(std::nullopt) {}
  Verdict next;
  int failures = 0;
  int successes = 0;
  Verdict recordFailure(const EngineKit::EngineInstall&) override {
    ++failures;
    return next;
  }
  void recordSuccess(const EngineKit::EngineInstall&) override { ++successes; }
};

inline StorageKit::LocalModel lifecycleLocalModel(const std::string& id, const std::string& name, bool chat = true,
                                                  bool embeddings = false, bool rerank = false) {
  StorageKit::LocalModel m;
  m.id = id;
  m.displayName = name;
  m.rootPath = "/models/" + id + ".gguf";
  m.capabilities.chat = chat;
  m.capabilities.embeddings = embeddings;
  m.capabilities.rerank = rerank;
  m.addedAt = std::chrono::system_clock::now();
  return m;
}

struct LifecycleFixture {
  TestSupport::TempDirectory folder;
  sys::SettingsStore defaults{folder.path() / "config" / "settings.json"};
  Orvane::AppSettings settings{defaults};
  conc::MainExecutor main;
  conc::ManualClock clock;
  conc::ManualClock engineClock;
  sys::Log log{[this] {
    sys::Log::Options o;
    o.folder = folder.path() / "logs";
    o.toStandardError = false;
    o.minimumLevel = sys::LogLevel::debug;
    return o;
  }()};
  std::shared_ptr<sql::Database> database;
  std::shared_ptr<StorageKit::ModelLibrary> library;
  std::shared_ptr<EngineKit::EngineManager> engine;
  std::shared_ptr<RecordingTelemetry> telemetry = std::make_shared<RecordingTelemetry>();
  std::shared_ptr<ScriptedHealth> health = std::make_shared<ScriptedHealth>();
  std::shared_ptr<Orvane::APIServerController> server;
  std::shared_ptr<Orvane::QuickAskController> quickAsk = std::make_shared<Orvane::QuickAskController>();
  std::map<std::string, int> announced;
  std::shared_ptr<Orvane::AppState> state;
  Orvane::ObservationRegistrar::Token token;
  std::optional<conc::TaskHandle<void>> listener;
  fs::path model = folder.path() / "model.gguf";

  // `withEngine`: an engine manager whose helpers folder holds the stand-in
  // as the llama.cpp build when `withLlamaBuild`, and the real helper
  // program as the MLX build when `withHelper`.
  // `withServer`: the local server's owner, not started (its secrets in a
  // file of the test's own).
  explicit LifecycleFixture(bool withEngine = true, bool withLlamaBuild = true, bool withHelper = false,
                            bool withServer = false) {
    // The HTTP library's one-time set-up keeps state per thread: done here it
    // is released at exit instead of staying with a pool thread.
    http::Client warmUp;
    std::ofstream(model) << "";
    database = std::make_shared<sql::Database>(Orvane::openAppDatabase(folder.path() / "orvane.sqlite"));
    library = std::make_shared<StorageKit::ModelLibrary>(*database);
    const fs::path helpers = folder.path() / "helpers";
    fs::create_directories(helpers);
    if (withLlamaBuild) {
      fs::create_directories(helpers / "llama-cpp" / "b12451");
      fs::create_symlink(ORVANE_FAKE_LLAMA_SERVER, helpers / "llama-cpp" / "b12451" / "llama-server");
    }
    if (withHelper) {
      fs::create_directories(helpers / "mlx" / "1_0_0");
      fs::create_symlink(ORVANE_HELPER_PROGRAM, helpers / "mlx" / "1_0_0" / "orvane-mlx-helper");
    }
    if (withEngine) {
      EngineKit::EngineProcess::Timeouts t;
      t.start = 10s;
      t.load = 60s;  // the real helper reads its model under the sanitizers
      t.pollInterval = 20ms;
      t.terminateGrace = 300ms;
      engine = EngineKit::EngineManager::make(
          EngineKit::EngineManager::Configuration{
              EngineKit::EngineRegistry(helpers, std::nullopt), folder.path() / "engine-logs", std::nullopt, {}, t, 2},
          engineClock);
    }
    if (withServer) {
      ::setenv("ORVANE_SECRET_STORE", "file", 1);
      ::setenv("XDG_CONFIG_HOME", (folder.path() / "config").c_str(), 1);
      server = std::make_shared<Orvane::APIServerController>(
          Orvane::APIServerController::Inputs{.hardware = HardwareKit::HardwareSnapshot::reference(16, std::nullopt, 8),
                                              .keychain = OrvaneCore::Keychain{"com.brisvale.orvane.lifecycle-tests"}},
          settings, main);
    }
    const auto locations = Orvane::AppLocations::from(sys::Folders::under(folder.path()));
    state = Orvane::makeAppState(Orvane::AppStateServices{
        .defaults = defaults,
        .settings = settings,
        .mainExecutor = main,
        .clock = clock,
        .locations = locations,
        .database = database,
        .library = library,
        .engine = engine,
        .server = server,
        .engineInstaller = std::make_shared<UpdaterKit::EngineInstaller>(
            UpdaterKit::EngineInstaller::Configuration{
                folder.path() / "engine-installs", {}, UpdaterKit::EngineInstaller::SignaturePolicy::skip()},
            log.logger("engine-installer")),
        .quickAskActivity = quickAsk,
        .secrets = std::make_shared<FixedSecrets>(),
        .modelsRoot = StorageKit::ModelsRoot(folder.path() / "models"),
        .pastedPictures = OrvaneCore::PastedPictures{locations.pastedPicturesFolder()},
        .telemetry = telemetry,
        .engineHealth = health,
        .log = log.logger("app"),
    });
    token = state->registrar().observe([this](std::string_view p) { ++announced[std::string(p)]; });
    if (engine) listener = state->flows().loading.listenToEngineEvents(engine->events());
  }

  ~LifecycleFixture() {
    pumpUntil([&] { return !state->tasks.loadTask(); }, 15s);
    if (engine) conc::spawn(conc::globalExecutor(), engine->stopAll()).get();
    pumpUntil([&] { return false; }, 100ms);
    if (const auto& poll = state->tasks.metricsTask()) poll->cancel();
    if (listener) listener->cancel();
    pumpUntil([&] { return !listener || listener->isDone(); }, 5s);
    main.runUntilIdle();
    if (server) {
      ::unsetenv("ORVANE_SECRET_STORE");
      ::unsetenv("XDG_CONFIG_HOME");
    }
  }

  // Runs the main executor until `done` holds; false after `limit`.
  template <class Pred>
  bool pumpUntil(Pred done, std::chrono::milliseconds limit = 20s) {
    return TestSupport::pumpUntil(main, done, limit);
  }
  // Runs a task of the state on the main executor to its end.
  void run(conc::Task<void> task) {
    auto handle = conc::spawn(main, std::move(task));
    ASSERT_TRUE(pumpUntil([&] { return handle.isDone(); }));
    handle.get();
  }
  template <class T>
  T await(conc::Task<T> task) {
    return conc::spawn(conc::globalExecutor(), std::move(task)).get();
  }

  EngineKit::LoadRequest gguf(const std::string& id) const {
    EngineKit::LoadRequest r;
    r.modelID = OrvaneCore::OrvaneModelID(id);
    r.modelURL = model;
    r.format = OrvaneCore::ModelFormat::gguf;
    r.contextLength = 4096;
    return r;
  }
  // Loads through the state and waits for the load to end.
  bool loadAndWait(const EngineKit::LoadRequest& r, const std::string& name, bool asIs = false) {
    state->flows().loading.load(r, name, asIs);
    return pumpUntil([&] { return !state->tasks.loadTask(); });
  }
  bool isLoaded(const std::string& id) const {
    for (const auto& m : state->models.loadedModels())
      if (m.request.modelID.rawValue() == id) return true;
    return false;
  }
  std::string logText() const { return log.readBack(); }
};

}  // namespace lifecycletest
