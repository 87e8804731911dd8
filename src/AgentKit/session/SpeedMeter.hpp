// The generation-speed meter of one step: pieces per second after the first
// one, reported at most every quarter second and never in the first one.
#pragma once

#include <conc/Clock.hpp>

#include <cstdint>
#include <optional>

namespace AgentKit {

struct SpeedMeter {
  std::optional<conc::Instant> first;
  std::optional<conc::Instant> lastReport;
  std::int64_t chunks = 0;

  std::optional<double> tick(conc::Instant now);
};

}  // namespace AgentKit
