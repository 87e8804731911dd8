// The OpenAI dialect of the local server: chat and text completions relayed
// byte for byte to the engine of the resolved model, the checks that refuse
// what an engine cannot use before anything reaches it, and the model list.
#pragma once

#include <APIServerKit/loading/EngineTarget.hpp>
#include <APIServerKit/models/RequestBody.hpp>

#include <EngineKit/SSEParser.hpp>
#include <http/Response.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace http {
class Cancellation;
class RequestContext;
class Router;
}  // namespace http

namespace APIServerKit {

struct RouteEnvironment;

namespace OpenAIRoutes {

inline constexpr std::string_view chatPath = "/v1/chat/completions";
inline constexpr std::string_view completionsPath = "/v1/completions";
inline constexpr std::string_view embeddingsPath = "/v1/embeddings";
inline constexpr std::string_view rerankPath = "/v1/rerank";

// GET v1/models, POST v1/chat/completions, v1/completions, v1/embeddings and
// the rerank paths.
void addRoutes(http::Router& router, const RouteEnvironment& environment);

// Whether the model that will serve a request reads images.
enum class Vision { has, lacks, unknown };

// The body checks; each throws APIError 400 naming the member at fault.
void validateMessages(const EngineKit::JSONValue::Array& messages);
void validateImages(const EngineKit::JSONValue::Array& messages, Vision vision);
void validateGenerationFields(const RequestBody& body);

// Sets how long the model stays loaded once idle, waiting until it is set.
void applyKeepAlive(const RouteEnvironment& environment, const EngineKit::KeepAlive& keepAlive,
                    const OrvaneCore::OrvaneModelID& id);

// The common handler of the chat and completions routes; `enginePath` is one
// of the two paths above.
http::Response forwardCompletion(http::RequestContext& request, const RouteEnvironment& environment,
                                 std::string_view enginePath);

// Sends `body` to the target's engine under one slot of its queue and
// answers with the engine's status, content type and bytes.
http::Response relay(std::string_view enginePath, std::string body, const EngineTarget& target,
                     const RouteEnvironment& environment, http::RequestContext& request);

// POST v1/embeddings and v1/rerank (also v1/reranking and rerank).
http::Response embeddings(http::RequestContext& request, const RouteEnvironment& environment);
http::Response rerank(http::RequestContext& request, const RouteEnvironment& environment);

// The loaded model that serves an embedding (or, with `reranking`, a rerank)
// request for the name the client gave, loading a library model when
// automatic loading allows. Throws APIError 404 "model_not_found" when it
// cannot choose, or the automatic loader's errors unchanged.
EngineKit::LoadedModel chooseEmbeddingModel(const std::optional<std::string>& name, bool reranking,
                                            const RouteEnvironment& environment,
                                            const std::shared_ptr<http::Cancellation>& cancellation = nullptr);

// The models the server can serve, in the OpenAI shape or, for a request
// with "anthropic-version", the Anthropic one.
http::Response listModels(http::RequestContext& request, const RouteEnvironment& environment);

// The bytes of the event a stream ends with when the engine goes silent.
inline constexpr std::string_view idleErrorEvent =
    "data: {\"error\":{\"message\":\"The engine sent nothing for 5 minutes.\",\"type\":\"server_error\"}}\n\n";

// The token count of one relayed reply, taken from its events as they pass
// or from a copy of a whole reply of at most 1 MiB.
class UsageTally {
 public:
  static constexpr std::size_t copyLimit = 1'048'576;

  explicit UsageTally(bool eventStream) : eventStream_(eventStream) {}
  void add(std::string_view piece);
  std::optional<std::int64_t> result() const;

 private:
  bool eventStream_;
  EngineKit::SSEParser parser_;
  std::string body_;
  bool overflowed_ = false;
  std::optional<std::int64_t> tokens_;
};

}  // namespace OpenAIRoutes
}  // namespace APIServerKit
