// The root state with a real chat store and memory store over the SQLite
// database in a temporary folder, an engine manager, a telemetry hub that
// records what reaches it, and the chat flow's outside calls recorded. The
// state runs on a manual main executor and clock. A chat model is either the
// llama-server stand-in (started by the fixture, with a script of replies)
// or the real helper on a tiny model, loaded through the engine manager.
#pragma once

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <ChatKit/store/ChatStore.hpp>
#include <ChatKit/store/EphemeralChatStore.hpp>
#include <ChatKit/store/PersistentChatStore.hpp>
#include <ChatKit/memory/MemoryStore.hpp>
#include <EngineKit/EngineManager.hpp>
#include <HardwareKit/HardwareSnapshot.hpp>
#include <TelemetryKit/TelemetryEvent.hpp>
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

#include "support/FakeLlamaServer.hpp"
#include "support/TempDirectory.hpp"
#include "support/PumpMain.hpp"

namespace chatflowtest {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using OrvaneCore::UUID;

struct ChatFlowTelemetry : Orvane::Telemetry {
  std::vector<std::string> features;
  std::vector<Orvane::TelemetryEvent> agentTurns;
  // The usage reports of finished chat turns.
  std::vector<TelemetryKit::TelemetryEvent::ChatTurn> chatTurns;
  void send(const Orvane::TelemetryEvent& e) override {
    if (e.kind == Orvane::TelemetryEvent::Kind::featureUsed) features.push_back(e.feature);
    if (e.kind == Orvane::TelemetryEvent::Kind::agentTurn) agentTurns.push_back(e);
  }
  void report(const TelemetryKit::TelemetryEvent& e) override {
    if (const auto* turn = std::get_if<TelemetryKit::TelemetryEvent::ChatTurn>(&e.value)) chatTurns.push_back(*turn);
  }
};

inline std::shared_ptr<const HardwareKit::HardwareSnapshot> hardwareWith(std::uint64_t memoryBytes) {
  auto hardware = std::make_shared<HardwareKit::HardwareSnapshot>();
  hardware->physicalMemoryBytes = memoryBytes;
  return hardware;
}

struct ChatFlowFixture {
  TestSupport::TempDirectory folder;
  sys::SettingsStore defaults{folder.path() / "config" / "settings.json"};
  Orvane::AppSettings settings{defaults};
  conc::MainExecutor main;
  conc::ManualClock clock;
  sys::Log log{[this] {
    sys::Log::Options o;
    o.folder = folder.path() / "logs";
    o.toStandardError = false;
    o.minimumLevel = sys::LogLevel::debug;
    return o;
  }()};
  std::shared_ptr<sql::Database> database;
  std::shared_ptr<ChatKit::ChatStore> store;
  std::shared_ptr<ChatKit::MemoryStore> memories;
  std::shared_ptr<EngineKit::EngineManager> engine;
  std::shared_ptr<ChatFlowTelemetry> telemetry = std::make_shared<ChatFlowTelemetry>();
  std::shared_ptr<Orvane::AppState> state;
  std::unique_ptr<TestSupport::FakeLlamaServer> standIn;
  std::map<std::string, int> announced;
  Orvane::ObservationRegistrar::Token token;

  // `withHelper`: the helpers folder holds the real helper program as the
  // MLX build; `withLlamaBuild`: the llama-server stand-in as the llama.cpp
  // build. `hardware`: the machine the fit estimates see (none by default).
  // `makeServer`: the local server's owner the state holds.
  using ServerMaker = std::function<std::shared_ptr<Orvane::APIServerController>(ChatFlowFixture&)>;
  explicit ChatFlowFixture(bool withHelper = false, bool withLlamaBuild = false,
                           std::shared_ptr<const HardwareKit::HardwareSnapshot> hardware = nullptr,
                           const ServerMaker& makeServer = {}) {
    http::Client warmUp;
    database = std::make_shared<sql::Database>(Orvane::openAppDatabase(folder.path() / "orvane.sqlite"));
    const auto locations = Orvane::AppLocations::from(sys::Folders::under(folder.path()));
    store = std::make_shared<ChatKit::ChatStore>(
        std::make_unique<ChatKit::PersistentChatStore>(*database), std::make_unique<ChatKit::EphemeralChatStore>(),
        true, ChatKit::AttachmentStore(locations.attachments(), locations.privateAttachmentsFolder()),
        locations.checkpoints(), locations.privateCheckpointsFolder());
    memories = std::make_shared<ChatKit::MemoryStore>(*database);
    const fs::path helpers = folder.path() / "helpers";
    fs::create_directories(helpers);
    if (withHelper) {
      fs::create_directories(helpers / "mlx" / "1_0_0");
      fs::create_symlink(ORVANE_HELPER_PROGRAM, helpers / "mlx" / "1_0_0" / "orvane-mlx-helper");
    }
    if (withLlamaBuild) {
      fs::create_directories(helpers / "llama-cpp" / "b12451");
      fs::create_symlink(ORVANE_FAKE_LLAMA_SERVER, helpers / "llama-cpp" / "b12451" / "llama-server");
    }
    EngineKit::EngineProcess::Timeouts t;
    t.start = 30s;
    t.load = 60s;
    t.pollInterval = 20ms;
    t.terminateGrace = 300ms;
    engine = EngineKit::EngineManager::make(EngineKit::EngineManager::Configuration{
        EngineKit::EngineRegistry(helpers, std::nullopt), folder.path() / "engine-logs", std::nullopt, {}, t, 2});
    state = Orvane::makeAppState(Orvane::AppStateServices{
        .defaults = defaults,
        .settings = settings,
        .mainExecutor = main,
        .clock = clock,
        .locations = locations,
        .database = database,
        .store = store,
        .hardware = std::move(hardware),
        .engine = engine,
        .memories = memories,
        .server = makeServer ? makeServer(*this) : nullptr,
        .modelsRoot = StorageKit::ModelsRoot(folder.path() / "models"),
        .pastedPictures = OrvaneCore::PastedPictures{locations.pastedPicturesFolder()},
        .telemetry = telemetry,
        .log = log.logger("app"),
    });
    // A title would take one of the stand-in's scripted replies: cases that
    // follow the title step switch titles on.
    settings.modelWrittenTitles.set(false);
    token = state->registrar().observe([this](std::string_view p) { ++announced[std::string(p)]; });
    storeHoldersAtRest = store.use_count();
  }

  ~ChatFlowFixture() {
    // Idle memory extractions still waiting on the manual clock end here.
    std::vector<conc::TaskHandle<void>> idle;
    for (auto& [thread, task] : state->tasks.memoryIdleTasks) idle.push_back(task);
    state->tasks.memoryIdleTasks.clear();
    for (auto& task : idle) task.cancel();
    pumpUntil([&] { return std::all_of(idle.begin(), idle.end(), [](const auto& t) { return t.isDone(); }); }, 10s);
    if (const auto& running = state->tasks.generationTask()) running->cancel();
    pumpUntil(
        [&] {
          const auto& running = state->tasks.generationTask();
          return (!running || running->isDone()) && !state->tasks.stoppingTurn;
        },
        20s);
    conc::spawn(conc::globalExecutor(), engine->stopAll()).get();
    if (const auto& poll = state->tasks.metricsTask()) poll->cancel();
    for (const auto& agent : agents) agent->shutDown();
    // The controllers a selected session opened end as they do at quit.
    auto agentsDown = conc::spawn(main, state->flows().quit.shutDownAgents(10s));
    pumpUntil([&] { return agentsDown.isDone(); }, 10s);
    state->agents.agents.set({});
    // Store work that a selection change started comes back to the main
    // executor: run it until no started work holds the state any more.
    pumpUntil([&] { return state.use_count() == 1; }, 10s);
    // So does store work started off the main executor (deleting a removed
    // attachment's file): it holds the store until it has come back.
    pumpUntil([&] { return store.use_count() <= storeHoldersAtRest + static_cast<long>(agents.size()); }, 10s);
  }
  long storeHoldersAtRest = 0;

  // An idle agent controller of `thread` over the fixture's store, shut down
  // with the fixture.
  std::shared_ptr<Orvane::AgentController> makeAgent(const UUID& thread) {
    const fs::path project = folder.path() / "projects" / thread.uuidString();
    fs::create_directories(project);
    ChatKit::StoredAgentSession stored;
    stored.threadID = thread;
    stored.permissionMode = "ask";
    agents.push_back(Orvane::AgentController::make(thread, stored, AgentKit::ProjectRoot(project), store,
                                                   folder.path() / "sessions" / thread.uuidString(), main));
    return agents.back();
  }
  std::vector<std::shared_ptr<Orvane::AgentController>> agents;

  // Runs the main executor until `done` holds; false after `limit`.
  template <class Pred>
  bool pumpUntil(Pred done, std::chrono::milliseconds limit = 30s) {
    return TestSupport::pumpUntil(main, done, limit);
  }
  void run(conc::Task<void> task) {
    auto handle = conc::spawn(main, std::move(task));
    ASSERT_TRUE(pumpUntil([&] { return handle.isDone(); }));
    handle.get();
  }
  template <class T>
  T value(conc::Task<T> task) {
    auto handle = conc::spawn(main, std::move(task));
    EXPECT_TRUE(pumpUntil([&] { return handle.isDone(); }));
    return handle.get();
  }
  bool waitForTurn() {
    return pumpUntil([&] { return !state->tasks.generationTask() && !state->tasks.stoppingTurn; });
  }

  // The stand-in as the loaded chat model, with the replies of its next
  // requests; the engine manager knows nothing of it.
  EngineKit::LoadedModel useStandIn(const std::vector<nlohmann::json>& replies, std::int64_t context = 4096) {
    if (!standIn) standIn = std::make_unique<TestSupport::FakeLlamaServer>(ORVANE_FAKE_LLAMA_SERVER);
    standIn->enqueue(replies);
    EngineKit::LoadedModel model;
    model.request.modelID = OrvaneCore::OrvaneModelID("stand-in");
    model.request.modelURL = folder.path() / "stand-in.gguf";
    model.request.contextLength = context;
    model.engine.id = OrvaneCore::EngineID::llamaCpp;
    model.port = standIn->port();
    state->models.loadedModels.set({model});
    state->models.chatModelID.set(model.request.modelID);
    return model;
  }

  // The text of the status line's error without its "Something went wrong: ";
  // none without an error.
  std::optional<std::string> statusText() const {
    const auto& item = state->status.status();
    if (!item || !item->errorValue()) return std::nullopt;
    const std::string& message = item->errorValue()->message();
    const std::string_view prefix = "Something went wrong: ";
    return message.starts_with(prefix) ? message.substr(prefix.size()) : message;
  }

  void sql(const std::string& script) {
    database->writeWithoutTransaction([&](sql::Connection& c) { c.executeScript(script); });
  }

  // A stored chat, listed and selected.
  ChatKit::ChatThread selectNewChat(bool isPrivate = false) {
    auto thread = store->createThread(isPrivate, std::nullopt, std::nullopt, "New chat");
    run(state->flows().chat.reloadThreads());
    state->chats.selectedChatID.set(thread.id);
    pumpUntil([] { return false; }, 20ms);
    return thread;
  }
};

// A streamed reply of the given steps, finished with the reason and [DONE].
inline nlohmann::json streamedReply(std::vector<nlohmann::json> steps, const std::string& finish = "stop") {
  steps.push_back({{"finish", finish}});
  steps.push_back({{"done", true}});
  return {{"status", 200}, {"steps", steps}};
}

// A message as the transcript shows it.
inline ChatKit::StoredMessage shownMessage(EngineKit::ChatRole role, std::string content, std::int64_t seq = 0,
                                           std::optional<std::string> parts = std::nullopt) {
  return ChatKit::StoredMessage(UUID::random(), UUID::random(), seq, role, std::move(content), std::move(parts),
                                std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt,
                                std::chrono::system_clock::now());
}

inline nlohmann::json failedReply(unsigned status, const std::string& message) {
  return {
      {"status", status},
      {"body", nlohmann::json{{"error", {{"code", status}, {"message", message}, {"type", "server_error"}}}}.dump()}};
}

}  // namespace chatflowtest
