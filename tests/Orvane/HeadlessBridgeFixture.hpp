// The agent API end to end: the real server on 127.0.0.1 with the bridge over
// the application state, a loaded model served by the llama-server stand-in
// with scripted replies (or, with the engine, library models loaded by the
// engine manager), and a client reading the event stream while the test
// thread drives the main executor.
#pragma once

#include <Orvane/headless/HeadlessAgentBridge.hpp>
#include <Orvane/headless/HeadlessSessionFeed.hpp>

#include <APIServerKit/agent/HeadlessAgentJSON.hpp>
#include <APIServerKit/keys/APIKeyStore.hpp>
#include <APIServerKit/server/APIServer.hpp>

#include <future>

#include "../AgentKit/session/ScriptedLlamaServer.hpp"
#include "AgentTurnFixture.hpp"

namespace headlessbridgetest {

using namespace std::chrono_literals;

inline AgentKitTurnTests::ScriptedLlamaServer& bridgeStandIn() {
  static AgentKitTurnTests::ScriptedLlamaServer server;
  return server;
}

inline const std::string elevatedKey = "orvane-elevated";
inline const std::string plainKey = "orvane-plain";
inline const std::string otherKey = "orvane-other";

inline APIServerKit::APIKeyRecord bridgeKeyRecord(const std::string& id, const std::string& key) {
  APIServerKit::APIKeyRecord r;
  r.id = id;
  r.name = id;
  r.hash = APIServerKit::APIKeyStore::hashKey(key);
  return r;
}

struct BridgeFixture : agentturntest::TurnFixture {
  std::shared_ptr<Orvane::HeadlessAgentBridge> bridge = std::make_shared<Orvane::HeadlessAgentBridge>(main);
  std::unique_ptr<APIServerKit::APIServer> server;
  std::int64_t port = 0;

  // `withEngine`: the engine manager loads library models (the stand-in, or
  // the real helper program for MLX models when `withHelper`); "tiny" is
  // loaded either way, served by the shared stand-in.
  explicit BridgeFixture(bool withEngine = false, bool withHelper = false)
      : TurnFixture(withEngine, 64ull << 30, withHelper) {
    addModel("tiny", "Tiny Coder", true);
    EngineKit::LoadedModel served;
    served.request.modelID = OrvaneCore::OrvaneModelID("tiny");
    served.request.contextLength = 8192;
    served.engine.id = OrvaneCore::EngineID::llamaCpp;
    served.engine.version = "b12451";
    served.port = bridgeStandIn().port();
    state->models.loadedModels.set({served});
    settings.agentPermissionMode.set(Orvane::AgentPermissionMode::ask);
    bridge->attach(state, state->flows().agent, state->flows().chat);
    startServer(bridge);
  }
  ~BridgeFixture() {
    for (const auto& [id, controller] : state->agents.agents()) controllers.push_back(controller);
    server->stop();
  }

  // The server on a new port, with the agent routes served by `backend`.
  void startServer(std::shared_ptr<APIServerKit::HeadlessAgentBackend> backend) {
    if (server) server->stop();
    APIServerKit::ServerSettings s;
    s.port = 0;
    s.headlessAgentEnabled = true;
    s.headlessElevatedKeyIDs = {"E"};
    APIServerKit::RouteEnvironment e;
    e.settings = [s] { return s; };
    e.keys = [] {
      return std::vector<APIServerKit::APIKeyRecord>{bridgeKeyRecord("E", elevatedKey), bridgeKeyRecord("P", plainKey),
                                                     bridgeKeyRecord("O", otherKey)};
    };
    e.headlessAgent = std::move(backend);
    server = std::make_unique<APIServerKit::APIServer>(e, APIServerKit::ServerObservers{}, std::nullopt);
    port = server->start();
  }

  http::ClientRequest request(const std::string& method, const std::string& path, const std::string& key,
                              std::string body = {}) const {
    http::ClientRequest r;
    r.method = method;
    r.url = "http://127.0.0.1:" + std::to_string(port) + path;
    r.headers.add("Authorization", "Bearer " + key);
    if (method == "POST") r.headers.add("Content-Type", "application/json");
    r.body = std::move(body);
    r.timeout = 240s;
    return r;
  }
  // Sends on another thread while this one drives the main executor.
  http::ClientResponse send(const std::string& method, const std::string& path, const std::string& key,
                            std::string body = {}) {
    auto reply = sendLater(method, path, key, std::move(body));
    EXPECT_TRUE(pumpUntil([&] { return reply.wait_for(0s) == std::future_status::ready; }));
    return reply.get();
  }
  // A request under way on another thread, such as an event stream being read.
  std::future<http::ClientResponse> sendLater(const std::string& method, const std::string& path,
                                              const std::string& key, std::string body = {}) const {
    auto r = request(method, path, key, std::move(body));
    return std::async(std::launch::async, [r] { return http::Client().send(r); });
  }
  // Drives the main executor until the reply is in.
  http::ClientResponse await(std::future<http::ClientResponse>& reply, std::chrono::milliseconds limit = 30s) {
    EXPECT_TRUE(pumpUntil([&] { return reply.wait_for(0s) == std::future_status::ready; }, limit));
    return reply.get();
  }
};

// The event types of a stream's frames, in order.
inline std::vector<std::string> frameTypes(const std::string& body) {
  std::vector<std::string> out;
  std::size_t at = 0;
  while ((at = body.find("event: ", at)) != std::string::npos) {
    const auto end = body.find('\n', at);
    out.push_back(body.substr(at + 7, end - at - 7));
    at = end;
  }
  return out;
}

// The data of each frame, in order.
inline std::vector<nlohmann::json> frameData(const std::string& body) {
  std::vector<nlohmann::json> out;
  std::size_t at = 0;
  while ((at = body.find("data: ", at)) != std::string::npos) {
    const auto end = body.find('\n', at);
    out.push_back(nlohmann::json::parse(body.substr(at + 6, end - at - 6)));
    at = end;
  }
  return out;
}

}  // namespace headlessbridgetest
