// The Ollama route group, and the routes that do no model work: the version
// probe, the details of one model, and the listings of the models that may be
// asked for (the library, then loaded models outside it) and of those loaded now.
#include <APIServerKit/ollama/OllamaRoutes.hpp>

#include <APIServerKit/core/APIError.hpp>
#include <APIServerKit/core/APIRequestContext.hpp>
#include <APIServerKit/models/ClientClose.hpp>
#include <APIServerKit/models/ModelResolver.hpp>
#include <APIServerKit/models/RequestBody.hpp>
#include <APIServerKit/server/APIServer.hpp>
#include <APIServerKit/server/RouteEnvironment.hpp>

#include <EngineKit/EngineHost.hpp>
#include <StorageKit/ServedModel.hpp>
#include <conc/Executor.hpp>
#include <conc/TaskHandle.hpp>
#include <http/RequestContext.hpp>
#include <http/Router.hpp>

#include <limits>

namespace APIServerKit::OllamaRoutes {

namespace {

using EngineKit::JSONValue;

// The library, or none when it cannot be read.
std::vector<StorageKit::ServedModel> libraryModels(const RouteEnvironment& environment) {
  // Any failure gives an empty list and is not passed on, so tags and ps can still list the loaded
  // models, with size 0 and blank details.
  try {
    return environment.catalog->servedModels();
  } catch (...) {
    return {};
  }
}

// The result points into `library`, so the caller must keep that vector alive and unchanged while
// using it. Null means that no model has the ID.
const StorageKit::ServedModel* entryOf(const std::vector<StorageKit::ServedModel>& library, const std::string& id) {
  for (const auto& m : library)
    if (m.id == id) return &m;
  return nullptr;
}

std::int64_t sizeOf(const StorageKit::ServedModel* model) {
  if (!model) return 0;
  // Clamping before the cast keeps a huge size from turning negative: 2^63 bytes is reported as
  // 9223372036854775807.
  constexpr auto largest = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  return static_cast<std::int64_t>(std::min(model->sizeBytes, largest));
}

std::vector<EngineKit::LoadedModel> loadedModels(const RouteEnvironment& environment) {
  // The handlers are plain functions, so the engine host's task runs on the global executor while
  // the calling thread blocks in get().
  return conc::spawn(conc::globalExecutor(), environment.engines->loadedModels()).get();
}

// Both parameters are taken by value so that the coroutine frame owns them. With references, the
// host or the ID could be gone when the task resumes.
conc::Task<std::optional<std::chrono::system_clock::time_point>> deadlineOn(
    std::shared_ptr<EngineKit::EngineHost> engines, OrvaneCore::OrvaneModelID id) {
  co_return co_await engines->expiresAt(std::move(id));
}

// The part that tags and ps have in common; each adds its own keys afterwards. A null `model` is a
// loaded model outside the library.
JSONValue::Object modelEntry(const std::string& id, const StorageKit::ServedModel* model) {
  return JSONValue::Object{{"name", JSONValue(id)},
                           {"model", JSONValue(id)},
                           {"size", JSONValue(sizeOf(model))},
                           {"digest", JSONValue(ollamaDigest(id))},
                           {"details", ollamaDetails(model)}};
}

}  // namespace

http::Response versionReply() {
  return compactJSONReply(JSONValue::object({{"version", JSONValue(std::string(version))}}));
}

http::Response show(http::RequestContext& request, const RouteEnvironment& environment) {
  const RequestBody body = readJSONObjectBody(request);
  std::string name;
  // A string `model` wins even when it is empty, so {"model": "", "name": "x"} is refused below,
  // while {"model": 5, "name": "x"} looks up "x".
  if (auto it = body.find("model"); it != body.end() && it->second.stringValue())
    name = *it->second.stringValue();
  else if (auto other = body.find("name"); other != body.end() && other->second.stringValue())
    name = *other->second.stringValue();
  if (name.empty()) throw APIError::invalidRequest("`model` is required.");

  const ModelResolver resolver{environment.engines, environment.catalog,
                               [environment] { return environment.aliases(); }, environment.logger};
  const ResolvedModel resolved = resolver.resolve(name, false);
  // From here on the resolved ID is used, not the name the client sent, so the annotations and the
  // library lookup agree on one model.
  const std::string id = resolved.id();
  if (auto& notes = APIRequestContext::of(request).annotations) notes->setModelID(id);

  const auto library = libraryModels(environment);
  const StorageKit::ServedModel* entry = entryOf(library, id);
  JSONValue::Object info;
  // The architecture is also the prefix of the context key: "llama" with a maximum of 8192 gives
  // "general.architecture": "llama" and "llama.context_length": 8192. Without an architecture
  // there is no prefix, so `model_info` stays empty.
  if (entry && entry->arch && !entry->arch->empty()) {
    info.emplace("general.architecture", JSONValue(*entry->arch));
    if (entry->maxContext) info.emplace(*entry->arch + ".context_length", JSONValue(*entry->maxContext));
  }
  std::optional<OrvaneCore::ModelCapabilities> capabilities;
  // The record found by the resolver comes first, then the library entry with the same ID. If
  // neither exists the value stays empty, and ollamaCapabilities answers with "completion" alone.
  if (const auto* local = resolved.library())
    capabilities = local->capabilities;
  else if (entry)
    capabilities = entry->capabilities;

  // The keys without a known value are sent as empty strings and not left out. A model without a
  // library entry has no date of its own, so its `modified_at` is the time of the request.
  return compactJSONReply(JSONValue(JSONValue::Object{
      {"modelfile", JSONValue("")},
      {"parameters", JSONValue("")},
      {"template", JSONValue("")},
      {"license", JSONValue("")},
      {"details", ollamaDetails(entry)},
      {"model_info", JSONValue(std::move(info))},
      {"capabilities", ollamaCapabilities(capabilities)},
      {"modified_at", JSONValue(ollamaTimestamp(entry ? entry->addedAt : std::chrono::system_clock::now()))}}));
}

http::Response tags(const RouteEnvironment& environment) {
  const auto library = libraryModels(environment);
  JSONValue::Array models;
  for (const auto& m : library) {
    auto entry = modelEntry(m.id, &m);
    entry.emplace("modified_at", JSONValue(ollamaTimestamp(m.addedAt)));
    models.emplace_back(std::move(entry));
  }
  // Loaded models come after the library, and those already listed are skipped: library a, b and
  // loaded b, c give a, b, c.
  for (const auto& loaded : loadedModels(environment)) {
    const std::string id = loaded.request.modelID.rawValue();
    if (entryOf(library, id)) continue;
    auto entry = modelEntry(id, nullptr);
    // A model outside the library has no `addedAt`, so the time it was loaded takes its place.
    entry.emplace("modified_at", JSONValue(ollamaTimestamp(loaded.loadedAt)));
    models.emplace_back(std::move(entry));
  }
  return compactJSONReply(JSONValue::object({{"models", JSONValue(std::move(models))}}));
}

http::Response ps(const RouteEnvironment& environment) {
  const auto library = libraryModels(environment);
  JSONValue::Array models;
  for (const auto& loaded : loadedModels(environment)) {
    const std::string id = loaded.request.modelID.rawValue();
    const auto* model = entryOf(library, id);
    // Each loaded model costs one more blocking wait, made after the list was taken, so the
    // deadlines are slightly newer than the list.
    const auto deadline =
        conc::spawn(conc::globalExecutor(), deadlineOn(environment.engines, loaded.request.modelID)).get();
    auto entry = modelEntry(id, model);
    // This is the library size again, not a measurement of memory, and it is 0 for a model outside
    // the library.
    entry.emplace("size_vram", JSONValue(sizeOf(model)));
    // The key is present in every entry; a model without a deadline gets the fixed `noDeadline`
    // text.
    entry.emplace("expires_at", JSONValue(deadline ? ollamaTimestamp(*deadline) : std::string(noDeadline)));
    entry.emplace("context_length", JSONValue(loaded.request.contextLength));
    models.emplace_back(std::move(entry));
  }
  return compactJSONReply(JSONValue::object({{"models", JSONValue(std::move(models))}}));
}

void registerRoutes(http::Router& router, const RouteEnvironment& environment) {
  router.get("api/version", [](http::RequestContext&) { return versionReply(); });
  // The handlers run after registerRoutes has returned, so each captures its own copy of the
  // environment; a captured reference could dangle.
  router.get("api/tags", [environment](http::RequestContext&) { return tags(environment); });
  router.get("api/ps", [environment](http::RequestContext&) { return ps(environment); });
  router.post("api/show", [environment](http::RequestContext& request) { return show(request, environment); });
  router.post("api/chat", [environment](http::RequestContext& request) {
    return chatOrGenerate(request, environment, OllamaStream::Mode::chat);
  });
  router.post("api/generate", [environment](http::RequestContext& request) {
    return chatOrGenerate(request, environment, OllamaStream::Mode::generate);
  });
  // Both embedding paths share one handler, and the last argument selects the reply shape of the
  // older path.
  router.post("api/embed", [environment](http::RequestContext& request) { return embed(request, environment, false); });
  router.post("api/embeddings",
              [environment](http::RequestContext& request) { return embed(request, environment, true); });
}

}  // namespace APIServerKit::OllamaRoutes

namespace APIServerKit {

void APIRouter::ollamaRoutes(http::Router& router, const RouteEnvironment& environment) {
  OllamaRoutes::registerRoutes(router, environment);
}

}  // namespace APIServerKit
