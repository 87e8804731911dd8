// Which loaded models to unload when the system runs short of memory, and the
// notice that tells the user what was done. Stateless: the engine manager
// describes its running models as candidates and unloads what is named.
#pragma once

#include "EngineKit/MemoryPressureMonitor.hpp"

#include <OrvaneCore/ids/OrvaneModelID.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

namespace EngineKit {

namespace MemoryRelief {

// How long a model must have been idle before a warning may unload it.
inline constexpr std::chrono::seconds minimumIdle{30};

struct Candidate {
  OrvaneCore::OrvaneModelID id;
  std::optional<conc::Duration> idleFor;  // absent while a request runs or waits
  bool pinned = false;                    // its keep-alive is forever

  bool operator==(const Candidate&) const = default;
};

// None at normal. Otherwise the idle candidates not in `keeping`, at warning
// only those neither pinned nor idle for less than `minimumIdle`; longest idle
// first, equal times by id text.
std::vector<OrvaneCore::OrvaneModelID> modelsToUnload(MemoryPressureLevel level,
                                                      const std::vector<Candidate>& candidates,
                                                      const std::unordered_set<OrvaneCore::OrvaneModelID>& keeping,
                                                      conc::Duration minimumIdle = MemoryRelief::minimumIdle);

// The notice after relief: `unloaded` are the display names of the models
// just unloaded, `remaining` the models still loaded in engine processes.
std::optional<std::string> notice(MemoryPressureLevel level, const std::vector<std::string>& unloaded,
                                  std::int64_t remaining);

}  // namespace MemoryRelief

}  // namespace EngineKit

template <>
struct std::hash<EngineKit::MemoryRelief::Candidate> {
  std::size_t operator()(const EngineKit::MemoryRelief::Candidate& c) const noexcept;
};
