/*
 * Checks a request's Host, body type and Origin before the inner chain runs, and refuses it by
 * throwing an APIError with status 403 or 415. `OriginGuardMiddleware` also relies on the key ID
 * in the request's annotations, so authentication has to come before it.
 */
#include <APIServerKit/middleware/RequestGuards.hpp>

#include <textcoding/AsciiText.hpp>

#include <APIServerKit/core/APIError.hpp>
#include <APIServerKit/core/APIRequestContext.hpp>

#include <http/RequestContext.hpp>

#include <algorithm>
#include <cctype>
#include <charconv>

namespace APIServerKit {

namespace {

// Needs at least one digit, so ":" alone fails; the number's range isn't checked.
bool isPortSuffix(std::string_view text) {
  return text.size() >= 2 && text[0] == ':' &&
         std::all_of(text.begin() + 1, text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

std::string_view trimTabsAndSpaces(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

}  // namespace

bool isLoopbackHost(std::string_view host) {
  std::string text = textcoding::asciiLowercased(host);
  std::string_view t = text;
  if (t.starts_with("[")) {
    auto close = t.find(']');
    if (close == std::string_view::npos) return false;
    auto after = t.substr(close + 1);
    if (!after.empty() && !isPortSuffix(after)) return false;
    return t.substr(0, close + 1) == "[::1]";
  }
  auto colon = t.rfind(':');
  if (colon != std::string_view::npos) {
    if (!isPortSuffix(t.substr(colon))) return false;
    t = t.substr(0, colon);
  }
  return t == "localhost" || t == "127.0.0.1";
}

// Only the plain http scheme counts. What follows it goes to `isLoopbackHost`, port included; a
// slash there, even a trailing one, refuses the text.
bool isLoopbackOrigin(std::string_view origin) {
  std::string text = textcoding::asciiLowercased(origin);
  std::string_view t = text;
  if (!t.starts_with("http://")) return false;
  t.remove_prefix(7);
  if (t.find('/') != std::string_view::npos) return false;
  return isLoopbackHost(t);
}

bool hasRequestBody(const http::Headers& headers) {
  if (headers.contains("Transfer-Encoding")) return true;
  auto length = headers.get("Content-Length");
  if (!length) return false;
  std::string_view text = *length;
  // from_chars accepts no leading "+", so "+5" can be read as 5 only after this step.
  if (text.starts_with("+")) text.remove_prefix(1);
  std::int64_t value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size() || text.empty()) return false;
  // from_chars takes a leading "-" itself; a second sign is refused above.
  return value > 0;
}

bool isJSONContentType(const std::optional<std::string>& contentType) {
  if (!contentType) return false;
  std::string_view value = *contentType;
  // The first piece between ";" separators that is not empty.
  std::string_view first;
  // `application/json; charset=utf-8` yields the part before the semicolon, and in ";
  // application/json" the empty first piece is skipped. A value made only of semicolons leaves
  // `first` empty and doesn't match.
  while (!value.empty()) {
    auto semicolon = value.find(';');
    first = value.substr(0, semicolon);
    if (!first.empty() || semicolon == std::string_view::npos) break;
    value.remove_prefix(semicolon + 1);
  }
  return textcoding::asciiLowercased(trimTabsAndSpaces(first)) == "application/json";
}

http::Response RequestGuardMiddleware::operator()(http::RequestContext& request, const http::Next& next) const {
  const ServerSettings current = settings();
  if (current.bind == BindMode::loopback) {
    auto host = request.header("Host");
    if (host && !isLoopbackHost(*host))
      throw APIError(403, "Forbidden", APIError::Kind::invalidRequest,
                     "This server only answers requests addressed to localhost or 127.0.0.1.", "host_not_allowed");
  }
  const auto& m = request.method;
  // A request without a body needs no content type, so a bare load or unload POST passes.
  if ((m == "POST" || m == "PUT" || m == "PATCH") && hasRequestBody(request.headers) &&
      !isJSONContentType(request.header("Content-Type")))
    throw APIError(415, "Unsupported Media Type", APIError::Kind::invalidRequest,
                   "Send the request body as JSON with \"Content-Type: application/json\".", "unsupported_media_type");
  return next(request);
}

http::Response OriginGuardMiddleware::operator()(http::RequestContext& request, const http::Next& next) const {
  if (request.method == "OPTIONS") return next(request);
  auto origin = request.header("Origin");
  if (!origin || isLoopbackOrigin(*origin)) return next(request);
  // A request with an accepted key may come from any origin; the list below only matters for
  // requests without one.
  if (APIRequestContext::of(request).annotations->apiKeyID()) return next(request);
  const ServerSettings current = settings();
  for (const auto& allowed : current.corsOrigins)
    if (allowed == *origin || allowed == "*") return next(request);
  throw APIError(403, "Forbidden", APIError::Kind::authentication,
                 "Web pages from " + *origin +
                     " may not use this server without an API key. Add the origin under Allowed web origins in "
                     "Orvane Settings → Developer.",
                 "origin_not_allowed");
}

}  // namespace APIServerKit
