// The Engine API's route table and its shared reply and intake helpers:
// JSON and error replies, the not-ready guard, the body limit, the wording of
// body-decoding failures, and the streamed-reply machinery of the generation
// routes. Every reply carries "orvane-engine-api: 1".
#pragma once

#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <http/RequestContext.hpp>
#include <http/Response.hpp>
#include <http/Router.hpp>

#include "MLXHelperCore/DecodingError.hpp"
#include "MLXHelperCore/GenerationBackend.hpp"
#include "MLXHelperCore/HelperState.hpp"
#include "MLXHelperCore/JSONEncoder.hpp"

namespace MLXHelperCore {

inline constexpr std::string_view embeddingsOnlyMessage = "This model only produces embeddings. Use /v1/embeddings.";
inline constexpr std::string_view noEmbeddingsMessage =
    "This model does not produce embeddings. Load an embedding model to use /v1/embeddings.";

namespace HelperRouter {
http::Router make(std::shared_ptr<HelperState> state, HelperConfiguration configuration);
}

// Stamps "orvane-engine-api" on every reply and turns escaping errors into
// error bodies (framework errors keep their status; others become 500).
http::Response engineAPIMiddleware(http::RequestContext& context, const http::Next& next);
// Refuses requests that a web browser sent (an "Origin" header), and, while
// the server is bound to a loopback address, requests whose "Host" is not a
// loopback name (DNS rebinding).
http::Middleware requestOriginGuard(std::string boundHost);

bool isLoopbackHost(std::string_view host);

template <typename T>
http::Response jsonResponse(unsigned status, std::string_view reason, const T& value) {
  http::Response response;
  response.status = status;
  response.reason = std::string(reason);
  try {
    response.body = sharedJSONEncoder.encode(value);
  } catch (const EncodingError&) {
    response.body = "{}";
  }
  response.headers.set("Content-Type", "application/json");
  if (!response.headers.contains("Content-Length"))
    response.headers.set("Content-Length", std::to_string(response.body.size()));
  return response;
}

http::Response errorResponse(unsigned status, std::string_view reason, std::string_view message, std::string_view type);
http::Response badRequest(std::string_view message);
http::Response serverError(std::string_view message);
http::Response notReadyResponse(const HelperState& state);
http::Response closingConnection(http::Response response);

// The error's text as a client should read it.
std::string describe(const std::exception_ptr& error);

std::string codingPathText(const CodingPath& path);
std::string decodingErrorMessage(const std::exception_ptr& error);

// Reads the body (at most maxRequestBodyBytes) and decodes it with `decode`;
// throws what either step throws.
template <typename Decode>
auto decodeBody(const http::RequestContext& context, Decode decode) {
  return decode(std::string_view(context.body()));
}

bool noDiskCacheRequested(const http::RequestContext& context);

std::string sseErrorEvent(std::string_view message, std::string_view type);

// Maps one generation event to a framed server-sent event, or nothing.
using ChunkMaker = std::function<std::optional<std::string>(const GenerationEvent&)>;

// A 200 event stream whose body, once the headers are out, waits for the gate,
// runs the generation and writes one event per chunk, then the done line.
http::Response eventStreamResponse(std::shared_ptr<GenerationBackend> backend, GenerationBackend::Prepared prepared,
                                   std::shared_ptr<HelperState> state, ChunkMaker chunkMaker,
                                   std::shared_ptr<http::Cancellation> cancellation);

// A token that is cancelled when the request's client goes away.
conc::CancellationToken tokenFor(const http::RequestContext& context);

namespace Routes {
http::Response chatCompletion(http::RequestContext& context, const std::shared_ptr<HelperState>& state,
                              const HelperConfiguration& configuration);
http::Response completion(http::RequestContext& context, const std::shared_ptr<HelperState>& state,
                          const HelperConfiguration& configuration);
http::Response embeddings(http::RequestContext& context, const std::shared_ptr<HelperState>& state,
                          const HelperConfiguration& configuration);
http::Response tokenize(http::RequestContext& context, const std::shared_ptr<HelperState>& state);
}  // namespace Routes

}  // namespace MLXHelperCore
