/*
 * Keeps, per client key, the times of admitted hits in the last 60 seconds and refuses a hit once
 * the limit is reached. `RateLimitMiddleware` counts requests this way, while `AuthFailureLimit`
 * counts failed authentications and lets the result choose between 401 and 429.
 */
#include <APIServerKit/middleware/RateLimiter.hpp>

#include <APIServerKit/core/APIRequestContext.hpp>
#include <APIServerKit/core/RequestLogEntry.hpp>

#include <http/RequestContext.hpp>

#include <algorithm>

namespace APIServerKit {

std::optional<std::int64_t> RateLimiter::admit(const std::string& key, std::int64_t limit, Date now) {
  if (limit < 1) return std::nullopt;
  std::lock_guard lock(mutex_);
  const Date cutoff = now - window;
  auto found = hits_.find(key);
  std::deque<Date> kept;
  if (found != hits_.end()) {
    kept = std::move(found->second);
    while (!kept.empty() && kept.front() <= cutoff) kept.pop_front();
  }
  if (static_cast<std::int64_t>(kept.size()) < limit) {
    kept.push_back(now);
    // Only a new key can grow the table, so a known one needs no pruning.
    if (found == hits_.end() && hits_.size() >= maxKeys) pruneLocked(cutoff);
    hits_[key] = std::move(kept);
    return std::nullopt;
  }
  // The oldest entry whose expiry brings the list below the limit.
  const Date freeing = kept[kept.size() - static_cast<std::size_t>(limit)];
  // With a limit of 3 and five kept hits, as after the limit was lowered, `freeing` is the third:
  // once it expires, two remain. Rounding up turns 0.5 s left into 1 s, so a client that waits as
  // told isn't early.
  auto delay = std::chrono::ceil<std::chrono::seconds>(freeing + window - now).count();
  // The list was moved out above and must go back. The refused hit isn't added, so retrying
  // doesn't lengthen the wait.
  hits_[key] = std::move(kept);
  return std::max<std::int64_t>(delay, 1);
}

// Needs the caller to hold the lock. Keys without a hit inside the window go first; if the table
// is still full, the key whose latest hit is oldest goes too, and its count restarts from zero.
void RateLimiter::pruneLocked(Date cutoff) {
  std::erase_if(hits_, [&](const auto& item) { return item.second.empty() || item.second.back() <= cutoff; });
  if (hits_.size() < maxKeys) return;
  auto newest = [](const std::deque<Date>& list) { return list.empty() ? Date::min() : list.back(); };
  auto oldest = std::min_element(hits_.begin(), hits_.end(),
                                 [&](const auto& a, const auto& b) { return newest(a.second) < newest(b.second); });
  hits_.erase(oldest);
}

std::size_t RateLimiter::keyCount() const {
  std::lock_guard lock(mutex_);
  return hits_.size();
}

bool RateLimiter::contains(const std::string& key) const {
  std::lock_guard lock(mutex_);
  return hits_.contains(key);
}

APIError AuthFailureLimit::error(const std::string& message, const std::string& clientAddress, RateLimiter& failures) {
  // The 30th failure within a window still gives 401, the 31st gives 429.
  auto delay = failures.admit("ip:" + clientAddress, maxFailures, failures.now());
  if (!delay) return APIError::unauthorized(message);
  return APIError::rateLimited("Too many requests with a missing or wrong API key from this address. Try again in " +
                                   std::to_string(*delay) + " s.",
                               *delay);
}

http::Response RateLimitMiddleware::operator()(http::RequestContext& request, const http::Next& next) const {
  const std::int64_t current = limit ? limit() : 0;
  if (current < 1 || request.method == "OPTIONS") return next(request);
  auto& context = APIRequestContext::of(request);
  auto keyID = context.annotations->apiKeyID();
  // The prefixes keep a key ID from sharing a count with an address of the same text.
  std::string key = keyID ? "key:" + *keyID : "ip:" + clientText(context.remoteAddress);
  if (auto delay = limiter->admit(key, current, limiter->now())) {
    throw APIError::rateLimited("Too many requests: this server allows " + std::to_string(current) +
                                    " a minute per client. Try again in " + std::to_string(*delay) + " s.",
                                *delay);
  }
  return next(request);
}

}  // namespace APIServerKit
