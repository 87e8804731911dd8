/*
 * Filters an engine's manifest releases, ranks them and picks one. Each choice goes through
 * candidates(), which drops what the Environment cannot run and sorts the rest newest first, so
 * select() only has to take the first match. pendingUpdate() then weighs that pick against the
 * installed version. The pin arrives as an argument or comes out of the settings store through
 * storedPin(). Beyond its Environment the selector keeps no state.
 */
#include "UpdaterKit/ReleaseSelector.hpp"

#include <algorithm>

#include <EngineKit/EngineRegistry.hpp>
#include <OrvaneCore/ids/AppVersion.hpp>
#include <sys/SettingsStore.hpp>

namespace UpdaterKit {

using OrvaneCore::EngineID;
using OrvaneCore::EngineVersion;

// Ties the header's constant to the registry's: changing one without the other stops the build
// instead of letting the two disagree.
static_assert(ReleaseSelector::minimumLlamaCppBuild == EngineKit::EngineRegistry::oldestLlamaBuild);

const std::map<EngineID, std::set<std::int64_t>>& ReleaseSelector::Environment::defaultEngineAPIs() {
  static const std::map<EngineID, std::set<std::int64_t>> apis{{EngineID::llamaCpp, {1}}, {EngineID::mlx, {1}}};
  return apis;
}

ReleaseSelector::Environment ReleaseSelector::Environment::current(const sys::SettingsStore& settings) {
  const bool beta = settings.string("orvane.engine.channel") == std::optional<std::string>("beta");
  return {OrvaneCore::AppVersion::current(), beta ? EngineManifest::Channel::beta() : EngineManifest::Channel::stable(),
          defaultEngineAPIs()};
}

std::vector<EngineManifest::Release> ReleaseSelector::candidates(EngineID engine,
                                                                 const EngineManifest& manifest) const {
  const auto* entry = manifest.engine(engine);
  if (entry == nullptr) return {};
  // An engine absent from the map counts as unsupported, and so does an entry with another
  // interface number: with the defaults, engineAPI 2 yields no candidates.
  const auto apis = environment.engineAPIs.find(engine);
  if (apis == environment.engineAPIs.end() || !apis->second.contains(entry->engineAPI)) return {};

  std::vector<EngineManifest::Release> kept;
  for (const auto& release : entry->releases) {
    const auto& version = release.version;
    if (version.isBundled) continue;
    // mlx builds are semantic versions, llama.cpp builds numbers from the
    // oldest build the application runs.
    if (!EngineKit::EngineRegistry::isSupported(version, engine)) continue;
    if (release.minAppVersion && environment.appVersion < *release.minAppVersion) continue;
    if (release.minMacOS) continue;
    kept.push_back(release);
  }
  // The operands are swapped to sort in descending order. Stability matters because select() takes
  // the first match, so of two equal versions the one listed first in the manifest wins.
  std::stable_sort(kept.begin(), kept.end(), [](const auto& a, const auto& b) { return b.version < a.version; });
  return kept;
}

std::optional<EngineManifest::Release> ReleaseSelector::select(EngineID engine, const EngineManifest& manifest,
                                                               const std::optional<EngineVersion>& pinned) const {
  const auto all = candidates(engine, manifest);
  if (pinned) {
    // A pin reaches any channel, but never falls back to another version.
    const auto it = std::find_if(all.begin(), all.end(), [&](const auto& r) { return r.version == *pinned; });
    return it == all.end() ? std::nullopt : std::optional(*it);
  }
  // Since the list is newest first, the first release in an accepted channel is also the newest
  // one there; newer releases in other channels are passed over.
  const auto accepted = environment.channel.acceptedChannels();
  const auto it =
      std::find_if(all.begin(), all.end(), [&](const auto& r) { return accepted.contains(r.channel.rawValue); });
  return it == all.end() ? std::nullopt : std::optional(*it);
}

std::optional<EngineManifest::Release> ReleaseSelector::select(EngineID engine, const EngineManifest& manifest,
                                                               const sys::SettingsStore& settings) const {
  return select(engine, manifest, storedPin(engine, settings));
}

std::optional<EngineManifest::Release> ReleaseSelector::pendingUpdate(
    EngineID engine, const EngineManifest& manifest, const std::optional<EngineVersion>& installed,
    const std::optional<EngineVersion>& pinned) const {
  auto selected = select(engine, manifest, pinned);
  // With nothing installed, the selected release is the update whatever its number.
  if (!selected || !installed) return selected;
  // A pin may move an engine back; without one only a newer build replaces
  // the installed one.
  if (pinned) return selected->version == *installed ? std::nullopt : selected;
  // With build 13000 installed and 12900 selected, nothing is returned here, while a pin on 12900
  // has already returned that release above.
  return *installed < selected->version ? selected : std::nullopt;
}

std::string ReleaseSelector::pinKey(EngineID engine) {
  return "orvane.engine.pinned." + std::string(OrvaneCore::rawValue(engine));
}

std::optional<EngineVersion> ReleaseSelector::storedPin(EngineID engine, const sys::SettingsStore& settings) {
  const auto text = settings.string(pinKey(engine));
  return text ? EngineVersion::parse(*text) : std::nullopt;
}

}  // namespace UpdaterKit
