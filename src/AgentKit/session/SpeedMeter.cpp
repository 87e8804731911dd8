/*
 * Turns chunk arrivals into an occasional rate; the time of the first chunk and of the last report
 * carry over between calls.
 */
#include <AgentKit/session/SpeedMeter.hpp>

#include <chrono>

namespace AgentKit {

std::optional<double> SpeedMeter::tick(conc::Instant now) {
  using Seconds = std::chrono::duration<double>;
  chunks += 1;
  if (!first) {
    first = now;
    return std::nullopt;
  }
  const double elapsed = std::chrono::duration_cast<Seconds>(now - *first).count();
  if (elapsed <= 0.25) return std::nullopt;
  if (lastReport && std::chrono::duration_cast<Seconds>(now - *lastReport).count() < 0.25) return std::nullopt;
  lastReport = now;
  // The first chunk only starts the clock, so 11 chunks in 2 seconds give 10 / 2 = 5.
  return static_cast<double>(chunks - 1) / elapsed;
}

}  // namespace AgentKit
