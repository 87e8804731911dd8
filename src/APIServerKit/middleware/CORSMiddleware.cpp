/*
 * Adds cross-origin headers for listed origins and answers their preflights itself, without
 * calling the inner chain. A request without `Origin`, or from an unlisted one, goes on untouched.
 */
#include <APIServerKit/middleware/CORSMiddleware.hpp>

#include <http/RequestContext.hpp>

namespace APIServerKit {

http::Response AllowListCORSMiddleware::operator()(http::RequestContext& request, const http::Next& next) const {
  auto origin = request.header("Origin");
  if (!origin) return next(request);
  if (!origins.contains(*origin) && !origins.contains("*")) return next(request);

  // An OPTIONS request without this header is no preflight and goes on to the inner chain.
  if (request.method == "OPTIONS" && request.headers.contains("Access-Control-Request-Method")) {
    http::Response preflight;
    preflight.status = 204;
    preflight.reason = "No Content";
    preflight.headers.add("Access-Control-Allow-Origin", *origin);
    preflight.headers.add("Access-Control-Allow-Methods", "GET, POST, DELETE, OPTIONS");
    preflight.headers.add("Access-Control-Allow-Headers",
                          "accept, authorization, content-type, origin, x-api-key, anthropic-version, anthropic-beta");
    preflight.headers.add("Access-Control-Max-Age", "600");
    preflight.headers.add("Vary", "Origin");
    preflight.headers.add("Content-Length", "0");
    return preflight;
  }

  // If `next` throws, the headers below are not added, so an error reply carries them only when it
  // was made further in. The origin is echoed even under "*", and `Vary` tells caches that the
  // reply depends on it.
  http::Response response = next(request);
  response.headers.set("Access-Control-Allow-Origin", *origin);
  response.headers.set("Access-Control-Expose-Headers", "x-request-id, retry-after");
  response.headers.set("Vary", "Origin");
  return response;
}

}  // namespace APIServerKit
