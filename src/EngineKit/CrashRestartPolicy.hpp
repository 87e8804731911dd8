// Decides whether a model whose engine stopped unexpectedly is started again:
// at most `maxRestarts` crashes of one model within a sliding window are
// restarted. The application keeps one, made with 2 restarts in 600 seconds.
#pragma once

#include "OrvaneCore/ids/OrvaneModelID.hpp"

#include <conc/Clock.hpp>

#include <cstdint>
#include <unordered_map>
#include <vector>

namespace EngineKit {

// Why an engine stopped, as far as restarting is concerned: only a crash is
// counted and restarted; a failure to start, a time-out or anything else is not.
enum class EngineStopReason { crashed, other };

struct CrashRestartPolicy {
  std::int64_t maxRestarts = 2;
  conc::Duration window = std::chrono::seconds(600);
  // For each model, the instants of the crashes that counted, oldest first.
  std::unordered_map<OrvaneCore::OrvaneModelID, std::vector<conc::Instant>> history;

  CrashRestartPolicy(std::int64_t maxRestarts, conc::Duration window) : maxRestarts(maxRestarts), window(window) {}

  // Updates the history and says whether to restart. Crashes refused here
  // are not recorded, so they do not lengthen the refusal.
  bool shouldRestart(const OrvaneCore::OrvaneModelID& model, EngineStopReason reason, conc::Instant now);
  void reset(const OrvaneCore::OrvaneModelID& model) { history.erase(model); }

  bool operator==(const CrashRestartPolicy&) const = default;
};

}  // namespace EngineKit
