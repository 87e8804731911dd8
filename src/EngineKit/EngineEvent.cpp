/*
 * Builds engine events and hashes events and load errors. Each factory starts from a default event
 * and sets only what its kind uses, leaving defaults elsewhere for the memberwise comparison. The
 * hashes chain, each result seeding the next mix.
 */
#include "EngineKit/EngineEvent.hpp"

namespace EngineKit {

EngineEvent EngineEvent::loading(OrvaneCore::OrvaneModelID id, LoadPhase phase) {
  EngineEvent e;
  e.kind = Kind::loading;
  e.modelID = std::move(id);
  e.phase = phase;
  return e;
}

EngineEvent EngineEvent::loaded(LoadedModel model) {
  EngineEvent e;
  e.kind = Kind::loaded;
  // The ID is copied before the next line moves the model away; in the other order it would come
  // from a moved-from object.
  e.modelID = model.request.modelID;
  e.model = std::move(model);
  return e;
}

EngineEvent EngineEvent::unloaded(OrvaneCore::OrvaneModelID id) {
  EngineEvent e;
  e.kind = Kind::unloaded;
  e.modelID = std::move(id);
  return e;
}

EngineEvent EngineEvent::crashed(OrvaneCore::OrvaneModelID id, std::int32_t exitCode, OrvaneCore::UserFacingError error,
                                 std::vector<std::string> log) {
  EngineEvent e;
  e.kind = Kind::crashed;
  e.modelID = std::move(id);
  e.exitCode = exitCode;
  e.error = std::move(error);
  e.log = std::move(log);
  return e;
}

}  // namespace EngineKit

namespace {
std::size_t mix(std::size_t seed, std::size_t value) {
  return seed ^ (value + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2));
}
std::size_t hashLines(std::size_t seed, const std::vector<std::string>& lines) {
  for (const auto& line : lines) seed = mix(seed, std::hash<std::string>{}(line));
  return seed;
}
}  // namespace

std::size_t std::hash<EngineKit::EngineEvent>::operator()(const EngineKit::EngineEvent& e) const noexcept {
  std::size_t h = mix(static_cast<std::size_t>(e.kind), e.modelID.hash());
  h = mix(h, static_cast<std::size_t>(e.phase.kind));
  // Elapsed time counts only in the loading phase; the other phases mix in a fixed 0.
  h = mix(h,
          static_cast<std::size_t>(e.phase.kind == EngineKit::LoadPhase::Kind::loading ? e.phase.elapsed.count() : 0));
  // Port and pid alone stand for the model here. Events that differ only in its other fields share
  // a hash, and equality tells them apart.
  if (e.model) h = mix(mix(h, static_cast<std::size_t>(e.model->port)), static_cast<std::size_t>(e.model->pid));
  h = mix(h, static_cast<std::size_t>(e.exitCode));
  if (e.error) h = mix(h, std::hash<OrvaneCore::UserFacingError>{}(*e.error));
  return hashLines(h, e.log);
}

std::size_t std::hash<EngineKit::EngineLoadError>::operator()(const EngineKit::EngineLoadError& e) const noexcept {
  return hashLines(std::hash<OrvaneCore::UserFacingError>{}(e.error), e.log);
}
