/*
 * Authenticates a request before the inner chain runs and notes the key ID that
 * `RateLimitMiddleware` and `OriginGuardMiddleware` read, so it has to run before both.
 */
#include <APIServerKit/middleware/AuthMiddleware.hpp>

#include <APIServerKit/core/APIRequestContext.hpp>
#include <APIServerKit/core/RequestLogEntry.hpp>

#include <http/RequestContext.hpp>

namespace APIServerKit {

http::Response AuthMiddleware::operator()(http::RequestContext& request, const http::Next& next) const {
  // Browsers send preflights without credentials, so demanding a key here would fail them.
  if (request.method == "OPTIONS") return next(request);
  auto outcome = authenticator().authenticate(request.headers);
  auto& context = APIRequestContext::of(request);
  if (outcome.kind == Authenticator::Outcome::Kind::denied)
    throw AuthFailureLimit::error(outcome.message, clientText(context.remoteAddress), *failures);
  if (outcome.keyID) {
    context.annotations->setAPIKeyID(outcome.keyID);
    if (onUse) onUse(*outcome.keyID);
  }
  return next(request);
}

}  // namespace APIServerKit
