// The chat and text completions routes: the body is held as a JSON object
// from start to end; the handler checks it, resolves and if need be loads the
// model, applies and removes the keep-alive members, names the resolved model
// and hands the rest, unknown members included, to the relay.
#include <APIServerKit/openai/OpenAIRoutes.hpp>

#include <APIServerKit/core/APIError.hpp>
#include <APIServerKit/core/APIRequestContext.hpp>
#include <APIServerKit/models/ModelResolver.hpp>
#include <APIServerKit/server/APIServer.hpp>
#include <APIServerKit/server/RouteEnvironment.hpp>

#include <EngineKit/EngineHost.hpp>
#include <StorageKit/ServedModel.hpp>
#include <conc/TaskHandle.hpp>
#include <http/RequestContext.hpp>
#include <http/Router.hpp>

namespace APIServerKit {

namespace OpenAIRoutes {

namespace {

// A library model's own vision capability; for a loaded model the library
// entry of the same ID, unknown without one.
Vision visionOf(const ResolvedModel& model, StorageKit::ModelCatalog& catalog) {
  // A library model answers from its own entry, without a walk through the catalogue.
  if (const auto* local = model.library()) return local->capabilities.vision ? Vision::has : Vision::lacks;
  try {
    const std::string id = model.id();
    for (const auto& served : catalog.servedModels())
      if (served.id == id) return served.capabilities.vision ? Vision::has : Vision::lacks;
  } catch (...) {
    // Without the catalogue the model's vision is unknown.
  }
  // Reached when no entry has the ID as well as when the catalogue throws. validateImages refuses
  // only Vision::lacks, so an image is then let through.
  return Vision::unknown;
}

// The parameters are taken by value so that the coroutine owns them while suspended; the shared
// pointer keeps the engine host alive until the call is done.
conc::Task<void> keepAliveOn(std::shared_ptr<EngineKit::EngineHost> engines, EngineKit::KeepAlive keepAlive,
                             OrvaneCore::OrvaneModelID id) {
  co_await engines->setKeepAlive(keepAlive, std::move(id));
}

}  // namespace

void applyKeepAlive(const RouteEnvironment& environment, const EngineKit::KeepAlive& keepAlive,
                    const OrvaneCore::OrvaneModelID& id) {
  // Blocks until the task has finished, so the new keep-alive is in place before the request goes
  // on to the relay.
  conc::spawn(conc::globalExecutor(), keepAliveOn(environment.engines, keepAlive, id)).get();
}

// Serves both completion routes; `enginePath` decides which checks run. The model is resolved
// before the messages are checked, because the image check depends on that model's vision.
http::Response forwardCompletion(http::RequestContext& request, const RouteEnvironment& environment,
                                 std::string_view enginePath) {
  RequestBody body = readJSONObjectBody(request);

  std::optional<std::string> name;
  // A `model` that is missing or isn't a string leaves the name unset: `"model": 5` is treated
  // like no model at all.
  if (const auto* model = body.find("model") != body.end() ? body.at("model").stringValue() : nullptr) name = *model;
  const ModelResolver resolver{environment.engines, environment.catalog,
                               [environment] { return environment.aliases(); }, std::nullopt};
  const ResolvedModel resolved = resolver.resolve(name, true);
  // Noted before the body is checked, so that a request refused further down still carries its
  // model ID.
  if (auto& notes = APIRequestContext::of(request).annotations) notes->setModelID(resolved.id());
  requireTextModel(resolved, *environment.catalog);

  if (enginePath == chatPath) {
    const auto* messages = nonNullMember(body, "messages");
    const auto* list = messages ? messages->arrayValue() : nullptr;
    // The empty list has to be caught here, as validateMessages would accept it.
    if (!list || list->empty()) throw APIError::invalidRequest("`messages` must be a non-empty array.");
    validateMessages(*list);
    // Must follow validateMessages, since it silently skips parts of the wrong shape.
    validateImages(*list, visionOf(resolved, *environment.catalog));
  } else {
    const auto* prompt = nonNullMember(body, "prompt");
    if (!prompt) throw APIError::invalidRequest("`prompt` is required.");
    // An array is let through too, and its items aren't inspected here.
    if (!prompt->stringValue() && !prompt->arrayValue()) throw APIError::invalidRequest("`prompt` must be a string.");
  }
  validateGenerationFields(body);

  // Read before the two erasures below, which keep these members out of the body sent to the
  // engine.
  const auto keepAlive = APIServerKit::keepAlive(body);
  body.erase("keep_alive");
  body.erase("ttl");

  const EngineTarget target = makeEngineTarget(resolved, request, environment);
  // The ID is taken from the engine target rather than from the client's text, so the keep-alive,
  // the error below and the relayed body all name the same model.
  const OrvaneCore::OrvaneModelID id = target.model.request.modelID;
  if (keepAlive) applyKeepAlive(environment, *keepAlive, id);

  // Can only be asked once the target exists, because the capability belongs to the engine that
  // runs the model.
  if (enginePath == completionsPath &&
      !target.model.engine.capabilities.contains(EngineKit::EngineCapabilities::completions))
    throw APIError::invalidRequest(id.rawValue() + " doesn't support raw completions. Use /v1/chat/completions.");

  // Replaces whatever the client wrote, an alias for instance, and adds the member when there was
  // none.
  body["model"] = id.rawValue();
  // The body is moved from here, so every read of its members has to come earlier.
  std::string text = OrvaneCore::JSONEncoder().encode(EngineKit::JSONValue(std::move(body)));
  return relay(enginePath, std::move(text), target, environment, request);
}

// Each handler captures its own copy of the environment, because it runs long after this function
// and its reference parameter are gone.
void addRoutes(http::Router& router, const RouteEnvironment& environment) {
  router.get("v1/models", [environment](http::RequestContext& request) { return listModels(request, environment); });
  router.post("v1/chat/completions", [environment](http::RequestContext& request) {
    return forwardCompletion(request, environment, chatPath);
  });
  router.post("v1/completions", [environment](http::RequestContext& request) {
    return forwardCompletion(request, environment, completionsPath);
  });
  router.post("v1/embeddings",
              [environment](http::RequestContext& request) { return embeddings(request, environment); });
  // Three paths share one handler, so clients that use any of these spellings get the same
  // behaviour.
  for (const char* path : {"v1/rerank", "v1/reranking", "rerank"})
    router.post(path, [environment](http::RequestContext& request) { return rerank(request, environment); });
}

}  // namespace OpenAIRoutes

void APIRouter::openAIRoutes(http::Router& router, const RouteEnvironment& environment) {
  OpenAIRoutes::addRoutes(router, environment);
}

}  // namespace APIServerKit
