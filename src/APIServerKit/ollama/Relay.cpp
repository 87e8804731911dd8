// The reply of api/chat and api/generate: one engine slot held from the grant
// to the last line, the engine's chat stream folded into newline-delimited
// JSON lines or into one closing object, a failure after the head written as
// one last {"error": ...} line, and the token count noted for the request log.
#include <APIServerKit/ollama/OllamaRoutes.hpp>

#include <APIServerKit/core/APIRequestContext.hpp>
#include <APIServerKit/loading/EngineTarget.hpp>
#include <APIServerKit/models/SlotLease.hpp>
#include <APIServerKit/relay/ChatRelay.hpp>
#include <APIServerKit/server/RouteEnvironment.hpp>

#include <OrvaneCore/JSONCoding.hpp>
#include <conc/CancellationToken.hpp>
#include <http/RequestContext.hpp>

namespace APIServerKit::OllamaRoutes {

namespace {

using EngineKit::JSONValue;

struct ClientGone : std::runtime_error {
  ClientGone() : std::runtime_error("the client closed the connection") {}
};

void writeLines(http::BodyWriter& writer, const std::shared_ptr<SlotLease>& lease, OllamaStream& state,
                ChatChunkStream& chunks, const std::string& modelID, const std::shared_ptr<RequestAnnotations>& notes) {
  auto send = [&writer](const JSONValue& line) {
    if (!writer.write(ollamaLine(line))) throw ClientGone();
  };
  std::exception_ptr failure;
  try {
    while (auto chunk = chunks.next())
      for (const auto& line : state.absorb(*chunk)) send(line);
    for (const auto& line : state.finish()) send(line);
  } catch (const conc::CancellationError&) {
    chunks.cancel();
    lease->releaseLater();
    throw;
  } catch (const ClientGone&) {
    // Nobody reads an error line: the engine request is dropped and the
    // slot given back at once.
    chunks.cancel();
    lease->releaseLater();
    throw;
  } catch (...) {
    failure = std::current_exception();
  }

  if (failure) {
    chunks.cancel();
    try {
      send(JSONValue::object({{"error", streamFailureError(failure, modelID).message}}));
    } catch (...) {
      lease->releaseLater();
      throw;
    }
  }
  if (notes) notes->setTokens(state.tokenCount());
  lease->release();
}

}  // namespace

http::Response relay(const EngineTarget& target, const JSONValue::Object& engineRequest,
                     const RouteEnvironment& environment, http::RequestContext& request, bool stream,
                     OllamaStream::Mode mode, std::chrono::nanoseconds loadDuration) {
  const std::string modelID = target.model.request.modelID.rawValue();
  std::shared_ptr<SlotLease> lease = takeEngineSlot(target, request);

  std::shared_ptr<ChatChunkStream> chunks;
  try {
    chunks = relayChat(JSONValue(engineRequest), target, environment.streamIdleTimeout, &request);
  } catch (...) {
    lease->release();
    throw;
  }
  auto notes = APIRequestContext::of(request).annotations;

  if (stream) {
    http::Response response;
    response.status = 200;
    response.headers.set("Content-Type", "application/x-ndjson");
    response.stream = [lease, chunks, notes, modelID, mode, loadDuration](http::BodyWriter& writer) {
      OllamaStream state(modelID, mode, loadDuration);
      writeLines(writer, lease, state, *chunks, modelID, notes);
    };
    return response;
  }

  OllamaStream state(modelID, mode, loadDuration);
  try {
    while (auto chunk = chunks->next()) state.absorb(*chunk);
  } catch (const conc::CancellationError&) {
    lease->releaseLater();
    throw;
  } catch (...) {
    lease->releaseLater();
    if (request.cancelled()) throw conc::CancellationError();
    throw streamFailureError(std::current_exception(), modelID);
  }
  lease->release();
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
