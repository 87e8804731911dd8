#pragma once
// The error that handlers and middleware throw to answer with an HTTP status.
// The framework raises it too (404, 405 with "Allow", 413), inside the
// middleware chain, so middleware sees and may reshape every such failure.

#include <http/Headers.hpp>

#include <optional>
#include <stdexcept>
#include <string>

namespace http {

// The standard reason phrase of a status code ("Not Found"), or "" if unknown.
std::string reasonPhrase(unsigned status);

class HttpError : public std::runtime_error {
 public:
  explicit HttpError(unsigned status, std::optional<std::string> body = std::nullopt, Headers headers = {})
      : std::runtime_error(body ? *body : reasonPhrase(status)),
        status(status),
        reason(reasonPhrase(status)),
        body(std::move(body)),
        headers(std::move(headers)) {}

  unsigned status;
  std::string reason;
  std::optional<std::string> body;  // text for the client, if any
  Headers headers;                  // extra fields for the reply (for example "Allow")
};

}  // namespace http
