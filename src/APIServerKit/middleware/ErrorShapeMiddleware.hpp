// Turns whatever the inner chain throws into a JSON error reply in the
// request's dialect: an APIError as it stands, a framework HttpError by its
// status, anything else as a 500. A cancellation passes through, so a client
// that went away gets no reply.
#pragma once

#include <http/Router.hpp>

namespace APIServerKit {

struct ErrorShapeMiddleware {
  http::Response operator()(http::RequestContext& request, const http::Next& next) const;
};

}  // namespace APIServerKit
