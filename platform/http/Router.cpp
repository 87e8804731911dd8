/*
 * Matches requests against registered patterns and calls the winning handler from inside a chain
 * of middleware. Registration fills two vectors that handling only reads, so setup must be
 * finished before requests are handled on several threads. Handling walks the middleware by index
 * through nested `next` calls. Past the last one, the path is split, decoded and compared with the
 * routes, and a failure leaves as an HttpError through that same chain.
 */
#include <http/Router.hpp>

#include <http/HttpError.hpp>
#include <http/RequestTarget.hpp>

#include <algorithm>
#include <optional>

namespace http {

void Router::use(Middleware middleware) { middleware_.push_back(std::move(middleware)); }

void Router::add(std::string method, std::string_view pattern, Handler handler) {
  Route r{std::move(method), {}, std::move(handler)};
  for (auto segment : pathSegments(pattern)) {
    if (segment.front() == ':')
      r.segments.push_back({std::string(segment.substr(1)), true});
    else
      r.segments.push_back({std::string(segment), false});
  }
  routes_.push_back(std::move(r));
}

Response Router::handle(RequestContext& context) const { return run(0, context); }

Response Router::run(std::size_t index, RequestContext& context) const {
  if (index == middleware_.size()) return route(context);
  // `next` lives in this frame, so a middleware must call it before returning.
  Next next = [this, index](RequestContext& c) { return run(index + 1, c); };
  return middleware_[index](context, next);
}

Response Router::route(RequestContext& context) const {
  std::vector<std::string> decoded;
  // Splitting comes before decoding, so an escaped slash stays inside its segment: `a%2Fb` is
  // compared as the one text `a/b`.
  for (auto segment : pathSegments(context.path)) {
    auto d = percentDecode(segment);
    if (!d) throw HttpError(400, "malformed percent-encoding in the path");
    decoded.push_back(std::move(*d));
  }

  // Of the routes whose pattern fits the path, the one with literal segments
  // earliest wins, so "/models/list" beats "/models/:id" whatever the order
  // of registration; among equals, the first registered.
  const Route* best = nullptr;
  std::vector<bool> bestMask;
  std::vector<std::string> allowed;
  for (const auto& r : routes_) {
    // A last segment "**" takes one or more segments, so the route's own
    // segments before it must leave at least one.
    const bool rest = !r.segments.empty() && !r.segments.back().parameter && r.segments.back().text == "**";
    const std::size_t fixed = rest ? r.segments.size() - 1 : r.segments.size();
    if (rest ? decoded.size() <= fixed : decoded.size() != fixed) continue;
    std::vector<bool> mask(decoded.size());
    bool fits = true;
    for (std::size_t i = 0; i < fixed && fits; ++i) {
      mask[i] = !r.segments[i].parameter;
      if (mask[i] && r.segments[i].text != decoded[i]) fits = false;
    }
    if (!fits) continue;
    if (std::find(allowed.begin(), allowed.end(), r.method) == allowed.end()) allowed.push_back(r.method);
    if (r.method != context.method) continue;
    if (!best || mask > bestMask) {
      best = &r;
      bestMask = std::move(mask);
    }
  }

  if (!best) {
    if (allowed.empty()) throw HttpError(404);
    std::sort(allowed.begin(), allowed.end());
    std::string allow;
    for (const auto& m : allowed) allow += (allow.empty() ? "" : ", ") + m;
    throw HttpError(405, std::nullopt, Headers{{"Allow", allow}});
  }

  context.params.clear();
  for (std::size_t i = 0; i < decoded.size() && i < best->segments.size(); ++i)
    if (best->segments[i].parameter) context.params[best->segments[i].text] = std::move(decoded[i]);
  return best->handler(context);
}

}  // namespace http
