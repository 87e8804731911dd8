// POST api/embed and the older api/embeddings: the embedding model is chosen
// as for the OpenAI route, the engine is asked once for the vectors of the
// input, and its whole answer is reshaped into Ollama's reply.
#include <APIServerKit/ollama/OllamaRoutes.hpp>

#include <APIServerKit/core/APIError.hpp>
#include <APIServerKit/core/APIRequestContext.hpp>
#include <APIServerKit/core/WholeCount.hpp>
#include <APIServerKit/models/ClientClose.hpp>
#include <APIServerKit/models/RequestBody.hpp>
#include <APIServerKit/openai/OpenAIRoutes.hpp>
#include <APIServerKit/relay/WholeEngineReply.hpp>
#include <APIServerKit/server/RouteEnvironment.hpp>

#include <http/RequestContext.hpp>

#include <chrono>

namespace APIServerKit::OllamaRoutes {

// `legacy` picks the input field and the reply's shape; choosing the model and asking the engine
// are the same for both.
http::Response embed(http::RequestContext& request, const RouteEnvironment& environment, bool legacy) {
  using EngineKit::JSONValue;
  const RequestBody body = readJSONObjectBody(request);
  const std::string key = legacy ? "prompt" : "input";
  const auto input = body.find(key);
  // Only the type is checked: null, numbers and objects are refused, while an empty string or list
  // passes on to the engine.
  if (input == body.end() || !(input->second.stringValue() || input->second.arrayValue()))
    throw APIError::invalidRequest("`" + key + "` is required.");
  std::optional<std::string> name;
  // A missing or non-text `model` is no error here; the name stays empty and
  // `chooseEmbeddingModel` decides what that means.
  if (auto it = body.find("model"); it != body.end() && it->second.stringValue()) name = *it->second.stringValue();

  const EngineKit::LoadedModel model =
      OpenAIRoutes::chooseEmbeddingModel(name, false, environment, request.cancellation());
  auto& notes = APIRequestContext::of(request).annotations;
  if (notes) notes->setModelID(model.request.modelID.rawValue());
  // Started after the model was chosen, so time spent on that choice is not part of
  // `total_duration`.
  const auto started = std::chrono::steady_clock::now();
  const auto keepAlive = APIServerKit::keepAlive(body);
  // The target is built from the model chosen above, and its ID is the one used for the engine's
  // request and for the reply.
  const EngineTarget target = makeEngineTarget(ResolvedModel{model}, request, environment);
  const std::string id = target.model.request.modelID.rawValue();
  if (keepAlive) OpenAIRoutes::applyKeepAlive(environment, *keepAlive, target.model.request.modelID);

  // Only these two fields reach the engine; other members of the client's body are dropped. The
  // older route's `prompt` is sent as `input`, unchanged.
  const std::string engineBody = OrvaneCore::JSONEncoder().encode(
      JSONValue(JSONValue::Object{{"model", JSONValue(id)}, {"input", input->second}}));
  // Always enabled, because this reply is never streamed.
  return runWatchingClientClose(request, true, [&] {
    const WholeEngineReply answer =
        askEngineWhole(target, OpenAIRoutes::embeddingsPath, engineBody, environment, request);
    // Any status from 200 to 299 counts as success; a 302 or a 500 ends here, before the body is
    // looked at.
    if (answer.status < 200 || answer.status > 299) throw engineStatusError(answer);

    auto vectors = OrvaneCore::JSON::array();
    // Vectors keep the order of the engine's list. Elements without an `embedding` are skipped, so
    // the result can be shorter than the input.
    if (auto data = answer.body.find("data"); data != answer.body.end() && data->is_array())
      for (const auto& element : *data)
        if (element.is_object())
          if (auto vector = element.find("embedding"); vector != element.end()) vectors.push_back(*vector);
    // Stays 0 when the engine reports no usage or the count isn't usable.
    std::int64_t tokens = 0;
    if (auto usage = answer.body.find("usage"); usage != answer.body.end() && usage->is_object())
      if (auto count = usage->find("prompt_tokens"); count != usage->end()) tokens = wholeCount(*count).value_or(0);
    // Set before the reply is returned, so the request log finds the count when it completes its
    // entry.
    if (notes) notes->setTokens(tokens);

    OrvaneCore::JSON reply;
    if (legacy) {
      // The older reply has room for one vector: with two inputs only the first result is
      // returned, and with no result an empty list.
      reply = {{"embedding", vectors.empty() ? OrvaneCore::JSON::array() : vectors[0]}};
    } else {
      const auto elapsed =
          std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - started);
      // `load_duration` is a fixed 0, since no load is timed here.
      reply = {{"model", id},
               {"embeddings", std::move(vectors)},
               {"total_duration", static_cast<std::int64_t>(elapsed.count())},
               {"load_duration", 0},
               {"prompt_eval_count", tokens}};
    }
    http::Response response;
    response.status = 200;
    response.headers.set("Content-Type", "application/json");
    response.body = reply.dump();
    response.headers.set("Content-Length", std::to_string(response.body.size()));
    return response;
  });
}

}  // namespace APIServerKit::OllamaRoutes
