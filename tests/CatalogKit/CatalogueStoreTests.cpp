/*
 * Runs CatalogueStore against a local test hub with a temporary cache folder, a shipped copy
 * written by the test and a clock moved by hand. A test first lays out the files and the hub's
 * answer, then calls make() to build the store and refreshes or loads it. It checks the returned
 * state together with the requests the hub saw, the cache files and the log, because a right state
 * can hide a needless request or a damaged cache. The last test turns to the catalogue shipped
 * with the program and to where the program looks for it.
 */
#include <CatalogKit/CatalogueStore.hpp>
#include <CatalogKit/CatalogueValidator.hpp>
#include <CatalogKit/EngineSupport.hpp>
#include <conc/TaskHandle.hpp>
#include <sys/FileUtil.hpp>

#include "support/TempDirectory.hpp"
#include "support/TestHub.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <set>
#include <mutex>
#include <thread>

using namespace CatalogKit;
using testsupport::TestHub;
using Source = CatalogueState::Source;
using OrvaneCore::Date;
namespace fs = std::filesystem;

namespace {

// The text must be a valid ISO 8601 date, since the parsed value is dereferenced directly.
Date storeDate(const char* text) { return *OrvaneCore::parseISO8601(text); }

// The two dates are one second apart, the smallest step these texts express, so tests of older
// against newer work right at the boundary.
constexpr const char* storeT0 = "2026-01-01T00:00:00Z";
constexpr const char* storeT1 = "2026-01-01T00:00:01Z";

// A valid document produced at `generatedAt`; `extraVariant` adds a variant
// to the model (to make it invalid, or to draw a warning).
std::string storeDocument(const std::string& generatedAt, const std::string& name = "Small",
                          const std::string& extraVariant = "") {
  // The model's name is what tests use to tell which document the store holds. An extra variant is
  // pasted in behind the first one and has to start with a comma.
  return R"({"schema_version": 1, "generated_at": ")" + generatedAt +
         R"(", "min_app_version": "1.0.0", "memory_tiers": ["8"],
  "beginner_picks": {"8": {"chat": "small", "coding": "small", "both": "small"}},
  "models": [{"id": "small", "name": ")" +
         name + R"(", "params_b": 0.5, "variants": [
    {"id": "small-gguf", "engine": "llama.cpp", "hf_repo": "o/small-GGUF",
     "files": [{"path": "small-Q4_K_M.gguf", "size_bytes": 400000000}], "min_tier": "8"})" +
         extraVariant + "]}]}";
}

// A variant on an unknown engine (a warning) and one with a tier the
// document lacks (an error).
const std::string storeWarningVariant =
    R"(, {"id": "w", "engine": "other", "hf_repo": "o/w", "files": [{"path": "a", "size_bytes": 1}]})";
// The document's one tier is "8", so "99" makes it invalid. The id "e" and the tier come back in
// the validator message that the failure test expects word for word.
const std::string storeErrorVariant =
    R"(, {"id": "e", "engine": "llama.cpp", "hf_repo": "o/e", "files": [{"path": "a.gguf", "size_bytes": 1}], "min_tier": "99"})";

// A file that cannot be opened reads as an empty string, so a missing cache file shows up as a
// failed comparison.
std::string storeFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// A store on a temporary cache folder and shipped copy, a test hub and a
// clock that moves only when told.
struct StoreRig {
  // The folder comes first because the initialisers of the log, cache and shipped paths below use
  // it. Members are destroyed in reverse order, so it also outlives them.
  TestSupport::TempDirectory temp;
  TestHub hub;
  // The log gets a folder of its own, so readBack() in a test finds lines from that rig alone.
  sys::Log log{[this] {
    sys::Log::Options o;
    o.folder = temp.path() / "logs";
    o.toStandardError = false;
    return o;
  }()};
  // Clock and lock are shared pointers because the store's clock function keeps copies of them.
  // The lock is needed as the store runs on executor threads while the test moves the time.
  std::shared_ptr<std::mutex> clockLock = std::make_shared<std::mutex>();
  std::shared_ptr<Date> clock = std::make_shared<Date>(storeDate("2026-02-01T00:00:00Z"));
  fs::path cache = temp.path() / "cache" / "catalogue";
  fs::path shipped = temp.path() / "shipped.json";
  // Declared last so that it is destroyed first, while the hub, log and folder it works with still
  // exist.
  std::unique_ptr<CatalogueStore> store;

  // Calling this again acts like restarting the program: the new store starts with nothing in
  // memory, but the cache files, shipped copy, clock and log carry over. Without a remote the
  // configuration has no address to fetch from.
  void make(bool withRemote = true, std::optional<fs::path> cacheDirectory = std::nullopt,
            std::optional<std::string> remote = std::nullopt) {
    CatalogueStore::Configuration configuration{
        withRemote ? std::optional(remote.value_or(hub.catalogueURL())) : std::nullopt, cacheDirectory.value_or(cache),
        shipped, 21600};
    // Requests give up after two seconds, so a silent server is quick to test.
    http::Session session([standard = http::Session::standard()](const http::ClientRequest& request) {
      http::ClientRequest quick = request;
      quick.timeout = std::chrono::seconds(2);
      return standard.send(quick);
    });
    store = std::make_unique<CatalogueStore>(
        configuration, session,
        [clock = clock, lock = clockLock] {
          std::lock_guard guard(*lock);
          return *clock;
        },
        log.logger("catalogue"));
  }
  // A negative amount sets the clock back, which the time-to-live test uses.
  void advance(std::chrono::seconds by) {
    std::lock_guard guard(*clockLock);
    *clock += by;
  }
  Date now() {
    std::lock_guard guard(*clockLock);
    return *clock;
  }
  // Runs the store's task on the global executor and blocks the test until it is done, so that
  // tests can be written as plain steps.
  CatalogueState refresh(bool force = false) {
    return conc::spawn(conc::globalExecutor(), store->refresh(force)).get();
  }
  CatalogueState load() { return conc::spawn(conc::globalExecutor(), store->loadFromDisk()).get(); }
  // The meta text is written as given, so a test can leave out the entity tag or choose how old
  // the copy is. Call it before the store first loads.
  void writeCache(const std::string& document, const std::string& meta) {
    fs::create_directories(cache);
    sys::writeFileAtomically(cache / "catalogue.json", document);
    sys::writeFileAtomically(cache / "catalogue.meta.json", meta);
  }
  // Looks at the latest request only. The result is empty both when the header was absent and when
  // no request came at all, so a check for absence needs other proof that the store did fetch.
  std::optional<std::string> lastIfNoneMatch() {
    auto seen = hub.requests();
    return seen.empty() ? std::nullopt : seen.back().headers.get("If-None-Match");
  }
};

}  // namespace

TEST(CatalogueStore, FirstLaunchLoadsTheShippedCopyThenFetchesAndWritesTheCache) {
  StoreRig rig;
  // Shipped and served documents carry the same date. The served one is still taken, so a fetched
  // document does not have to be newer, just not older.
  sys::writeFileAtomically(rig.shipped, storeDocument(storeT0, "Shipped"));
  const std::string served = storeDocument(storeT0, "Served");
  rig.hub.setCatalogue(served, "\"v1\"");
  rig.make();

  auto state = rig.refresh();
  ASSERT_EQ(rig.hub.requestCount(), 1u);
  auto request = rig.hub.requests()[0];
  EXPECT_EQ(request.path, TestHub::cataloguePath);
  EXPECT_EQ(request.headers.get("Accept"), "application/json");
  // The shipped copy has no entity tag, so the first fetch has to be unconditional.
  EXPECT_FALSE(request.headers.contains("If-None-Match"));
  ASSERT_TRUE(state.catalogue);
  EXPECT_EQ(state.catalogue->models[0].name, "Served");
  EXPECT_EQ(state.source, Source::network);
  EXPECT_EQ(state.fetchedAt, rig.now());
  EXPECT_FALSE(state.lastError);
  // The cache holds the served bytes as they came, not a document written out again.
  EXPECT_EQ(storeFile(rig.cache / "catalogue.json"), served);
  // The quotes are part of the entity tag, so they are stored too, escaped for JSON.
  EXPECT_EQ(storeFile(rig.cache / "catalogue.meta.json"),
            R"({"etag":"\"v1\"","fetched_at":")" + OrvaneCore::iso8601Text(rig.now()) + R"("})");
}

TEST(CatalogueStore, TimeToLiveEntityTagAndNotModified) {
  StoreRig rig;
  const std::string cached = storeDocument(storeT0);
  // Three hours is half of the rig's time-to-live of 21600 seconds, or six hours.
  const Date fetched = rig.now() - std::chrono::hours(3);
  rig.writeCache(cached, R"({"etag":"\"v1\"","fetched_at":")" + OrvaneCore::iso8601Text(fetched) + R"("})");
  rig.hub.setCatalogue(cached, "\"v1\"");
  rig.make();

  // Three hours old: fresh.
  auto state = rig.refresh();
  EXPECT_EQ(state.source, Source::cache);
  EXPECT_EQ(state.fetchedAt, fetched);
  EXPECT_EQ(rig.hub.requestCount(), 0u);
  EXPECT_FALSE(conc::spawn(conc::globalExecutor(), rig.store->isStale()).get());

  // Forced: conditional, and the 304 counts as an exchange.
  rig.advance(std::chrono::seconds(60));
  state = rig.refresh(true);
  EXPECT_EQ(rig.lastIfNoneMatch(), "\"v1\"");
  // The 304 renews the time of the copy but not its origin: the document is still the cached one.
  EXPECT_EQ(state.source, Source::cache);
  EXPECT_EQ(state.fetchedAt, rig.now());
  EXPECT_EQ(storeFile(rig.cache / "catalogue.meta.json"),
            R"({"etag":"\"v1\"","fetched_at":")" + OrvaneCore::iso8601Text(rig.now()) + R"("})");

  // One second short of the time-to-live: no request; exactly at it: one.
  const Date last = rig.now();
  // The six hours run from the 304 and not from the original download: 21599 seconds are still
  // fresh, and one more makes 21600 and a request.
  rig.advance(std::chrono::seconds(21599));
  rig.refresh();
  EXPECT_EQ(rig.hub.requestCount(), 1u);
  rig.advance(std::chrono::seconds(1));
  EXPECT_TRUE(conc::spawn(conc::globalExecutor(), rig.store->isStale()).get());
  state = rig.refresh();
  EXPECT_EQ(rig.hub.requestCount(), 2u);
  EXPECT_EQ(state.fetchedAt, last + std::chrono::seconds(21600));

  // A clock set back makes the copy look fresh.
  rig.advance(-std::chrono::hours(48));
  // The last fetch now lies 48 hours ahead, which makes its age negative and so below the
  // time-to-live. The request count stays at two.
  rig.refresh();
  EXPECT_EQ(rig.hub.requestCount(), 2u);
}

TEST(CatalogueStore, CacheAgainstShippedCopy) {
  struct Case {
    const char* what;
    std::string shipped;
    std::optional<Source> source;  // after loading
    bool logged;
  };
  // The last case is the least obvious: a newer shipped copy that fails validation leaves the
  // store empty, although the cache beside it is usable. The store does not fall back to the older
  // document.
  const Case cases[] = {
      {"equal dates: the cache wins", storeDocument(storeT0, "Shipped"), Source::cache, false},
      {"shipped a second newer wins", storeDocument(storeT1, "Shipped"), Source::bundled, false},
      {"shipped undecodable: the cache wins in silence", "{not json", Source::cache, false},
      {"shipped newer but invalid: nothing", storeDocument(storeT1, "Shipped", storeErrorVariant), std::nullopt, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    StoreRig rig;
    const std::string cached = storeDocument(storeT0, "Cached");
    // One hour before the rig's clock, so this copy counts as fresh. That is why the refresh
    // further down has to be forced.
    const std::string meta = R"({"etag":"\"c\"","fetched_at":"2026-01-31T23:00:00Z"})";
    rig.writeCache(cached, meta);
    sys::writeFileAtomically(rig.shipped, c.shipped);
    // With the hub failing, the forced refresh below cannot replace the files, so they can be
    // compared with what was written here.
    rig.hub.setFault("/", {500, "down"});
    rig.make();

    auto state = rig.load();
    EXPECT_EQ(state.source, c.source);
    if (c.source == Source::cache) {
      EXPECT_EQ(state.catalogue->models[0].name, "Cached");
      EXPECT_EQ(state.fetchedAt, storeDate("2026-01-31T23:00:00Z"));
    } else if (c.source == Source::bundled) {
      EXPECT_EQ(state.catalogue->models[0].name, "Shipped");
      // The shipped copy was not fetched, so it has no fetch time.
      EXPECT_FALSE(state.fetchedAt);
    } else {
      EXPECT_FALSE(state.catalogue);
      ASSERT_TRUE(state.lastError);
      EXPECT_EQ(state.lastError->kind(), CatalogueError::Case::invalid);
    }
    // An undecodable shipped copy is passed over without a line in the log. Only one that decodes
    // but fails validation is reported.
    const bool logged = rig.log.readBack().find("bundled catalogue rejected: invalid([") != std::string::npos;
    EXPECT_EQ(logged, c.logged);

    // A refresh of a start from the shipped copy or from nothing fetches,
    // unconditionally; the cache files stay as they were.
    rig.refresh(true);
    if (c.source != Source::cache) {
      // The tag on disk belongs to the cached document, which is not the one held. Sending it
      // could bring a 304 that confirms a catalogue the store does not have.
      EXPECT_FALSE(rig.lastIfNoneMatch());
    }
    EXPECT_EQ(storeFile(rig.cache / "catalogue.json"), cached);
    // A failed fetch must not touch the meta either, or the copy would seem newer than it is.
    EXPECT_EQ(storeFile(rig.cache / "catalogue.meta.json"), meta);
  }
}

TEST(CatalogueStore, RejectedShippedCopyIsLoadedAgainByEveryRefresh) {
  StoreRig rig;
  sys::writeFileAtomically(rig.shipped, storeDocument(storeT0, "Shipped", storeErrorVariant));
  rig.hub.setFault("/", {500, "down"});
  rig.make();
  auto state = rig.refresh();
  EXPECT_EQ(rig.hub.requestCount(), 1u);
  ASSERT_TRUE(state.lastError);
  // The later network failure replaces the validation error from loading, so the state reports the
  // most recent problem.
  EXPECT_EQ(*state.lastError, CatalogueError::http(500));
  // This refresh is not forced, but with no catalogue held there is nothing that could be fresh,
  // so it loads and fetches again.
  rig.refresh();
  EXPECT_EQ(rig.hub.requestCount(), 2u);
  auto text = rig.log.readBack();
  auto first = text.find("bundled catalogue rejected:");
  ASSERT_NE(first, std::string::npos);
  // A second hit after the first shows one rejection line for each of the two refreshes.
  EXPECT_NE(text.find("bundled catalogue rejected:", first + 1), std::string::npos);
}

TEST(CatalogueStore, OlderDocumentAndMissingEntityTag) {
  StoreRig rig;
  // The copy was fetched a month before the rig's clock, so an unforced refresh goes to the
  // network.
  const std::string cached = storeDocument(storeT1, "Cached");
  rig.writeCache(cached, R"({"etag":"\"c\"","fetched_at":"2026-01-01T00:00:00Z"})");
  rig.hub.setCatalogue(storeDocument(storeT0, "Older"), "\"old\"");
  rig.make();

  // Older than the held one: kept, no catalogue written, no tag kept.
  auto state = rig.refresh();
  EXPECT_EQ(rig.lastIfNoneMatch(), "\"c\"");
  EXPECT_EQ(state.catalogue->models[0].name, "Cached");
  EXPECT_EQ(state.source, Source::cache);
  // The exchange succeeded even though its document was refused, so the time moves on and the hub
  // is not asked again at once.
  EXPECT_EQ(state.fetchedAt, rig.now());
  EXPECT_EQ(storeFile(rig.cache / "catalogue.json"), cached);
  // Keeping the refused document's tag would let a later 304 vouch for a document that the store
  // does not hold.
  const std::string onlyTime = R"({"fetched_at":")" + OrvaneCore::iso8601Text(rig.now()) + R"("})";
  EXPECT_EQ(storeFile(rig.cache / "catalogue.meta.json"), onlyTime);

  // A newer document without an entity tag: taken, and the next fetch is
  // unconditional.
  const std::string newer = storeDocument("2026-03-01T00:00:00Z", "Newer");
  rig.hub.setCatalogue(newer);
  // Forced, because the exchange just before made the held copy fresh again.
  state = rig.refresh(true);
  EXPECT_FALSE(rig.lastIfNoneMatch());
  EXPECT_EQ(state.catalogue->models[0].name, "Newer");
  EXPECT_EQ(state.source, Source::network);
  EXPECT_EQ(storeFile(rig.cache / "catalogue.json"), newer);
  // The clock has not moved since, so the same meta text is expected: the time alone, without a
  // tag.
  EXPECT_EQ(storeFile(rig.cache / "catalogue.meta.json"), onlyTime);
  rig.refresh(true);
  EXPECT_FALSE(rig.lastIfNoneMatch());
}

TEST(CatalogueStore, FailuresKeepTheHeldCatalogueAndItsTime) {
  StoreRig rig;
  const Date fetched = storeDate("2026-01-31T00:00:00Z");
  const std::string cached = storeDocument(storeT0, "Cached");
  // Without an entity tag the requests below are unconditional, so the hub has to answer with its
  // full response and not a 304.
  rig.writeCache(cached, R"({"fetched_at":"2026-01-31T00:00:00Z"})");
  rig.make();
  // Loading first makes the cached document the held one, which each failure below must leave in
  // place.
  rig.load();

  struct Case {
    const char* what;
    std::function<void(TestHub&)> arrange;
    // The expected kind of error, where an empty value means that the state must carry no error.
    std::optional<CatalogueError::Case> error;
    std::optional<CatalogueError> exactly = std::nullopt;
    // Null means that the log is not checked. It does not demand silence.
    const char* logged = nullptr;
  };
  const std::string newer = storeDocument("2026-03-01T00:00:00Z", "Newer");
  // The cases share one store and run in this order. The second depends on the first: the offline
  // error has to be there for the 404 to clear it.
  const Case cases[] = {
      {"a silent server", [](TestHub& h) { h.setSilent(true); }, CatalogueError::Case::offline},
      {"404 after an offline failure clears the error", [](TestHub&) {}, std::nullopt},
      {"500 with text",
       [](TestHub& h) {
         h.setFault("/", {500, "broken"});
       },
       CatalogueError::Case::http, CatalogueError::http(500)},
      {"a body cut short",
       [&](TestHub& h) {
         // This document would be accepted if it arrived whole, so only the cut keeps it out.
         h.setCatalogue(newer);
         h.setCutShort(true);
       },
       CatalogueError::Case::offline},
      {"validator errors only, not warnings",
       [](TestHub& h) {
         h.setCatalogue(storeDocument("2026-03-01T00:00:00Z", "Bad", storeWarningVariant + storeErrorVariant));
       },
       CatalogueError::Case::invalid, CatalogueError::invalid({"e: min_tier 99 is not in memory_tiers"}),
       "remote catalogue rejected: invalid([\"e: min_tier 99 is not in memory_tiers\"])"},
      {"undecodable", [](TestHub& h) { h.setCatalogue("[1, 2"); }, CatalogueError::Case::undecodable, std::nullopt,
       "remote catalogue rejected: undecodable("},
      {"a document over the size cap",
       [](TestHub& h) { h.setCatalogue(std::string(CatalogueStore::maxDocumentBytes + 1, ' ')); },
       CatalogueError::Case::transport},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Clears the previous case's fault, so each case starts from an unconfigured hub.
    rig.hub.reset();
    c.arrange(rig.hub);
    auto state = rig.refresh(true);
    EXPECT_EQ(state.catalogue->models[0].name, "Cached");
    EXPECT_EQ(state.source, Source::cache);
    // The fetch time stays the same in each case, the 404 included. Unlike a 304, a 404 does not
    // renew the copy although it leaves no error.
    EXPECT_EQ(state.fetchedAt, fetched);
    EXPECT_EQ(state.lastError ? std::optional(state.lastError->kind()) : std::nullopt, c.error)
        << (state.lastError ? state.lastError->description() : "");
    if (c.exactly) {
      EXPECT_EQ(state.lastError, c.exactly) << (state.lastError ? state.lastError->description() : "");
    }
    if (c.logged) {
      EXPECT_NE(rig.log.readBack().find(c.logged), std::string::npos);
    }
    EXPECT_EQ(storeFile(rig.cache / "catalogue.json"), cached);
  }
  EXPECT_EQ(CatalogueError::http(500).message(),
            OrvaneCore::UserFacingError::unknown("The model catalogue couldn't be updated (HTTP 500)."));
}

TEST(CatalogueStore, ClosedPortIsOfflineAndNoAddressMeansNoFetch) {
  StoreRig rig;
  sys::writeFileAtomically(rig.shipped, storeDocument(storeT0));
  std::string closed;
  {
    // The hub lives just for this block. Its address is kept while its port is closed, so the
    // connection attempt below finds nobody listening.
    TestHub gone;
    closed = gone.catalogueURL();
  }
  rig.make(true, std::nullopt, closed);
  auto state = rig.refresh();
  EXPECT_EQ(state.source, Source::bundled);
  EXPECT_EQ(state.lastError, CatalogueError::offline());
  EXPECT_EQ(state.lastError->message(), OrvaneCore::UserFacingError(OrvaneCore::UserFacingError::Case::offline));

  rig.make(false);
  // Even a forced refresh does nothing on the network without an address, and that is not an
  // error: the shipped copy is simply used.
  state = rig.refresh(true);
  EXPECT_EQ(state.source, Source::bundled);
  EXPECT_FALSE(state.lastError);
  EXPECT_EQ(rig.hub.requestCount(), 0u);
}

TEST(CatalogueStore, RefreshesTogetherShareOneRequest) {
  StoreRig rig;
  rig.hub.setCatalogue(storeDocument(storeT0), "\"v1\"");
  // The delay keeps the first request open long enough for the second refresh to join it and for
  // the other call to be answered.
  rig.hub.setDelay(std::chrono::milliseconds(300));
  rig.make();
  auto a = conc::spawn(conc::globalExecutor(), rig.store->refresh(false));
  // One refresh is forced and the other is not, yet both must wait for the same request.
  auto b = conc::spawn(conc::globalExecutor(), rig.store->refresh(true));
  // The store answers other calls while the request waits.
  while (rig.hub.requestCount() < 1) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_TRUE(conc::spawn(conc::globalExecutor(), rig.store->isStale()).get());
  // The refresh is still waiting here, which shows that isStale() was answered during the request
  // and not after it.
  EXPECT_FALSE(a.isDone());
  auto first = a.get();
  auto second = b.get();
  EXPECT_EQ(rig.hub.requestCount(), 1u);
  EXPECT_EQ(first, second);
  EXPECT_EQ(first.source, Source::network);
  // Sharing ends with the request: a forced refresh made afterwards sends its own.
  rig.refresh(true);
  EXPECT_EQ(rig.hub.requestCount(), 2u);
}

TEST(CatalogueStore, UnwritableCacheIsLoggedAndTheCatalogueUsedAllTheSame) {
  StoreRig rig;
  rig.hub.setCatalogue(storeDocument(storeT0, "Served"), "\"v1\"");

  // The catalogue file's place is taken by a folder: only the meta is written.
  fs::create_directories(rig.cache / "catalogue.json");
  rig.make();
  auto state = rig.refresh();
  EXPECT_EQ(state.source, Source::network);
  EXPECT_EQ(state.fetchedAt, rig.now());
  EXPECT_NE(rig.log.readBack().find("catalogue cache write failed: "), std::string::npos);
  // The two files are written separately, so failing on the first does not stop the second.
  EXPECT_TRUE(fs::is_regular_file(rig.cache / "catalogue.meta.json"));

  // The folder cannot be made at all (a file stands in the way).
  sys::writeFileAtomically(rig.temp.path() / "blocked", "x");
  // A folder cannot be created below a regular file, so neither cache file can be written, yet the
  // fetched catalogue is used.
  rig.make(true, rig.temp.path() / "blocked" / "catalogue");
  state = rig.refresh();
  EXPECT_EQ(state.source, Source::network);
  EXPECT_EQ(state.catalogue->models[0].name, "Served");
}

TEST(CatalogueStore, DraftModelsComeFromTheHeldCatalogue) {
  StoreRig rig;
  // No shipped file exists yet and there is no address, so the store holds nothing and has no
  // drafts to offer.
  rig.make(false);
  EXPECT_TRUE(conc::spawn(conc::globalExecutor(), rig.store->draftModels("qwen2.5-1.5b-instruct")).get().empty());
  sys::writeFileAtomically(rig.shipped, storeFile(ORVANE_SHIPPED_CATALOGUE));
  // A new store is made so that it starts afresh with the shipped file in place. Having no
  // address, its refresh amounts to loading from disk.
  rig.make(false);
  rig.refresh();
  auto drafts = conc::spawn(conc::globalExecutor(), rig.store->draftModels("qwen2.5-1.5b-instruct")).get();
  ASSERT_EQ(drafts.size(), 1u);
  EXPECT_EQ(drafts[0].id, "qwen2.5-0.5b-instruct");
}

TEST(ShippedCatalogue, DecodesAndPassesTheValidatorAndIsFoundBesideTheProgram) {
  const std::string bytes = storeFile(ORVANE_SHIPPED_CATALOGUE);
  auto catalogue = Catalogue::decode(bytes);
  EXPECT_GE(catalogue.models.size(), 3u);
  // The descriptions are collected and compared as a list, so a failure prints each problem.
  // Warnings count here too, while a fetched document is refused for errors only.
  std::vector<std::string> problems;
  for (const auto& issue : CatalogueValidator::validate(catalogue)) problems.push_back(issue.description());
  EXPECT_EQ(problems, std::vector<std::string>{});
  for (const auto& model : catalogue.models)
    for (const auto& variant : model.variants) {
      EXPECT_FALSE(variant.files.empty()) << variant.id;
      for (const auto& file : variant.files) EXPECT_GT(file.sizeBytes, 0u) << variant.id << " " << file.path;
    }
  // Every model runs on the built-in engine (4-bit and 8-bit MLX folders of
  // a model type it loads); a model with a GGUF download says that it needs
  // a llama-server.
  const auto& support = CatalogKit::EngineSupport::builtIn();
  for (const auto& model : catalogue.models) {
    SCOPED_TRACE(model.id);
    std::set<std::string> quants;
    bool gguf = false;
    for (const auto& variant : model.variants) {
      gguf = gguf || variant.engine == "llama.cpp";
      if (variant.engine != "mlx") continue;
      EXPECT_EQ(support.status(model, variant), CatalogKit::EngineSupportStatus::supported) << variant.id;
      // A missing quantisation becomes an empty string, which then fails the comparison with the
      // two expected ones.
      quants.insert(variant.quant.value_or(""));
    }
    EXPECT_EQ(quants, (std::set<std::string>{"4-bit", "8-bit"}));
    // The check works both ways: a GGUF download requires the tag, exactly once, and a model
    // without one must not carry it.
    EXPECT_EQ(gguf, std::ranges::count(model.tags, "needs-llama-server") == 1);
  }

  TestSupport::TempDirectory temp;
  fs::create_directories(temp.path() / "bin");
  // The file has to exist: before the share folder is made the result is empty, not a path that
  // leads nowhere.
  EXPECT_FALSE(CatalogueStore::Configuration::bundledBeside(temp.path() / "bin" / "orvane"));
  fs::create_directories(temp.path() / "share" / "orvane");
  sys::writeFileAtomically(temp.path() / "share" / "orvane" / "catalogue.json", bytes);
  // The lookup goes from the program's folder to its sibling, so bin/orvane leads to
  // share/orvane/catalogue.json.
  EXPECT_EQ(CatalogueStore::Configuration::bundledBeside(temp.path() / "bin" / "orvane"),
            temp.path() / "share" / "orvane" / "catalogue.json");
  auto application = CatalogueStore::Configuration::forApplication(sys::Folders::under(temp.path()));
  EXPECT_EQ(application.cacheDirectory, sys::Folders::under(temp.path()).cache / "catalogue");
  // The application uses the same six hours as the rig, so the time-to-live test covers the real
  // setting.
  EXPECT_EQ(application.ttl, 21600);
}
