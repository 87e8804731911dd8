/*
 * Checks how ReleaseSelector narrows a manifest to one release, with manifests decoded straight
 * from fixture text, so no signature, server or cache is involved. `candidates` drops releases the
 * application cannot use and orders the rest newest first, `select` picks from those by channel or
 * by pin, and `pendingUpdate` sets the pick against the installed version. Results are compared as
 * "version/channel" text, with "none" for no release, so order and channel are both visible in a
 * failure.
 */
#include <UpdaterKit/ReleaseSelector.hpp>

#include <gtest/gtest.h>

#include <OrvaneCore/ids/AppVersion.hpp>
#include <sys/SettingsStore.hpp>

#include "ManifestFixtures.hpp"
#include "support/TempDirectory.hpp"

namespace UpdaterKit {
namespace {

using fixtures::manifestDocument;
using fixtures::manifestEngine;
using fixtures::manifestRelease;
using OrvaneCore::EngineID;
using OrvaneCore::EngineVersion;
using Channel = EngineManifest::Channel;

// The parse result is dereferenced unchecked, so `text` must be a version the parser accepts.
EngineVersion selVersion(const char* text) { return *EngineVersion::parse(text); }

// Defaults to the stable channel and application 2.0.0, so a test names only what it varies.
ReleaseSelector selector(Channel channel = Channel::stable(), const char* app = "2.0.0") {
  return ReleaseSelector({*OrvaneCore::SemanticVersion::parse(app), std::move(channel),
                          ReleaseSelector::Environment::defaultEngineAPIs()});
}

// A manifest of the given releases (joined release objects) for one engine.
EngineManifest selManifest(const char* engine, const std::string& releases, int api = 1) {
  // `api` becomes the engine's "engineAPI" number, which the selector compares with the set its
  // environment holds for that engine.
  return EngineManifest::decode(manifestDocument(
      std::string("\"") + engine + "\": " + manifestEngine(releases, "\"engineAPI\": " + std::to_string(api))));
}

// Keeps the order of the input, so the expectations check sorting as well as filtering.
std::vector<std::string> versionsOf(const std::vector<EngineManifest::Release>& releases) {
  std::vector<std::string> out;
  for (const auto& r : releases) out.push_back(r.version.description() + "/" + r.channel.rawValue);
  return out;
}

std::string selectedText(const std::optional<EngineManifest::Release>& r) {
  return r ? r->version.description() + "/" + r->channel.rawValue : "none";
}

TEST(ReleaseSelection, CandidatesFilterByInterfaceKindAndMinimums) {
  const auto llama = selManifest("llama.cpp", manifestRelease("b12450") + "," + manifestRelease("b12451") + "," +
                                                  manifestRelease("1.0.0") + "," + manifestRelease("bundled-b13000"));
  // b12450 falls just below the lowest accepted build and b12451 is the first to pass. 1.0.0 is
  // the wrong kind of version for this engine, and the bundled build is left out although its
  // number is the highest.
  EXPECT_EQ(versionsOf(selector().candidates(EngineID::llamaCpp, llama)), (std::vector<std::string>{"b12451/stable"}));
  // The manifest has no mlx entry, which gives an empty list and no error.
  EXPECT_TRUE(selector().candidates(EngineID::mlx, llama).empty());

  const auto mlx = selManifest(
      "mlx", manifestRelease("b13000") + "," + manifestRelease("1.0.0") + "," + manifestRelease("bundled-1.1.0"));
  // The mirror case: for mlx a build number such as b13000 is the wrong kind and 1.0.0 the right
  // one.
  EXPECT_EQ(versionsOf(selector().candidates(EngineID::mlx, mlx)), (std::vector<std::string>{"1.0.0/stable"}));

  // No interface entry for mlx, or an interface the application does not speak.
  auto noMLX = selector();
  // Works on a local copy, so the selectors made by later `selector()` calls keep their mlx entry.
  noMLX.environment.engineAPIs.erase(EngineID::mlx);
  EXPECT_TRUE(noMLX.candidates(EngineID::mlx, mlx).empty());
  EXPECT_FALSE(noMLX.select(EngineID::mlx, mlx, std::nullopt));
  // The manifest states interface 2 while the environment lists only 1.
  EXPECT_TRUE(selector().candidates(EngineID::mlx, selManifest("mlx", manifestRelease("1.0.0"), 2)).empty());

  // A macOS minimum marks a build for the Mac; the application minimum
  // compares with pre-releases below their release.
  const auto minimums = selManifest("mlx", manifestRelease("1.0.0", "stable", R"(, "minMacOS": "15.0")") + "," +
                                               manifestRelease("1.1.0", "stable", R"(, "min_app_version": "2.0.0")"));
  // 1.1.0 asks for application 2.0.0 and gets exactly that, so the minimum is inclusive. 1.0.0
  // drops out for its macOS minimum.
  EXPECT_EQ(versionsOf(selector(Channel::stable(), "2.0.0").candidates(EngineID::mlx, minimums)),
            (std::vector<std::string>{"1.1.0/stable"}));
  // 2.0.0-beta.1 sorts below 2.0.0, so 1.1.0 now fails too and nothing is left.
  EXPECT_TRUE(selector(Channel::stable(), "2.0.0-beta.1").candidates(EngineID::mlx, minimums).empty());
}

TEST(ReleaseSelection, OrderChannelsAndPins) {
  // Document order shuffled: rc.10 above rc.2, both above nothing older.
  const auto mlx = selManifest("mlx", manifestRelease("1.3.0-rc.2", "beta") + "," + manifestRelease("1.2.0") + "," +
                                          manifestRelease("1.3.0-rc.10", "beta"));
  // Pre-release numbers compare as numbers; as text, rc.2 would come above rc.10. The list holds
  // both channels although the selector is set to stable, because the channel matters only in
  // `select`.
  EXPECT_EQ(versionsOf(selector().candidates(EngineID::mlx, mlx)),
            (std::vector<std::string>{"1.3.0-rc.10/beta", "1.3.0-rc.2/beta", "1.2.0/stable"}));
  EXPECT_EQ(selectedText(selector(Channel::stable()).select(EngineID::mlx, mlx, std::nullopt)), "1.2.0/stable");
  EXPECT_EQ(selectedText(selector(Channel::beta()).select(EngineID::mlx, mlx, std::nullopt)), "1.3.0-rc.10/beta");
  // A pin reaches another channel, and a missing pin gives nothing.
  EXPECT_EQ(selectedText(selector().select(EngineID::mlx, mlx, selVersion("1.3.0-rc.2"))), "1.3.0-rc.2/beta");
  // 1.1.0 is not in the manifest, and the selector does not fall back to the newest release.
  EXPECT_EQ(selectedText(selector().select(EngineID::mlx, mlx, selVersion("1.1.0"))), "none");

  const auto onlyBeta = selManifest("mlx", manifestRelease("1.3.0", "beta"));
  EXPECT_EQ(selectedText(selector(Channel::stable()).select(EngineID::mlx, onlyBeta, std::nullopt)), "none");
  // Channel names are case-sensitive: "Beta" is not the beta channel and does not reach its
  // releases.
  EXPECT_EQ(selectedText(selector(Channel{"Beta"}).select(EngineID::mlx, onlyBeta, std::nullopt)), "none");

  // A pin to a version listed only for the Mac gives nothing, not the newest.
  const auto macOnly =
      selManifest("mlx", manifestRelease("1.2.0", "stable", R"(, "minMacOS": "26")") + "," + manifestRelease("1.3.0"));
  EXPECT_EQ(selectedText(selector().select(EngineID::mlx, macOnly, selVersion("1.2.0"))), "none");

  // One version on two channels: beta takes the first in the document.
  const auto twice = selManifest("mlx", manifestRelease("1.4.0", "beta") + "," + manifestRelease("1.4.0", "stable"));
  // Equal versions keep their document order, so swapping the two releases would change this
  // answer.
  EXPECT_EQ(selectedText(selector(Channel::beta()).select(EngineID::mlx, twice, std::nullopt)), "1.4.0/beta");
  EXPECT_EQ(selectedText(selector(Channel::stable()).select(EngineID::mlx, twice, std::nullopt)), "1.4.0/stable");
}

TEST(ReleaseSelection, StoredPinsAndTheApplicationsEnvironment) {
  TestSupport::TempDirectory temp;
  sys::SettingsStore settings(temp.path() / "settings.json");
  const auto mlx = selManifest("mlx", manifestRelease("1.2.0") + "," + manifestRelease("1.3.0"));

  // The key is a fixed prefix followed by the engine's identifier, whose own dot is kept as it is.
  EXPECT_EQ(ReleaseSelector::pinKey(EngineID::llamaCpp), "orvane.engine.pinned.llama.cpp");
  EXPECT_EQ(ReleaseSelector::pinKey(EngineID::mlx), "orvane.engine.pinned.mlx");
  // This overload reads the pin from the settings; with none stored, the newest release wins.
  EXPECT_EQ(selectedText(selector().select(EngineID::mlx, mlx, settings)), "1.3.0/stable");
  settings.set("orvane.engine.pinned.mlx", "1.2.0");
  EXPECT_EQ(selectedText(selector().select(EngineID::mlx, mlx, settings)), "1.2.0/stable");
  settings.set("orvane.engine.pinned.mlx", "newest please");
  // Text that does not parse as a version counts as no pin, so the newest is chosen. A valid pin
  // to an unlisted version gives nothing instead.
  EXPECT_EQ(selectedText(selector().select(EngineID::mlx, mlx, settings)), "1.3.0/stable");

  // With no channel stored, the environment falls back to stable.
  EXPECT_EQ(ReleaseSelector::Environment::current(settings).channel, Channel::stable());
  settings.set("orvane.engine.channel", "beta");
  const auto environment = ReleaseSelector::Environment::current(settings);
  EXPECT_EQ(environment.channel, Channel::beta());
  EXPECT_EQ(environment.appVersion, OrvaneCore::AppVersion::current());
  EXPECT_EQ(environment.engineAPIs.at(EngineID::llamaCpp), (std::set<std::int64_t>{1}));
  EXPECT_EQ(environment.engineAPIs.at(EngineID::mlx), (std::set<std::int64_t>{1}));
}

TEST(ReleaseSelection, UpdateDecisions) {
  const auto llama = selManifest("llama.cpp", manifestRelease("b12500") + "," + manifestRelease("b12600"));
  const auto s = selector();
  // Takes the installed and pinned versions as text, with nullopt for nothing installed or no pin,
  // and returns the offered release or "none".
  auto pending = [&](std::optional<const char*> installed, std::optional<const char*> pinned) {
    return selectedText(s.pendingUpdate(EngineID::llamaCpp, llama,
                                        installed ? std::optional(selVersion(*installed)) : std::nullopt,
                                        pinned ? std::optional(selVersion(*pinned)) : std::nullopt));
  };
  EXPECT_EQ(pending("b12500", std::nullopt), "b12600/stable");
  EXPECT_EQ(pending("b12600", std::nullopt), "none");
  // An installed build newer than any listed one is left alone: without a pin there is no step
  // down.
  EXPECT_EQ(pending("b12700", std::nullopt), "none");
  // A pin does allow a step down, from b12600 to b12500, because the pinned version is the target
  // whichever way it lies.
  EXPECT_EQ(pending("b12600", "b12500"), "b12500/stable");
  EXPECT_EQ(pending("b12600", "b12600"), "none");
  // With nothing installed there is nothing to compare, so the selected release is offered as it
  // is.
  EXPECT_EQ(pending(std::nullopt, std::nullopt), "b12600/stable");
  EXPECT_EQ(pending(std::nullopt, "b12500"), "b12500/stable");
  // The shipped mark plays no part in the comparison.
  EXPECT_EQ(pending("bundled-b12600", std::nullopt), "none");
  EXPECT_EQ(pending("bundled-b12600", "b12600"), "none");
  // The pinned build is not listed, so nothing is offered and the installed one stays.
  EXPECT_EQ(pending("b12600", "b99999"), "none");
}

}  // namespace
}  // namespace UpdaterKit
