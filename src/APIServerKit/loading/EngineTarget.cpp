/*
 * Gets a resolved model running, then fetches its engine's client and request queue. The engine
 * host answers through coroutines, so the two lookups are spawned on the global executor and the
 * calling thread waits for each. Both use the ID of the model that was actually loaded, so they
 * have to follow the load.
 */
#include <APIServerKit/loading/EngineTarget.hpp>

#include <APIServerKit/core/APIRequestContext.hpp>
#include <APIServerKit/loading/AutoLoader.hpp>
#include <APIServerKit/server/RouteEnvironment.hpp>

#include <EngineKit/EngineHost.hpp>
#include <conc/Executor.hpp>
#include <conc/TaskHandle.hpp>
#include <http/RequestContext.hpp>

namespace APIServerKit {

namespace {

// Parameters are taken by value so that the coroutine's frame owns them while it is suspended.
conc::Task<std::optional<EngineKit::EngineClient>> clientOn(std::shared_ptr<EngineKit::EngineHost> engines,
                                                            OrvaneCore::OrvaneModelID id) {
  co_return co_await engines->client(std::move(id));
}

conc::Task<std::optional<EngineKit::RequestQueue>> queueOn(std::shared_ptr<EngineKit::EngineHost> engines,
                                                           OrvaneCore::OrvaneModelID id) {
  co_return co_await engines->requestQueue(std::move(id));
}

}  // namespace

EngineTarget makeEngineTarget(const ResolvedModel& model, http::RequestContext& request,
                              const RouteEnvironment& environment) {
  AutoLoader loader = serverAutoLoader(environment, request.cancellation());
  EngineKit::LoadedModel loaded = loader.ensureLoaded(model, false);
  const OrvaneCore::OrvaneModelID id = loaded.request.modelID;
  if (auto& annotations = APIRequestContext::of(request).annotations) annotations->setModelID(id.rawValue());

  auto unloaded = [&] {
    return APIError::modelUnavailable(id.rawValue() + " was unloaded while the request was waiting. Retry.", 5);
  };
  // The model can be unloaded between the load and either lookup, so each result is checked on its
  // own: finding a client doesn't prove that the queue is still there.
  auto client = conc::spawn(conc::globalExecutor(), clientOn(environment.engines, id)).get();
  if (!client) throw unloaded();
  auto queue = conc::spawn(conc::globalExecutor(), queueOn(environment.engines, id)).get();
  if (!queue) throw unloaded();
  return EngineTarget{std::move(loaded), std::move(*client), std::move(*queue)};
}

}  // namespace APIServerKit
