// Turns a library model that a request names into a running model: only when
// automatic loading is on (or the caller forces it), only when it fits in
// memory beside the models running and loading, and waiting for the load at
// most a fixed time. Never unloads another model and never changes a
// keep-alive. Built for one request and dropped with it.
#pragma once

#include <APIServerKit/core/APIError.hpp>
#include <APIServerKit/loading/LoadPlanner.hpp>
#include <APIServerKit/loading/PendingLoads.hpp>
#include <APIServerKit/models/ModelResolver.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace EngineKit {
class EngineHost;
}
namespace http {
class Cancellation;
}

namespace APIServerKit {

struct RouteEnvironment;

struct AutoLoader {
  static constexpr std::chrono::seconds defaultTimeout{120};

  std::shared_ptr<EngineKit::EngineHost> engines;
  std::shared_ptr<LoadPlanner> planner;
  // Whether automatic loading is on right now; callable from any thread.
  std::function<bool()> enabled;
  std::chrono::nanoseconds timeout = defaultTimeout;
  // The server's loads under way; none counts only the running models.
  std::shared_ptr<PendingLoads> pending;
  // The request's; when it fires the wait ends with conc::CancellationError
  // (the load itself goes on in the engine host).
  std::shared_ptr<http::Cancellation> cancellation;

  // Blocks the request thread. Throws APIError (the errors below, or one of
  // the planner or engine host unchanged) or conc::CancellationError.
  EngineKit::LoadedModel ensureLoaded(const ResolvedModel& model, bool force) const;

  // The memory check; on success the ticket of the load it registered as
  // pending (none when the plan has no estimate or there is no registry).
  std::optional<std::uint64_t> checkFit(const LoadPlan& plan, const std::string& name) const;
  // The timed load; removes `ticket` from the pending loads when the load
  // ends, whether or not the request still waits.
  EngineKit::LoadedModel load(const LoadPlan& plan, const std::string& name,
                              std::optional<std::uint64_t> ticket = std::nullopt) const;
};

// The loader of a request on the server: the current automatic-loading
// setting, the default time limit and the server's pending loads.
AutoLoader serverAutoLoader(const RouteEnvironment& environment, std::shared_ptr<http::Cancellation> cancellation);

// The refusals, exactly as the client reads them.
APIError autoLoadOffError(const std::string& name);
APIError preparationError(const std::string& name, const std::string& reason);
APIError stillLoadingError(const std::string& name);
APIError loadFailureError(const std::string& name, const std::string& reason);

}  // namespace APIServerKit
