// The seven agent-session routes under "v1/agent": each checks that the agent
// API is on and that the request carries a valid server key (on the loopback
// address too), validates its body and parameters, awaits the backend and
// answers JSON or a stream of server-sent events.
#pragma once

#include <APIServerKit/agent/HeadlessAgentAPI.hpp>

#include <optional>
#include <string>
#include <string_view>

namespace http {
class RequestContext;
class Router;
}  // namespace http

namespace APIServerKit {

struct RouteEnvironment;

namespace HeadlessAgentRoutes {

inline constexpr std::string_view missingKeyMessage =
    "The agent API needs an API key. Send it as \"Authorization: Bearer <key>\" or \"x-api-key: <key>\".";

void registerRoutes(http::Router& router, const RouteEnvironment& environment);

// The caller of a request, or the error to answer: 404 like an unknown path
// while the agent API is off (no key looked at), 401 or 429 without a valid key.
HeadlessAgentCaller authorize(http::RequestContext& request, const RouteEnvironment& environment);

// "event: <type>\n" "data: <compact JSON>\n\n".
std::string eventFrame(const HeadlessAgentAPI::ProgressEvent& event);

// The `after` cursor: nothing when absent; throws APIError 400 for text that
// isn't a non-negative decimal integer ("+3" and "-0" pass).
std::optional<std::int64_t> cursor(const std::optional<std::string>& after);

}  // namespace HeadlessAgentRoutes

}  // namespace APIServerKit
