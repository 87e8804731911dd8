/*
 * Counts a model's recent crashes and allows a restart while fewer than maxRestarts lie inside the
 * window.
 */
#include "EngineKit/CrashRestartPolicy.hpp"

namespace EngineKit {

bool CrashRestartPolicy::shouldRestart(const OrvaneCore::OrvaneModelID& model, EngineStopReason reason,
                                       conc::Instant now) {
  if (reason != EngineStopReason::crashed) return false;
  std::vector<conc::Instant> kept;
  if (auto it = history.find(model); it != history.end())
    for (auto instant : it->second)
      if (now - instant < window) kept.push_back(instant);
  // With 2 restarts in 600 seconds, crashes at 0 and 100 restart, 200 is refused, 600 restarts.
  const bool restart = static_cast<std::int64_t>(kept.size()) < maxRestarts;
  if (restart) kept.push_back(now);
  history[model] = std::move(kept);
  return restart;
}

}  // namespace EngineKit
