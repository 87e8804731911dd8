/*
 * Answers status, health and model load or unload requests with JSON. The handlers are synchronous
 * while the engine host is reached through coroutines, so each query runs as a small wrapper
 * coroutine passed to `await`, which holds the request's thread until the result is there. A
 * document is put together from several such queries, not from one snapshot, so a model may vanish
 * between being listed and being asked about.
 */
#include <APIServerKit/management/ManagementRoutes.hpp>

#include <APIServerKit/core/APIError.hpp>
#include <APIServerKit/core/APIRequestContext.hpp>
#include <APIServerKit/loading/AutoLoader.hpp>
#include <APIServerKit/models/ModelResolver.hpp>
#include <APIServerKit/server/APIServer.hpp>
#include <APIServerKit/server/RouteEnvironment.hpp>

#include <EngineKit/EngineHost.hpp>
#include <OrvaneCore/coding/JSONCoding.hpp>
#include <conc/TaskHandle.hpp>
#include <http/HttpError.hpp>
#include <http/RequestContext.hpp>
#include <http/RequestTarget.hpp>
#include <http/Router.hpp>

#include <cmath>

namespace APIServerKit::ManagementRoutes {

namespace {

using OrvaneCore::JSON;
using Deadline = std::optional<std::chrono::system_clock::time_point>;

// Every ID but `mlx` is reported as llama.cpp, so a further engine needs its own case here.
std::string engineName(OrvaneCore::EngineID id) { return id == OrvaneCore::EngineID::mlx ? "mlx" : "llama.cpp"; }

template <class T>
T await(conc::Task<T> task) {
  return conc::spawn(conc::globalExecutor(), std::move(task)).get();
}

// The wrappers take their arguments by value: the coroutine's frame then owns the host pointer and
// the ID across suspension, whatever becomes of the caller's copies.
conc::Task<std::vector<EngineKit::LoadedModel>> loadedOn(std::shared_ptr<EngineKit::EngineHost> engines) {
  co_return co_await engines->loadedModels();
}
conc::Task<std::optional<EngineKit::RequestQueue>> queueOn(std::shared_ptr<EngineKit::EngineHost> engines,
                                                           OrvaneCore::OrvaneModelID id) {
  co_return co_await engines->requestQueue(std::move(id));
}
conc::Task<Deadline> expiryOn(std::shared_ptr<EngineKit::EngineHost> engines, OrvaneCore::OrvaneModelID id) {
  co_return co_await engines->expiresAt(std::move(id));
}
conc::Task<void> unloadOn(std::shared_ptr<EngineKit::EngineHost> engines, OrvaneCore::OrvaneModelID id) {
  co_await engines->unload(std::move(id));
}
conc::Task<std::int64_t> runningIn(EngineKit::RequestQueue queue) { co_return co_await queue.running(); }
conc::Task<std::int64_t> waitingIn(EngineKit::RequestQueue queue) { co_return co_await queue.waiting(); }

http::Response reply(const JSON& document) {
  http::Response response;
  response.body = OrvaneCore::makeSnakeCaseJSONEncoder().text(document);
  response.headers.add("Content-Type", "application/json");
  // Counted in bytes from the finished text, so the body has to be set first.
  response.headers.add("Content-Length", std::to_string(response.body.size()));
  return response;
}

JSON action(const EngineKit::LoadedModel& model, std::string_view status) {
  return JSON{{"id", model.request.modelID.rawValue()}, {"status", status}, {"engine", engineName(model.engine.id)}};
}

}  // namespace

http::Response status(const RouteEnvironment& environment) {
  const auto loaded = await(loadedOn(environment.engines));
  const ServerSettings settings = environment.settings();
  JSON models = JSON::array();
  for (const auto& model : loaded) {
    // These values stand when the host returns no queue, for instance because the model was
    // unloaded after `loadedOn` listed it; the model is still reported, with one slot and no
    // requests.
    std::int64_t slots = 1, active = 0, queued = 0;
    if (auto queue = await(queueOn(environment.engines, model.request.modelID))) {
      slots = queue->slots();
      active = await(runningIn(*queue));
      queued = await(waitingIn(*queue));
    }
    models.push_back(JSON{{"id", model.request.modelID.rawValue()},
                          {"engine", engineName(model.engine.id)},
                          {"engine_version", model.engine.version},
                          {"context_length", model.request.contextLength},
                          {"parallel_slots", slots},
                          {"active_requests", active},
                          {"queued_requests", queued},
                          {"loaded_at", OrvaneCore::iso8601Text(model.loadedAt)}});
  }
  // Listening on all interfaces reports `auth_required` as true whatever `requireKeyOnLoopback`
  // says; that setting only decides the loopback case.
  const bool everywhere = settings.bind == BindMode::allInterfaces;
  return reply(JSON{{"object", "orvane.status"},
                    {"version", environment.version},
                    {"host", everywhere ? "0.0.0.0" : "127.0.0.1"},
                    {"port", settings.port},
                    {"auth_required", everywhere || settings.requireKeyOnLoopback},
                    {"auto_load", settings.autoLoad},
                    {"models", std::move(models)}});
}

http::Response health(const RouteEnvironment& environment) {
  const auto now = std::chrono::system_clock::now();
  const auto loaded = await(loadedOn(environment.engines));
  JSON models = JSON::array();
  JSON currentUnload = nullptr;
  JSON current = nullptr;
  // Points into `loaded`, which stays unchanged until the reply is built. The model with the
  // latest load time is reported as current; on a tie the first one listed stays.
  const EngineKit::LoadedModel* latest = nullptr;
  for (const auto& model : loaded) {
    JSON unloadIn = nullptr;
    if (auto deadline = await(expiryOn(environment.engines, model.request.modelID))) {
      const double seconds = std::chrono::duration<double>(*deadline - now).count();
      // A deadline 89.6 s ahead gives 90, and one already 3 s past gives 0 instead of a negative
      // number. A model without a deadline keeps null.
      unloadIn = std::max<std::int64_t>(0, std::llround(seconds));
    }
    if (!latest || model.loadedAt > latest->loadedAt) {
      latest = &model;
      current = model.request.modelID.rawValue();
      currentUnload = unloadIn;
    }
    models.push_back(JSON{{"id", model.request.modelID.rawValue()}, {"unload_in_seconds", unloadIn}});
  }
  return reply(JSON{{"status", "ok"},
                    {"version", environment.version},
                    {"current_model", current},
                    {"unload_in_seconds", currentUnload},
                    {"models", std::move(models)}});
}

http::Response modelAction(http::RequestContext& request, const RouteEnvironment& environment) {
  constexpr std::string_view prefix = "/orvane/v1/models/";
  const std::string& path = request.path;
  if (!path.starts_with(prefix)) throw http::HttpError(404);
  const std::string rest = path.substr(prefix.size());
  // An ID may contain slashes, so the verb is what follows the last one: `org/name/load` gives the
  // ID `org/name` and the verb `load`. The cut comes before percent-decoding, so a `%2F` in the ID
  // isn't taken for the separator.
  const auto slash = rest.rfind('/');
  if (slash == std::string::npos) throw http::HttpError(404);
  const std::string verb = rest.substr(slash + 1);
  if (verb != "load" && verb != "unload") throw http::HttpError(404);
  const std::string raw = rest.substr(0, slash);
  // When decoding yields nothing, the raw text serves as the ID.
  const std::string id = http::percentDecode(raw).value_or(raw);
  if (id.empty()) throw APIError::invalidRequest("Missing model ID.");

  const ModelResolver resolver{environment.engines, environment.catalog,
                               [environment] { return environment.aliases(); }, std::nullopt};
  const ResolvedModel resolved = resolver.resolve(id, false);
  if (auto& notes = APIRequestContext::of(request).annotations) notes->setModelID(resolved.id());

  if (verb == "unload") {
    const auto* running = resolved.loaded();
    // Unloading asks for the running model's exact ID: a name that resolves to a running model
    // with a different ID gets `model_not_loaded`, and nothing is unloaded.
    if (!running || running->request.modelID.rawValue() != id)
      throw APIError::notFound(id + " isn't loaded.", "model_not_loaded");
    await(unloadOn(environment.engines, running->request.modelID));
    return reply(action(*running, "unloaded"));
  }
  const AutoLoader loader = serverAutoLoader(environment, request.cancellation());
  return reply(action(loader.ensureLoaded(resolved, true), "loaded"));
}

void registerRoutes(http::Router& router, const RouteEnvironment& environment) {
  // The handlers capture the environment by value, so they don't depend on the lifetime of the
  // caller's reference.
  router.get("orvane/v1/status", [environment](http::RequestContext&) { return status(environment); });
  router.get("health", [environment](http::RequestContext&) { return health(environment); });
  // The wildcard leaves the rest of the path to `modelAction`, since an ID can span several
  // segments.
  router.post("orvane/v1/models/**",
              [environment](http::RequestContext& request) { return modelAction(request, environment); });
}

}  // namespace APIServerKit::ManagementRoutes

void APIServerKit::APIRouter::managementRoutes(http::Router& router, const RouteEnvironment& environment) {
  ManagementRoutes::registerRoutes(router, environment);
}
