/*
 * Asks an engine for one complete, unstreamed JSON reply and turns a refusing status into the
 * error for the client. The queue slot is held from before the sending until the last byte has
 * arrived, and parsing happens after it is given back.
 */
#include <APIServerKit/relay/WholeEngineReply.hpp>

#include <APIServerKit/models/SlotLease.hpp>
#include <APIServerKit/relay/ChatRelay.hpp>
#include <APIServerKit/server/RouteEnvironment.hpp>

#include <conc/CancellationToken.hpp>
#include <http/RequestContext.hpp>
#include <jsontext/Parse.hpp>

namespace APIServerKit {

WholeEngineReply askEngineWhole(const EngineTarget& target, std::string_view path, std::string body,
                                const RouteEnvironment& environment, http::RequestContext& request) {
  const std::string modelID = target.model.request.modelID.rawValue();
  http::ClientRequest engineRequest = enginePost(path, std::move(body));

  // Outside the try, so that its own errors reach the caller unchanged.
  std::shared_ptr<SlotLease> lease = takeEngineSlot(target, request);
  WholeEngineReply reply;
  std::string text;
  try {
    auto answer = sendToEngine(target.client, std::move(engineRequest), &request);
    reply.status = static_cast<unsigned>(answer.head.status);
    auto pieces = relayEnginePieces(std::move(answer.body), environment.streamIdleTimeout);
    // Weak, so the request's handler does not prolong the stream's life.
    request.onCancel([weak = std::weak_ptr<RelayedStream>(pieces)] {
      if (auto stream = weak.lock()) stream->cancel();
    });
    while (auto piece = pieces->next()) text += *piece;
  } catch (const std::exception& e) {
    lease->releaseLater();
    // Tells a departed client from a failing engine.
    if (request.cancelled()) throw conc::CancellationError();
    throw APIError::modelUnavailable("The engine for " + modelID + " isn't responding: " + e.what(), 5);
  }
  lease->release();
  reply.body = jsontext::parseOrderedOrDiscarded(text);
  // Callers can look up members without checking the type first; an unreadable reply simply has
  // none.
  if (!reply.body.is_object()) reply.body = OrvaneCore::JSON::object();
  return reply;
}

// Uses the engine's `error.message` when it is a string, else the bare status.
APIError engineStatusError(const WholeEngineReply& reply) {
  std::string message = "The engine returned " + std::to_string(reply.status) + ".";
  if (auto error = reply.body.find("error"); error != reply.body.end() && error->is_object())
    if (auto text = error->find("message"); text != error->end() && text->is_string())
      message = text->get<std::string>();
  return APIError(reply.status, statusReason(reply.status),
                  reply.status < 500 ? APIError::Kind::invalidRequest : APIError::Kind::server, std::move(message));
}

}  // namespace APIServerKit
