/*
 * Runs the path from a signed manifest on a local test hub to an active engine build, and back
 * again when that build keeps failing. The first test decodes a manifest itself and checks only
 * which build is offered. The other two publish releases through the hub, so the updater takes
 * them from its store, and the installer downloads and activates them. The rig owns the temporary
 * folders, hub, key, installer and pins; the updaters it hands out share them. Builds must be
 * served before the manifest is published, since each release carries its archive's size and hash.
 */
#include <UpdaterKit/EngineUpdater.hpp>

#include <gtest/gtest.h>

#include <EngineKit/EngineManager.hpp>
#include <UpdaterKit/EngineHealthTracker.hpp>

#include <fstream>

#include "../EngineKit/PidNamespace.hpp"

#include "InstallFixtures.hpp"

namespace UpdaterKit {
namespace {

namespace fs = std::filesystem;
using installfixtures::InstallRig;
using OrvaneCore::EngineID;
using OrvaneCore::EngineVersion;
using Outcome = EngineUpdater::Outcome;

EngineVersion updVersion(const char* text) { return *EngineVersion::parse(text); }

// Gives the manifest JSON for a release made by serve(), so the hash and size match the packed
// archive unless the test changes them first. Only the version and archive are taken from the
// release; the channel is written as "stable" whatever the release holds.
std::string updRelease(const EngineManifest::Release& release) {
  return nlohmann::json{
      {"version", release.version.description()},
      {"channel", "stable"},
      {"archive",
       {{"url", release.archive.url}, {"size_bytes", release.archive.sizeBytes}, {"sha256", release.archive.sha256}}}}
      .dump();
}

// The installer rig with a manifest store on the same hub, a registry on its
// installs folder (shipped builds in "helpers") and pins set in the test.
struct UpdaterRig : InstallRig {
  fs::path helpers = temp.path() / "helpers";
  std::shared_ptr<ManifestStore> store;
  // Shared with the lookup inside each updater, so a pin set after updater() was called is still
  // seen.
  std::shared_ptr<std::map<EngineID, EngineVersion>> pinned = std::make_shared<std::map<EngineID, EngineVersion>>();

  // The clock is fixed a month after the date that publish() writes into its manifests, so the
  // result doesn't depend on the day the tests run.
  UpdaterRig() {
    store = std::make_shared<ManifestStore>(
        ManifestStore::Configuration{hub.catalogueURL(), installs, key.verifier(), 86400}, http::Session::standard(),
        [] { return *OrvaneCore::parseISO8601("2026-06-01T00:00:00Z"); }, log.logger("engine-manifest"));
  }
  // Each call builds a new updater over the same store, installer, folders and pins. What one
  // updater installs or blocks is therefore visible to the next, and a test can call this anew for
  // each step.
  EngineUpdater updater() {
    return EngineUpdater{
        store, installer, EngineKit::EngineRegistry(helpers, installs),
        ReleaseSelector({*OrvaneCore::SemanticVersion::parse("2.0.0"), EngineManifest::Channel::stable(),
                         ReleaseSelector::Environment::defaultEngineAPIs()}),
        [pins = pinned](EngineID engine) -> std::optional<EngineVersion> {
          // An engine without an entry has no pin, and nullopt tells the updater so.
          const auto found = pins->find(engine);
          if (found == pins->end()) return std::nullopt;
          return found->second;
        }};
  }
  // Publishes a signed manifest of these releases (joined JSON objects).
  void publish(const std::string& llamaReleases, const std::string& mlxReleases) {
    // An empty `mlxReleases` leaves the engine out altogether instead of listing it with no
    // releases.
    std::string engines = "\"llama.cpp\": " + fixtures::manifestEngine(llamaReleases);
    if (!mlxReleases.empty()) engines += ", \"mlx\": " + fixtures::manifestEngine(mlxReleases);
    const auto document = fixtures::manifestDocument(engines, "2026-05-01T00:00:00Z");
    hub.setCatalogue(document);
    // The hub's fault hook is used here to serve a good answer: status 200 with the signature as
    // the body. The signature covers the exact bytes given to setCatalogue, so both must come from
    // the same `document` string.
    hub.setFault(std::string(testsupport::TestHub::cataloguePath) + ".sig",
                 {200, key.signature(document), "application/octet-stream"});
  }
  // An installed build, made active, with a program the registry accepts.
  void activeBuild(const std::string& version) {
    // The script reports build 1 for every version. The version under test is the one in the
    // folder name and in current.json, and those two must agree for the build to count as active.
    installfixtures::putFile(installs / "llama.cpp" / version / "llama-server", installfixtures::llamaScript(1), true);
    EngineKit::EngineRegistry::writeCurrent({{"llama.cpp", version}}, installs);
  }
};

TEST(EngineUpdater, ChoosesTheBuildToInstall) {
  const auto manifest = EngineManifest::decode(fixtures::manifestDocument(
      "\"llama.cpp\": " +
      fixtures::manifestEngine(fixtures::manifestRelease("b12455") + ", " + fixtures::manifestRelease("b12460"))));
  // A null `installed` means no active build, a null `pin` no pin, and a null `offered` that no
  // update is expected. In the last row b12451 is active and b12455 blocked, so b12460 is offered;
  // in the row above it b12460 is blocked and b12455 is not offered in its place.
  const struct {
    const char* installed;
    const char* pin;
    std::vector<const char*> blocked;
    const char* offered;
  } cases[] = {
      {nullptr, nullptr, {}, "b12460"},           {"b12460", nullptr, {}, nullptr},
      {"b12470", nullptr, {}, nullptr},            // no downgrade without a pin
      {"b12460", "b12455", {"b12455"}, "b12455"},  // a pin ignores the blocked list
      {"b12460", "b12460", {}, nullptr},           // pinned and installed
      {nullptr, "b12999", {}, nullptr},            // a pin the manifest does not offer
      {nullptr, nullptr, {"b12460"}, nullptr},     // no fallback to an older build
      {"b12451", nullptr, {"b12455"}, "b12460"},
  };
  for (const auto& c : cases) {
    // A new rig for each case, because blocked versions, pins and the active build would otherwise
    // carry over into the next row.
    UpdaterRig rig;
    if (c.installed) rig.activeBuild(c.installed);
    if (c.pin) (*rig.pinned)[EngineID::llamaCpp] = updVersion(c.pin);
    for (const auto* v : c.blocked) rig.await(rig.installer->block(updVersion(v), EngineID::llamaCpp));
    const auto offered = rig.await(rig.updater().availableUpdate(EngineID::llamaCpp, manifest));
    // Both sides become text, with "none" for no offer, so a mismatch prints readable versions.
    EXPECT_EQ(offered ? offered->version.description() : "none", c.offered ? c.offered : "none")
        << (c.installed ? c.installed : "-") << " pin " << (c.pin ? c.pin : "-");
  }
}

TEST(EngineUpdater, UpdatesEngineAfterEngine) {
  UpdaterRig rig;
  const std::vector<EngineID> both{EngineID::llamaCpp, EngineID::mlx};
  // No manifest (the server has none): nothing is installed.
  EXPECT_EQ(
      rig.await(rig.updater().updateEngines(true, both)),
      (std::map<EngineID, Outcome>{{EngineID::llamaCpp, Outcome::upToDate()}, {EngineID::mlx, Outcome::upToDate()}}));
  // An empty engine list means no engines, not all of them.
  EXPECT_TRUE(rig.await(rig.updater().updateEngines(true, {})).empty());

  // The first engine fails, the second is still installed.
  auto llama = rig.serve("b12451", rig.llamaBuild(12451));
  // Changed after serve(), so the archive on the hub is intact and downloads normally; only the
  // hash the manifest promises differs. The value keeps the 64 digits of a SHA-256, so the failure
  // comes from the comparison and not from its form.
  llama.archive.sha256 = std::string(64, 'a');
  const auto helper = rig.serve("1.4.0", rig.helperBuild("1.4.0"));
  rig.publish(updRelease(llama), updRelease(helper));
  EXPECT_EQ(rig.await(rig.updater().updateEngines(true, both)),
            (std::map<EngineID, Outcome>{
                {EngineID::llamaCpp, Outcome::failed(updVersion("b12451"), EngineInstallError::checksumMismatch())},
                {EngineID::mlx, Outcome::installed(updVersion("1.4.0"))}}));
  // Installed and current: nothing more to do for MLX.
  EXPECT_EQ(rig.await(rig.updater().updateEngines(true, {EngineID::mlx})),
            (std::map<EngineID, Outcome>{{EngineID::mlx, Outcome::upToDate()}}));
}

TEST(EngineUpdater, EndToEndWithRollBack) {
  ORVANE_IN_PID_NAMESPACE();
  UpdaterRig rig;
  // The shipped builds, and signed archives of the llama.cpp stand-in and a
  // helper build.
  installfixtures::putFile(rig.helpers / "llama-cpp" / "b12451" / "llama-server", installfixtures::llamaScript(12451),
                           true);
  // The copied program is the same binary whatever the build, so the number comes from this file:
  // the test later expects "build 12460" from "--version".
  const auto llamaFolder = rig.buildFolder({{"stand-in-build", "12460"}});
  fs::copy_file(ORVANE_FAKE_LLAMA_SERVER, llamaFolder / "llama-server");
  // Signing comes last because signBuild lists and hashes what the folder holds at that moment. A
  // file copied in afterwards would be missing from the signed list.
  installfixtures::signBuild(llamaFolder, rig.key);
  const auto llama = rig.serve("b12460", llamaFolder);
  const auto helper = rig.serve("1.4.0", rig.helperBuild("1.4.0"));
  rig.publish(updRelease(llama), updRelease(helper));

  const auto outcomes = rig.await(rig.updater().updateEngines(false, {EngineID::llamaCpp, EngineID::mlx}));
  EXPECT_EQ(outcomes, (std::map<EngineID, Outcome>{{EngineID::llamaCpp, Outcome::installed(updVersion("b12460"))},
                                                   {EngineID::mlx, Outcome::installed(updVersion("1.4.0"))}}));
  // Compared as parsed JSON, so spacing and key order in current.json don't matter.
  EXPECT_EQ(nlohmann::json::parse(rig.current()), nlohmann::json({{"llama.cpp", "b12460"}, {"mlx", "1.4.0"}}));

  // The registry now runs the downloaded stand-in.
  const auto registry = rig.updater().registry;
  const auto active = registry.install(EngineID::llamaCpp);
  ASSERT_TRUE(active);
  EXPECT_EQ(active->source, EngineKit::EngineInstall::Source::installed);
  EXPECT_EQ(active->executableURL, rig.installs / "llama.cpp" / "b12460" / "llama-server");
  const auto ran = runTimedProcess(active->executableURL, {"--version"}, 10);
  EXPECT_NE(ran.output.find("build 12460"), std::string::npos);
  {
    // The engine manager starts that build for a model.
    std::ofstream(rig.installs / "model.gguf") << "";
    // Short polling and a short grace period keep starting and stopping the engine from slowing
    // the test.
    EngineKit::EngineProcess::Timeouts timeouts;
    timeouts.pollInterval = std::chrono::milliseconds(20);
    timeouts.terminateGrace = std::chrono::milliseconds(300);
    auto manager =
        EngineKit::EngineManager::make({registry, std::nullopt, std::nullopt, {}, timeouts, 2});
    EngineKit::LoadRequest request;
    request.modelID = OrvaneCore::OrvaneModelID("m");
    request.modelURL = rig.installs / "model.gguf";
    request.format = OrvaneCore::ModelFormat::gguf;
    request.contextLength = 4096;
    const auto loaded = rig.await(manager->load(request));
    EXPECT_EQ(loaded.engine.version, "b12460");
    EXPECT_EQ(loaded.engine.executableURL, active->executableURL);
    // Stops the engine process before the rollback below takes its build out of use.
    rig.await(manager->stopAll());
  }

  // Loads keep failing on it: the second failure offers a rollback, the third
  // rolls back to the shipped build, which is then blocked.
  EngineHealthTracker health(rig.installs);
  // recordFailure only returns a verdict. Acting on it is the caller's part, which is why the test
  // calls rollBack itself after the third one.
  EXPECT_EQ(health.recordFailure(*active).kind, EngineHealthTracker::Verdict::Kind::healthy);
  EXPECT_EQ(health.recordFailure(*active).kind, EngineHealthTracker::Verdict::Kind::offerRollback);
  EXPECT_EQ(health.recordFailure(*active).kind, EngineHealthTracker::Verdict::Kind::rollBack);
  // The downloaded build was the only one installed, so no earlier download takes over and the
  // result is nullopt.
  EXPECT_EQ(rig.await(rig.installer->rollBack(EngineID::llamaCpp)), std::nullopt);
  // The same registry object as before the rollback, so its answer must follow the changed
  // installs folder.
  const auto after = registry.install(EngineID::llamaCpp);
  ASSERT_TRUE(after);
  EXPECT_EQ(after->source, EngineKit::EngineInstall::Source::bundled);
  // The manifest in the store still lists b12460, which is newer than the shipped b12451. That
  // nothing is offered shows the block at work; without it the failing build would be installed
  // again.
  EXPECT_EQ(rig.await(rig.updater().availableUpdate(EngineID::llamaCpp, *rig.await(rig.store->state()).manifest)),
            std::nullopt);
}

}  // namespace
}  // namespace UpdaterKit
