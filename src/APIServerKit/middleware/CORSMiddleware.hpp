// Cross-origin permission for the web origins the user listed: answers their
// preflights and marks replies to them. Put into the chain only when the
// list is not empty; other origins get no cross-origin header at all.
#pragma once

#include <http/Router.hpp>

#include <set>
#include <string>
#include <vector>

namespace APIServerKit {

struct AllowListCORSMiddleware {
  std::set<std::string> origins;  // exact texts; "*" allows every origin

  explicit AllowListCORSMiddleware(const std::vector<std::string>& list) : origins(list.begin(), list.end()) {}

  http::Response operator()(http::RequestContext& request, const http::Next& next) const;
};

}  // namespace APIServerKit
