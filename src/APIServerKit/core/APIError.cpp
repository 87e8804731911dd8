/*
 * Builds the errors the server throws and renders them as HTTP replies in three JSON dialects.
 * Code that throws picks only the kind of error and its message; the dialect is chosen later, when
 * detectFlavor looks at the request and its result is passed to `response`. There the kind is
 * translated by openAIType or anthropicType, while the status, reason and headers are the same in
 * each dialect.
 */
#include <APIServerKit/core/APIError.hpp>

#include <APIServerKit/core/WireJSON.hpp>

#include <OrvaneCore/coding/Hashing.hpp>
#include <http/HttpError.hpp>
#include <http/RequestContext.hpp>

namespace APIServerKit {

std::string statusReason(unsigned status) {
  if (status == 413) return "Content Too Large";
  return http::reasonPhrase(status);
}

// The parameters share the members' names: inside the parentheses each name means the parameter,
// which is moved from only once.
APIError::APIError(unsigned status, std::string reason, Kind kind, std::string message, std::optional<std::string> code,
                   std::optional<std::int64_t> retryAfter)
    : status(status),
      reason(std::move(reason)),
      kind(kind),
      message(std::move(message)),
      code(std::move(code)),
      retryAfter(retryAfter) {}

APIError APIError::invalidRequest(std::string message, std::optional<std::string> code) {
  return {400, "Bad Request", Kind::invalidRequest, std::move(message), std::move(code)};
}

APIError APIError::notFound(std::string message, std::optional<std::string> code) {
  return {404, "Not Found", Kind::notFound, std::move(message), std::move(code)};
}

APIError APIError::unauthorized(std::string message) {
  return {401, "Unauthorized", Kind::authentication, std::move(message), "invalid_api_key"};
}

// The seconds end up in the "Retry-After" header of the reply, so 30 tells the client to wait half
// a minute.
APIError APIError::rateLimited(std::string message, std::int64_t seconds) {
  return {429, "Too Many Requests", Kind::rateLimited, std::move(message), "rate_limit_exceeded", seconds};
}

APIError APIError::modelUnavailable(std::string message, std::int64_t seconds) {
  return {503, "Service Unavailable", Kind::overloaded, std::move(message), "model_unavailable", seconds};
}

APIError APIError::serverError(std::string message) {
  return {500, "Internal Server Error", Kind::server, std::move(message)};
}

// Compares the same six fields that the hash below combines. A field added to one has to be
// considered in the other, since equal errors must have equal hashes.
bool APIError::operator==(const APIError& other) const {
  return status == other.status && reason == other.reason && kind == other.kind && message == other.message &&
         code == other.code && retryAfter == other.retryAfter;
}

// This dialect has no separate types for a missing resource or an oversized body, so a client
// tells those apart by status and code. The switch has no default, which lets a compiler warn
// about a new kind that isn't handled; the last return serves `server`.
std::string_view openAIType(APIError::Kind kind) {
  switch (kind) {
    case APIError::Kind::invalidRequest:
    case APIError::Kind::notFound:
    case APIError::Kind::requestTooLarge: return "invalid_request_error";
    case APIError::Kind::authentication: return "authentication_error";
    case APIError::Kind::overloaded: return "server_unavailable";
    case APIError::Kind::rateLimited: return "rate_limit_error";
    case APIError::Kind::server: break;
  }
  return "server_error";
}

std::string_view anthropicType(APIError::Kind kind) {
  switch (kind) {
    case APIError::Kind::invalidRequest: return "invalid_request_error";
    case APIError::Kind::authentication: return "authentication_error";
    case APIError::Kind::notFound: return "not_found_error";
    case APIError::Kind::requestTooLarge: return "request_too_large";
    case APIError::Kind::overloaded: return "overloaded_error";
    case APIError::Kind::rateLimited: return "rate_limit_error";
    case APIError::Kind::server: break;
  }
  return "api_error";
}

http::Response APIError::response(APIFlavor flavor) const {
  using OrvaneCore::JSON;
  JSON body = JSON::object();
  switch (flavor) {
    case APIFlavor::openAI:
      // `code` is present even when unset, then as null. The Anthropic and Ollama bodies leave it
      // out.
      body["error"] = JSON{
          {"code", code ? JSON(*code) : JSON(nullptr)}, {"message", message}, {"type", std::string(openAIType(kind))}};
      break;
    case APIFlavor::anthropic:
      body["error"] = JSON{{"message", message}, {"type", std::string(anthropicType(kind))}};
      body["type"] = "error";
      break;
    case APIFlavor::ollama: body["error"] = message; break;
  }
  std::string text;
  try {
    text = wireText(body);
  } catch (...) {
    text.clear();  // the status and headers still go out, with an empty body
  }

  http::Response r;
  r.status = status;
  r.reason = reason;
  r.headers.add("Content-Type", "application/json");
  if (retryAfter) r.headers.add("Retry-After", std::to_string(*retryAfter));
  // Measured on the final text, so it is 0 after a failed encoding. It has to come before the text
  // is moved into the body.
  if (!r.headers.contains("content-length")) r.headers.add("Content-Length", std::to_string(text.size()));
  r.body = std::move(text);
  return r;
}

// The path wins over the header: a request to "/api/chat" gets the Ollama shape even with
// "anthropic-version" set. The tests are prefix matches, so "/v1/messages/count_tokens" is covered
// too.
APIFlavor detectFlavor(const http::RequestContext& request) {
  std::string_view path = request.path.empty() ? std::string_view("/") : std::string_view(request.path);
  if (path.starts_with("/api/")) return APIFlavor::ollama;
  if (path.starts_with("/v1/messages")) return APIFlavor::anthropic;
  if (request.headers.contains(HeaderName::anthropicVersion)) return APIFlavor::anthropic;
  return APIFlavor::openAI;
}

}  // namespace APIServerKit

std::size_t std::hash<APIServerKit::APIError>::operator()(const APIServerKit::APIError& e) const noexcept {
  return OrvaneCore::hashFields(e.status, e.reason, e.kind, e.message, e.code, e.retryAfter);
}
