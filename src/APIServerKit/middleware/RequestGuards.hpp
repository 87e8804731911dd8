// The two guards of the chain. The request guard (before authentication)
// keeps a loopback-only server to requests addressed to a loopback name,
// which stops a web page from reaching it through DNS rebinding, and demands
// a JSON content type for bodies of POST, PUT and PATCH, which forces a
// browser to send a preflight first. The origin guard (after authentication)
// refuses browser requests from foreign origins that carry no accepted key.
#pragma once

#include <APIServerKit/core/ServerSettings.hpp>

#include <http/Router.hpp>

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace APIServerKit {

using SettingsProvider = std::function<ServerSettings()>;

// "localhost", "127.0.0.1" or "[::1]" in any case, with an optional
// all-digit port.
bool isLoopbackHost(std::string_view host);
// "http://" and a loopback host with no path.
bool isLoopbackOrigin(std::string_view origin);
// A Transfer-Encoding field, or a Content-Length above 0.
bool hasRequestBody(const http::Headers& headers);
// The media type before any ";" is "application/json" (any case).
bool isJSONContentType(const std::optional<std::string>& contentType);

struct RequestGuardMiddleware {
  SettingsProvider settings;
  http::Response operator()(http::RequestContext& request, const http::Next& next) const;
};

struct OriginGuardMiddleware {
  SettingsProvider settings;
  http::Response operator()(http::RequestContext& request, const http::Next& next) const;
};

}  // namespace APIServerKit
