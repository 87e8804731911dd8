// Decides per engine whether a build from the engines manifest should be
// installed now (the user's pin, the active build and the blocked versions
// taken into account), and runs a whole check-and-install pass, one engine
// after another. A plain value over the long-lived store and installer.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <variant>
#include <vector>

#include <EngineKit/EngineRegistry.hpp>
#include <OrvaneCore/ids/EngineID.hpp>
#include <OrvaneCore/ids/EngineVersion.hpp>
#include <conc/Task.hpp>

#include "UpdaterKit/EngineInstallError.hpp"
#include "UpdaterKit/EngineInstaller.hpp"
#include "UpdaterKit/EngineManifest.hpp"
#include "UpdaterKit/ManifestStore.hpp"
#include "UpdaterKit/ReleaseSelector.hpp"

namespace sys {
class SettingsStore;
}

namespace UpdaterKit {

struct EngineUpdater {
  // The result for one engine of a check-and-install pass.
  struct Outcome {
    enum class Case { upToDate, installed, failed };
    Case kind = Case::upToDate;
    std::optional<OrvaneCore::EngineVersion> version;  // installed, failed
    std::optional<EngineInstallError> error;           // failed

    static Outcome upToDate() { return {}; }
    static Outcome installed(OrvaneCore::EngineVersion v) { return {Case::installed, std::move(v), std::nullopt}; }
    static Outcome failed(OrvaneCore::EngineVersion v, EngineInstallError e) {
      return {Case::failed, std::move(v), std::move(e)};
    }
    bool operator==(const Outcome&) const = default;
  };

  // The version the user pinned for an engine, if any; callable from any
  // thread.
  using PinSource = std::function<std::optional<OrvaneCore::EngineVersion>(OrvaneCore::EngineID)>;

  std::shared_ptr<ManifestStore> store;
  std::shared_ptr<EngineInstaller> installer;
  EngineKit::EngineRegistry registry;
  ReleaseSelector selector;
  PinSource pins;

  // The pins stored in the settings under "orvane.engine.pinned.<engine>";
  // a text that is not a version counts as no pin.
  static PinSource settingsPins(const sys::SettingsStore& settings);

  // The release to install for the engine now, or nothing. Never throws.
  conc::Task<std::optional<EngineManifest::Release>> availableUpdate(OrvaneCore::EngineID engine,
                                                                     EngineManifest manifest) const;
  // Refreshes the manifest (fetching when `force`) and installs what
  // availableUpdate names, engine after engine. One entry per listed engine;
  // every entry is upToDate without a manifest. Never throws.
  conc::Task<std::map<OrvaneCore::EngineID, Outcome>> updateEngines(bool force,
                                                                    std::vector<OrvaneCore::EngineID> engines) const;
};

}  // namespace UpdaterKit
