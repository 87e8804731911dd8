// The server's own routes, answered in plain JSON: a status document for
// tools that manage the server, a health document for liveness checks (with
// when the current model will be unloaded), and loading or unloading a model
// by its ID.
#pragma once

#include <http/Response.hpp>

namespace http {
class RequestContext;
class Router;
}  // namespace http

namespace APIServerKit {

struct RouteEnvironment;

namespace ManagementRoutes {

// GET orvane/v1/status, GET health, POST orvane/v1/models/<id>/load|unload.
void registerRoutes(http::Router& router, const RouteEnvironment& environment);

http::Response status(const RouteEnvironment& environment);
http::Response health(const RouteEnvironment& environment);
http::Response modelAction(http::RequestContext& request, const RouteEnvironment& environment);

}  // namespace ManagementRoutes
}  // namespace APIServerKit
