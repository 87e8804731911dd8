// Keeping the engine builds current from the application: the check of the
// engines manifest with the installs it makes due (one engine after another,
// with progress and failures shown), the facts derived from the installed
// builds, rolling an engine back, pinning a version and the versions offered.
#include <EngineKit/EngineAdapter.hpp>
#include <EngineKit/EngineManager.hpp>
#include <EngineKit/EngineRegistry.hpp>
#include <UpdaterKit/EngineInstallError.hpp>
#include <UpdaterKit/EngineInstaller.hpp>
#include <UpdaterKit/EngineProbe.hpp>
#include <UpdaterKit/EngineUpdater.hpp>
#include <UpdaterKit/ManifestStore.hpp>
#include <conc/TaskHandle.hpp>

#include <Orvane/state/AppState.hpp>
#include <Orvane/downloads/EngineUpdates.hpp>
#include <Orvane/downloads/NetworkRequests.hpp>
#include <Orvane/state/UserFacingErrors.hpp>

namespace Orvane {

using EngineKit::EngineInstall;
using OrvaneCore::EngineID;
using OrvaneCore::EngineVersion;
using OrvaneCore::UserFacingError;

namespace {

std::string engineDisplayName(EngineID engine) { return engine == EngineID::mlx ? "MLX" : "llama.cpp"; }
std::string engineRawName(EngineID engine) { return std::string(OrvaneCore::rawValue(engine)); }

// The registry the state was given, else the engine manager's, else one that
// finds no build.
EngineKit::EngineRegistry registryOf(const AppStateServices& services) {
  if (services.engineRegistry) return *services.engineRegistry;
  if (services.engine) return services.engine->configuration().registry;
  return EngineKit::EngineRegistry(std::filesystem::path(), std::nullopt);
}

// The probe can take up to the given number of seconds, so it runs on the pool and leaves the main
// executor free. The install is taken by value because the coroutine runs on after the hop.
conc::Task<std::optional<UpdaterKit::EngineProbe::Report>> probeOffMain(EngineInstall install, double seconds) {
  co_await conc::hopTo(conc::globalExecutor());
  co_return UpdaterKit::EngineProbe::report(install, seconds);
}

}  // namespace

std::function<void(std::uint64_t)> EngineUpdates::engineInstallProgressReporter(EngineID engine) {
  // A weak pointer, so that a callback the installer still holds does not keep the state alive.
  // The callback itself only posts; the state is locked and changed on the main executor.
  std::weak_ptr<AppState> weak = state_.weak_from_this();
  conc::Executor* main = &state_.mainExecutor();
  return [weak, main, engine](std::uint64_t received) {
    main->post([weak, engine, received] {
      const auto self = weak.lock();
      if (!self) return;
      // The map is copied, changed and set as a whole, since the state's value is replaced through
      // set.
      auto all = self->models.engineInstallProgress();
      const auto found = all.find(engine);
      if (found == all.end()) return;
      found->second.receivedBytes = received;
      self->models.engineInstallProgress.set(std::move(all));
    });
  };
}

// Built anew on each call from the current services and defaults. The release selector is made the
// same way as in engineVersions, so the updates installed and the versions offered are chosen
// under the same environment.
UpdaterKit::EngineUpdater EngineUpdates::makeEngineUpdater() const {
  return UpdaterKit::EngineUpdater{
      state_.services().manifestStore,
      state_.services().engineInstaller,
      registryOf(state_.services()),
      UpdaterKit::ReleaseSelector(UpdaterKit::ReleaseSelector::Environment::current(state_.defaults())),
      UpdaterKit::EngineUpdater::settingsPins(state_.defaults()),
  };
}

conc::Task<void> EngineUpdates::checkEngines(bool force) {
  // There is no suspension between this test and the setting of the flag below, so two checks
  // started on the main executor cannot both get past it. A forced check is turned away here as
  // well.
  if (state_.models.isCheckingEngines()) co_return;
  // An unforced check waits until onboarding has reached "done"; a step that was never stored
  // counts as not done. Force skips this gate.
  if (!force && state_.settings().onboardingStep() != std::optional<std::string>("done")) co_return;
  const auto store = state_.services().manifestStore;
  const auto installer = state_.services().engineInstaller;
  if (!store || !installer) co_return;
  // Held for the whole check: the flag must be cleared at its end.
  const auto self = state_.shared_from_this();
  state_.models.isCheckingEngines.set(true);

  const auto state = co_await network_.withNetworkActivity(NetworkActivity::engines, store->refresh(force));
  // A refresh that brings no manifest leaves the earlier one in the state and installs nothing,
  // but the time of the check is still recorded and the installed builds are still read again
  // below.
  if (state.manifest) state_.models.engineManifest.set(state.manifest);
  state_.models.engineLastChecked.set(std::chrono::system_clock::now());

  if (state.manifest) {
    const auto updater = makeEngineUpdater();
    for (const EngineID engine : EngineKit::EngineRegistry::knownEngines) {
      const auto release = co_await updater.availableUpdate(engine, *state.manifest);
      if (!release) continue;
      // The old version is turned into text before the install starts. The iterator points into
      // the state's map and must not be used after a co_await, during which that map may be
      // replaced.
      const auto installed = state_.models.engineInstalls().find(engine);
      const std::string from =
          installed == state_.models.engineInstalls().end() ? "none" : installed->second.version.description();
      const std::string to = release->version.description();
      {
        // The entry has to exist before the install begins, because the progress reporter drops
        // bytes for an engine that has none. It starts at 0 received out of the archive's size.
        auto progress = state_.models.engineInstallProgress();
        progress[engine] = EngineInstallProgress{engine, release->version, 0, release->archive.sizeBytes};
        state_.models.engineInstallProgress.set(std::move(progress));
      }
      // The outcome is kept per engine: a failed install sets the status, and the loop goes on to
      // the next engine.
      bool succeeded = false;
      std::optional<UserFacingError> failure;
      try {
        co_await network_.withNetworkActivity(
            NetworkActivity::engines, installer->install(*release, engine, engineInstallProgressReporter(engine)));
        succeeded = true;
        if (state_.log()) state_.log()->info("engine " + engineRawName(engine) + " updated to " + to);
      } catch (const UpdaterKit::EngineInstallError& e) {
        if (state_.log()) {
          state_.log()->error("engine " + engineRawName(engine) + " " + to + " install failed: " + e.message());
        }
        failure = UserFacingError::engineUpdateFailed(engineDisplayName(engine), e.message());
      } catch (const std::exception& e) {
        failure = UserFacingError::engineUpdateFailed(engineDisplayName(engine), e.what());
      }
      if (failure) state_.status.status.set(StatusItem::error(*failure));
      {
        // Removed after success and failure alike, which ends the progress display and makes late
        // reports from this install fall away.
        auto progress = state_.models.engineInstallProgress();
        progress.erase(engine);
        state_.models.engineInstallProgress.set(std::move(progress));
      }
      // Sent for failed installs too, with the version that was aimed at. An engine that had no
      // build reports "none" as its old version.
      TelemetryEvent usage;
      usage.kind = TelemetryEvent::Kind::engineUpdate;
      usage.updateEngine = engineRawName(engine);
      usage.updateFrom = from;
      usage.updateTo = to;
      usage.updateSucceeded = succeeded;
      state_.telemetry().send(usage);
    }
  }

  // One refresh after the loop covers all the installs. The checking flag is cleared only after
  // it, so the derived facts are up to date by the time the check counts as finished.
  co_await refreshEngineInstalls();
  state_.models.isCheckingEngines.set(false);
}

conc::Task<void> EngineUpdates::refreshEngineInstalls() {
  const auto registry = registryOf(state_.services());
  // A local copy, which the loops below can go on walking across their suspension points whatever
  // happens to the state meanwhile.
  const auto installs = registry.installs();
  ModelsState::ByEngine<EngineInstall> byEngine(installs.begin(), installs.end());
  state_.models.engineInstalls.set(byEngine);

  ModelsState::ByEngine<EngineKit::EngineCapabilities> capabilities;
  for (const auto& [engine, install] : installs) {
    try {
      capabilities[engine] =
          EngineKit::EngineAdapters::adapter(install)->descriptor(install.executableURL).capabilities;
    } catch (const std::exception&) {
      // No adapter for this build: it has no entry.
    }
  }
  // Starts from the built-in support, and an engine's architectures are replaced only when its
  // build or the manifest names them.
  CatalogKit::EngineSupport support = CatalogKit::EngineSupport::builtIn();
  if (const auto mlx = installs.find(EngineID::mlx); mlx != installs.end()) {
    // The probe's answer overrides the capabilities the adapter gave for MLX. If the probe gives
    // no report, the adapter's capabilities and the built-in architectures stay.
    if (const auto report = co_await probeOffMain(mlx->second, engineProbeSeconds)) {
      capabilities[EngineID::mlx] = report->capabilities;
      if (report->modelTypes) support.architectures[EngineID::mlx] = *report->modelTypes;
    }
  }
  // The llama.cpp architectures are looked up in the manifest for the installed build, so without
  // a manifest the built-in ones remain.
  if (const auto llama = installs.find(EngineID::llamaCpp); llama != installs.end() && state_.models.engineManifest()) {
    if (auto names = UpdaterKit::EngineProbe::manifestArchitectures(llama->second, state_.models.engineManifest())) {
      support.architectures[EngineID::llamaCpp] = std::move(*names);
    }
  }
  state_.models.engineCapabilities.set(std::move(capabilities));
  state_.models.engineSupport.set(std::move(support));

  ModelsState::ByEngine<std::optional<EngineVersion>> targets;
  if (const auto installer = state_.services().engineInstaller) {
    for (const auto& [engine, install] : installs) {
      // Only builds whose source is installed are asked for a rollback target. A build from
      // another source has no entry, while an installed one with no target, or whose query threw,
      // has an entry with an empty value.
      if (install.source != EngineInstall::Source::installed) continue;
      std::optional<EngineVersion> target;
      try {
        target = co_await installer->rollbackTarget(engine);
      } catch (const std::exception&) {
        target.reset();
      }
      targets[engine] = target;
    }
  }
  state_.models.engineRollbackTargets.set(std::move(targets));
}

conc::Task<void> EngineUpdates::rollBackEngine(EngineID engine) {
  const auto installer = state_.services().engineInstaller;
  if (!installer) co_return;
  const auto self = state_.shared_from_this();
  // Read before the rollback, because the refresh afterwards replaces the installs and the version
  // being left could no longer be found.
  std::optional<EngineVersion> abandoned;
  if (const auto found = state_.models.engineInstalls().find(engine); found != state_.models.engineInstalls().end()) {
    abandoned = found->second.version;
  }
  std::optional<EngineVersion> returned;
  std::optional<UserFacingError> failure;
  try {
    returned = co_await installer->rollBack(engine);
  } catch (const UpdaterKit::EngineInstallError& e) {
    failure = UserFacingError::engineUpdateFailed(engineDisplayName(engine), e.message());
  } catch (const std::exception& e) {
    failure = UserFacingError::unknown(e.what());
  }
  // After a failure neither the health record nor the derived facts are touched.
  if (failure) {
    state_.status.status.set(StatusItem::error(*failure));
    co_return;
  }
  // The reset is for the version just left, not for the one now in use.
  if (abandoned) state_.engineHealth().reset(engine, *abandoned);
  co_await refreshEngineInstalls();
  // The version named in the message is the one the rollback returned, else the one the refreshed
  // installs show, else the word "bundled". The refresh must come first for the second case to
  // name the current build.
  std::string version = "bundled";
  if (returned) {
    version = returned->description();
  } else if (const auto now = state_.models.engineInstalls().find(engine);
             now != state_.models.engineInstalls().end()) {
    version = now->second.version.description();
  }
  state_.status.status.set(StatusItem::error(UserFacingError::engineRolledBack(engineDisplayName(engine), version)));
}

void EngineUpdates::pinEngine(std::optional<EngineVersion> version, EngineID engine) {
  state_.settings().setPinnedEngineVersion(version ? std::optional(version->description()) : std::nullopt, engine);
  // The check is forced so that it also runs before onboarding is done. It starts after the pin is
  // stored and runs in its own task, so this call does not wait for it.
  conc::spawn(state_.mainExecutor(), checkEngines(true));
}

// The selector's candidates in the selector's order; empty while no manifest has been loaded.
std::vector<EngineVersion> EngineUpdates::engineVersions(EngineID engine) const {
  const auto& manifest = state_.models.engineManifest();
  if (!manifest) return {};
  const UpdaterKit::ReleaseSelector selector(UpdaterKit::ReleaseSelector::Environment::current(state_.defaults()));
  std::vector<EngineVersion> versions;
  for (const auto& release : selector.candidates(engine, *manifest)) versions.push_back(release.version);
  return versions;
}

}  // namespace Orvane
