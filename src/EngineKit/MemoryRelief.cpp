/*
 * Picks the models to give up under memory pressure and words the message about it. Neither
 * function changes anything: the caller unloads the ids it gets, then passes the display names to
 * notice(). All eligible models are named, without working out how much memory each would free.
 */
#include "EngineKit/MemoryRelief.hpp"

#include "EngineKit/Hashing.hpp"

#include <algorithm>

namespace EngineKit::MemoryRelief {

std::vector<OrvaneCore::OrvaneModelID> modelsToUnload(MemoryPressureLevel level,
                                                      const std::vector<Candidate>& candidates,
                                                      const std::unordered_set<OrvaneCore::OrvaneModelID>& keeping,
                                                      conc::Duration minimumIdle) {
  if (level == MemoryPressureLevel::normal) return {};
  // The pointers refer into `candidates`, which stays unchanged during the call.
  std::vector<const Candidate*> chosen;
  for (const auto& c : candidates) {
    // This test must precede the next one, which reads *c.idleFor. Models in `keeping` are spared
    // even at critical.
    if (!c.idleFor || keeping.contains(c.id)) continue;
    // A warning leaves pinned and recently used models alone; at critical
    // every idle model goes.
    if (level == MemoryPressureLevel::warning && (c.pinned || *c.idleFor < minimumIdle)) continue;
    chosen.push_back(&c);
  }
  // The tie-break by id makes the order independent of the input order for distinct ids: b idle 90
  // s, c idle 40 s and a idle 90 s give a, b, c.
  std::stable_sort(chosen.begin(), chosen.end(), [](const Candidate* a, const Candidate* b) {
    if (*a->idleFor != *b->idleFor) return *a->idleFor > *b->idleFor;
    return a->id.rawValue() < b->id.rawValue();
  });
  std::vector<OrvaneCore::OrvaneModelID> ids;
  ids.reserve(chosen.size());
  for (const auto* c : chosen) ids.push_back(c->id);
  return ids;
}

std::optional<std::string> notice(MemoryPressureLevel level, const std::vector<std::string>& unloaded,
                                  std::int64_t remaining) {
  // With nothing unloaded, only a critical level with models still loaded is worth a message.
  if (unloaded.empty()) {
    if (level == MemoryPressureLevel::critical && remaining > 0)
      return "Your computer is very low on memory, so replies will be slow. Close other apps, or switch to a "
             "smaller model or a shorter context.";
    return std::nullopt;
  }
  std::string named;
  if (unloaded.size() == 1) {
    named = unloaded[0];
  } else if (unloaded.size() == 2) {
    named = unloaded[0] + " and " + unloaded[1];
  } else {
    named = std::to_string(unloaded.size()) + " models";
  }
  return "Your computer was running low on memory, so Orvane unloaded " + named + ". " +
         (unloaded.size() == 1 ? "It loads" : "They load") + " again when needed.";
}

}  // namespace EngineKit::MemoryRelief

std::size_t std::hash<EngineKit::MemoryRelief::Candidate>::operator()(
    const EngineKit::MemoryRelief::Candidate& c) const noexcept {
  // Covers the fields that operator== compares; a busy model is hashed as an absent idle time, not
  // as 0.
  return EngineKit::hashFields(c.id, c.idleFor ? std::optional<std::int64_t>(c.idleFor->count()) : std::nullopt,
                               c.pinned);
}
