// A whole local server for the dialect tests: the real engine manager running
// the llama-server stand-in (steered through a script file and recording what
// reaches it), a model library held in memory, a planner that loads library
// models as they are, and the assembled API server on 127.0.0.1 port 0.
// Tests that start engines run in a PID namespace of their own, since
// unloading signals the engine's process group.
#pragma once

#include <APIServerKit/keys/APIKeyStore.hpp>
#include <APIServerKit/models/ModelResolver.hpp>
#include <APIServerKit/server/APIServer.hpp>

#include <EngineKit/EngineManager.hpp>
#include <StorageKit/ServedModel.hpp>
#include <UpdaterKit/EngineProbe.hpp>
#include <conc/TaskHandle.hpp>
#include <http/Client.hpp>

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include "../EngineKit/PidNamespace.hpp"
#include "support/TempDirectory.hpp"

namespace DialectTests {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;

// The library: models added by the test, a switch that makes it fail.
class MemoryCatalog : public StorageKit::ModelCatalog {
 public:
  std::optional<StorageKit::LocalModel> model(const std::string& name,
                                              const std::map<std::string, std::string>& aliases) override {
    std::lock_guard lock(mutex_);
    if (failing_) throw std::runtime_error("the library is unreadable");
    for (const auto& m : models_)
      if (m.id == name) return m;
    for (const auto& [key, target] : aliases)
      if (APIServerKit::unicodeLowercased(key) == APIServerKit::unicodeLowercased(name))
        for (const auto& m : models_)
          if (m.id == target) return m;
    return std::nullopt;
  }
  std::vector<StorageKit::ServedModel> servedModels() override {
    std::lock_guard lock(mutex_);
    if (failing_) throw std::runtime_error("the library is unreadable");
    std::vector<StorageKit::ServedModel> out;
    for (const auto& m : models_) out.emplace_back(m);
    return out;
  }
  void add(StorageKit::LocalModel model) {
    std::lock_guard lock(mutex_);
    models_.push_back(std::move(model));
  }
  void setFailing(bool failing) {
    std::lock_guard lock(mutex_);
    failing_ = failing;
  }

 private:
  std::mutex mutex_;
  std::vector<StorageKit::LocalModel> models_;
  bool failing_ = false;
};

// Loads a library model with its own file and format, one slot, no estimate.
class PlainPlanner : public APIServerKit::LoadPlanner {
 public:
  APIServerKit::LoadPlan plan(const StorageKit::LocalModel& model) override {
    EngineKit::LoadRequest r;
    r.modelID = OrvaneCore::OrvaneModelID(model.id);
    r.modelURL = model.rootPath;
    r.format = model.format;
    r.contextLength = 2048;
    r.embeddingsOnly = model.capabilities.embeddings;
    r.reranking = model.capabilities.rerank;
    return {r, std::nullopt};
  }
  std::optional<FitKit::FitResult> fit(const EngineKit::LoadedModel&) override { return std::nullopt; }
  HardwareKit::HardwareSnapshot hardware() override { return {}; }
};

// The engine manager, except that the engine of `deadModel` is given a client
// on a port where nothing listens.
class EnginesUnderTest : public EngineKit::EngineHost {
 public:
  explicit EnginesUnderTest(std::shared_ptr<EngineKit::EngineManager> manager) : manager(std::move(manager)) {}
  conc::Task<std::vector<EngineKit::LoadedModel>> loadedModels() override { return manager->loadedModels(); }
  conc::Task<std::optional<EngineKit::EngineClient>> client(OrvaneCore::OrvaneModelID id) override {
    std::string dead;
    {
      std::lock_guard lock(mutex);
      dead = deadModel;
    }
    if (!dead.empty() && id.rawValue() == dead) co_return EngineKit::EngineClient(EngineKit::EngineClient::baseURL(9));
    co_return co_await manager->client(std::move(id));
  }
  conc::Task<std::optional<EngineKit::RequestQueue>> requestQueue(OrvaneCore::OrvaneModelID id) override {
    return manager->requestQueue(std::move(id));
  }
  conc::Task<EngineKit::LoadedModel> load(EngineKit::LoadRequest request) override {
    return manager->load(std::move(request));
  }
  conc::Task<void> unload(OrvaneCore::OrvaneModelID id) override { return manager->unload(std::move(id)); }
  conc::Task<void> setKeepAlive(std::optional<EngineKit::KeepAlive> keepAlive, OrvaneCore::OrvaneModelID id) override {
    return manager->setKeepAlive(keepAlive, std::move(id));
  }
  conc::Task<std::optional<std::chrono::system_clock::time_point>> expiresAt(OrvaneCore::OrvaneModelID id) override {
    return manager->expiresAt(std::move(id));
  }

  std::shared_ptr<EngineKit::EngineManager> manager;
  std::mutex mutex;
  std::string deadModel;
};

struct Reply {
  int status = 0;
  http::Headers headers;
  std::string body;
  json document() const { return json::parse(body, nullptr, false); }
  std::string header(std::string_view name) const { return headers.get(name).value_or(""); }
};

class DialectServer {
 public:
  using Routes = std::function<void(http::Router&, const APIServerKit::RouteEnvironment&)>;

  // `extraRoutes` are mounted after the route groups. `mlxHelper` is the
  // program run for models in the helper's format: the stand-in by default,
  // or the real helper program.
  explicit DialectServer(std::chrono::nanoseconds idleLimit = 400ms, Routes extraRoutes = {},
                         const fs::path& mlxHelper = ORVANE_FAKE_LLAMA_SERVER) {
    scriptPath_ = dir_.path() / "script.json";
    recordPath_ = dir_.path() / "record.jsonl";
    modelFile = dir_.path() / "model.gguf";
    std::ofstream(modelFile) << "";
    link(ORVANE_FAKE_LLAMA_SERVER, dir_.path() / "helpers" / "llama-cpp" / "b12451" / "llama-server");
    link(mlxHelper, dir_.path() / "helpers" / "mlx" / "1_0_0" / "orvane-mlx-helper");
    // The helper's stand-in must announce its Engine API version.
    ::setenv("ORVANE_FAKE_ENGINE",
             ("script=" + scriptPath_.string() + ",record=" + recordPath_.string() + ",engine_api=1").c_str(), 1);

    EngineKit::EngineProcess::Timeouts timeouts;
    timeouts.start = 30s;
    timeouts.load = 60s;  // the real helper reads its model under the sanitizers
    timeouts.pollInterval = 20ms;
    timeouts.terminateGrace = 300ms;
    EngineKit::EngineManager::Configuration configuration{
        EngineKit::EngineRegistry(dir_.path() / "helpers", std::nullopt),
        dir_.path() / "logs",
        std::nullopt,
        {},
        timeouts,
        2};
    // The real helper is probed once, as the application does at launch, so
    // that its models carry what its version line says it can do.
    if (mlxHelper != fs::path(ORVANE_FAKE_LLAMA_SERVER)) {
      EngineKit::EngineInstall helper;
      helper.id = OrvaneCore::EngineID::mlx;
      helper.executableURL = mlxHelper;
      if (auto report = UpdaterKit::EngineProbe::report(helper, 30)) {
        configuration.probedCapabilities = [caps = report->capabilities](const EngineKit::EngineInstall& install) {
          return install.id == OrvaneCore::EngineID::mlx ? std::optional(caps) : std::nullopt;
        };
      }
    }
    manager = EngineKit::EngineManager::make(std::move(configuration));
    engines = std::make_shared<EnginesUnderTest>(manager);

    APIServerKit::RouteEnvironment environment;
    environment.engines = engines;
    environment.catalog = catalog;
    environment.planner = std::make_shared<PlainPlanner>();
    environment.settings = [this] {
      std::lock_guard lock(mutex_);
      return settings_;
    };
    environment.keys = [this] {
      std::lock_guard lock(mutex_);
      return keys_;
    };
    environment.version = "9.8.7";
    environment.streamIdleTimeout = idleLimit;
    settings_.port = 0;
    appLog_.emplace(sys::Log::Options{dir_.path() / "app-logs", 1 << 20, 1, sys::LogLevel::debug, false});
    server = std::make_unique<APIServerKit::APIServer>(
        environment,
        APIServerKit::ServerObservers{[this](const APIServerKit::RequestLogEntry& entry) {
                                        std::lock_guard lock(mutex_);
                                        log_.push_back(entry);
                                      },
                                      {}},
        appLog_->logger("api"));
    server->extraRoutes = std::move(extraRoutes);
    port = server->start();
  }
  ~DialectServer() {
    server->stop();
    server.reset();  // before the log it writes to
    conc::spawn(conc::globalExecutor(), manager->stopAll()).get();
    ::unsetenv("ORVANE_FAKE_ENGINE");
  }

  std::string base() const { return "http://127.0.0.1:" + std::to_string(port); }

  // Loads the stand-in under `id` (as llama.cpp, or as the helper program),
  // or the model at `modelURL` when one is given.
  EngineKit::LoadedModel load(const std::string& id, std::int64_t slots = 1, bool asHelper = false,
                              const std::optional<fs::path>& modelURL = std::nullopt) {
    return load(loadRequest(id, slots, asHelper, modelURL));
  }
  EngineKit::LoadRequest loadRequest(const std::string& id, std::int64_t slots = 1, bool asHelper = false,
                                     const std::optional<fs::path>& modelURL = std::nullopt) const {
    EngineKit::LoadRequest r;
    r.modelID = OrvaneCore::OrvaneModelID(id);
    r.modelURL = modelURL.value_or(modelFile);
    r.format = asHelper ? OrvaneCore::ModelFormat::mlx : OrvaneCore::ModelFormat::gguf;
    r.contextLength = 4096;
    r.parallelSlots = slots;
    return r;
  }
  EngineKit::LoadedModel load(const EngineKit::LoadRequest& r) {
    return conc::spawn(conc::globalExecutor(), manager->load(r)).get();
  }
  // What the server wrote to the application's log.
  std::string appLog() const { return appLog_->readBack(); }
  StorageKit::LocalModel libraryModel(const std::string& id) const {
    StorageKit::LocalModel m;
    m.id = id;
    m.displayName = "Model " + id;
    m.rootPath = modelFile.string();
    m.hfRepo = "owner/" + id;
    m.addedAt = std::chrono::system_clock::time_point(1900ms);
    return m;
  }

  void change(const std::function<void(APIServerKit::ServerSettings&)>& f) {
    std::lock_guard lock(mutex_);
    f(settings_);
  }
  void setKeys(std::vector<APIServerKit::APIKeyRecord> keys) {
    std::lock_guard lock(mutex_);
    keys_ = std::move(keys);
  }

  // The replies the stand-in gives next, in order.
  void script(const json& replies) { std::ofstream(scriptPath_, std::ios::trunc) << replies.dump(); }
  // The requests that reached the stand-ins on `path`, bodies decoded.
  std::vector<json> recorded(const std::string& path) const {
    std::vector<json> out;
    std::ifstream in(recordPath_);
    for (std::string line; std::getline(in, line);) {
      auto r = json::parse(line, nullptr, false);
      if (r.is_object() && r["path"] == path) out.push_back(r);
    }
    return out;
  }
  void clearRecord() { std::ofstream(recordPath_, std::ios::trunc); }
  // How many scripted streams saw their client (the relay) leave before
  // their end, waiting up to `wait` for at least `atLeast` of them.
  int abandonedStreams(int atLeast = 0, std::chrono::milliseconds wait = 0ms) const {
    const auto deadline = std::chrono::steady_clock::now() + wait;
    for (;;) {
      int count = 0;
      std::ifstream in(recordPath_);
      for (std::string line; std::getline(in, line);) {
        auto r = json::parse(line, nullptr, false);
        if (r.is_object() && r.value("abandoned", false)) ++count;
      }
      if (count >= atLeast || std::chrono::steady_clock::now() >= deadline) return count;
      std::this_thread::sleep_for(10ms);
    }
  }

  std::vector<APIServerKit::RequestLogEntry> log() {
    std::lock_guard lock(mutex_);
    return log_;
  }
  // The log entry of the last request on `path`, waiting up to 5 s for it.
  std::optional<APIServerKit::RequestLogEntry> lastEntry(const std::string& path) {
    for (int i = 0; i < 500; ++i) {
      {
        std::lock_guard lock(mutex_);
        for (auto it = log_.rbegin(); it != log_.rend(); ++it)
          if (it->path == path) return *it;
      }
      std::this_thread::sleep_for(10ms);
    }
    return std::nullopt;
  }
  void clearLog() {
    std::lock_guard lock(mutex_);
    log_.clear();
  }

  Reply send(const std::string& method, const std::string& path, const std::string& body = {},
             http::Headers headers = {}, std::chrono::milliseconds timeout = 15s) {
    http::ClientRequest request;
    request.method = method;
    request.url = base() + path;
    request.body = body;
    request.timeout = timeout;
    if (!body.empty() && !headers.get("Content-Type")) headers.set("Content-Type", "application/json");
    request.headers = std::move(headers);
    auto r = http::Client().send(request);
    return {r.status, r.headers, r.body};
  }
  Reply post(const std::string& path, const json& body, http::Headers headers = {}) {
    return send("POST", path, body.dump(), std::move(headers));
  }

  std::shared_ptr<MemoryCatalog> catalog = std::make_shared<MemoryCatalog>();
  std::shared_ptr<EngineKit::EngineManager> manager;
  std::shared_ptr<EnginesUnderTest> engines;
  std::unique_ptr<APIServerKit::APIServer> server;
  fs::path modelFile;
  std::int64_t port = 0;

  fs::path folder() const { return dir_.path(); }

 private:
  static void link(const fs::path& target, const fs::path& at) {
    fs::create_directories(at.parent_path());
    fs::create_symlink(target, at);
  }

  TestSupport::TempDirectory dir_;
  std::optional<sys::Log> appLog_;
  fs::path scriptPath_;
  fs::path recordPath_;
  std::mutex mutex_;
  APIServerKit::ServerSettings settings_;
  std::vector<APIServerKit::APIKeyRecord> keys_;
  std::vector<APIServerKit::RequestLogEntry> log_;
};

// A stream that writes "first", then " more" every 40 ms for 4 seconds: a
// client that leaves after the first text is noticed at the next write.
inline json longWritingSteps() {
  json steps = json::array({{{"content", "first"}}});
  for (int i = 0; i < 100; ++i) {
    steps.push_back({{"pause_ms", 40}});
    steps.push_back({{"content", " more"}});
  }
  steps.push_back({{"done", true}});
  return {{"steps", steps}};
}

// A stream that holds its slot for 600 ms after its first text and counts 7
// tokens.
inline json slotHoldingSteps() {
  return {{"steps",
           {{{"content", "first"}},
            {{"pause_ms", 600}},
            {{"usage", {{"prompt_tokens", 3}, {"completion_tokens", 4}}}},
            {{"done", true}}}}};
}

// The named events of a streamed reply, as (name, data).
inline std::vector<std::pair<std::string, json>> namedEvents(const std::string& body) {
  std::vector<std::pair<std::string, json>> out;
  std::istringstream in(body);
  std::string name;
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with("event: ")) name = line.substr(7);
    if (line.starts_with("data: ")) out.emplace_back(name, json::parse(line.substr(6), nullptr, false));
  }
  return out;
}

// The text of a chat stream's content deltas, read from its events.
inline std::string streamedContent(const std::string& body) {
  std::string text;
  std::istringstream in(body);
  for (std::string line; std::getline(in, line);) {
    if (!line.starts_with("data: ")) continue;
    auto chunk = json::parse(line.substr(6), nullptr, false);
    if (!chunk.is_object() || !chunk.contains("choices") || chunk["choices"].empty()) continue;
    const auto& delta = chunk["choices"][0]["delta"];
    if (delta.contains("content") && delta["content"].is_string()) text += delta["content"].get<std::string>();
  }
  return text;
}

}  // namespace DialectTests
