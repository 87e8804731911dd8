// GET v1/models: every library model, loaded or not, then every loaded model
// the library does not know, in the OpenAI list shape with the product's
// extras, or in the Anthropic shape for a request with "anthropic-version".
#include <APIServerKit/openai/OpenAIRoutes.hpp>

#include <APIServerKit/core/APIError.hpp>
#include <APIServerKit/server/RouteEnvironment.hpp>

#include <EngineKit/EngineHost.hpp>
#include <OrvaneCore/coding/JSONCoding.hpp>
#include <StorageKit/ServedModel.hpp>
#include <conc/TaskHandle.hpp>
#include <http/RequestContext.hpp>

#include <set>

namespace APIServerKit::OpenAIRoutes {

namespace {

using OrvaneCore::JSON;

// One row, filled before either output shape is chosen. The optional fields are those a source may
// lack: a library model that is not loaded has no loadedContextLength, and a loaded model unknown
// to the library has no capabilities.
struct ModelEntry {
  std::string id;
  std::string displayName;
  std::string publisher;
  OrvaneCore::Date created;
  std::string engine;
  bool loaded = false;
  std::optional<OrvaneCore::ModelCapabilities> capabilities;
  std::optional<std::int64_t> contextLength;
  std::optional<std::int64_t> loadedContextLength;
};

// Whatever is not mlx is reported as "llama.cpp", so a further engine would need its own branch
// here.
std::string engineName(OrvaneCore::EngineID id) { return id == OrvaneCore::EngineID::mlx ? "mlx" : "llama.cpp"; }

// Seconds since 1970, truncated toward zero.
std::int64_t unixSeconds(OrvaneCore::Date date) {
  // duration_cast drops the fraction: 1.9 s becomes 1 and -1.5 s becomes -1.
  return std::chrono::duration_cast<std::chrono::seconds>(date.time_since_epoch()).count();
}

// Takes the shared_ptr by value, so the coroutine frame keeps the host alive while the call is
// suspended.
conc::Task<std::vector<EngineKit::LoadedModel>> loadedOn(std::shared_ptr<EngineKit::EngineHost> engines) {
  co_return co_await engines->loadedModels();
}

// Joins the two sources by model id and returns the rows in output order. It blocks the calling
// thread while the engines are asked.
std::vector<ModelEntry> modelRows(const RouteEnvironment& environment) {
  std::vector<StorageKit::ServedModel> served;
  try {
    served = environment.catalog->servedModels();
  } catch (...) {
    // A failing library shows as an empty one.
  }
  // This stands outside the try: an error from the engines leaves modelRows, while a library
  // failure only empties `served`.
  const auto loaded = conc::spawn(conc::globalExecutor(), loadedOn(environment.engines)).get();

  std::vector<ModelEntry> rows;
  std::set<std::string> libraryIDs;
  for (const auto& model : served) {
    ModelEntry row{model.id, model.displayName,  model.publisher,  model.addedAt, engineName(model.engine),
                   false,    model.capabilities, model.maxContext, std::nullopt};
    // The first loaded model with the same id marks the row. Its context length is the one it was
    // loaded with, kept apart from the library's maxContext.
    for (const auto& running : loaded)
      if (running.request.modelID.rawValue() == model.id) {
        row.loaded = true;
        row.loadedContextLength = running.request.contextLength;
        break;
      }
    // Remembered so that the second loop does not list a loaded library model again.
    libraryIDs.insert(model.id);
    rows.push_back(std::move(row));
  }
  for (const auto& running : loaded) {
    const std::string id = running.request.modelID.rawValue();
    if (libraryIDs.contains(id)) continue;
    // With no library entry to draw on, the id doubles as the display name, the load time stands
    // in for the date added, and both context lengths are the loaded one.
    rows.push_back(ModelEntry{id, id, "local", running.loadedAt, engineName(running.engine.id), true, std::nullopt,
                              running.request.contextLength, running.request.contextLength});
  }
  return rows;
}

}  // namespace

http::Response listModels(http::RequestContext& request, const RouteEnvironment& environment) {
  const auto rows = modelRows(environment);
  const auto encoder = OrvaneCore::makeSnakeCaseJSONEncoder();
  JSON list = JSON::object();
  JSON data = JSON::array();
  // The presence of the header picks the shape; its value is not looked at.
  if (request.header(HeaderName::anthropicVersion)) {
    for (const auto& row : rows)
      data.push_back(JSON{{"type", "model"},
                          {"id", row.id},
                          {"display_name", row.displayName},
                          {"created_at", OrvaneCore::iso8601Text(row.created)}});
    list["data"] = std::move(data);
    list["has_more"] = false;
    // An empty list has no first or last row, and front() and back() on it would be undefined, so
    // both keys are left out.
    if (!rows.empty()) {
      list["first_id"] = rows.front().id;
      list["last_id"] = rows.back().id;
    }
  } else {
    for (const auto& row : rows) {
      JSON extras{{"display_name", row.displayName}, {"engine", row.engine}, {"loaded", row.loaded}};
      // An optional without a value leaves its key out instead of writing null.
      if (row.capabilities) extras["capabilities"] = encoder.value(*row.capabilities);
      if (row.contextLength) extras["context_length"] = *row.contextLength;
      if (row.loadedContextLength) extras["loaded_context_length"] = *row.loadedContextLength;
      data.push_back(JSON{{"id", row.id},
                          {"object", "model"},
                          {"created", unixSeconds(row.created)},
                          {"owned_by", row.publisher},
                          {"orvane", std::move(extras)}});
    }
    list["object"] = "list";
    list["data"] = std::move(data);
  }
  http::Response response;
  response.body = encoder.text(list);
  response.headers.add("Content-Type", "application/json");
  // Taken from the encoded text, so the length counts bytes and has to be set after the body.
  response.headers.add("Content-Length", std::to_string(response.body.size()));
  return response;
}

}  // namespace APIServerKit::OpenAIRoutes
