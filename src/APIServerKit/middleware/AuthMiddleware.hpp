// API-key authentication of every request but preflights: a refused request
// counts one failure against its address (401, then 429 past the limit); an
// accepted key is noted in the request's annotations and reported through
// `onUse`.
#pragma once

#include <APIServerKit/keys/Authenticator.hpp>
#include <APIServerKit/middleware/RateLimiter.hpp>

#include <http/Router.hpp>

#include <functional>
#include <memory>
#include <string>

namespace APIServerKit {

struct AuthMiddleware {
  // Built afresh for every request from the current keys and settings.
  std::function<Authenticator()> authenticator;
  // Must return at once; called before the request goes on.
  std::function<void(const std::string& keyID)> onUse;
  std::shared_ptr<RateLimiter> failures;

  http::Response operator()(http::RequestContext& request, const http::Next& next) const;
};

}  // namespace APIServerKit
