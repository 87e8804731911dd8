/*
 * Drives ManifestStore from fetch to disk cache against a local TestHub, with real signatures from
 * a key made per test and a clock that stands still until advanced. A ManifestRig holds the shared
 * state: `serve` publishes a document with its signature, `make` builds a store over the rig's
 * cache folder, and `refresh` and `load` run the store's tasks and block for the resulting state.
 * A store must be made before either is called. Because a later `make` reuses the same folder,
 * `restart` shows what an earlier store left on disk, and the hub's request count shows whether
 * the network was asked.
 */
#include <UpdaterKit/ManifestStore.hpp>

#include <fstream>
#include <mutex>

#include <curl/curl.h>
#include <gtest/gtest.h>

#include <conc/TaskHandle.hpp>
#include <sys/FileUtil.hpp>

#include "ManifestFixtures.hpp"
#include "support/TempDirectory.hpp"
#include "support/TestHub.hpp"

namespace UpdaterKit {
namespace {

namespace fs = std::filesystem;
using fixtures::manifestDocument;
using fixtures::manifestEngine;
using fixtures::manifestRelease;
using OrvaneCore::Date;
using testsupport::TestHub;

// The parse result is dereferenced unchecked, so `text` must be a valid ISO 8601 time.
Date msDate(const char* text) { return *OrvaneCore::parseISO8601(text); }

// One "mlx" engine with one release. Only the generation time and the version vary, so a test can
// change the manifest's age and its content independently.
std::string msDocument(const char* generatedAt, const char* version = "1.0.0") {
  return manifestDocument(R"("mlx": )" + manifestEngine(manifestRelease(version)), generatedAt);
}

std::string msFile(const fs::path& path) { return sys::readFileIfExists(path).value_or("<none>"); }

// A store on a temporary installs folder, the test hub as the server (the
// manifest at its catalogue path, the signature beside it) and a clock that
// moves only when told.
struct ManifestRig {
  // Members are initialised in declaration order, and `log` and `cache` call `temp.path()`, so
  // this has to stay above them.
  TestSupport::TempDirectory temp;
  // Held by pointer so that a test can destroy the server halfway through. `remote` below is a
  // copy of the address and outlives it.
  std::unique_ptr<TestHub> hub = std::make_unique<TestHub>();
  fixtures::SigningKey key;
  sys::Log log{[this] {
    sys::Log::Options o;
    o.folder = temp.path() / "logs";
    o.toStandardError = false;
    return o;
  }()};
  // The clock and its lock are shared pointers because the store's clock function captures copies
  // of them. The lock is needed as the store reads the time from executor threads while the test
  // may move it.
  std::shared_ptr<std::mutex> clockLock = std::make_shared<std::mutex>();
  std::shared_ptr<Date> clock = std::make_shared<Date>(msDate("2026-06-01T00:00:00Z"));
  // The rig only names this folder and does not create it; the first successful refresh has to.
  fs::path cache = temp.path() / "data" / "orvane" / "engines";
  std::string remote = hub->catalogueURL();
  std::string sigPath = std::string(TestHub::cataloguePath) + ".sig";
  // Replaces the session's sending, for failures a local server cannot make.
  std::function<http::ClientResponse(const http::ClientRequest&)> sendOverride;
  // Declared last and so destroyed first, while the members its session and logger refer to are
  // still alive.
  std::unique_ptr<ManifestStore> store;

  // The session's lambda captures `this` and looks at `sendOverride` on each request, so an
  // override set after `make` still takes effect on the existing store. It also means the rig must
  // stay at one address. A second call replaces the store but leaves the folder, hub and clock as
  // they were.
  void make(std::optional<fs::path> cacheDirectory = std::nullopt) {
    http::Session session([this, standard = http::Session::standard()](const http::ClientRequest& request) {
      if (sendOverride) return sendOverride(request);
      // The request arrives const, so a copy carries the shorter timeout that keeps a stuck server
      // from holding up the test.
      http::ClientRequest quick = request;
      quick.timeout = std::chrono::seconds(5);
      return standard.send(quick);
    });
    store = std::make_unique<ManifestStore>(
        ManifestStore::Configuration{remote, cacheDirectory.value_or(cache), key.verifier(), 86400}, session,
        [clock = clock, lock = clockLock] {
          std::lock_guard guard(*lock);
          return *clock;
        },
        log.logger("engine-manifest"));
  }
  // Serves `document` with its signature (or `signature` when given).
  void serve(const std::string& document, std::optional<std::string> etag = "\"v1\"",
             std::optional<std::string> signature = std::nullopt) {
    // Clears what earlier steps set up; otherwise a fault left on the catalogue path, such as a
    // 500, would still answer in place of the new document.
    hub->reset();
    hub->setCatalogue(document, std::move(etag));
    // The hub's fault table doubles as a way to answer any path with a fixed body, here a 200
    // carrying the signature. Passing `signature` publishes one that does not belong to the
    // document.
    hub->setFault(sigPath, {200, signature.value_or(key.signature(document)), "application/octet-stream"});
  }
  void advance(std::chrono::seconds by) {
    std::lock_guard guard(*clockLock);
    *clock += by;
  }
  Date now() {
    std::lock_guard guard(*clockLock);
    return *clock;
  }
  // The store returns a task, which is spawned on the global executor; `get` blocks the test
  // thread until it finishes.
  ManifestState refresh(bool force = false) { return conc::spawn(conc::globalExecutor(), store->refresh(force)).get(); }
  ManifestState load() { return conc::spawn(conc::globalExecutor(), store->loadCache()).get(); }
  // A store started afresh on the same folder, its cache loaded.
  ManifestState restart() {
    // Uses the default `cache` folder, so a test that gave `make` another folder has to call
    // `make` and `load` itself.
    make();
    return load();
  }
  std::string meta() { return msFile(cache / "engines.meta.json"); }
  // A substring search: text starting "engine manifest rejected" also matches a line saying
  // "cached engine manifest rejected", so the longer form is needed to tell a load failure apart.
  bool logged(const std::string& text) { return log.readBack().find(text) != std::string::npos; }
};

TEST(ManifestStore, FetchesVerifiesCachesAndRevalidatesWithinItsTimeToLive) {
  ManifestRig rig;
  const auto document = msDocument("2026-05-01T00:00:00Z");
  rig.serve(document);
  rig.make();

  auto state = rig.refresh();
  ASSERT_TRUE(state.manifest) << (state.lastError ? state.lastError->logText() : "");
  EXPECT_EQ(*state.manifest, EngineManifest::decode(document));
  EXPECT_EQ(state.fetchedAt, rig.now());
  EXPECT_EQ(state.lastError, std::nullopt);
  const auto seen = rig.hub->requests();
  // One request for the manifest, then one for its signature.
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].path, TestHub::cataloguePath);
  EXPECT_EQ(seen[0].headers.get("Accept"), "application/json");
  EXPECT_EQ(seen[0].headers.get("If-None-Match"), std::nullopt);
  // ".sig" goes after whatever the remote file is called.
  EXPECT_EQ(seen[1].path, rig.sigPath);
  EXPECT_EQ(msFile(rig.cache / "engines.json"), document);
  EXPECT_EQ(msFile(rig.cache / "engines.json.sig"), rig.key.signature(document));
  // The tag is stored with its own quotes, escaped in the JSON, because it must go back to the
  // server exactly as it came.
  EXPECT_EQ(rig.meta(),
            R"({"accepted_generated_at":"2026-05-01T00:00:00Z","etag":"\"v1\"","fetched_at":"2026-06-01T00:00:00Z"})");

  // Fresh for a day, also after a restart; forcing always asks.
  rig.advance(std::chrono::seconds(86399));
  // 86399 seconds is one short of the time-to-live, so neither the running store nor a restarted
  // one may ask; the count stays at 2.
  EXPECT_EQ(rig.refresh(), state);
  EXPECT_EQ(rig.restart(), state);
  EXPECT_EQ(rig.refresh(), state);
  EXPECT_EQ(rig.hub->requestCount(), 2u);

  // A forced check is answered 304: manifest kept, time moved, same tag.
  const auto forced = rig.refresh(true);
  EXPECT_EQ(rig.hub->requests().back().headers.get("If-None-Match"), "\"v1\"");
  // A 304 brings no new bytes to verify, so only the manifest request is added and no signature
  // request follows.
  EXPECT_EQ(rig.hub->requestCount(), 3u);
  EXPECT_EQ(forced.manifest, state.manifest);
  EXPECT_EQ(forced.fetchedAt, rig.now());
  EXPECT_EQ(rig.meta(),
            R"({"accepted_generated_at":"2026-05-01T00:00:00Z","etag":"\"v1\"","fetched_at":"2026-06-01T23:59:59Z"})");

  // At exactly the time-to-live it is stale again.
  rig.advance(std::chrono::seconds(86400));
  // The age is counted from the forced check, since the 304 moved `fetchedAt`. An age equal to the
  // time-to-live already counts as stale.
  EXPECT_TRUE(conc::spawn(conc::globalExecutor(), rig.store->isStale()).get());
  rig.refresh();
  EXPECT_EQ(rig.hub->requestCount(), 4u);
}

TEST(ManifestStore, StatusesOtherThanSuccess) {
  ManifestRig rig;
  const auto document = msDocument("2026-05-01T00:00:00Z");
  rig.serve(document);
  rig.make();
  const auto first = rig.refresh();

  // 500: recorded, nothing else moves.
  const auto metaBefore = rig.meta();
  // The fault takes precedence over the catalogue entry at the same path.
  rig.hub->setFault(TestHub::cataloguePath, {500, "down"});
  // Moving the clock makes the next check meaningful: had the failure counted as a confirmation,
  // `fetchedAt` would now differ by 60 seconds.
  rig.advance(std::chrono::seconds(60));
  auto state = rig.refresh(true);
  EXPECT_EQ(state.lastError, ManifestError::http(500));
  EXPECT_EQ(state.fetchedAt, first.fetchedAt);
  EXPECT_EQ(state.manifest, first.manifest);
  EXPECT_EQ(rig.meta(), metaBefore);
  // Within the time-to-live of the last confirmation the error stays, unasked.
  const auto asked = rig.hub->requestCount();
  // Unforced, and only 60 of the 86400 seconds have passed, so the held state comes back with its
  // error still in it.
  EXPECT_EQ(rig.refresh(), state);
  EXPECT_EQ(rig.hub->requestCount(), asked);

  // 404: confirmed, tag dropped, manifest kept, error cleared.
  rig.hub->reset();
  // With the hub emptied, the catalogue path answers 404. The metadata then reads 00:01:00, the
  // start time plus the 60 seconds, and has no etag member.
  state = rig.refresh(true);
  EXPECT_EQ(state.lastError, std::nullopt);
  EXPECT_EQ(state.fetchedAt, rig.now());
  EXPECT_EQ(state.manifest, first.manifest);
  EXPECT_EQ(rig.meta(), R"({"accepted_generated_at":"2026-05-01T00:00:00Z","fetched_at":"2026-06-01T00:01:00Z"})");
  EXPECT_EQ(msFile(rig.cache / "engines.json"), document);

  // Redirects are followed only to https: one to plain http stands as the answer.
  TestHub elsewhere;
  elsewhere.setCatalogue(document);
  rig.hub->setRedirect(elsewhere.baseURL());
  EXPECT_EQ(rig.refresh(true).lastError, ManifestError::http(302));
  // The zero count proves the redirect target was never contacted, which the 302 error alone would
  // not.
  EXPECT_EQ(elsewhere.requestCount(), 0u);
}

TEST(ManifestStore, NoTagIsSentWithoutAManifestInHand) {
  ManifestRig rig;
  fs::create_directories(rig.cache);
  // Metadata alone, with no engines.json beside it. If the tag were sent, a 304 would leave the
  // store with no manifest at all.
  sys::writeFileAtomically(rig.cache / "engines.meta.json", R"({"etag":"\"v1\"","fetched_at":"2026-05-31T00:00:00Z"})");
  rig.make();
  const auto loaded = rig.load();
  EXPECT_EQ(loaded, (ManifestState{std::nullopt, msDate("2026-05-31T00:00:00Z"), std::nullopt}));
  // Published under the same "v1" tag as the metadata holds, so a tag sent by mistake would match.
  rig.serve(msDocument("2026-05-01T00:00:00Z"));
  // Forced, so the fetch happens whatever the loaded time says about freshness.
  const auto state = rig.refresh(true);
  EXPECT_TRUE(state.manifest);
  EXPECT_EQ(rig.hub->requests().front().headers.get("If-None-Match"), std::nullopt);
}

TEST(ManifestStore, OlderManifestsAreRefused) {
  ManifestRig rig;
  rig.serve(msDocument("2026-05-01T00:00:00Z", "1.0.0"));
  rig.make();
  rig.refresh();

  // The same generation time is accepted.
  const auto same = msDocument("2026-05-01T00:00:00Z", "1.1.0");
  // A new tag makes the hub send the body; with "v1" the check would be answered 304 and the new
  // version never seen.
  rig.serve(same, "\"v2\"");
  auto state = rig.refresh(true);
  EXPECT_EQ(state.lastError, std::nullopt);
  EXPECT_EQ(state.manifest->engines.at("mlx").releases.at(0).version.description(), "1.1.0");

  // One second older is refused; what is held stays, on disk too.
  rig.serve(msDocument("2026-04-30T23:59:59Z", "1.2.0"), "\"v3\"");
  // This document is correctly signed, so its generation time is the only ground for refusing it.
  const auto refused = rig.refresh(true);
  EXPECT_EQ(refused.lastError, ManifestError::olderThanAccepted());
  EXPECT_EQ(refused.manifest, state.manifest);
  EXPECT_EQ(refused.fetchedAt, state.fetchedAt);
  EXPECT_EQ(msFile(rig.cache / "engines.json"), same);
  EXPECT_TRUE(rig.logged("engine manifest rejected: olderThanAccepted"));
}

TEST(ManifestStore, CachesThatFailAtLoad) {
  ManifestRig rig;
  const auto newer = msDocument("2026-05-01T00:00:00Z");
  rig.serve(newer);
  rig.make();
  rig.refresh();

  // A tampered manifest: rejected with a log line; the next check fetches.
  sys::writeFileAtomically(rig.cache / "engines.json", newer + " ");
  auto state = rig.restart();
  // The fetch time is dropped together with the manifest, which is why the plain refresh below
  // goes to the server without being forced.
  EXPECT_EQ(state, (ManifestState{std::nullopt, std::nullopt, ManifestError::signatureInvalid()}));
  EXPECT_TRUE(rig.logged("cached engine manifest rejected: signatureInvalid"));
  rig.hub->clearRequests();
  EXPECT_TRUE(rig.refresh().manifest);
  EXPECT_EQ(rig.hub->requestCount(), 2u);

  // A signature replaced without its manifest fails the pair at the next start.
  const auto other = msDocument("2026-05-02T00:00:00Z");
  // A genuine signature by the same key, but over another document.
  sys::writeFileAtomically(rig.cache / "engines.json.sig", rig.key.signature(other));
  EXPECT_EQ(rig.restart().lastError, ManifestError::signatureInvalid());

  // An older cached manifest is refused while the accepted date is known,
  // and loads once the metadata file is gone.
  const auto older = msDocument("2026-04-01T00:00:00Z");
  // Manifest and signature match here, so the refusal comes from the accepted date of 2026-05-01
  // still in the metadata.
  sys::writeFileAtomically(rig.cache / "engines.json", older);
  sys::writeFileAtomically(rig.cache / "engines.json.sig", rig.key.signature(older));
  EXPECT_EQ(rig.restart().lastError, ManifestError::olderThanAccepted());
  EXPECT_TRUE(rig.logged("cached engine manifest rejected: olderThanAccepted"));
  fs::remove(rig.cache / "engines.meta.json");
  state = rig.restart();
  EXPECT_EQ(state, (ManifestState{EngineManifest::decode(older), std::nullopt, std::nullopt}));
  // A manifest loaded without a fetch time counts as stale, so the next refresh would ask.
  EXPECT_TRUE(conc::spawn(conc::globalExecutor(), rig.store->isStale()).get());
}

TEST(ManifestStore, SignatureAndBodyFailuresCacheNothing) {
  ManifestRig rig;
  rig.make();
  // No signature beside the manifest.
  rig.hub->setCatalogue(msDocument("2026-05-01T00:00:00Z"), "\"v1\"");
  auto state = rig.refresh();
  EXPECT_EQ(state.lastError, ManifestError::signatureMissing());
  EXPECT_TRUE(rig.logged("engine manifest rejected: signatureMissing"));
  EXPECT_FALSE(fs::exists(rig.cache / "engines.json"));
  EXPECT_FALSE(fs::exists(rig.cache / "engines.meta.json"));

  // A 9 MiB manifest is refused before anything is verified or kept.
  std::string huge = msDocument("2026-05-01T00:00:00Z");
  // Inserted before the closing brace so the document stays valid JSON, and `serve` signs the
  // result. Size is then the only thing wrong with it.
  huge.insert(huge.size() - 1, ", \"padding\": \"" + std::string(9u << 20, 'x') + "\"");
  rig.serve(huge);
  state = rig.refresh(true);
  EXPECT_EQ(state.lastError, ManifestError::transport("the manifest is too large"));
  EXPECT_FALSE(fs::exists(rig.cache / "engines.json"));

  // A signature body beyond 4 KiB.
  rig.serve(msDocument("2026-05-01T00:00:00Z"), "\"v1\"", std::string(5000, 'A'));
  EXPECT_EQ(rig.refresh(true).lastError, ManifestError::transport("the signature is too large"));
  EXPECT_FALSE(fs::exists(rig.cache / "engines.json"));
}

TEST(ManifestStore, AnUnwritableCacheKeepsTheManifestInMemory) {
  ManifestRig rig;
  // A regular file where the cache path needs a folder makes creating "blocker/engines" fail
  // whatever the user's permissions are.
  std::ofstream(rig.temp.path() / "blocker") << "x";
  rig.serve(msDocument("2026-05-01T00:00:00Z"));
  rig.make(rig.temp.path() / "blocker" / "engines");
  const auto state = rig.refresh();
  EXPECT_TRUE(state.manifest);
  EXPECT_EQ(state.lastError, std::nullopt);
  EXPECT_EQ(state.fetchedAt, rig.now());
  EXPECT_TRUE(rig.logged("engine manifest cache write failed: "));
  // A new store on the same path finds nothing saved, which confirms that the manifest lived only
  // in the first store's memory.
  rig.make(rig.temp.path() / "blocker" / "engines");
  EXPECT_EQ(rig.load(), ManifestState::empty());
}

TEST(ManifestStore, UnreachableServersAreOffline) {
  ManifestRig rig;
  rig.serve(msDocument("2026-05-01T00:00:00Z"));
  rig.make();
  const auto held = rig.refresh();

  // The server stopped: the connection is refused.
  rig.hub.reset();
  auto state = rig.refresh(true);
  EXPECT_EQ(state.lastError, ManifestError::offline());
  EXPECT_EQ(state.manifest, held.manifest);
  EXPECT_EQ(state.fetchedAt, held.fetchedAt);

  // A name that does not resolve (as libcurl reports it; no name server is
  // asked in tests), and a failure that is not about reachability.
  rig.sendOverride = [](const http::ClientRequest&) -> http::ClientResponse {
    throw http::ClientError(http::ClientError::Kind::Transport, "Could not resolve host: engines.invalid",
                            CURLE_COULDNT_RESOLVE_HOST);
  };
  EXPECT_EQ(rig.refresh(true).lastError, ManifestError::offline());
  rig.sendOverride = [](const http::ClientRequest&) -> http::ClientResponse {
    // Same error kind as the unresolved name, but a different curl code and text. It must not pass
    // for being offline, and its message is kept in the error.
    throw http::ClientError(http::ClientError::Kind::Transport, "SSL certificate problem",
                            CURLE_PEER_FAILED_VERIFICATION);
  };
  EXPECT_EQ(rig.refresh(true).lastError, ManifestError::transport("SSL certificate problem"));
}

TEST(ManifestStore, ConcurrentRefreshesShareOneFetch) {
  ManifestRig rig;
  rig.serve(msDocument("2026-05-01T00:00:00Z"));
  // The delay keeps the first fetch under way while the other two calls arrive.
  rig.hub->setDelay(std::chrono::milliseconds(300));
  rig.make();
  auto a = conc::spawn(conc::globalExecutor(), rig.store->refresh(true));
  auto b = conc::spawn(conc::globalExecutor(), rig.store->refresh(true));
  auto c = conc::spawn(conc::globalExecutor(), rig.store->refresh(false));
  const auto first = a.get();
  EXPECT_TRUE(first.manifest);
  EXPECT_EQ(b.get(), first);
  EXPECT_EQ(c.get(), first);
  // The count is the real proof of sharing. The clock stands still, so separate fetches could also
  // have ended in equal states, but they would have made more than two requests.
  EXPECT_EQ(rig.hub->requestCount(), 2u);
}

TEST(ManifestStore, SignatureAddresses) {
  EXPECT_EQ(ManifestStore::signatureURL("https://h.example/orvane/engines/v1/engines.json"),
            "https://h.example/orvane/engines/v1/engines.json.sig");
  // The suffix goes on the path, ahead of the query; appended to the whole address it would become
  // part of the value of `x`.
  EXPECT_EQ(ManifestStore::signatureURL("https://h.example/m/latest?x=1"), "https://h.example/m/latest.sig?x=1");
  EXPECT_TRUE(ManifestStore::Configuration::defaultRemoteURL().starts_with("https://"));
  EXPECT_TRUE(
      ManifestStore::Configuration::defaultRemoteURL().ends_with("/orvane/engines/v1/linux-x86_64/engines.json"));
  const auto folders = sys::Folders::under("/tmp/orvane-root");
  const auto application = ManifestStore::Configuration::forApplication(folders);
  EXPECT_EQ(application.cacheDirectory, folders.data / "engines");
  EXPECT_EQ(application.ttl, 86400);
}

}  // namespace
}  // namespace UpdaterKit
