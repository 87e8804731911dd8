// The Anthropic Messages dialect of the local server: the client's Messages
// body rewritten into the engine's chat request, the message route, and its
// reply as one JSON message or as a stream of named events.
#pragma once

#include <APIServerKit/loading/EngineTarget.hpp>
#include <APIServerKit/models/RequestBody.hpp>

#include <EngineKit/JSONValue.hpp>
#include <OrvaneCore/models/ModelCapabilities.hpp>
#include <http/Response.hpp>

#include <memory>
#include <optional>
#include <string>

namespace http {
class BodyWriter;
class RequestContext;
class Router;
}  // namespace http

namespace StorageKit {
class ModelCatalog;
}

namespace APIServerKit {

struct RouteEnvironment;
struct EngineChat;
class RequestAnnotations;

namespace AnthropicRoutes {

struct TranslationOptions {
  bool allowThinking = false;
  std::optional<bool> supportsVision;  // nothing: undetermined, images allowed
  bool requireMaxTokens = true;
};

// The engine chat request for a Messages body, or APIError 400 naming the
// first rule the body breaks. Pure: the same input gives the same result.
EngineKit::JSONValue::Object translateRequest(const RequestBody& body, const std::string& model,
                                              const TranslationOptions& options);

// POST v1/messages and v1/messages/count_tokens.
void addRoutes(http::Router& router, const RouteEnvironment& environment);
http::Response messages(http::RequestContext& request, const RouteEnvironment& environment);
http::Response countTokens(http::RequestContext& request, const RouteEnvironment& environment);

// The translated chat request flattened into one text to count: a line
// "<|role|>" and the message's text (tool calls as JSON) per message, then
// the tools as JSON.
std::string tokenCountText(const EngineKit::JSONValue& request);

// Runs the translated request on the target's engine under one of its slots
// and answers with the event stream or the whole message.
http::Response relayAndRespond(http::RequestContext& request, const RouteEnvironment& environment,
                               const EngineTarget& target, const EngineKit::JSONValue::Object& body, bool streamed,
                               const std::string& model);

// The body of a streamed reply: message_start and ping, the content events,
// then the closing events or one error event; the slot is given back at the
// end whatever happens.
void writeAnthropicStream(http::BodyWriter& writer, const EngineChat& chat, const std::string& model,
                          const EngineTarget& target, const std::shared_ptr<RequestAnnotations>& annotations);

}  // namespace AnthropicRoutes
}  // namespace APIServerKit
