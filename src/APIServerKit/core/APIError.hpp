// The one error that the local server's middleware and handlers throw, the
// dialect (flavor) whose JSON error shape a request gets, and the rendering
// of an error into a complete reply of that shape.
#pragma once

#include <http/Response.hpp>

#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <string_view>

namespace http {
class RequestContext;
}

namespace APIServerKit {

enum class APIFlavor { openAI, anthropic, ollama };

// Header names shared by the error model, authentication and the request log.
namespace HeaderName {
inline constexpr std::string_view anthropicVersion = "anthropic-version";
inline constexpr std::string_view apiKey = "x-api-key";
inline constexpr std::string_view requestID = "x-request-id";
}  // namespace HeaderName

// The reason phrase the server writes for a status: the standard one, except
// 413, which is "Content Too Large".
std::string statusReason(unsigned status);

class APIError : public std::exception {
 public:
  enum class Kind { invalidRequest, authentication, notFound, requestTooLarge, overloaded, rateLimited, server };

  APIError(unsigned status, std::string reason, Kind kind, std::string message,
           std::optional<std::string> code = std::nullopt, std::optional<std::int64_t> retryAfter = std::nullopt);

  static APIError invalidRequest(std::string message, std::optional<std::string> code = std::nullopt);
  static APIError notFound(std::string message, std::optional<std::string> code = std::nullopt);
  static APIError unauthorized(std::string message);
  static APIError rateLimited(std::string message, std::int64_t seconds);
  static APIError modelUnavailable(std::string message, std::int64_t seconds);
  static APIError serverError(std::string message);

  unsigned status;
  std::string reason;
  Kind kind;
  std::string message;
  std::optional<std::string> code;
  std::optional<std::int64_t> retryAfter;

  const char* what() const noexcept override { return message.c_str(); }
  bool operator==(const APIError& other) const;

  // A complete reply: the status, "Content-Type", "Retry-After" when set and
  // "Content-Length", in that order, and the flavor's JSON body.
  http::Response response(APIFlavor flavor) const;
};

// The type string of a kind in a dialect (the Ollama shape has none).
std::string_view openAIType(APIError::Kind kind);
std::string_view anthropicType(APIError::Kind kind);

// From the request's path and headers: "/api/" paths are Ollama's,
// "/v1/messages" paths and requests with "anthropic-version" Anthropic's,
// everything else OpenAI's.
APIFlavor detectFlavor(const http::RequestContext& request);

}  // namespace APIServerKit

template <>
struct std::hash<APIServerKit::APIError> {
  std::size_t operator()(const APIServerKit::APIError& e) const noexcept;
};
