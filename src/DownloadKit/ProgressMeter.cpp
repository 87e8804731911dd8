/*
 * Turns a running byte count into spaced-out reports with a smoothed speed. A sample that comes
 * before the interval is up changes no state, so the next one still measures from the last report.
 */
#include <DownloadKit/ProgressMeter.hpp>

#include <algorithm>

namespace DownloadKit {

ProgressMeter::Report ProgressMeter::sample(std::uint64_t bytes, Clock::time_point now) {
  if (!lastTime_) {
    lastTime_ = now;
    lastBytes_ = bytes;
    return {true, std::nullopt};
  }
  double elapsed = std::chrono::duration<double>(now - *lastTime_).count();
  if (elapsed < interval_) return {};
  if (bytes < lastBytes_) {
    // The file restarted from 0: report without a new rate and measure afresh.
    lastTime_ = now;
    lastBytes_ = bytes;
    speed_.reset();
    return {true, std::nullopt};
  }
  // The floor on elapsed keeps an interval of 0 from dividing by zero.
  double rate = static_cast<double>(bytes - lastBytes_) / std::max(elapsed, 0.001);
  // A speed of 100 and a new rate of 200 give 0.7 * 100 + 0.3 * 200 = 130.
  speed_ = speed_ ? 0.7 * *speed_ + 0.3 * rate : rate;
  lastTime_ = now;
  lastBytes_ = bytes;
  return {true, speed_};
}

}  // namespace DownloadKit
