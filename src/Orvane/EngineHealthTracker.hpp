// Counts failed loads per engine build and says when the user should be
// offered, or given, the build before it. Every engine build here comes with
// the application or was installed by the user, so the tracker of this
// platform always answers healthy; tests replace it with a scripted one.
#pragma once

#include <EngineKit/EngineInstall.hpp>
#include <OrvaneCore/EngineID.hpp>
#include <OrvaneCore/EngineVersion.hpp>
#include <conc/Task.hpp>

namespace Orvane {

class EngineHealthTracker {
 public:
  struct Verdict {
    enum class Kind { healthy, offerRollback, rollBack };
    Kind kind = Kind::healthy;
    OrvaneCore::EngineID engine = OrvaneCore::EngineID::llamaCpp;
    OrvaneCore::EngineVersion version;
  };

  virtual ~EngineHealthTracker() = default;
  virtual conc::Task<Verdict> recordLoadFailure(EngineKit::EngineInstall install);
  virtual conc::Task<void> recordLoadSuccess(EngineKit::EngineInstall install);
};

}  // namespace Orvane
