// Sliding-window counting of requests per client over 60 seconds, behind the
// per-minute request limit and the limit on failed authentications, with
// the middleware that applies the request limit.
#pragma once

#include <APIServerKit/core/APIError.hpp>

#include <http/Router.hpp>

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

namespace APIServerKit {

class RateLimiter {
 public:
  using Date = std::chrono::system_clock::time_point;
  using WallClock = std::function<Date()>;

  static constexpr std::chrono::seconds window{60};
  static constexpr std::size_t maxKeys = 2000;

  // The wall clock that callers read for `now`; tests pass a manual one.
  explicit RateLimiter(WallClock clock = [] { return std::chrono::system_clock::now(); }) : clock_(std::move(clock)) {}

  Date now() const { return clock_(); }

  // Nothing when admitted (and recorded); else the seconds, at least 1,
  // after which the key would be admitted. A limit below 1 admits all.
  std::optional<std::int64_t> admit(const std::string& key, std::int64_t limit, Date now);

  std::size_t keyCount() const;
  bool contains(const std::string& key) const;

 private:
  void pruneLocked(Date cutoff);

  WallClock clock_;
  mutable std::mutex mutex_;
  std::unordered_map<std::string, std::deque<Date>> hits_;
};

// At most 30 failed authentications per client address per window.
struct AuthFailureLimit {
  static constexpr std::int64_t maxFailures = 30;
  // Records one failure and gives the error to throw: 401 with `message`
  // within the allowance, 429 beyond it.
  static APIError error(const std::string& message, const std::string& clientAddress, RateLimiter& failures);
};

// The last middleware of the chain: at most `limit()` requests per minute per
// API key, or per client address for requests without one.
struct RateLimitMiddleware {
  std::shared_ptr<RateLimiter> limiter;
  std::function<std::int64_t()> limit;

  http::Response operator()(http::RequestContext& request, const http::Next& next) const;
};

}  // namespace APIServerKit
