// When a failed attempt at one file of a download is tried again, after how
// long, and the note the downloads list shows while it waits.
#pragma once

#include <chrono>
#include <cstddef>
#include <exception>
#include <optional>
#include <string>
#include <vector>

namespace DownloadKit {

class DownloadRetry {
 public:
  using Duration = std::chrono::duration<double>;

  // 2, 8, 30 and 60 seconds: the first attempt and at most four retries in a
  // row without progress.
  static const std::vector<Duration>& standardDelays();

  explicit DownloadRetry(std::vector<Duration> delays) : delays_(std::move(delays)) {}

  // The wait before the next attempt, or nothing to give up. An error that is
  // not passing gives nothing and leaves the count; progress restarts it.
  std::optional<Duration> next(const std::exception_ptr& error, bool madeProgress);

  // "Connection problem. Trying again in 2 s (try 1 of 4)": whole seconds
  // (at least 1) and the count after next() counted the wait.
  std::string note(Duration wait) const;

  // A transient HTTP status (408, 425, 429, 5xx), a transient network
  // failure, or a file that ended short; nothing else, cancellation included.
  static bool isPassing(const std::exception_ptr& error);

  std::size_t attempt() const { return attempt_; }
  const std::vector<Duration>& delays() const { return delays_; }

 private:
  std::vector<Duration> delays_;
  std::size_t attempt_ = 0;
};

}  // namespace DownloadKit
