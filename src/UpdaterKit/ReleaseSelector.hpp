// Which build of an engine this machine should run: the manifest's releases
// that this application can use, newest first, the user's pin honoured and
// unpinned choices kept inside the user's release channel. Pure: it reads
// nothing but its arguments and, for the stored pin, a settings store.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <OrvaneCore/ids/EngineID.hpp>
#include <OrvaneCore/ids/EngineVersion.hpp>
#include <OrvaneCore/ids/SemanticVersion.hpp>

#include "UpdaterKit/EngineManifest.hpp"

namespace sys {
class SettingsStore;
}

namespace UpdaterKit {

class ReleaseSelector {
 public:
  // The lowest llama.cpp build number selection accepts: the oldest build
  // the engine registry runs.
  static constexpr std::int64_t minimumLlamaCppBuild = 12451;

  struct Environment {
    OrvaneCore::SemanticVersion appVersion;
    // There is no macOS here: a release that names a macOS minimum is a
    // build for the Mac and never a candidate.
    EngineManifest::Channel channel;
    std::map<OrvaneCore::EngineID, std::set<std::int64_t>> engineAPIs;

    // llama.cpp -> {1}, mlx -> {1}.
    static const std::map<OrvaneCore::EngineID, std::set<std::int64_t>>& defaultEngineAPIs();
    // The running application's: its version, the channel setting
    // ("orvane.engine.channel" holding "beta", else stable) and the default
    // engine interfaces. Built afresh on every engine check.
    static Environment current(const sys::SettingsStore& settings);
  };

  explicit ReleaseSelector(Environment environment) : environment(std::move(environment)) {}

  Environment environment;

  // The usable releases of the engine, newest first; equal versions keep
  // their document order.
  std::vector<EngineManifest::Release> candidates(OrvaneCore::EngineID engine, const EngineManifest& manifest) const;

  // With a pin, the candidate of exactly that version (no fallback); without
  // one, the newest candidate in the user's accepted channels.
  std::optional<EngineManifest::Release> select(OrvaneCore::EngineID engine, const EngineManifest& manifest,
                                                const std::optional<OrvaneCore::EngineVersion>& pinned) const;
  // The same with the pin read from the settings store; a value that is not
  // a version text counts as no pin.
  std::optional<EngineManifest::Release> select(OrvaneCore::EngineID engine, const EngineManifest& manifest,
                                                const sys::SettingsStore& settings) const;

  // The build to install now, or nothing when the installed one should stay.
  std::optional<EngineManifest::Release> pendingUpdate(OrvaneCore::EngineID engine, const EngineManifest& manifest,
                                                       const std::optional<OrvaneCore::EngineVersion>& installed,
                                                       const std::optional<OrvaneCore::EngineVersion>& pinned) const;

  // "orvane.engine.pinned." followed by the engine's raw value.
  static std::string pinKey(OrvaneCore::EngineID engine);
  static std::optional<OrvaneCore::EngineVersion> storedPin(OrvaneCore::EngineID engine,
                                                            const sys::SettingsStore& settings);
};

}  // namespace UpdaterKit
