// POST v1/responses: the body is checked and translated before any engine is
// secured (a bad request never loads a model), translated again for the
// serving model, relayed under one engine slot, and answered as named events
// or one response object; a reply that ended normally is stored for chaining
// unless the request turned storing off.
#include <APIServerKit/responses/ResponsesRoutes.hpp>
#include <APIServerKit/responses/ResponsesStream.hpp>

#include <APIServerKit/core/APIError.hpp>
#include <APIServerKit/core/APIRequestContext.hpp>
#include <APIServerKit/loading/EngineTarget.hpp>
#include <APIServerKit/models/ClientClose.hpp>
#include <APIServerKit/models/ModelResolver.hpp>
#include <APIServerKit/models/SlotLease.hpp>
#include <APIServerKit/relay/ChatRelay.hpp>
#include <APIServerKit/server/APIServer.hpp>
#include <APIServerKit/server/RouteEnvironment.hpp>

#include <http/RequestContext.hpp>
#include <http/Router.hpp>

#include <chrono>

namespace APIServerKit::ResponsesRoutes {

namespace {

using EngineKit::JSONValue;

// Whole seconds since the clock's epoch, with the fraction cut off; both reply paths pass this as
// the response's creation time.
std::int64_t nowInSeconds() {
  using namespace std::chrono;
  return duration_cast<seconds>(system_clock::now().time_since_epoch()).count();
}

// The entry of a finished reply: its response object, and the conversation
// followed by the reply as a chat message.
ResponseStore::Entry entryOf(const ResponsesStream& state, JSONValue::Array conversation,
                             std::optional<std::string> owner) {
  // A reply that produced only reasoning has no assistant message, so its entry keeps the
  // conversation exactly as the request left it. The array is a by-value copy, which is why
  // appending here leaves the caller's facts untouched.
  if (auto message = state.assistantMessage()) conversation.push_back(std::move(*message));
  return {state.responseObject(), std::move(conversation), std::move(owner)};
}

}  // namespace

// The engine chat is opened before the two paths part, so an exception from opening leaves this
// method before a 200 status has been set. Both paths then fold the chunks through a
// ResponsesStream; they differ in whether its events are written out or dropped.
http::Response relay(const EngineTarget& target, const RelayFacts& facts, const RouteEnvironment& environment,
                     http::RequestContext& request) {
  const std::string modelID = target.model.request.modelID.rawValue();
  const EngineChat chat = openEngineChat(JSONValue(facts.chatRequest), target, environment.streamIdleTimeout, request);
  auto notes = APIRequestContext::of(request).annotations;
  const std::optional<std::string> owner = notes ? notes->apiKeyID() : std::nullopt;
  // Copied out of the environment so the stream closure can hold it by value; the closure runs
  // after this method has returned and must not lean on its reference parameters.
  const auto store = environment.responses;

  if (facts.stream) {
    http::Response response;
    response.status = 200;
    response.headers.set("Content-Type", "text/event-stream");
    response.headers.set("Cache-Control", "no-cache");
    // Everything is captured by value for that reason, the whole of facts included. The response
    // ID and creation time are made when the body starts to be written, not when the closure is
    // built.
    response.stream = [chat, notes, modelID, facts, owner, store](http::BodyWriter& writer) {
      ResponsesStream state(ResponsesStream::newResponseID(), modelID, nowInSeconds(), facts.echo);
      // A refused write throws, which leaves the chunk loop at once. Control then never reaches
      // the put below, so a reply whose client left midway is not stored.
      auto send = [&writer](const NamedEvent& event) {
        if (!writer.write(event.encodedFrame())) throw ClientGone();
      };
      streamChatBody(
          chat, modelID,
          [&] {
            for (const auto& event : state.start()) send(event);
            // An empty result from next ends the loop. The order check comes after the chunk's own
            // events are sent, and its throw skips both the closing events and the store: the
            // client has been given incomplete arguments, so the reply must not end as completed.
            while (auto chunk = chat.chunks->next()) {
              for (const auto& event : state.consume(*chunk)) send(event);
              if (state.argumentsOutOfOrder()) throw argumentsOutOfOrderError();
            }
            for (const auto& event : state.finish()) send(event);
            // Stored once the client has the closing events.
            if (facts.store) store->put(state.id(), entryOf(state, facts.conversation, owner));
          },
          [&](const APIError& error) { send(state.errorEvent(error)); },
          [&] {
            // The counts are read from the state when this callback runs, so it reports whatever
            // the chunks had delivered by then.
            if (notes) notes->setTokens(state.inputTokens() + state.outputTokens());
          });
    };
    return response;
  }

  ResponsesStream state(ResponsesStream::newResponseID(), modelID, nowInSeconds(), facts.echo);
  // The events returned by consume are discarded. Late argument pieces need no check on this path,
  // because the fold keeps them with their call and the object is built only after the last chunk.
  readWholeChat(chat, request, modelID, [&state](const EngineKit::ChatChunk& chunk) { state.consume(chunk); });
  state.finish();
  if (notes) notes->setTokens(state.inputTokens() + state.outputTokens());
  if (facts.store) store->put(state.id(), entryOf(state, facts.conversation, owner));
  return compactJSONReply(state.responseObject());
}

http::Response createResponse(http::RequestContext& request, const RouteEnvironment& environment) {
  const RequestBody body = readJSONObjectBody(request);

  std::optional<std::string> name;
  if (const auto* model = stringMember(body, "model")) name = *model;
  const ModelResolver resolver{environment.engines, environment.catalog,
                               [environment] { return environment.aliases(); }, environment.logger};
  const ResolvedModel resolved = resolver.resolve(name, true);
  requireTextModel(resolved, *environment.catalog);
  const auto& notes = APIRequestContext::of(request).annotations;
  if (notes) notes->setModelID(resolved.id());

  const auto capabilities = capabilitiesOf(resolved, *environment.catalog);
  const std::optional<bool> vision = capabilities ? std::optional(capabilities->vision) : std::nullopt;

  JSONValue::Array prior;
  // The caller's key ID goes along, so a conversation can be continued only by the key that made
  // it. Without a previous ID, prior stays empty.
  if (const auto* previous = stringMember(body, "previous_response_id"))
    prior = storedResponse(*previous, notes ? notes->apiKeyID() : std::nullopt, environment).conversation;
  const bool streamed = streamFlag(body).value_or(false);

  // Every error of the body is reported before a model is loaded.
  translateRequest(body, resolved.id(), vision, false, prior);

  // The first translation's result is thrown away, since it used the resolved ID and no reasoning.
  // This second one uses the model ID of the secured target and the real reasoning flag, which is
  // false when the capabilities are unknown.
  const EngineTarget target = makeEngineTarget(resolved, request, environment);
  Translation translation = translateRequest(body, target.model.request.modelID.rawValue(), vision,
                                             capabilities && capabilities->reasoning, prior);

  RelayFacts facts;
  facts.chatRequest = std::move(translation.chatRequest);
  facts.conversation = std::move(translation.conversation);
  facts.stream = streamed;
  const auto* store = memberOf(body, "store");
  // Only an explicit false turns storing off here: a missing member, or one that is not a boolean,
  // leaves it on.
  facts.store = !(store && store->boolValue() && !*store->boolValue());
  facts.echo = echoFields(body);

  return runWatchingClientClose(request, !streamed, [&] { return relay(target, facts, environment, request); });
}

// Each handler captures its own copy of the environment, so the routes do not depend on the
// caller's object staying alive.
void registerRoutes(http::Router& router, const RouteEnvironment& environment) {
  router.post("v1/responses",
              [environment](http::RequestContext& request) { return createResponse(request, environment); });
  router.get("v1/responses/:id",
             [environment](http::RequestContext& request) { return getResponse(request, environment); });
  router.add("DELETE", "v1/responses/:id",
             [environment](http::RequestContext& request) { return deleteResponse(request, environment); });
}

}  // namespace APIServerKit::ResponsesRoutes

namespace APIServerKit {

void APIRouter::responsesRoutes(http::Router& router, const RouteEnvironment& environment) {
  ResponsesRoutes::registerRoutes(router, environment);
}

}  // namespace APIServerKit
