// POST v1/messages: the body is checked and translated before any engine is
// secured, translated again for the serving model, and answered from the
// engine's chat stream as named events or as one message.
#include <APIServerKit/anthropic/AnthropicRoutes.hpp>
#include <APIServerKit/anthropic/AnthropicStream.hpp>

#include <APIServerKit/core/APIError.hpp>
#include <APIServerKit/core/APIRequestContext.hpp>
#include <APIServerKit/models/ClientClose.hpp>
#include <APIServerKit/models/ModelResolver.hpp>
#include <APIServerKit/models/SlotLease.hpp>
#include <APIServerKit/relay/ChatRelay.hpp>
#include <APIServerKit/server/APIServer.hpp>
#include <APIServerKit/server/RouteEnvironment.hpp>

#include <OrvaneCore/coding/JSONCoding.hpp>
#include <StorageKit/ServedModel.hpp>
#include <conc/CancellationToken.hpp>
#include <http/RequestContext.hpp>
#include <http/Router.hpp>

namespace APIServerKit::AnthropicRoutes {

namespace {

// The form an error takes once the event stream has begun and the reply can no longer become an
// error response.
NamedEvent errorEvent(const APIError& error) {
  using EngineKit::JSONValue;
  return {"error", JSONValue(JSONValue::Object{
                       {"type", JSONValue("error")},
                       {"error", JSONValue(JSONValue::Object{{"type", JSONValue(anthropicType(error.kind))},
                                                             {"message", JSONValue(error.message)}})}})};
}

}  // namespace

// Gives streamChatBody three steps: the normal course of the stream, the report of an error, and
// the token count at the end. All three use the one `state`, so the count covers whatever had
// arrived when the stream broke off.
void writeAnthropicStream(http::BodyWriter& writer, const EngineChat& chat, const std::string& model,
                          const EngineTarget& target, const std::shared_ptr<RequestAnnotations>& annotations) {
  AnthropicStream state(AnthropicStream::newMessageID(), model);
  auto send = [&writer](const NamedEvent& event) {
    // A failed write throws, which leaves the chunk loop at once instead of reading on for a
    // client that has gone.
    if (!writer.write(event.encodedFrame())) throw ClientGone();
  };
  streamChatBody(
      chat, target.model.request.modelID.rawValue(),
      [&] {
        // Sent before the first chunk is read, so its content is empty and its usage is still 0;
        // the real counts come with finish.
        send({"message_start",
              EngineKit::JSONValue(EngineKit::JSONValue::Object{{"type", EngineKit::JSONValue("message_start")},
                                                                {"message", state.messageObject({}, std::nullopt)}})});
        send({"ping", EngineKit::JSONValue(EngineKit::JSONValue::Object{{"type", EngineKit::JSONValue("ping")}})});
        while (auto chunk = chat.chunks->next()) {
          for (const auto& event : state.consume(*chunk)) send(event);
          // A late piece for a closed block yields no event. Going on would end the stream
          // normally while the client holds incomplete arguments, so the reply ends with an error
          // instead.
          if (state.argumentsOutOfOrder()) throw argumentsOutOfOrderError();
        }
        // Reached only when the chunks run out without a throw, so a failed stream gets no
        // message_stop.
        for (const auto& event : state.finish()) send(event);
      },
      [&](const APIError& error) { send(errorEvent(error)); },
      [&] {
        if (annotations) annotations->setTokens(state.inputTokens() + state.outputTokens());
      });
}

http::Response relayAndRespond(http::RequestContext& request, const RouteEnvironment& environment,
                               const EngineTarget& target, const EngineKit::JSONValue::Object& body, bool streamed,
                               const std::string& model) {
  const std::string modelID = target.model.request.modelID.rawValue();
  // Opened before any response is built, so a failure here can still be answered as an ordinary
  // error and not inside a 200 stream.
  const EngineChat chat = openEngineChat(EngineKit::JSONValue(body), target, environment.streamIdleTimeout, request);
  auto notes = APIRequestContext::of(request).annotations;

  if (streamed) {
    http::Response response;
    response.status = 200;
    response.headers.set("Content-Type", "text/event-stream");
    response.headers.set("Cache-Control", "no-cache");
    // Runs after this function has returned, so it holds copies of all it needs and does not touch
    // the request.
    response.stream = [chat, notes, model, target](http::BodyWriter& writer) {
      writeAnthropicStream(writer, chat, model, target, notes);
    };
    return response;
  }

  AnthropicStream state(AnthropicStream::newMessageID(), model);
  // The events are dropped and only the collected blocks count. Arguments that arrive out of order
  // do no harm here, because they were added to their own block.
  readWholeChat(chat, request, modelID, [&state](const EngineKit::ChatChunk& chunk) { state.consume(chunk); });
  if (notes) notes->setTokens(state.inputTokens() + state.outputTokens());

  http::Response response;
  response.status = 200;
  response.headers.set("Content-Type", "application/json");
  response.body = toJSON(state.finalMessage(), OrvaneCore::JSONEncoder()).dump();
  // Measured on the finished body, so it has to follow the line that fills it.
  response.headers.set("Content-Length", std::to_string(response.body.size()));
  return response;
}

http::Response messages(http::RequestContext& request, const RouteEnvironment& environment) {
  RequestBody body = readJSONObjectBody(request);

  std::optional<std::string> name;
  // A model that is missing or isn't a string leaves the name empty, and the resolver decides what
  // that means.
  if (auto it = body.find("model"); it != body.end() && it->second.stringValue()) name = *it->second.stringValue();
  const ModelResolver resolver{environment.engines, environment.catalog,
                               [environment] { return environment.aliases(); }, std::nullopt};
  const ResolvedModel resolved = resolver.resolve(name, true);
  requireTextModel(resolved, *environment.catalog);
  // Noted before the translation, so a request refused for its body is already marked with its
  // model.
  if (auto& notes = APIRequestContext::of(request).annotations) notes->setModelID(resolved.id());

  const auto capabilities = capabilitiesOf(resolved, *environment.catalog);
  const bool streamed = streamFlag(body).value_or(false);

  TranslationOptions options;
  // Unknown capabilities leave this unset, which lets images through; only a model known to lack
  // vision refuses them.
  if (capabilities) options.supportsVision = capabilities->vision;
  // Run only for what it throws; the result is dropped. A body that breaks a rule is refused here,
  // before makeEngineTarget is called.
  translateRequest(body, resolved.id(), options);

  const EngineTarget target = makeEngineTarget(resolved, request, environment);
  const std::string modelID = target.model.request.modelID.rawValue();
  // Thinking is let through only for a model known to reason; unknown capabilities count as no.
  options.allowThinking = capabilities && capabilities->reasoning;
  const auto translated = translateRequest(body, modelID, options);

  // The flag is on only for a whole reply, which writes nothing until it is finished. A streamed
  // reply notices a client that has left by its failed writes.
  return runWatchingClientClose(
      request, !streamed, [&] { return relayAndRespond(request, environment, target, translated, streamed, modelID); });
}

// Each handler keeps its own copy of the environment, since it is called long after this function
// has returned.
void addRoutes(http::Router& router, const RouteEnvironment& environment) {
  router.post("v1/messages", [environment](http::RequestContext& request) { return messages(request, environment); });
  router.post("v1/messages/count_tokens",
              [environment](http::RequestContext& request) { return countTokens(request, environment); });
}

}  // namespace APIServerKit::AnthropicRoutes

namespace APIServerKit {

void APIRouter::anthropicRoutes(http::Router& router, const RouteEnvironment& environment) {
  AnthropicRoutes::addRoutes(router, environment);
}

}  // namespace APIServerKit
