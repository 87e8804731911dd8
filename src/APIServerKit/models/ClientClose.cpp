#include <APIServerKit/models/ClientClose.hpp>

#include <APIServerKit/core/APIError.hpp>

#include <EngineKit/JSONValue.hpp>
#include <http/RequestContext.hpp>

namespace APIServerKit {

http::Response runWatchingClientClose(http::RequestContext& request, bool enabled,
                                      const std::function<http::Response()>& operation) {
  if (!enabled) return operation();
  // The framework already watches the connection while a request runs: the
  // work's waits (a slot lease, the engine exchange) take the request's
  // cancellation, so a client that goes away ends them.
  try {
    http::Response response = operation();
    response.headers.set("Connection", "close");
    return response;
  } catch (const APIError& error) {
    if (request.cancelled()) throw;
    http::Response response = error.response(detectFlavor(request));
    response.headers.set("Connection", "close");
    return response;
  }
}

http::Response compactJSONReply(const EngineKit::JSONValue& value, unsigned status) {
  http::Response response;
  response.status = status;
  response.headers.set("Content-Type", "application/json");
  response.body = OrvaneCore::JSONEncoder().encode(value);
  response.headers.set("Content-Length", std::to_string(response.body.size()));
  return response;
}

}  // namespace APIServerKit
