// POST v1/embeddings: the embedding model is chosen (and loaded when it must
// be), and the client's body, with only `model` changed, is relayed to the
// engine, whose reply the client gets unchanged.
#include <APIServerKit/openai/OpenAIRoutes.hpp>

#include <APIServerKit/core/APIError.hpp>
#include <APIServerKit/core/APIRequestContext.hpp>
#include <APIServerKit/server/RouteEnvironment.hpp>

#include <OrvaneCore/coding/JSONCoding.hpp>
#include <http/RequestContext.hpp>

namespace APIServerKit::OpenAIRoutes {

http::Response embeddings(http::RequestContext& request, const RouteEnvironment& environment) {
  RequestBody body = readJSONObjectBody(request);
  std::optional<std::string> name;
  if (auto it = body.find("model"); it != body.end() && it->second.stringValue()) name = *it->second.stringValue();

  const EngineKit::LoadedModel model = chooseEmbeddingModel(name, false, environment, request.cancellation());
  // Checked only now, as clients of this route expect: a failing choice is
  // the more useful answer.
  if (body.find("input") == body.end()) throw APIError::invalidRequest("`input` is required.");
  const std::string id = model.request.modelID.rawValue();
  if (auto& notes = APIRequestContext::of(request).annotations) notes->setModelID(id);

  const EngineTarget target = makeEngineTarget(ResolvedModel{model}, request, environment);
  body["model"] = id;
  std::string text = OrvaneCore::JSONEncoder().encode(EngineKit::JSONValue(std::move(body)));
  return relay(embeddingsPath, std::move(text), target, environment, request);
}

}  // namespace APIServerKit::OpenAIRoutes
