// Decides when a file's transfer reports progress (at most once per
// interval, and at the first chunk) and smooths its speed. One per file in
// transfer; the caller holds `lock` around sample(), since byte counts
// arrive on the transfer's thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>

namespace DownloadKit {

class ProgressMeter {
 public:
  using Clock = std::chrono::steady_clock;

  struct Report {
    bool due = false;
    std::optional<double> bytesPerSecond;  // none on the first report
  };

  explicit ProgressMeter(std::chrono::duration<double> interval) : interval_(interval.count()) {}

  // For the bytes now in the file at `now`. A count below the last report's
  // (the server started the file again) restarts the measurement instead of
  // giving a negative or absurd speed.
  Report sample(std::uint64_t bytes, Clock::time_point now = Clock::now());

  std::mutex lock;

 private:
  double interval_;
  std::optional<Clock::time_point> lastTime_;
  std::uint64_t lastBytes_ = 0;
  std::optional<double> speed_;
};

}  // namespace DownloadKit
