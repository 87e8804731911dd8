// The Ollama dialect of the local server: chat and generate, the version
// probe, the model details, the model listings and the embedding routes, at
// the paths and in the JSON shapes that programs written for an Ollama server
// use. Errors on these paths are written {"error": message} by the error
// middleware.
#pragma once

#include <APIServerKit/ollama/OllamaStream.hpp>

#include <EngineKit/JSONValue.hpp>
#include <OrvaneCore/coding/JSONCoding.hpp>
#include <OrvaneCore/models/ModelCapabilities.hpp>
#include <http/Response.hpp>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace http {
class RequestContext;
class Router;
}  // namespace http
namespace StorageKit {
struct ServedModel;
}

namespace APIServerKit {

struct RouteEnvironment;
struct EngineTarget;

namespace OllamaRoutes {

// The Ollama version reported to clients, not the application's own.
inline constexpr std::string_view version = "0.40.0";

// GET api/version, api/tags, api/ps; POST api/show, api/chat, api/generate,
// api/embed, api/embeddings.
void registerRoutes(http::Router& router, const RouteEnvironment& environment);

// POST api/chat or api/generate: an empty request only loads (or, with
// `keep_alive` 0, unloads) the model; any other is translated, checked before
// any load, and answered from the engine's chat stream.
http::Response chatOrGenerate(http::RequestContext& request, const RouteEnvironment& environment,
                              OllamaStream::Mode mode);

// Holds one slot of the target's engine for the reply and answers with
// newline-delimited JSON lines (`stream`) or one closing object.
http::Response relay(const EngineTarget& target, const EngineKit::JSONValue::Object& engineRequest,
                     const RouteEnvironment& environment, http::RequestContext& request, bool stream,
                     OllamaStream::Mode mode, std::chrono::nanoseconds loadDuration);

// The engine chat request for a chat or generate body, or APIError 400 for
// the first rule the body breaks. `reasoning`: thinking may be switched;
// `vision`: whether the model reads images (nothing: not known, allowed).
EngineKit::JSONValue::Object chatBody(const EngineKit::JSONValue::Object& request, const std::string& model,
                                      bool reasoning, const std::optional<bool>& vision);
EngineKit::JSONValue::Object generateBody(const EngineKit::JSONValue::Object& request, const std::string& model,
                                          bool reasoning, const std::optional<bool>& vision);
// `model`, the sampling options, `max_tokens`, the response format, thinking
// and the fixed streaming members.
EngineKit::JSONValue::Object engineOptions(const EngineKit::JSONValue::Object& request, const std::string& model,
                                           bool reasoning);
// One translation: tool messages without ids answer the earlier calls.
EngineKit::JSONValue::Array translateMessages(const EngineKit::JSONValue::Array& messages,
                                              const std::optional<bool>& vision);

http::Response versionReply();
http::Response show(http::RequestContext& request, const RouteEnvironment& environment);
http::Response tags(const RouteEnvironment& environment);
http::Response ps(const RouteEnvironment& environment);
// `legacy`: api/embeddings (one `prompt`, one vector) instead of api/embed.
http::Response embed(http::RequestContext& request, const RouteEnvironment& environment, bool legacy);

// The facts the routes share: the "details" object of a library record (or
// of none), the capability names, UTC time with milliseconds
// ("2025-03-04T05:06:07.089Z") and the SHA-256 hex digest of an ID.
EngineKit::JSONValue ollamaDetails(const StorageKit::ServedModel* model);
EngineKit::JSONValue ollamaCapabilities(const std::optional<OrvaneCore::ModelCapabilities>& capabilities);
std::string ollamaTimestamp(OrvaneCore::Date time);
std::string ollamaDigest(const std::string& id);

// The "expires_at" of a loaded model without a deadline.
inline constexpr std::string_view noDeadline = "0001-01-01T00:00:00Z";

}  // namespace OllamaRoutes
}  // namespace APIServerKit
