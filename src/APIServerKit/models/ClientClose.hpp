// Running a model route's work so that a whole (not streamed) reply is given
// up when its client goes away, and replies that are one JSON document.
#pragma once

#include <OrvaneCore/coding/JSONCoding.hpp>
#include <http/Response.hpp>

#include <functional>
#include <string>

namespace http {
class RequestContext;
}

namespace EngineKit {
class JSONValue;
}

namespace APIServerKit {

// With `enabled` (the reply will be one whole response): the work sees the
// request's cancellation when the client closes; its reply, or an APIError
// rendered in the request's dialect, carries "Connection: close". Without,
// the work runs as it is and its errors pass on.
http::Response runWatchingClientClose(http::RequestContext& request, bool enabled,
                                      const std::function<http::Response()>& operation);

// The value as compact JSON with "/" unescaped, as "application/json" with
// its "Content-Length".
http::Response compactJSONReply(const EngineKit::JSONValue& value, unsigned status = 200);

// The value in the shared snake-case coding with sorted members, as
// "application/json" with its "Content-Length".
template <class T>
http::Response jsonReply(const T& value, unsigned status = 200, std::string reason = "OK") {
  http::Response r;
  r.status = status;
  r.reason = std::move(reason);
  r.body = OrvaneCore::makeSnakeCaseJSONEncoder().encode(value);
  r.headers.add("Content-Type", "application/json");
  r.headers.add("Content-Length", std::to_string(r.body.size()));
  return r;
}

}  // namespace APIServerKit
