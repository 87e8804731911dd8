// Everything the server's middleware and route handlers need from the
// application, handed over once when the server is made, and the two
// callbacks the server makes back into it.
#pragma once

#include <APIServerKit/core/RequestLogEntry.hpp>
#include <APIServerKit/core/ServerSettings.hpp>
#include <APIServerKit/keys/APIKeyRecord.hpp>
#include <APIServerKit/keys/Authenticator.hpp>
#include <APIServerKit/loading/PendingLoads.hpp>
#include <APIServerKit/middleware/RateLimiter.hpp>
#include <APIServerKit/streaming/StreamIdleTimeout.hpp>

#include <sys/Log.hpp>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace EngineKit {
class EngineHost;
}
namespace StorageKit {
class ModelCatalog;
}

namespace APIServerKit {

class ResponseStore;
class HeadlessAgentBackend;
// A new store of finished Responses replies keeping at most `limit` of them.
std::shared_ptr<ResponseStore> makeResponseStore(std::int64_t limit);

struct RouteEnvironment {
  std::shared_ptr<EngineKit::EngineHost> engines;
  std::shared_ptr<StorageKit::ModelCatalog> catalog;
  std::shared_ptr<LoadPlanner> planner;
  // Read anew at every call, so changes apply to the next request; both
  // must be safe to call from any thread.
  std::function<ServerSettings()> settings;
  std::function<std::vector<APIKeyRecord>()> keys;
  std::string version = "dev";
  std::chrono::nanoseconds streamIdleTimeout = StreamIdleTimeout::defaultLimit;
  // Made with the environment and shared by every request of the server.
  std::shared_ptr<RateLimiter> rateLimiter = std::make_shared<RateLimiter>();
  std::shared_ptr<RateLimiter> authFailures = std::make_shared<RateLimiter>();
  // The automatic loads under way, counted by the next fit check.
  std::shared_ptr<PendingLoads> pendingLoads = std::make_shared<PendingLoads>();
  // The Responses replies kept in memory for chaining, fetching and deleting.
  std::shared_ptr<ResponseStore> responses = makeResponseStore(200);
  // The application's agent sessions; without one the agent routes answer
  // like paths that don't exist.
  std::shared_ptr<HeadlessAgentBackend> headlessAgent;
  // The application's log, for the lines of routes that pick a model the
  // request did not name; the server's own logger when left unset.
  std::optional<sys::Logger> logger;

  // The readers that the middleware and handlers are given.
  Authenticator authenticator() const;
  std::int64_t requestLimit() const { return settings().requestsPerMinute; }
  std::map<std::string, std::string> aliases() const { return settings().aliases; }
  bool autoLoad() const { return settings().autoLoad; }
};

struct ServerObservers {
  // Each must return at once: they run on request threads.
  std::function<void(const RequestLogEntry&)> request;
  std::function<void(const std::string& keyID)> keyUsed;
};

}  // namespace APIServerKit
