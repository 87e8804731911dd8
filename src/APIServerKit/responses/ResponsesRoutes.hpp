// The OpenAI Responses dialect of the local server: POST v1/responses
// translated into the engine's chat request and answered as named events or
// one response object, and GET and DELETE v1/responses/:id over the replies
// kept for chaining.
#pragma once

#include <APIServerKit/models/RequestBody.hpp>
#include <APIServerKit/responses/ResponseStore.hpp>

#include <EngineKit/JSONValue.hpp>
#include <http/Response.hpp>

#include <optional>
#include <string>

namespace http {
class RequestContext;
class Router;
}  // namespace http

namespace APIServerKit {

struct RouteEnvironment;
struct EngineTarget;

namespace ResponsesRoutes {

struct Translation {
  EngineKit::JSONValue::Object chatRequest;
  // The prior conversation and the messages made from "input" (without the
  // system message of "instructions").
  EngineKit::JSONValue::Array conversation;
};

// The engine chat request for a Responses body, or APIError 400 naming the
// first rule the body breaks. `vision`: nothing when not known (images
// allowed); `reasoning`: the model is known to reason. Pure.
Translation translateRequest(const RequestBody& request, const std::string& model, std::optional<bool> vision,
                             bool reasoning, const EngineKit::JSONValue::Array& prior);
// Appends what the input item at position `i` gives to `conversation`.
void translateItem(const EngineKit::JSONValue& item, std::size_t i, std::optional<bool> vision,
                   EngineKit::JSONValue::Array& conversation);
EngineKit::JSONValue translateMessage(const EngineKit::JSONValue::Object& item, std::size_t i,
                                      std::optional<bool> vision);
// A chat-completions tool for a function tool; nothing for any other.
std::optional<EngineKit::JSONValue> translateTool(const EngineKit::JSONValue& tool);

// The request fields every response object repeats, with their defaults.
EngineKit::JSONValue::Object echoFields(const RequestBody& request);

// The stored entry for `id` when `caller` (an API key ID, or none) made it;
// otherwise APIError 404 "response_not_found", the same for a missing, an
// evicted and another key's ID.
ResponseStore::Entry storedResponse(const std::string& id, const std::optional<std::string>& caller,
                                    const RouteEnvironment& environment);

// POST v1/responses; GET and DELETE v1/responses/:id.
void registerRoutes(http::Router& router, const RouteEnvironment& environment);
http::Response createResponse(http::RequestContext& request, const RouteEnvironment& environment);
http::Response getResponse(http::RequestContext& request, const RouteEnvironment& environment);
http::Response deleteResponse(http::RequestContext& request, const RouteEnvironment& environment);

struct RelayFacts {
  EngineKit::JSONValue::Object chatRequest;
  EngineKit::JSONValue::Array conversation;
  bool stream = false;
  bool store = true;
  EngineKit::JSONValue::Object echo;
};

// Holds one slot of the target's engine for the reply and answers with the
// event stream or the whole response object, storing a reply that ended
// normally when storing is on.
http::Response relay(const EngineTarget& target, const RelayFacts& facts, const RouteEnvironment& environment,
                     http::RequestContext& request);

}  // namespace ResponsesRoutes
}  // namespace APIServerKit
