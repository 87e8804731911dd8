// Engine checks from the application: the real manifest store and installer
// against the local hub with signed stand-in builds, the real registry, and
// the real helper's probe; the root state on a manual main executor.
#include <gtest/gtest.h>

#include "support/PumpMain.hpp"

#include <thread>

#include <CatalogKit/EngineSupport.hpp>
#include <UpdaterKit/EngineProbe.hpp>
#include <UpdaterKit/EngineUpdater.hpp>
#include <UpdaterKit/ManifestStore.hpp>
#include <conc/MainExecutor.hpp>
#include <http/Session.hpp>
#include <sys/SettingsStore.hpp>

#include <Orvane/state/AppState.hpp>
#include <Orvane/launch/AppFlows.hpp>

#include "../UpdaterKit/InstallFixtures.hpp"

namespace enginecheckstest {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using OrvaneCore::EngineID;
using OrvaneCore::EngineVersion;
using OrvaneCore::UserFacingError;
using UpdaterKit::EngineManifest;

// Keeps the engineUpdate events in the order they were sent and drops the other kinds, so a test
// can tell by index which engine was tried first.
struct EngineTelemetry : Orvane::Telemetry {
  std::vector<Orvane::TelemetryEvent> updates;
  void send(const Orvane::TelemetryEvent& e) override {
    if (e.kind == Orvane::TelemetryEvent::Kind::engineUpdate) updates.push_back(e);
  }
};

// Takes its values from the release as it stands at the call, so a field changed beforehand, such
// as the archive's sha256, is published with the change.
std::string engineReleaseJSON(const EngineManifest::Release& release) {
  return nlohmann::json{
      {"version", release.version.description()},
      {"channel", "stable"},
      {"archive",
       {{"url", release.archive.url}, {"size_bytes", release.archive.sizeBytes}, {"sha256", release.archive.sha256}}}}
      .dump();
}

// Member order matters. The paths, settings and services are initialised before state is built
// from them in the constructor, and C++ destroys members in reverse, so the fixture lets go of
// state before main, clock and defaults. The temporary folder, the hub and the installer belong to
// the base and outlive them all.
struct EngineFixture : UpdaterKit::installfixtures::InstallRig {
  fs::path helpers = temp.path() / "helpers";
  sys::SettingsStore defaults{temp.path() / "config" / "settings.json"};
  Orvane::AppSettings settings{defaults};
  conc::MainExecutor main;
  conc::ManualClock clock;
  std::shared_ptr<UpdaterKit::ManifestStore> store;
  std::shared_ptr<EngineTelemetry> telemetry = std::make_shared<EngineTelemetry>();
  std::shared_ptr<Orvane::AppState> state;
  std::map<std::string, int> announced;
  // Declared last so that it is destroyed first: the observer behind it writes to announced
  // through this.
  Orvane::ObservationRegistrar::Token token;

  EngineFixture() {
    fs::create_directories(helpers);
    // The verifier comes from the key that publish() signs with, which is why published catalogues
    // are accepted. The store reads the system clock, not the manual clock given to the state.
    store = std::make_shared<UpdaterKit::ManifestStore>(
        UpdaterKit::ManifestStore::Configuration{hub.catalogueURL(), installs, key.verifier(), 86400},
        http::Session::standard(), [] { return std::chrono::system_clock::now(); }, log.logger("engine-manifest"));
    const auto locations = Orvane::AppLocations::from(sys::Folders::under(temp.path()));
    // The registry gets two roots: helpers for shipped builds, and installs, the same folder the
    // manifest store is given. A test therefore makes a shipped build simply by putting a file
    // under helpers.
    state = Orvane::makeAppState(Orvane::AppStateServices{
        .defaults = defaults,
        .settings = settings,
        .mainExecutor = main,
        .clock = clock,
        .locations = locations,
        .engineRegistry = std::make_shared<EngineKit::EngineRegistry>(helpers, installs),
        .manifestStore = store,
        .engineInstaller = installer,
        .modelsRoot = StorageKit::ModelsRoot(temp.path() / "models"),
        .pastedPictures = OrvaneCore::PastedPictures{locations.pastedPicturesFolder()},
        .telemetry = telemetry,
        .log = log.logger("app"),
    });
    // Counts changes by property name from here on; whatever was announced while the state was
    // being built is not in the map.
    token = state->registrar().observe([this](std::string_view p) { ++announced[std::string(p)]; });
  }

  template <class Pred>
  bool pumpUntil(Pred done, std::chrono::milliseconds limit = 30s) {
    // Work queued on main moves only while the test thread pumps it, so waiting for a flow has to
    // go through here or runUntilIdle(). A plain sleep would leave the queue standing.
    return TestSupport::pumpUntil(main, done, limit);
  }
  void run(conc::Task<void> task) {
    // The result is taken only once the task is done, so the pumping thread does not wait on work
    // that it must run itself. A failed ASSERT leaves just this function: after a timeout the
    // calling test carries on.
    auto handle = conc::spawn(main, std::move(task));
    ASSERT_TRUE(pumpUntil([&] { return handle.isDone(); }));
    handle.get();
  }
  // An empty mlxReleases leaves the mlx entry out altogether.
  void publish(const std::string& llamaReleases, const std::string& mlxReleases) {
    std::string engines = "\"llama.cpp\": " + UpdaterKit::fixtures::manifestEngine(llamaReleases);
    if (!mlxReleases.empty()) engines += ", \"mlx\": " + UpdaterKit::fixtures::manifestEngine(mlxReleases);
    const auto document = UpdaterKit::fixtures::manifestDocument(engines, "2026-05-01T00:00:00Z");
    hub.setCatalogue(document);
    // The signature covers exactly the bytes served as the catalogue, so both have to be set from
    // the same string. setFault is used here with status 200, as a way to serve an ordinary answer
    // at the ".sig" path.
    hub.setFault(std::string(testsupport::TestHub::cataloguePath) + ".sig",
                 {200, key.signature(document), "application/octet-stream"});
  }
  // Null without a status as well as for a status that holds no error. The pointer leads into the
  // current status, so it should be read before anything else changes that status.
  const UserFacingError* shownError() const {
    const auto& s = state->status.status();
    return s ? s->errorValue() : nullptr;
  }
};

TEST(EngineChecks, GateThenOneCheckInstallsEngineAfterEngine) {
  EngineFixture f;
  // No onboarding step is stored yet, so this unforced check ends without a request and without a
  // time of last check.
  f.run(f.state->flows().engines.checkEngines(false));
  EXPECT_FALSE(f.state->models.engineLastChecked()) << "onboarding not done: no check";
  EXPECT_EQ(f.hub.requestCount(), 0u);

  // llama.cpp's archive does not match its digest; MLX's installs.
  auto llama = f.serve("b12451", f.llamaBuild(12451));
  // 64 hex digits is the length of a SHA-256, so the entry is well formed and only the comparison
  // with the downloaded archive can fail.
  llama.archive.sha256 = std::string(64, 'a');
  const auto helper = f.serve("1.4.0", f.helperBuild("1.4.0"));
  f.publish(engineReleaseJSON(llama), engineReleaseJSON(helper));
  f.settings.onboardingStep.set("welcome");

  auto first = conc::spawn(f.main, f.state->flows().engines.checkEngines(true));
  // Takes the first check up to where it waits for work elsewhere, with isCheckingEngines() up.
  // The second check has to start in that state to show that it gives way.
  f.main.runUntilIdle();
  ASSERT_TRUE(f.state->models.isCheckingEngines());
  auto second = conc::spawn(f.main, f.state->flows().engines.checkEngines(true));
  f.main.runUntilIdle();
  EXPECT_TRUE(second.isDone()) << "a second check returns at once";
  ASSERT_TRUE(f.pumpUntil([&] { return first.isDone(); }, 60s));
  first.get();

  EXPECT_FALSE(f.state->models.isCheckingEngines());
  EXPECT_TRUE(f.state->models.engineManifest());
  EXPECT_TRUE(f.state->models.engineLastChecked());
  EXPECT_TRUE(f.state->models.engineInstallProgress().empty());
  // Two engines with two changes each, the entry set and then removed, make 4. Progress reports in
  // between can add more, hence "at least".
  EXPECT_GE(f.announced["engineInstallProgress"], 4) << "an entry made and removed per engine";
  EXPECT_TRUE(f.state->downloads.networkActivity().empty());
  // One event per engine, in the order tried. The failure of llama.cpp at index 0 does not keep
  // mlx at index 1 from being installed.
  ASSERT_EQ(f.telemetry->updates.size(), 2u);
  EXPECT_EQ(f.telemetry->updates[0].updateEngine, "llama.cpp");
  EXPECT_FALSE(f.telemetry->updates[0].updateSucceeded);
  EXPECT_EQ(f.telemetry->updates[0].updateFrom, "none");
  EXPECT_EQ(f.telemetry->updates[1].updateEngine, "mlx");
  EXPECT_EQ(f.telemetry->updates[1].updateTo, "1.4.0");
  EXPECT_TRUE(f.telemetry->updates[1].updateSucceeded);
  ASSERT_TRUE(f.shownError());
  EXPECT_EQ(f.shownError()->kind(), UserFacingError::Case::engineUpdateFailed);
  EXPECT_NE(f.shownError()->message().find("The llama.cpp engine couldn't be updated"), std::string::npos);
  EXPECT_TRUE(f.logged("engine mlx updated to 1.4.0"));
  EXPECT_TRUE(f.logged("engine llama.cpp b12451 install failed: "));

  // The installed stand-in helper's probe names its model types.
  ASSERT_EQ(f.state->models.engineInstalls().count(EngineID::mlx), 1u);
  EXPECT_EQ(f.state->models.engineSupport().architectures.at(EngineID::mlx), std::set<std::string>{"llama"});
  // The key is present but its value is empty: a downloaded build without an older one. A shipped
  // build has no key at all, as the last test shows.
  ASSERT_EQ(f.state->models.engineRollbackTargets().count(EngineID::mlx), 1u);
  EXPECT_FALSE(f.state->models.engineRollbackTargets().at(EngineID::mlx)) << "nothing to go back to";
  EXPECT_EQ(f.state->flows().engines.engineVersions(EngineID::mlx), std::vector<EngineVersion>{helper.version});

  // Rolling back forgets the failures of the abandoned build and names the
  // shipped build.
  const auto install = f.state->models.engineInstalls().at(EngineID::mlx);
  // One failure is recorded first, so that the 0 after the rollback shows a count that was cleared
  // and not one that was never raised. install is a copy, because the rollback removes the entry
  // it came from.
  f.state->engineHealth().recordFailure(install);
  f.run(f.state->flows().engines.rollBackEngine(EngineID::mlx));
  EXPECT_EQ(f.state->engineHealth().failureCount(EngineID::mlx, install.version), 0);
  ASSERT_TRUE(f.shownError());
  EXPECT_EQ(*f.shownError(), UserFacingError::engineRolledBack("MLX", "bundled"));
  // The helpers folder is empty in this test, so no mlx build takes the place of the one given up.
  EXPECT_EQ(f.state->models.engineInstalls().count(EngineID::mlx), 0u);
}

TEST(EngineChecks, OfflineCheckKeepsTheManifestAndPinsStartAForcedCheck) {
  EngineFixture f;
  EXPECT_TRUE(f.state->flows().engines.engineVersions(EngineID::llamaCpp).empty()) << "no manifest";
  const auto kept = EngineManifest::decode(UpdaterKit::fixtures::manifestDocument(
      "\"llama.cpp\": " + UpdaterKit::fixtures::manifestEngine(UpdaterKit::fixtures::manifestRelease("b12460"))));
  // Set directly, without a fetch. The hub then answers 503, so the check has nothing to replace
  // it with and the comparison below shows that a failed fetch leaves it alone.
  f.state->models.engineManifest.set(kept);
  f.hub.setFault("/", {503, "down"});
  f.settings.onboardingStep.set("done");
  f.run(f.state->flows().engines.checkEngines(false));
  EXPECT_EQ(f.state->models.engineManifest(), kept);
  // The time is set although the fetch failed: it marks the attempt, not a success.
  EXPECT_TRUE(f.state->models.engineLastChecked());
  EXPECT_FALSE(f.state->status.status()) << "a failed fetch is not shown";

  // Taken before the pin because the pin only starts the check. Waiting for the flag alone would
  // succeed at once, as no check is running yet; the higher count shows that one has begun.
  const std::size_t before = f.hub.requestCount();
  f.state->flows().engines.pinEngine(*EngineVersion::parse("b12455"), EngineID::llamaCpp);
  EXPECT_EQ(f.defaults.string("orvane.engine.pinned.llama.cpp"), "b12455");
  ASSERT_TRUE(f.pumpUntil([&] { return f.hub.requestCount() > before && !f.state->models.isCheckingEngines(); }))
      << "the pin starts a forced check";
  // Counted anew after the first check has ended, so its requests are not taken for those of the
  // check that unpinning starts.
  const std::size_t pinned = f.hub.requestCount();
  f.state->flows().engines.pinEngine(std::nullopt, EngineID::llamaCpp);
  // Unpinning leaves no stored value, rather than an empty text.
  EXPECT_FALSE(f.defaults.string("orvane.engine.pinned.llama.cpp"));
  EXPECT_TRUE(f.pumpUntil([&] { return f.hub.requestCount() > pinned && !f.state->models.isCheckingEngines(); }));
}

TEST(EngineChecks, ProgressReportsReachOnlyARunningInstall) {
  EngineFixture f;
  const auto version = *EngineVersion::parse("b12460");
  auto report = f.state->flows().engines.engineInstallProgressReporter(EngineID::llamaCpp);
  // Stands in for a running install with 0 of 1000 bytes received, since the reporter changes an
  // entry but does not create one.
  f.state->models.engineInstallProgress.set({{EngineID::llamaCpp, {EngineID::llamaCpp, version, 0, 1000}}});
  // Joined before the value is read, so the report has certainly been made and the 0 below can
  // only mean that it is still queued.
  std::thread([&] { report(250); }).join();
  EXPECT_EQ(f.state->models.engineInstallProgress().at(EngineID::llamaCpp).receivedBytes, 0u)
      << "handed to the main executor, not written on the transfer's thread";
  f.main.runUntilIdle();
  EXPECT_EQ(f.state->models.engineInstallProgress().at(EngineID::llamaCpp).receivedBytes, 250u);

  // The install ends and removes its entry while a report is still queued.
  report(900);
  // The entry goes before the queued 900 is run, so the reporter has to look for it when the
  // report is run and not when it is made.
  f.state->models.engineInstallProgress.set({});
  f.main.runUntilIdle();
  EXPECT_TRUE(f.state->models.engineInstallProgress().empty()) << "a late report makes no entry";
}

TEST(EngineChecks, ProbeOfTheRealHelperAndOneThatFails) {
  {
    EngineFixture f;
    fs::create_directories(f.helpers / "mlx" / "1_0_0");
    // A link to the built helper is enough for the registry to list it as a shipped build under
    // helpers/mlx.
    fs::create_symlink(ORVANE_HELPER_PROGRAM, f.helpers / "mlx" / "1_0_0" / "orvane-mlx-helper");
    f.run(f.state->flows().engines.refreshEngineInstalls());
    ASSERT_EQ(f.state->models.engineInstalls().count(EngineID::mlx), 1u);
    const auto& support = f.state->models.engineSupport().architectures;
    ASSERT_EQ(support.count(EngineID::mlx), 1u);
    EXPECT_FALSE(support.at(EngineID::mlx).empty());
    // Probing the same install directly gives the expected values, so the test needs no list of
    // model types that would have to follow the helper.
    const auto probed = UpdaterKit::EngineProbe::report(f.state->models.engineInstalls().at(EngineID::mlx), 10);
    ASSERT_TRUE(probed && probed->modelTypes);
    EXPECT_EQ(support.at(EngineID::mlx), *probed->modelTypes);
    EXPECT_EQ(f.state->models.engineCapabilities().at(EngineID::mlx), probed->capabilities);
    EXPECT_EQ(f.state->models.engineRollbackTargets().count(EngineID::mlx), 0u) << "a shipped build";
  }
  {
    EngineFixture f;
    // Being executable, the script still counts as an install; its exit status 3 makes the probe
    // fail. The build therefore stays listed while the support falls back to the built-in set.
    UpdaterKit::installfixtures::putFile(f.helpers / "mlx" / "1_0_0" / "orvane-mlx-helper", "#!/bin/sh\nexit 3\n",
                                         true);
    f.run(f.state->flows().engines.refreshEngineInstalls());
    ASSERT_EQ(f.state->models.engineInstalls().count(EngineID::mlx), 1u);
    EXPECT_EQ(f.state->models.engineSupport(), CatalogKit::EngineSupport::builtIn());
  }
}

}  // namespace enginecheckstest
