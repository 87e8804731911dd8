// What the load road asks of the flows made after it, without knowing them:
// the library read again once a load has marked its model used, and an
// engine build rolled back after it failed too often. The library flow and
// the engine updates implement them and are handed over once they are made.
#pragma once

#include <OrvaneCore/ids/EngineID.hpp>
#include <conc/Task.hpp>

namespace Orvane {

class LibraryRefresh {
 public:
  virtual ~LibraryRefresh() = default;
  virtual conc::Task<void> refreshLibrary() = 0;
};

class EngineRollback {
 public:
  virtual ~EngineRollback() = default;
  virtual conc::Task<void> rollBackEngine(OrvaneCore::EngineID engine) = 0;
};

}  // namespace Orvane
