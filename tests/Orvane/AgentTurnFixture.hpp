// The root state for agent turns: a real model library and chat store on
// SQLite files, the engine manager over the llama-server stand-in (and the
// real helper program for MLX models), a fixed hardware snapshot for the fit
// estimate, and controllers on the state's own main executor.
#pragma once

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <ChatKit/store/ChatMigrations.hpp>
#include <ChatKit/store/ChatStore.hpp>
#include <ChatKit/store/EphemeralChatStore.hpp>
#include <ChatKit/store/PersistentChatStore.hpp>
#include <EngineKit/EngineManager.hpp>
#include <HardwareKit/HardwareSnapshot.hpp>
#include <StorageKit/ModelLibrary.hpp>
#include <conc/Clock.hpp>
#include <conc/MainExecutor.hpp>
#include <conc/TaskHandle.hpp>
#include <http/Client.hpp>
#include <sql/Database.hpp>
#include <sys/SettingsStore.hpp>

#include <Orvane/launch/AppDatabase.hpp>
#include <Orvane/state/AppState.hpp>
#include <Orvane/launch/AppFlows.hpp>
#include <Orvane/agent/AgentController.hpp>

#include "../EngineKit/PidNamespace.hpp"
#include "StorageKit/ModelFixtures.hpp"
#include "support/TempDirectory.hpp"
#include "support/PumpMain.hpp"

namespace agentturntest {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Sets up and tears down a complete agent-turn environment inside one temporary folder. The
// constructor opens the databases, optionally prepares an engine manager, and hands them all to
// one application state. Controllers and flows run on a main executor that advances only while the
// fixture pumps it, so tests reach results through the waiting helpers. Models are registered
// before they are loaded, and sessions add controllers to a shared list. The destructor uses that
// list to end turns before it stops the engine and its event listener.
inline HardwareKit::HardwareSnapshot turnHardware(std::uint64_t memoryBytes) {
  HardwareKit::HardwareSnapshot hw;
  hw.chipName = "Test CPU";
  hw.performanceCores = 8;
  hw.physicalMemoryBytes = memoryBytes;
  hw.gpuWorkingSetBytes = memoryBytes;
  hw.freeMemoryBytes = memoryBytes;
  hw.measuredBandwidthGBps = 50;
  return hw;
}

struct TurnFixture {
  // Must stay the first member: the initializers below build paths from it, and reverse
  // destruction order removes it only after the members that keep files in it.
  TestSupport::TempDirectory folder;
  sys::SettingsStore defaults{folder.path() / "config" / "settings.json"};
  Orvane::AppSettings settings{defaults};
  conc::MainExecutor main;
  conc::ManualClock clock;
  // Separate from the state's clock, so advancing one in a test leaves the other where it was.
  conc::ManualClock engineClock;
  std::shared_ptr<sql::Database> database;
  std::shared_ptr<StorageKit::ModelLibrary> library;
  std::shared_ptr<EngineKit::EngineManager> engine;
  std::shared_ptr<ChatKit::ChatStore> store;
  std::shared_ptr<Orvane::AppState> state;
  std::optional<conc::TaskHandle<void>> listener;
  std::vector<std::shared_ptr<Orvane::AgentController>> controllers;

  // `withHelper`: the real helper program as the MLX engine build.
  explicit TurnFixture(bool withEngine = false, std::uint64_t memoryBytes = 64ull << 30, bool withHelper = false) {
    http::Client warmUp;
    database = std::make_shared<sql::Database>(Orvane::openAppDatabase(folder.path() / "orvane.sqlite"));
    library = std::make_shared<StorageKit::ModelLibrary>(*database);
    store = std::make_shared<ChatKit::ChatStore>(
        std::make_unique<ChatKit::PersistentChatStore>(
            ChatKit::ChatMigrations::openDatabase(folder.path() / "chats.sqlite")),
        std::make_unique<ChatKit::EphemeralChatStore>(), true,
        ChatKit::AttachmentStore(folder.path() / "attachments", folder.path() / "private-attachments"));
    // Without this branch `engine` stays null, the state is built with no engine, and no event
    // listener is started.
    if (withEngine) {
      const fs::path helpers = folder.path() / "helpers";
      fs::create_directories(helpers / "llama-cpp" / "b12451");
      fs::create_symlink(ORVANE_FAKE_LLAMA_SERVER, helpers / "llama-cpp" / "b12451" / "llama-server");
      if (withHelper) {
        fs::create_directories(helpers / "mlx" / "1_0_0");
        fs::create_symlink(ORVANE_HELPER_PROGRAM, helpers / "mlx" / "1_0_0" / "orvane-mlx-helper");
      }
      EngineKit::EngineProcess::Timeouts t;
      t.start = 10s;
      t.load = 60s;
      t.pollInterval = 20ms;
      t.terminateGrace = 300ms;
      engine = EngineKit::EngineManager::make(
          EngineKit::EngineManager::Configuration{
              EngineKit::EngineRegistry(helpers, std::nullopt), folder.path() / "engine-logs", std::nullopt, {}, t, 2},
          engineClock);
    }
    const auto locations = Orvane::AppLocations::from(sys::Folders::under(folder.path()));
    // The state shares ownership of the database, store, library and engine, while the fixture
    // keeps its own pointers for direct use. The default `64ull << 30` is 68,719,476,736 bytes,
    // reported as physical, GPU and free memory alike.
    state = Orvane::makeAppState(Orvane::AppStateServices{
        .defaults = defaults,
        .settings = settings,
        .mainExecutor = main,
        .clock = clock,
        .locations = locations,
        .database = database,
        .store = store,
        .hardware = std::make_shared<const HardwareKit::HardwareSnapshot>(turnHardware(memoryBytes)),
        .library = library,
        .engine = engine,
        .modelsRoot = StorageKit::ModelsRoot(folder.path() / "models"),
        .pastedPictures = OrvaneCore::PastedPictures{locations.pastedPicturesFolder()},
    });
    // Needs the finished state, whose loading flow consumes the events. The handle is kept so that
    // the destructor can cancel the listener.
    if (engine) listener = state->flows().loading.listenToEngineEvents(engine->events());
  }

  ~TurnFixture() {
    // Every controller is told to shut down before any is waited for, so they wind down together
    // within one time limit.
    for (auto& c : controllers) c->shutDown();
    pumpUntil(
        [&] {
          // A controller without a turn task counts as finished with its turn, but its consumer
          // must have ended as well.
          for (auto& c : controllers)
            if ((c->turnTask() && !c->turnTask()->isDone()) || !c->consumer()->isDone()) return false;
          return !state->tasks.loadTask();
        },
        15s);
    controllers.clear();
    // Runs on the global executor because `get()` blocks this thread, and work queued on `main`
    // could not advance while nothing pumps it.
    if (engine) conc::spawn(conc::globalExecutor(), engine->stopAll()).get();
    // The predicate never holds, so this pumps for the whole 50 ms and lets work that the engine
    // stop queued on `main` run.
    pumpUntil([&] { return false; }, 50ms);
    if (const auto& poll = state->tasks.metricsTask()) poll->cancel();
    if (listener) listener->cancel();
    // Cancelling only requests the end, so pumping goes on until the listener is done. With no
    // listener the condition holds at once.
    pumpUntil([&] { return !listener || listener->isDone(); }, 5s);
    // Runs what is still queued while the state and the other members it may refer to are alive.
    main.runUntilIdle();
  }

  template <class Pred>
  bool pumpUntil(Pred done, std::chrono::milliseconds limit = 30s) {
    return TestSupport::pumpUntil(main, done, limit);
  }
  template <class T>
  T run(conc::Task<T> task) {
    // The task advances only through the pumping below, so call this from the test's own thread
    // and not from work already running on `main`.
    auto handle = conc::spawn(main, std::move(task));
    // `EXPECT_TRUE` rather than `ASSERT_TRUE`, since the latter returns without a value and cannot
    // be used in a function that returns `T`.
    EXPECT_TRUE(pumpUntil([&] { return handle.isDone(); }));
    return handle.get();
  }

  // A GGUF file in the models folder, registered in the library and read back.
  StorageKit::LocalModel addModel(const std::string& id, const std::string& name, bool tools = true,
                                  std::optional<std::string> repo = std::nullopt) {
    const fs::path file = folder.path() / "models" / id / "model.gguf";
    StorageKitTests::GGUFModel m;
    m.str("general.architecture", "llama").str("general.name", name);
    m.write(file);
    StorageKit::LocalModel model;
    model.id = id;
    model.displayName = name;
    model.hfRepo = repo;
    model.rootPath = file.string();
    // Declared by hand and not measured from the file just written, so size-based estimates see a
    // 4 GB model.
    model.sizeBytes = 4'000'000'000;
    model.capabilities.chat = true;
    model.capabilities.toolCalling = tools;
    model.addedAt = std::chrono::system_clock::now();
    library->registerModel(model);
    // Registering writes to the library only. The state must reload its list before the lookup by
    // id below, whose result is dereferenced.
    run(state->flows().library.refreshLibrary());
    return *state->libraryModel(id);
  }

  // Loads a library model through the state and waits for the load to end.
  bool loadNow(const StorageKit::LocalModel& model) {
    run(state->flows().agent.useLibraryModel(model));
    // True means that no load task remains, not that the model loaded: a failed load ends the task
    // too. Check `chatID()` for the outcome.
    return pumpUntil([&] { return !state->tasks.loadTask(); });
  }
  std::optional<std::string> chatID() const {
    const auto chat = state->loadedChatModel();
    return chat ? std::optional(chat->request.modelID.rawValue()) : std::nullopt;
  }

  // A coding session in a project folder, its controller on the state's executor.
  std::shared_ptr<Orvane::AgentController> session() {
    // The number of controllers so far keeps the folders apart: the first session gets `project0`,
    // the second `project1`.
    const fs::path root = folder.path() / ("project" + std::to_string(controllers.size()));
    fs::create_directories(root);
    const auto project = store->projectForRoot(root.string(), std::nullopt);
    auto [thread, stored] = store->startSession(project, "ask", false, std::nullopt, "Session");
    auto controller = Orvane::AgentController::make(thread.id, stored, AgentKit::ProjectRoot(stored.projectRoot), store,
                                                    folder.path() / "sessions" / thread.id.uuidString(), main);
    // Registered before anything is pumped, so the destructor shuts this controller down even if a
    // later step throws.
    controllers.push_back(controller);
    // The session was created directly in the store, so the state's threads and projects are
    // brought up to date by hand.
    run(state->flows().chat.reloadThreads());
    state->chats.projects.set(store->projects());
    return controller;
  }
};

}  // namespace agentturntest
