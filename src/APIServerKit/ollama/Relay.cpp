// The reply of api/chat and api/generate: one engine slot held from the grant
// to the last line, the engine's chat stream folded into newline-delimited
// JSON lines or into one closing object, a failure after the head written as
// one last {"error": ...} line, and the token count noted for the request log.
#include <APIServerKit/ollama/OllamaRoutes.hpp>

#include <APIServerKit/core/APIRequestContext.hpp>
#include <APIServerKit/loading/EngineTarget.hpp>
#include <APIServerKit/relay/ChatRelay.hpp>
#include <APIServerKit/server/RouteEnvironment.hpp>

#include <OrvaneCore/coding/JSONCoding.hpp>
#include <http/RequestContext.hpp>

namespace APIServerKit::OllamaRoutes {

http::Response relay(const EngineTarget& target, const EngineKit::JSONValue::Object& engineRequest,
                     const RouteEnvironment& environment, http::RequestContext& request, bool stream,
                     OllamaStream::Mode mode, std::chrono::nanoseconds loadDuration) {
  using EngineKit::JSONValue;
  const std::string modelID = target.model.request.modelID.rawValue();
  const EngineChat chat = openEngineChat(JSONValue(engineRequest), target, environment.streamIdleTimeout, request);
  auto notes = APIRequestContext::of(request).annotations;

  if (stream) {
    http::Response response;
    response.status = 200;
    response.headers.set("Content-Type", "application/x-ndjson");
    response.stream = [chat, notes, modelID, mode, loadDuration](http::BodyWriter& writer) {
      OllamaStream state(modelID, mode, loadDuration);
      auto send = [&writer](const JSONValue& line) {
        if (!writer.write(ollamaLine(line))) throw ClientGone();
      };
      streamChatBody(
          chat, modelID,
          [&] {
            while (auto chunk = chat.chunks->next())
              for (const auto& line : state.absorb(*chunk)) send(line);
            for (const auto& line : state.finish()) send(line);
          },
          [&](const APIError& error) {
            send(JSONValue::object({{"error", error.message}}));
          },
          [&] {
            if (notes) notes->setTokens(state.tokenCount());
          });
    };
    return response;
  }

  OllamaStream state(modelID, mode, loadDuration);
  readWholeChat(chat, request, modelID, [&state](const EngineKit::ChatChunk& chunk) { state.absorb(chunk); });
  if (notes) notes->setTokens(state.tokenCount());

  const std::optional<std::string> thinking =
      state.thinking().empty() ? std::nullopt : std::optional<std::string>(state.thinking());
  http::Response response;
  response.status = 200;
  response.headers.set("Content-Type", "application/json");
  response.body = OrvaneCore::JSONEncoder().encode(state.finalLine(state.content(), thinking, true));
  response.headers.set("Content-Length", std::to_string(response.body.size()));
  return response;
}

}  // namespace APIServerKit::OllamaRoutes
