#pragma once
// Routes by method and path pattern ("/v1/models/:id": a ":" segment is a path
// parameter; a last segment "**" stands for one or more segments of any text), behind a chain of middleware that sees every request, response
// and error, including the 404 and 405 of paths that no route serves.

#include <http/RequestContext.hpp>
#include <http/Response.hpp>

#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace http {

using Handler = std::function<Response(RequestContext&)>;
using Next = std::function<Response(RequestContext&)>;
// Calls `next` to go on down the chain, or answers by itself.
using Middleware = std::function<Response(RequestContext&, const Next& next)>;

class Router {
 public:
  // Middleware runs in the order added, the first outermost.
  void use(Middleware middleware);
  // Patterns are matched from the root with or without a leading "/";
  // empty segments are ignored ("//a/" is "/a").
  void add(std::string method, std::string_view pattern, Handler handler);
  void get(std::string_view pattern, Handler handler) { add("GET", pattern, std::move(handler)); }
  void post(std::string_view pattern, Handler handler) { add("POST", pattern, std::move(handler)); }

  // Runs the chain. A path no route has is HttpError 404; a path that routes
  // have for other methods only is HttpError 405 with "Allow"; a path with a
  // malformed escape is HttpError 400. Fills `context.params` on a match.
  Response handle(RequestContext& context) const;

 private:
  struct Segment {
    std::string text;
    bool parameter = false;
  };
  struct Route {
    std::string method;
    std::vector<Segment> segments;
    Handler handler;
  };

  Response route(RequestContext& context) const;
  Response run(std::size_t index, RequestContext& context) const;

  std::vector<Middleware> middleware_;
  std::vector<Route> routes_;
};

}  // namespace http
