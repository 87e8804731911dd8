/*
 * updateEngines refreshes the manifest once and passes the same one to availableUpdate for each
 * engine, so that one pass judges them all alike. A failed fetch leaves the last accepted manifest
 * in the state, and the pass goes on with that. Engines are awaited in turn, and an install error
 * becomes that engine's outcome instead of ending the loop.
 */
#include "UpdaterKit/EngineUpdater.hpp"

#include <sys/SettingsStore.hpp>

namespace UpdaterKit {

using OrvaneCore::EngineID;
using OrvaneCore::EngineVersion;

EngineUpdater::PinSource EngineUpdater::settingsPins(const sys::SettingsStore& settings) {
  // The returned function holds a reference to the settings, which must outlive every copy of it.
  return [&settings](EngineID engine) { return ReleaseSelector::storedPin(engine, settings); };
}

conc::Task<std::optional<EngineManifest::Release>> EngineUpdater::availableUpdate(EngineID engine,
                                                                                  EngineManifest manifest) const {
  const std::optional<EngineVersion> pinned = pins ? pins(engine) : std::nullopt;
  std::optional<EngineVersion> current;
  if (const auto active = registry.install(engine)) current = active->version;
  auto candidate = selector.pendingUpdate(engine, manifest, current, pinned);
  if (!candidate) co_return std::nullopt;
  // A pinned version is installed even when it was refused before; without
  // a pin, a blocked newest release means no update at all.
  if (!pinned) {
    const auto blocked = co_await installer->blockedVersions(engine);
    if (blocked.contains(candidate->version)) co_return std::nullopt;
  }
  co_return candidate;
}

conc::Task<std::map<EngineID, EngineUpdater::Outcome>> EngineUpdater::updateEngines(
    bool force, std::vector<EngineID> engines) const {
  std::map<EngineID, Outcome> outcomes;
  const ManifestState state = co_await store->refresh(force);
  if (!state.manifest) {
    // upToDate also covers a manifest that could not be had; the reason stays in the state's
    // lastError and is not passed on here.
    for (const auto engine : engines) outcomes[engine] = Outcome::upToDate();
    co_return outcomes;
  }
  for (const auto engine : engines) {
    const auto release = co_await availableUpdate(engine, *state.manifest);
    if (!release) {
      outcomes[engine] = Outcome::upToDate();
      continue;
    }
    std::optional<EngineInstallError> failure;
    try {
      co_await installer->install(*release, engine, [](std::uint64_t) {});
    } catch (const EngineInstallError& e) {
      failure = e;
    }
    outcomes[engine] = failure ? Outcome::failed(release->version, *failure) : Outcome::installed(release->version);
  }
  co_return outcomes;
}

}  // namespace UpdaterKit
