/*
 * Answers each load failure with the default verdict, healthy, and ignores successes, keeping no
 * count.
 */
#include <Orvane/EngineHealthTracker.hpp>

namespace Orvane {

conc::Task<EngineHealthTracker::Verdict> EngineHealthTracker::recordLoadFailure(EngineKit::EngineInstall) {
  co_return Verdict{};
}

conc::Task<void> EngineHealthTracker::recordLoadSuccess(EngineKit::EngineInstall) { co_return; }

}  // namespace Orvane
