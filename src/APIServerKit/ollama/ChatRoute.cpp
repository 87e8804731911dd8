// POST api/chat and api/generate: the body is checked and translated before
// any model is loaded, the model is loaded when the library holds it, and the
// request is translated again for the serving model and relayed. An empty
// request only loads the model, or with `keep_alive` 0 unloads it, and is
// answered with one JSON object.
#include <APIServerKit/ollama/OllamaRoutes.hpp>

#include <APIServerKit/core/APIError.hpp>
#include <APIServerKit/core/APIRequestContext.hpp>
#include <APIServerKit/loading/AutoLoader.hpp>
#include <APIServerKit/loading/EngineTarget.hpp>
#include <APIServerKit/models/ClientClose.hpp>
#include <APIServerKit/models/ModelResolver.hpp>
#include <APIServerKit/models/RequestBody.hpp>
#include <APIServerKit/openai/OpenAIRoutes.hpp>
#include <APIServerKit/server/RouteEnvironment.hpp>

#include <EngineKit/EngineHost.hpp>
#include <conc/Executor.hpp>
#include <conc/TaskHandle.hpp>
#include <http/RequestContext.hpp>

namespace APIServerKit::OllamaRoutes {

namespace {

using EngineKit::JSONValue;
using Mode = OllamaStream::Mode;

// No input at all: the request only loads or unloads its model.
bool isEmpty(const RequestBody& body, Mode mode) {
  // The field depends on the mode, so a chat body that carries only `prompt` counts as empty.
  const JSONValue* input = nonNullMember(body, mode == Mode::chat ? "messages" : "prompt");
  if (!input) return true;
  if (const auto* text = input->stringValue()) return text->empty();
  if (const auto* list = input->arrayValue()) return list->empty();
  // Input of another type, such as a number, is not empty; it goes on to the translation instead
  // of quietly loading a model.
  return false;
}

// Only the integer 0 or the text "0" of `keep_alive` unloads.
bool asksToUnload(const RequestBody& body) {
  // The comparison is exact: "0s" is not "0", so an empty request with it takes the load path.
  const JSONValue* value = nonNullMember(body, "keep_alive");
  if (!value) return false;
  if (const auto* i = value->intValue()) return *i == 0;
  if (const auto* text = value->stringValue()) return *text == "0";
  return false;
}

// The parameters are taken by value so that the coroutine's frame keeps the engine host and the ID
// alive while the task runs on the executor.
conc::Task<void> unloadOn(std::shared_ptr<EngineKit::EngineHost> engines, OrvaneCore::OrvaneModelID id) {
  co_await engines->unload(std::move(id));
}

http::Response loadReply(const std::string& model, Mode mode, const char* reason) {
  JSONValue::Object reply{{"model", JSONValue(model)},
                          {"created_at", JSONValue(ollamaTimestamp(std::chrono::system_clock::now()))},
                          {"done", JSONValue(true)},
                          {"done_reason", JSONValue(reason)}};
  // Clients get the empty text in the place where the mode normally puts its output: `response`
  // for generate, an assistant `message` for chat.
  if (mode == Mode::generate)
    reply.emplace("response", JSONValue(""));
  else
    reply.emplace("message", JSONValue::object({{"role", "assistant"}, {"content", ""}}));
  return compactJSONReply(JSONValue(std::move(reply)));
}

// Called twice for each request with input: once to check the body and once to build what is sent.
JSONValue::Object engineBody(const RequestBody& body, Mode mode, const std::string& model, bool reasoning,
                             const std::optional<bool>& vision) {
  return mode == Mode::chat ? chatBody(body, model, reasoning, vision) : generateBody(body, model, reasoning, vision);
}

}  // namespace

http::Response chatOrGenerate(http::RequestContext& request, const RouteEnvironment& environment, Mode mode) {
  const RequestBody body = readJSONObjectBody(request);
  const JSONValue* name = nonNullMember(body, "model");
  if (!name || !name->stringValue() || name->stringValue()->empty())
    throw APIError::invalidRequest("`model` is required.");

  const ModelResolver resolver{environment.engines, environment.catalog,
                               [environment] { return environment.aliases(); }, environment.logger};
  const ResolvedModel resolved = resolver.resolve(*name->stringValue(), true);
  // Needed although chat was asked for above: `resolve` applies that wish only when it picks a
  // substitute, so an embedding model named directly still arrives here.
  requireTextModel(resolved, *environment.catalog);
  auto& notes = APIRequestContext::of(request).annotations;
  if (notes) notes->setModelID(resolved.id());

  const bool empty = isEmpty(body, mode);
  // Read before the empty-request branches, so a malformed `stream` is refused even when the
  // request would only load or unload.
  const std::optional<bool> streamed = streamFlag(body);

  if (empty && asksToUnload(body)) {
    // Only a running model has anything to unload, and `get` waits until that is done. A model
    // that is merely in the library gets the same "unload" reply, so repeating the request does no
    // harm.
    if (const auto* running = resolved.loaded())
      conc::spawn(conc::globalExecutor(), unloadOn(environment.engines, running->request.modelID)).get();
    return loadReply(resolved.id(), mode, "unload");
  }
  if (empty) {
    // Parsed before the load, so a bad duration fails without having loaded a model. It is applied
    // afterwards, to the ID of the model that was really loaded.
    const auto keepAlive = APIServerKit::keepAlive(body);
    const EngineKit::LoadedModel loaded =
        serverAutoLoader(environment, request.cancellation()).ensureLoaded(resolved, false);
    if (keepAlive) OpenAIRoutes::applyKeepAlive(environment, *keepAlive, loaded.request.modelID);
    return loadReply(loaded.request.modelID.rawValue(), mode, "load");
  }

  const auto capabilities = capabilitiesOf(resolved, *environment.catalog);
  // Stays empty when the capabilities are unknown, so the translation can tell "unknown" from "no
  // vision". Reasoning has no such third state and falls back to false.
  const std::optional<bool> vision = capabilities ? std::optional(capabilities->vision) : std::nullopt;
  // Every error of the body is reported before a model is loaded.
  engineBody(body, mode, resolved.id(), false, vision);
  // Also parsed ahead of the load, for the same reason as the check above it.
  const auto keepAlive = APIServerKit::keepAlive(body);

  // The span covers finding or loading the engine and setting the keep-alive, but not the checks
  // before it. `relay` receives it as the load duration.
  const auto started = std::chrono::steady_clock::now();
  const EngineTarget target = makeEngineTarget(resolved, request, environment);
  if (keepAlive) OpenAIRoutes::applyKeepAlive(environment, *keepAlive, target.model.request.modelID);
  const auto loadDuration = std::chrono::steady_clock::now() - started;

  // The model that serves may carry another ID than the resolved one, so the body is built anew
  // with the target's ID and, this time, the real reasoning flag.
  const JSONValue::Object translated =
      engineBody(body, mode, target.model.request.modelID.rawValue(), capabilities && capabilities->reasoning, vision);
  // A request without `stream` is streamed. Only an explicit false turns on the close watching,
  // which is meant for whole replies.
  const bool stream = streamed.value_or(true);
  return runWatchingClientClose(request, !stream, [&] {
    return relay(target, translated, environment, request, stream, mode,
                 std::chrono::duration_cast<std::chrono::nanoseconds>(loadDuration));
  });
}

}  // namespace APIServerKit::OllamaRoutes
