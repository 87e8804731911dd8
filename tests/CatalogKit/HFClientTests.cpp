/*
 * Runs the Hugging Face client against a local hub and checks both what the client returns and
 * what the hub received. HubRig gives the client callbacks for its clock and token, so a test can
 * age the search cache or change the token without building a new client. A cached search sends no
 * request, so the hub's request count tells a cache hit from a fetch. Many checks read the hub's
 * last request, which makes the order of calls within a test significant.
 */
#include <CatalogKit/HFClient.hpp>
#include <CatalogKit/HFFileGroup.hpp>
#include <HardwareKit/HardwareSnapshot.hpp>
#include <conc/TaskHandle.hpp>

#include "support/TestHub.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <mutex>
#include <thread>

using namespace CatalogKit;
using OrvaneCore::Date;
using testsupport::TestHub;
using testsupport::HubFixtures::configReply;
using testsupport::HubFixtures::repoDetailReply;
using testsupport::HubFixtures::searchReply;

namespace {

using HubItems = std::vector<std::pair<std::string, std::string>>;

// A client of a local hub with a clock and a token the test sets.
struct HubRig {
  // Declared before the client, so it is destroyed after it: the client never outlives the hub it
  // talks to.
  TestHub hub;
  // The lock, clock and token are shared pointers because the client's callbacks hold copies of
  // them, which stay valid independently of the rig's own members.
  std::shared_ptr<std::mutex> lock = std::make_shared<std::mutex>();
  // A fixed start makes cache ages exact and independent of the real time.
  std::shared_ptr<Date> clock = std::make_shared<Date>(*OrvaneCore::parseISO8601("2026-02-01T00:00:00Z"));
  std::shared_ptr<std::optional<std::string>> token = std::make_shared<std::optional<std::string>>();
  std::unique_ptr<HFClient> client;

  explicit HubRig(std::optional<std::string> base = std::nullopt) { make(base); }
  // A given base replaces the hub's address, which lets a test point the client at a place where
  // nothing answers.
  void make(std::optional<std::string> base = std::nullopt) {
    // The last argument is the cache's time-to-live in seconds: an entry is still served at
    // 599,999 ms and fetched again at 600,000 ms.
    client = std::make_unique<HFClient>(
        base.value_or(hub.baseURL()), http::Session::standard(),
        [token = token, lock = lock] {
          // The client may call this on an executor thread while the test thread sets the token,
          // so both sides take the same lock.
          std::lock_guard guard(*lock);
          return *token;
        },
        [clock = clock, lock = lock] {
          std::lock_guard guard(*lock);
          return *clock;
        },
        600);
  }
  void advance(std::chrono::milliseconds by) {
    std::lock_guard guard(*lock);
    *clock += by;
  }
  void setToken(std::optional<std::string> value) {
    std::lock_guard guard(*lock);
    *token = std::move(value);
  }
  template <class T>
  T run(conc::Task<T> task) {
    // Blocks the test thread until the task ends. An exception from the task comes out of get(),
    // which failure() relies on.
    return conc::spawn(conc::globalExecutor(), std::move(task)).get();
  }
  template <class T>
  HFError failure(conc::Task<T> task) {
    // Catches HFError alone; another kind of exception passes through and fails the test by
    // itself.
    try {
      run(std::move(task));
    } catch (const HFError& e) {
      return e;
    }
    // Reached when the task succeeded. ADD_FAILURE marks the test as failed but does not stop it,
    // so a value must still be returned. Even a test that expects offline() fails then.
    ADD_FAILURE() << "expected an HFError";
    return HFError::offline();
  }
  // Needs at least one request in the hub's record, since back() on an empty list is undefined.
  HubItems lastQuery() { return hub.requests().back().query; }
};

// The order is part of the check, because queries are compared as ordered lists.
const char* const hubExpandFields[] = {"downloads",    "likes",        "tags",      "gated",      "pipeline_tag",
                                       "library_name", "lastModified", "createdAt", "safetensors"};

}  // namespace

TEST(HFClient, SearchSendsItsQueryItemsInOrder) {
  HubRig rig;
  rig.hub.setSearchReply(searchReply());
  auto results = rig.run(rig.client->searchGGUF("", 50));
  ASSERT_EQ(results.size(), 2u);
  EXPECT_EQ(results[0].id, "owner/Tiny-Chat-1.5B-GGUF");
  EXPECT_EQ(results[1].gated, HFGated::manual);
  auto seen = rig.hub.requests().back();
  EXPECT_EQ(seen.path, "/api/models");
  EXPECT_EQ(seen.headers.get("Accept"), "application/json");
  // An empty query sends no "search" item at all, rather than an empty one.
  EXPECT_EQ(seen.query, (HubItems{{"filter", "gguf"}, {"sort", "downloads"}, {"limit", "50"}}));

  // Blanks around the query are trimmed, while the "&" inside must be percent-encoded: sent raw,
  // it would split the text into two query items.
  rig.run(rig.client->searchGGUF("  Tiny Chat & more\n", 7));
  EXPECT_EQ(rig.lastQuery(),
            (HubItems{{"search", "Tiny Chat & more"}, {"filter", "gguf"}, {"sort", "downloads"}, {"limit", "7"}}));

  // The general search asks for the extra fields through repeated "expand[]" items; searchGGUF
  // above sends none.
  rig.run(rig.client->search("q", OrvaneCore::ModelFormat::mlx, HFSearchSort::trending, 20));
  HubItems mlx{{"search", "q"}, {"filter", "mlx"}, {"sort", "trendingScore"}, {"limit", "20"}};
  for (const char* field : hubExpandFields) mlx.emplace_back("expand[]", field);
  EXPECT_EQ(rig.lastQuery(), mlx);

  for (auto [sort, text] :
       {std::pair{HFSearchSort::recentlyUpdated, "lastModified"}, std::pair{HFSearchSort::newest, "createdAt"}}) {
    rig.run(rig.client->search("", OrvaneCore::ModelFormat::gguf, sort, 5));
    // Index 1 is the sort item because the empty query leaves "filter" at index 0.
    EXPECT_EQ(rig.lastQuery()[1], (std::pair<std::string, std::string>{"sort", text}));
  }
}

TEST(HFClient, SearchCacheKeyAndTimeToLive) {
  HubRig rig;
  rig.hub.setSearchReply(searchReply());
  rig.run(rig.client->searchGGUF("Qwen", 50));
  // Case and surrounding blanks do not matter; the limit and format do.
  rig.run(rig.client->searchGGUF("  qWEN ", 50));
  // Both spellings come down to "qwen" with limit 50, so the second was answered from the cache.
  EXPECT_EQ(rig.hub.requestCount(), 1u);
  rig.run(rig.client->searchGGUF("qwen", 49));
  rig.run(rig.client->searchMLX("qwen", 50));
  // One request for "qwen" with limit 50, one for limit 49 and one for MLX.
  EXPECT_EQ(rig.hub.requestCount(), 3u);
  // Empty and blank queries share one key.
  rig.run(rig.client->searchGGUF("", 50));
  rig.run(rig.client->searchGGUF(" \t ", 50));
  EXPECT_EQ(rig.hub.requestCount(), 4u);

  // A moment younger than the time-to-live is served; exactly its age is not.
  rig.hub.clearRequests();
  // The clock has not moved since the empty query was stored, so its age is now exactly 599,999
  // ms. Clearing the hub's record does not touch the client's cache.
  rig.advance(std::chrono::milliseconds(599999));
  rig.run(rig.client->searchGGUF("", 50));
  EXPECT_EQ(rig.hub.requestCount(), 0u);
  // The age reaches 600,000 ms, which already counts as expired.
  rig.advance(std::chrono::milliseconds(1));
  rig.run(rig.client->searchGGUF("", 50));
  EXPECT_EQ(rig.hub.requestCount(), 1u);

  // A failed search leaves the cache as it was.
  rig.hub.setFault("/api/models", {500, "down"});
  // Ages the stored result past its limit; otherwise the cache would answer and the fault would
  // not be reached.
  rig.advance(std::chrono::seconds(600));
  EXPECT_EQ(rig.failure(rig.client->searchGGUF("", 50)).kind(), HFError::Case::server);
}

TEST(HFClient, AuthorizationOnlyWithATokenAndNeverToAnotherOrigin) {
  HubRig rig;
  rig.hub.setSearchReply("[]");
  rig.run(rig.client->searchGGUF("", 1));
  EXPECT_FALSE(rig.hub.requests().back().headers.contains("Authorization"));
  rig.setToken("");
  // An empty token counts as no token, so no bare "Bearer" is produced.
  EXPECT_FALSE(rig.client->authorizationHeader());
  rig.setToken(" hf_secret ");
  // The token is used untrimmed, which is why two spaces follow "Bearer".
  EXPECT_EQ(rig.client->authorizationHeader(), "Bearer  hf_secret ");
  // HTTP drops white space at a field's end, so the wire shows the rest.
  rig.setToken(" hf_secret");
  // The limit differs from the earlier search, so this one goes to the hub instead of the cache.
  rig.run(rig.client->searchGGUF("", 2));
  EXPECT_EQ(rig.hub.requests().back().headers.get("Authorization"), "Bearer  hf_secret");

  // A redirect to another port: the answer comes from there, without the token.
  TestHub other;
  other.setRepoDetail("owner/model", repoDetailReply("owner/model"));
  rig.hub.setRedirect(other.baseURL());
  auto detail = rig.run(rig.client->repoDetail("owner/model"));
  EXPECT_EQ(detail.id, "owner/model");
  // The first hop still carries the token; it is dropped for the redirected request.
  EXPECT_EQ(rig.hub.requests().back().headers.get("Authorization"), "Bearer  hf_secret");
  ASSERT_EQ(other.requestCount(), 1u);
  EXPECT_FALSE(other.requests()[0].headers.contains("Authorization"));
  EXPECT_EQ(other.requests()[0].query, (HubItems{{"blobs", "true"}}));
}

TEST(HFClient, StatusesBecomeErrors) {
  struct Case {
    const char* what;
    TestHub::Fault fault;
    bool search;  // else a repository detail
    HFError expected;
  };
  // 2 blanks, 498 p and 1500 q make 2000 bytes. The expected 498 p show that the text is cut to
  // 500 bytes first and trimmed afterwards; trimming first would leave two q at the end.
  const std::string plain2000 = "  " + std::string(498, 'p') + std::string(1500, 'q');
  // The same status can mean different things: 401 and 403 ask for access when a repository is
  // read, but are server errors for a search, and 404 names either the repository or the API path.
  // The message is the body's "error" string if that is not empty, else the trimmed body, else a
  // general sentence.
  const Case cases[] = {
      {"403 empty to a search", {403, ""}, true, HFError::server(403, "Hugging Face refused the request (HTTP 403).")},
      {"401 with a message to a search",
       {401, R"({"error":"Invalid token"})", "application/json"},
       true,
       HFError::server(401, "Invalid token")},
      {"403 to a repository, whatever the body",
       {403, R"({"error":"gated"})"},
       false,
       HFError::accessRequired("owner/model")},
      {"401 to a repository", {401, ""}, false, HFError::accessRequired("owner/model")},
      {"404 to a search", {404, "nope"}, true, HFError::notFound("/api/models")},
      {"404 to a repository", {404, "nope"}, false, HFError::notFound("owner/model")},
      {"500 with a JSON error", {500, R"({"error":"boom "})"}, true, HFError::server(500, "boom ")},
      {"500 with an empty JSON error", {500, R"( {"error":""} )"}, true, HFError::server(500, R"({"error":""})")},
      {"500 with an error that is no string", {500, R"({"error":5})"}, true, HFError::server(500, R"({"error":5})")},
      {"500 with 2000 bytes of text", {500, plain2000}, true, HFError::server(500, std::string(498, 'p'))},
      {"500 blank", {500, " \n "}, true, HFError::server(500, "Hugging Face returned HTTP 500.")},
      {"503 to a repository", {503, ""}, false, HFError::server(503, "Hugging Face returned HTTP 503.")},
  };
  HubRig rig;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Removes the fault of the previous case before the next one is set.
    rig.hub.reset();
    // The fault applies to paths beginning with the given text, so "/" covers both the search and
    // the repository request.
    rig.hub.setFault("/", c.fault);
    // The same search repeats across cases. That works because a failed search is not stored, so
    // each one reaches the hub.
    auto error =
        c.search ? rig.failure(rig.client->searchGGUF("x", 1)) : rig.failure(rig.client->repoDetail("owner/model"));
    EXPECT_EQ(error, c.expected) << error.what();
  }
  rig.hub.reset();
  // Valid JSON of the wrong shape and, further down, JSON that breaks off both end as undecodable.
  rig.hub.setSearchReply(R"({"not": "a list"})");
  EXPECT_EQ(rig.failure(rig.client->searchGGUF("y", 1)).kind(), HFError::Case::undecodable);
  rig.hub.setRepoDetail("owner/model", "[1, 2");
  EXPECT_EQ(rig.failure(rig.client->repoDetail("owner/model")).kind(), HFError::Case::undecodable);
}

TEST(HFClient, ModelConfigIsNothingWhenMissingOrUndecodableButFailuresThrow) {
  HubRig rig;
  rig.hub.setFile("owner/model", "main", "config.json", configReply());
  auto config = rig.run(rig.client->modelConfig("owner/model"));
  ASSERT_TRUE(config);
  EXPECT_EQ(config->modelType, "qwen2");
  EXPECT_EQ(rig.hub.requests().back().path, "/owner/model/resolve/main/config.json");

  EXPECT_FALSE(rig.run(rig.client->modelConfig("owner/absent")));
  // A number where a string belongs makes the file undecodable. modelConfig() then returns
  // nothing, whereas repoDetail() throws for a bad reply.
  rig.hub.setFile("owner/broken", "main", "config.json", R"({"model_type": 5})");
  EXPECT_FALSE(rig.run(rig.client->modelConfig("owner/broken")));
  rig.hub.setFault("/owner/gated", {401, ""});
  EXPECT_EQ(rig.failure(rig.client->modelConfig("owner/gated")), HFError::accessRequired("owner/gated"));

  std::string closed;
  {
    // The hub exists only to obtain an address; when the block ends it is gone, and connections to
    // that address should fail.
    TestHub gone;
    closed = gone.baseURL();
  }
  HubRig offline(closed);
  EXPECT_EQ(offline.failure(offline.client->modelConfig("owner/model")), HFError::offline());
  EXPECT_EQ(offline.failure(offline.client->searchGGUF("", 1)), HFError::offline());

  // A silent hub and a body cut short are no network either.
  rig.hub.reset();
  rig.hub.setRepoDetail("owner/model", repoDetailReply("owner/model"));
  // A reply that ends early counts as a lost connection, not as an undecodable answer.
  rig.hub.setCutShort(true);
  EXPECT_EQ(rig.failure(rig.client->repoDetail("owner/model")), HFError::offline());
}

TEST(HFClient, RepositoryIdentifiersAndPathsAreCheckedBeforeAnyURLIsMade) {
  HubRig rig;
  // Covers a wrong number of parts, dot segments, empty parts, query and fragment marks, blanks,
  // an encoded slash, a line break, a non-ASCII letter and a backslash.
  for (const char* bad : {"", "model", "a/b/c", "../x", "a/..", "./b", "a/.", "/b", "a/", "a/b?x=1", "a/b#f", "a/ b",
                          "a%2Fb/c", "a/b\n", "ä/b", "a\\b/c"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(isValidRepoID(bad));
    // The calls refuse a bad identifier in different ways: repoDetail() throws notFound, while
    // modelConfig() and the URL builders return nothing.
    EXPECT_EQ(rig.failure(rig.client->repoDetail(bad)), HFError::notFound(bad));
    EXPECT_FALSE(rig.run(rig.client->modelConfig(bad)));
    EXPECT_FALSE(rig.client->resolveURL(bad, "f.gguf", "main"));
    EXPECT_FALSE(HFClient::pageURL(bad));
  }
  // No request was made for any of them, so the check comes before the network.
  EXPECT_EQ(rig.hub.requestCount(), 0u);
  EXPECT_TRUE(isValidRepoID("Org-1/Model_2.5.x"));

  const std::string base = rig.hub.baseURL();
  // Slashes stay as separators, but the blank, "#" and "?" inside a name become %20, %23 and %3F.
  // Left raw, "#" would start a fragment and "?" a query.
  EXPECT_EQ(rig.client->resolveURL("o/m", "sub/dir/file name#1?.gguf", "main"),
            base + "/o/m/resolve/main/sub/dir/file%20name%231%3F.gguf");
  // The percent sign is encoded as well, turning "%2e" into "%252e", so the text stays a literal
  // name and does not decode to a parent folder.
  EXPECT_EQ(rig.client->resolveURL("o/m", "%2e%2e/x", "v1.0"), base + "/o/m/resolve/v1.0/%252e%252e/x");
  for (const char* badPath : {"../config.json", "a/../../x", "a//b", "/abs", "a/", ".", ""})
    EXPECT_FALSE(rig.client->resolveURL("o/m", badPath, "main")) << badPath;
  // The revision is checked like the path, since dot segments there would climb out of the
  // repository.
  EXPECT_FALSE(rig.client->resolveURL("o/m", "f", "../../api"));

  // HF_ENDPOINT can change the default address, so the literal one is expected only when it is
  // unset. The last check holds either way.
  if (!std::getenv("HF_ENDPOINT")) {
    EXPECT_EQ(HFClient::defaultBaseURL(), "https://huggingface.co");
    EXPECT_EQ(HFClient::pageURL("owner/name"), "https://huggingface.co/owner/name");
  }
  EXPECT_EQ(HFClient::pageURL("owner/name"), HFClient::defaultBaseURL() + "/owner/name");
}

TEST(HFClient, ErrorsAsTheUserSeesThem) {
  using OrvaneCore::UserFacingError;
  EXPECT_EQ(HFError::accessRequired("o/m").userFacingError(), UserFacingError::huggingFaceAccessRequired("o/m"));
  // Errors without a user-facing case of their own become huggingFaceError with a finished text;
  // missing access and being offline keep theirs.
  EXPECT_EQ(HFError::notFound("o/m").userFacingError(),
            UserFacingError::huggingFaceError("o/m was not found on Hugging Face."));
  EXPECT_EQ(HFError::server(500, "boom").userFacingError(), UserFacingError::huggingFaceError("boom"));
  EXPECT_EQ(HFError::undecodable("bad").userFacingError(),
            UserFacingError::huggingFaceError("Unexpected response from Hugging Face: bad"));
  EXPECT_EQ(HFError::transport("tls").userFacingError(), UserFacingError::huggingFaceError("tls"));
  EXPECT_EQ(HFError::offline().userFacingError(), UserFacingError(UserFacingError::Case::offline));
}

TEST(HFClient, SearchDetailConfigurationGroupingAndFitFromTheHub) {
  HubRig rig;
  // Must equal the id of the first result in the search reply, because the later calls use
  // results[0].id.
  const std::string repo = "owner/Tiny-Chat-1.5B-GGUF";
  rig.hub.setSearchReply(searchReply());
  rig.hub.setRepoDetail(repo, repoDetailReply(repo));
  rig.hub.setFile(repo, "main", "config.json", configReply());

  auto results = rig.run(rig.client->searchGGUF("tiny", 50));
  ASSERT_FALSE(results.empty());
  auto detail = rig.run(rig.client->repoDetail(results[0].id));
  auto config = rig.run(rig.client->modelConfig(results[0].id));
  ASSERT_TRUE(config);
  EXPECT_EQ(detail.licence, "apache-2.0");

  auto grouped = HFFileGrouper::groupGGUF(detail.siblings);
  ASSERT_EQ(grouped.models.size(), 2u);
  EXPECT_EQ(grouped.models[0].id, "tiny-chat-q4_k_m.gguf");
  EXPECT_EQ(grouped.models[0].totalBytes(), 986048768u);
  // The GGUF group's id becomes the last part of the variant's id, after "hf:" and the repository.
  auto variant = HFFileGrouper::variant(repo, grouped.models[0], std::nullopt);
  EXPECT_EQ(variant.id, "hf:" + repo + "/tiny-chat-q4_k_m.gguf");

  const auto hardware = HardwareKit::HardwareSnapshot::reference(16, HardwareKit::ChipFamily{1, {}}, 8);
  auto fit = HFFit::estimate(grouped.models[0], detail, config, hardware, std::nullopt, 0);
  EXPECT_FALSE(fit.isRoughEstimate);
  EXPECT_EQ(fit.result.label, FitKit::FitLabel::runsGreat);
  EXPECT_GT(fit.contextTokens, 0);
  auto url = rig.client->resolveURL(repo, grouped.models[0].files[0].path, "main");
  EXPECT_EQ(url, rig.hub.baseURL() + "/" + repo + "/resolve/main/tiny-chat-q4_k_m.gguf");
}

TEST(HFClient, OtherCallsRunWhileARequestWaits) {
  HubRig rig;
  rig.hub.setSearchReply(searchReply());
  rig.hub.setRepoDetail("owner/model", repoDetailReply("owner/model"));
  rig.run(rig.client->searchGGUF("", 50));
  // Set after the first search, so that filling the cache is not slowed down.
  rig.hub.setDelay(std::chrono::milliseconds(500));
  // The search was request one, so a count of two means the hub has the detail request and is
  // holding its answer back.
  auto slow = conc::spawn(conc::globalExecutor(), rig.client->repoDetail("owner/model"));
  while (rig.hub.requestCount() < 2) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  // Served from the cache while the detail is still on its way.
  EXPECT_EQ(rig.run(rig.client->searchGGUF("", 50)).size(), 2u);
  // Holds as long as the cached search takes less than the 500 ms delay. If the client handled one
  // call at a time, the detail would be done by now.
  EXPECT_FALSE(slow.isDone());
  EXPECT_EQ(slow.get().id, "owner/model");
}
