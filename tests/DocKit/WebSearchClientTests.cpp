// Web search over the chain: each provider's request as it reaches a local
// server, the replies read from recorded bodies, and the fallbacks from one
// source to the next.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <random>
#include <regex>
#include <thread>

#include <nlohmann/json.hpp>

#include <DocKit/WebSearchClient.hpp>
#include <conc/Executor.hpp>
#include <conc/TaskHandle.hpp>

#include "LocalWeb.hpp"

namespace {

using DocKit::CustomSearchSpec;
using DocKit::WebSearchClient;
using DocKit::WebSearchOutcome;
using DocKit::WebSearchProvider;
using DocKit::WebSearchResult;
using DocKit::WebSearchSource;
using Items = std::vector<std::pair<std::string, std::string>>;

// Each call draws a new random id, so a test that compares outcome.source has to keep the source
// it passed in. The base address is for SearXNG and the spec for a custom source.
WebSearchSource source(WebSearchProvider provider, std::optional<std::string> base = std::nullopt,
                       std::optional<CustomSearchSpec> custom = std::nullopt) {
  return WebSearchSource{OrvaneCore::UUID::random(), provider, true, std::move(base), std::move(custom)};
}

// Runs a search to its end on the global executor and returns the outcome. Every source is given
// the same key, and a failing source shows up as an attempt in the outcome.
WebSearchOutcome searchNow(const WebSearchClient& client, const std::vector<WebSearchSource>& sources,
                           std::optional<std::string> key = "k-123", std::size_t limit = 8) {
  return conc::spawn(conc::globalExecutor(),
                     client.search(
                         "tide tables", sources, [key](const WebSearchSource&) { return key; }, limit))
      .get();
}

// One result in the shape that the Tavily and SearXNG readers accept.
const std::string oneResult = R"({"results":[{"title":"T","url":"https://a.example/","content":"S"}]})";

TEST(WebSearchRequests, EachProviderAsTheServerSeesIt) {
  // An empty object is valid JSON without results, so each case ends in one "no results" attempt
  // and the request can be looked at by itself.
  LocalWeb web([](const RecordedRequest&) { return jsonReply("{}"); });
  // The method is in lower case and a body template is set although this is a GET. The request
  // must still go out as "GET", with no body and no Content-Type.
  const CustomSearchSpec customGet{"Tides",
                                   "https://custom.example/find?q={query}&n={limit}&k={key}",
                                   "get",
                                   {{"X-Key", "Bearer {key}"}},
                                   "{\"q\":\"{query}\"}",
                                   "",
                                   "",
                                   "url",
                                   ""};
  CustomSearchSpec customPost = customGet;
  customPost.urlTemplate = "https://custom.example/find";
  customPost.method = "post";
  // {limit} stands outside quotes and so becomes the JSON number 8, while {query} is filled in
  // between quotes.
  customPost.bodyTemplate = R"({"q":"{query}","n":{limit}})";
  // What one source is given, followed by what the request must look like when it arrives.
  struct Case {
    std::string name;
    WebSearchSource source;
    std::optional<std::string> key;
    std::string host, method, path;
    Items items;
    std::map<std::string, std::string> headers;  // "" for a header that must be absent
    nlohmann::json body;                         // null for no body
  };
  // The spaces and the & need escaping in a URL. An & left as it is would split the query into two
  // items and the comparison would fail.
  const std::string q = "tide tables & more";
  // Some inputs are awkward on purpose. The first key has spaces around it that must be trimmed.
  // The first SearXNG address carries a path and a query: "/searx" is kept and "/search" added to
  // it, while the old q and page are dropped. The custom key has a slash, which must reach both
  // the query item and the header unchanged. A nullptr body makes a null JSON value, meaning that
  // no body is expected.
  const std::vector<Case> cases{
      {"Brave",
       source(WebSearchProvider::brave),
       " k-123 ",
       "https://api.search.brave.com",
       "GET",
       "/res/v1/web/search",
       {{"q", q}, {"count", "8"}},
       {{"X-Subscription-Token", "k-123"}, {"Accept", "application/json"}},
       nullptr},
      {"Kagi",
       source(WebSearchProvider::kagi),
       "k-123",
       "https://kagi.com",
       "GET",
       "/api/v0/search",
       {{"q", q}, {"limit", "8"}},
       {{"Authorization", "Bot k-123"}, {"Accept", "application/json"}},
       nullptr},
      {"Tavily",
       source(WebSearchProvider::tavily),
       "k-123",
       "https://api.tavily.com",
       "POST",
       "/search",
       {},
       {{"Authorization", "Bearer k-123"}, {"Content-Type", "application/json"}, {"Accept", "application/json"}},
       {{"query", q}, {"max_results", 8}}},
      {"Exa",
       source(WebSearchProvider::exa),
       "k-123",
       "https://api.exa.ai",
       "POST",
       "/search",
       {},
       {{"x-api-key", "k-123"}, {"Content-Type", "application/json"}, {"Accept", "application/json"}},
       {{"query", q}, {"numResults", 8}, {"contents", {{"text", {{"maxCharacters", 400}}}}}}},
      {"Serper",
       source(WebSearchProvider::serper),
       "k-123",
       "https://google.serper.dev",
       "POST",
       "/search",
       {},
       {{"X-API-KEY", "k-123"}, {"Content-Type", "application/json"}, {"Accept", "application/json"}},
       {{"q", q}, {"num", 8}}},
      {"SearXNG with a key",
       source(WebSearchProvider::searxng, web.origin() + "/searx?q=old&page=2"),
       "k-123",
       web.origin(),
       "GET",
       "/searx/search",
       {{"q", q}, {"format", "json"}},
       {{"Authorization", "Bearer k-123"}, {"Accept", "application/json"}},
       nullptr},
      {"SearXNG without a key",
       source(WebSearchProvider::searxng, web.origin() + "/"),
       std::nullopt,
       web.origin(),
       "GET",
       "/search",
       {{"q", q}, {"format", "json"}},
       {{"Authorization", ""}, {"Accept", "application/json"}},
       nullptr},
      {"DuckDuckGo",
       source(WebSearchProvider::duckDuckGo),
       std::nullopt,
       "https://html.duckduckgo.com",
       "GET",
       "/html/",
       {{"q", q}},
       {{"User-Agent", "Mozilla/5.0 (Macintosh; Intel Mac OS X 14_0) Orvane/1.1"}, {"Accept", "text/html"}},
       nullptr},
      {"custom GET",
       source(WebSearchProvider::custom, std::nullopt, customGet),
       "k/1",
       "https://custom.example",
       "GET",
       "/find",
       {{"q", q}, {"n", "8"}, {"k", "k/1"}},
       {{"X-Key", "Bearer k/1"}, {"Accept", "application/json"}, {"Content-Type", ""}},
       nullptr},
      {"custom POST",
       source(WebSearchProvider::custom, std::nullopt, customPost),
       "k/1",
       "https://custom.example",
       "POST",
       "/find",
       {},
       {{"X-Key", "Bearer k/1"}, {"Accept", "application/json"}, {"Content-Type", "application/json"}},
       {{"q", q}, {"n", 8}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Collects the requests as the client made them. These still name the provider's real host,
    // which the local server's own record can't show.
    auto sent = std::make_shared<std::vector<http::ClientRequest>>();
    const WebSearchClient client(web.transport(sent));
    // One server takes the requests of all the cases, so each case counts from where the last one
    // ended.
    const auto before = web.requests().size();
    const auto outcome =
        conc::spawn(conc::globalExecutor(), client.search(
                                                q, {c.source}, [&](const WebSearchSource&) { return c.key; }, 8))
            .get();
    ASSERT_EQ(outcome.attempts.size(), 1u);
    EXPECT_EQ(outcome.attempts[0].problem, "no results");
    ASSERT_EQ(sent->size(), 1u);
    // The slash makes sure that the host ends there and isn't just the start of a longer name.
    EXPECT_TRUE(sent->front().url.starts_with(c.host + "/")) << sent->front().url;
    EXPECT_EQ(sent->front().timeout, std::chrono::seconds(15));
    const auto requests = web.requests();
    ASSERT_EQ(requests.size(), before + 1);
    const auto& r = requests.back();
    EXPECT_EQ(r.method, c.method);
    EXPECT_EQ(r.path, c.path);
    EXPECT_EQ(r.items(), c.items);
    for (const auto& [name, value] : c.headers) {
      if (value.empty())
        EXPECT_FALSE(r.headers.contains(name)) << name;
      else
        EXPECT_EQ(r.headers.get(name), value) << name;
    }
    // Bodies are compared as parsed JSON, so the order of keys and the spacing don't matter.
    if (c.body.is_null())
      EXPECT_EQ(r.body, "");
    else
      EXPECT_EQ(nlohmann::json::parse(r.body), c.body);
  }
}

TEST(WebSearchReplies, EachProviderReadsItsItems) {
  struct Case {
    WebSearchProvider provider;
    std::string body;
    std::vector<WebSearchResult> results;
  };
  // The rules in these bodies: Kagi entries whose t is the number 1 are skipped, but those with
  // the string "1" or no t are kept. A missing title, or one that isn't a string, is replaced by
  // the URL. An entry whose URL isn't a string is dropped. One item that isn't an object empties
  // the whole list, and so does an array at the top level where an object is expected.
  const std::vector<Case> cases{
      {WebSearchProvider::brave,
       R"({"web":{"results":[{"title":"<b>Tides</b>","url":"https://t.example/","description":"High &amp; low"}]}})",
       {{"Tides", "https://t.example/", "High & low"}}},
      {WebSearchProvider::kagi,
       R"({"data":[{"t":0,"title":"A","url":"https://a/","snippet":"s"},{"t":1,"url":"https://related/"},
                   {"t":"1","url":"https://b/"},{"url":"https://c/","title":7}]})",
       {{"A", "https://a/", "s"}, {"https://b/", "https://b/", ""}, {"https://c/", "https://c/", ""}}},
      {WebSearchProvider::tavily, R"({"results":[{"title":"T","url":"u","content":"c"}]})", {{"T", "u", "c"}}},
      {WebSearchProvider::searxng,
       R"({"results":[{"url":5,"title":"skipped"},{"url":"u2","content":"c"}]})",
       {{"u2", "u2", "c"}}},
      {WebSearchProvider::exa, R"({"results":[{"title":"E","url":"u","text":"x"}]})", {{"E", "u", "x"}}},
      {WebSearchProvider::serper, R"({"organic":[{"title":"G","link":"u","snippet":"s"}]})", {{"G", "u", "s"}}},
      {WebSearchProvider::serper, R"({"organic":[{"title":"G","link":"u"},"not an object"]})", {}},
      {WebSearchProvider::tavily, R"([{"title":"T","url":"u"}])", {}},
      {WebSearchProvider::brave, R"({"web":{"results":[]}})", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    EXPECT_EQ(WebSearchClient::parseResults(c.body, c.provider, nullptr), c.results);
  }
  // Text that isn't JSON throws, whereas valid JSON of the wrong shape gives an empty list.
  EXPECT_THROW(WebSearchClient::parseResults("{nope", WebSearchProvider::brave, nullptr), std::exception);
  // A custom source can't be read without its spec, so the null pointer gives no results.
  EXPECT_TRUE(WebSearchClient::parseResults("{}", WebSearchProvider::custom, nullptr).empty());
}

TEST(WebSearchReplies, TheDuckDuckGoPage) {
  // Six links, of which two survive. The first is unwrapped from the redirect address in its uddg
  // item, and "Plain" has no snippet, so it gets an empty one. The ad, the ftp link and the link
  // with the empty address are left out.
  const std::string page =
      R"(<html><head>top</head>)"
      R"(<a rel="nofollow" class="result__a" href="//duckduckgo.com/l/?uddg=https%3A%2F%2Ftides.example%2Fa%3Fb%3D1&amp;rut=x">Tide <b>tables</b></a>)"
      R"(<a class="result__snippet" href="x">Times of <b>high</b> water</a>)"
      R"(<a class="result__a" href="https://duckduckgo.com/y.js?ad_provider=x">An ad</a>)"
      R"(<a class="result__a" href="ftp://files.example/">Files</a>)"
      R"(<a class="result__a" href="https://plain.example/">Plain</a><div>no snippet</div>)"
      R"(<a class="result__a" href="">No link</a>)";
  EXPECT_EQ(WebSearchClient::parseResults(page, WebSearchProvider::duckDuckGo, nullptr),
            (std::vector<WebSearchResult>{{"Tide tables", "https://tides.example/a?b=1", "Times of high water"},
                                          {"Plain", "https://plain.example/", ""}}));
  EXPECT_TRUE(WebSearchClient::parseResults("<html>no results</html>", WebSearchProvider::duckDuckGo, nullptr).empty());
}

// The page read with the regular expressions themselves.
std::vector<WebSearchResult> referenceDuckDuckGo(const std::string& page) {
  const std::string marker = "class=\"result__a\"";
  // The address needs at least one character, so href="" doesn't match. Title and snippet stop at
  // the first </a>. Each expression is searched from the start of the block, independently of the
  // others.
  const std::regex link("href=\"([^\"]+)\""), title(">([\\s\\S]*?)</a>"),
      snippet("class=\"result__snippet\"[^>]*>([\\s\\S]*?)</a>");
  std::vector<std::string> blocks;
  // Cuts the page into blocks, each running from behind one marker to the start of the next, and
  // the last one to the end of the page. The marker is 17 characters long, so with markers at 10
  // and 100 the block starts at 27 and has 100 - 10 - 17 = 73 characters. Whatever comes before
  // the first marker is ignored.
  for (auto at = page.find(marker); at != std::string::npos;) {
    const auto next = page.find(marker, at + marker.size());
    blocks.push_back(page.substr(at + marker.size(), next == std::string::npos ? next : next - at - marker.size()));
    at = next;
  }
  std::vector<WebSearchResult> out;
  for (const auto& block : blocks) {
    std::smatch l, t, s;
    // A block needs both an address and a title. The snippet is optional.
    if (!std::regex_search(block, l, link) || !std::regex_search(block, t, title)) continue;
    // This has to come before the address is parsed: with "&amp;" left in, the item after uddg
    // would be named "amp;rut" and not "rut".
    std::string url = std::regex_replace(l[1].str(), std::regex("&amp;"), "&");
    // An address that starts with // has no scheme and would fail the http test below.
    if (url.starts_with("//")) url = "https:" + url;
    const auto parts = OrvaneCore::URLParts::parse(url);
    // Only the path is looked at here, not the host. An address that doesn't parse, or has another
    // path, gives no items and stays as it is.
    const auto items = parts && parts->path == "/l/" ? parts->queryItems() : std::nullopt;
    for (const auto& [name, value] : items.value_or(Items{})) {
      if (name != "uddg") continue;
      // The first uddg item decides, even when it is empty; in that case the redirect address
      // itself is kept.
      if (!value.empty()) url = value;
      break;
    }
    // Judged after the unwrapping, so a redirect that leads to an ftp address or to an ad is
    // dropped as well. "http" covers https too.
    if (!url.starts_with("http") || url.find("duckduckgo.com/y.js") != std::string::npos) continue;
    const bool hasSnippet = std::regex_search(block, s, snippet);
    // Title and snippet go through the plain text conversion, which takes out their tags and
    // decodes their entities.
    out.push_back(
        {WebSearchClient::plainText(t[1].str()), url, WebSearchClient::plainText(hasSnippet ? s[1].str() : "")});
  }
  return out;
}

TEST(WebSearchReplies, TheScrapedPageIsWhatTheExpressionsFind) {
  // Whole blocks now and then, and the pieces they are made of.
  const std::vector<std::string> pieces{
      R"(<a class="result__a" href="https://a.example/">A <b>a</b></a>)",
      R"(<a class="result__a" href="//duckduckgo.com/l/?uddg=https%3A%2F%2Fb%2F&amp;rut=1">B</a>)",
      R"(<a class="result__snippet" href="s">S &amp; s</a>)",
      "class=\"result__a\"",
      "class=\"result__snippet\"",
      "href=\"",
      "\"",
      ">",
      "</a>",
      "<a ",
      "x",
      " ",
      "https://a.example/",
      "//duckduckgo.com/l/?uddg=https%3A%2F%2Fb%2F",
      "&amp;",
      "ftp://f/",
      "//duckduckgo.com/y.js?x",
      "<b>",
      "\n"};
  // A fixed seed, so a page that fails comes back on the next run.
  std::mt19937 random(32);
  // Most random pages could come out empty, and two empty lists agree without proving much, so the
  // pages with results are counted.
  int withResults = 0;
  for (int round = 0; round < 1000; ++round) {
    std::string page;
    const int count = static_cast<int>(random() % 30);
    for (int i = 0; i < count; ++i) page += pieces[random() % pieces.size()];
    const auto results = WebSearchClient::parseResults(page, WebSearchProvider::duckDuckGo, nullptr);
    // Stops at the first difference and prints the page that caused it.
    ASSERT_EQ(results, referenceDuckDuckGo(page)) << page;
    if (!results.empty()) ++withResults;
  }
  EXPECT_GT(withResults, 20);  // the pages do hold results now and then
}

TEST(WebSearchFallbacks, EachFailureIsAnAttemptAndTheNextSourceIsAsked) {
  // Brave answers by the path of its endpoint; the others by their own.
  std::atomic<int> braveStatus{200};
  LocalWeb web([&](const RecordedRequest& r) {
    if (r.path == "/res/v1/web/search") return jsonReply("{}", static_cast<unsigned>(braveStatus.load()));
    if (r.path == "/api/v0/search") return jsonReply(R"({"data":[{"title":"K","url":"https://k/","snippet":""}]})");
    // This is the path that Serper is asked on. The reply succeeds as HTTP but can't be parsed.
    if (r.path == "/search") return jsonReply("not json");
    return jsonReply(oneResult);
  });
  const WebSearchClient client(web.transport());
  const auto brave = source(WebSearchProvider::brave), kagi = source(WebSearchProvider::kagi),
             serper = source(WebSearchProvider::serper);
  // A copy of the Kagi source that differs in nothing but the switch, so the switch alone accounts
  // for the empty outcome below.
  auto disabled = kagi;
  disabled.enabled = false;

  // With nothing to ask, the outcome equals a default one: a disabled source is passed over and
  // isn't recorded as an attempt.
  EXPECT_EQ(searchNow(client, {}), WebSearchOutcome{});
  EXPECT_EQ(searchNow(client, {disabled}), WebSearchOutcome{});
  EXPECT_TRUE(web.requests().empty());

  // A key of spaces: the key message, whole, and the next source is asked.
  auto outcome = searchNow(client, {brave, kagi}, "   ");
  EXPECT_EQ(outcome.attempts, (std::vector<WebSearchOutcome::Attempt>{
                                  {"Brave Search", "Brave Search needs an API key (Settings → Web Search)."},
                                  {"Kagi", "Kagi needs an API key (Settings → Web Search)."}}));

  // 401 and 403 both count as a rejected key, and other failures show their status. Each time Kagi
  // is asked next and answers. A source that answers becomes outcome.source and adds no attempt.
  for (auto [status, problem] : {std::pair{403, "the API key was rejected."},
                                 std::pair{401, "the API key was rejected."}, std::pair{500, "HTTP 500."}}) {
    braveStatus = status;
    outcome = searchNow(client, {brave, kagi});
    EXPECT_EQ(outcome.attempts, (std::vector<WebSearchOutcome::Attempt>{{"Brave Search", problem}}));
    EXPECT_EQ(outcome.source, kagi);
    EXPECT_EQ(outcome.results, (std::vector<WebSearchResult>{{"K", "https://k/", ""}}));
  }

  // Limit 0 asks every source; invalid JSON fails its source with the
  // parser's words.
  braveStatus = 200;
  // Kagi's reply does hold a result here, but a limit of 0 leaves nothing of it, so it too counts
  // as "no results" and the search finds no source.
  outcome = searchNow(client, {brave, serper, kagi}, "k", 0);
  // Has to stop the test on a wrong count, because the lines below index the list.
  ASSERT_EQ(outcome.attempts.size(), 3u);
  EXPECT_EQ(outcome.attempts[0].problem, "no results");
  // Just a part of the message is checked, since the rest is the JSON library's wording.
  EXPECT_NE(outcome.attempts[1].problem.find("parse error"), std::string::npos) << outcome.attempts[1].problem;
  EXPECT_EQ(outcome.attempts[2].problem, "no results");
  EXPECT_FALSE(outcome.source);
  // The sentence for the model lists the attempts in the order they were made, as name and
  // problem, with semicolons between them and a full stop at the end.
  EXPECT_EQ(outcome.modelText("q"),
            "No web results for 'q'. Tried Brave Search: no results; Serper (Google results): " +
                outcome.attempts[1].problem + "; Kagi: no results.");
}

TEST(WebSearchFallbacks, PrefixesOfCustomSourcesAreRemoved) {
  // With every reply a 503, a source that gets as far as sending its request ends in "HTTP 503.",
  // and the others show the problem that stopped them.
  LocalWeb web([](const RecordedRequest&) { return jsonReply("{}", 503); });
  const WebSearchClient client(web.transport());
  // The spaces around the name must be gone in the attempt.
  CustomSearchSpec tides{" Tides ", "https://custom.example/?q={query}", "GET", {}, std::nullopt, "", "", "url", ""};
  auto unnamed = tides;
  unnamed.name = "";
  auto bareHost = tides;
  bareHost.urlTemplate = "custom.example/?q={query}";
  // Five sources that fail in different ways. An empty name falls back to "Custom JSON API", as
  // does a custom source without a spec. A template without a scheme and a SearXNG address that
  // isn't a URL are reported as wrong settings. An attempt holds the name and the problem apart,
  // so the problem must not repeat the name in front, except where the sentence itself begins with
  // it.
  const auto outcome =
      searchNow(client, {source(WebSearchProvider::custom, std::nullopt, tides),
                         source(WebSearchProvider::custom, std::nullopt, unnamed),
                         source(WebSearchProvider::custom, std::nullopt, bareHost), source(WebSearchProvider::custom),
                         source(WebSearchProvider::searxng, "not a url")});
  EXPECT_EQ(outcome.attempts,
            (std::vector<WebSearchOutcome::Attempt>{
                {"Tides", "HTTP 503."},
                {"Custom JSON API", "HTTP 503."},
                {"Tides", "the URL template isn't an http(s) address."},
                {"Custom JSON API", "The custom search source has no settings."},
                {"SearXNG (self-hosted)", "SearXNG needs the address of your instance (Settings → Web Search)."}}));
}

TEST(WebSearchFallbacks, AProblemNeverCarriesTheKey) {
  // This transport fails with the full request address in its message, and the template has put
  // the key into that address.
  const WebSearchClient client([](const http::ClientRequest& request, http::CancelToken*) -> http::ClientResponse {
    throw std::runtime_error("could not reach " + request.url);
  });
  CustomSearchSpec tides{"Tides", "https://custom.example/?k={key}", "GET", {}, std::nullopt, "", "", "url", ""};
  // The slash in the key may be escaped in the address, so the key as given and the key as sent
  // can differ. Whichever form the message holds, all of it must be replaced by "(key)".
  const auto outcome = searchNow(client, {source(WebSearchProvider::custom, std::nullopt, tides)}, "sk-live/0042");
  EXPECT_EQ(outcome.attempts,
            (std::vector<WebSearchOutcome::Attempt>{{"Tides", "could not reach https://custom.example/?k=(key)"}}));
}

TEST(WebSearchFallbacks, AReplyOverTheCapFailsItsSource) {
  LocalWeb web([](const RecordedRequest& r) {
    // 9u << 20 is 9 × 1048576 = 9437184 bytes, which is over the cap. Spaces alone aren't valid
    // JSON either, so the expected message also shows that the size is what the source fails on,
    // not the parsing.
    if (r.path == "/res/v1/web/search") return jsonReply(std::string(9u << 20, ' '));
    return jsonReply(R"({"data":[{"title":"K","url":"https://k/"}]})");
  });
  const WebSearchClient client(web.transport());
  const auto kagi = source(WebSearchProvider::kagi);
  const auto outcome = searchNow(client, {source(WebSearchProvider::brave), kagi});
  EXPECT_EQ(outcome.attempts, (std::vector<WebSearchOutcome::Attempt>{{"Brave Search", "the reply is too large."}}));
  // A reply that is too large fails just its own source; the search goes on to the next.
  EXPECT_EQ(outcome.source, kagi);
}

TEST(WebSearchFallbacks, ACancelledSearchRecordsEveryRemainingSource) {
  // Set by the handler once the first request has arrived, so that the cancel hits a request in
  // progress and not a search that hasn't begun. It is declared before the server because the
  // handler refers to it.
  std::atomic<bool> asked{false};
  LocalWeb web([&](const RecordedRequest&) {
    asked = true;
    // Holds the reply back for longer than the two seconds allowed below, so the test can't pass
    // by simply waiting for the answer.
    std::this_thread::sleep_for(std::chrono::seconds(3));
    return jsonReply(oneResult);
  });
  const WebSearchClient client(web.transport());
  auto handle = conc::spawn(
      conc::globalExecutor(),
      client.search(
          "q",
          {source(WebSearchProvider::brave), source(WebSearchProvider::kagi), source(WebSearchProvider::duckDuckGo)},
          [](const WebSearchSource&) { return std::optional<std::string>("k"); }, 8));
  while (!asked) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  // The clock starts when the server already has the request, so the time covers the cancel and
  // the end of the search, not the start-up.
  const auto started = std::chrono::steady_clock::now();
  handle.cancel();
  // A cancelled search still returns its outcome; get doesn't throw here.
  const auto outcome = handle.get();
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(2));
  EXPECT_EQ(outcome.attempts,
            (std::vector<WebSearchOutcome::Attempt>{{"Brave Search", "request cancelled"},
                                                    {"Kagi", "request cancelled"},
                                                    {"DuckDuckGo (web page, last resort)", "request cancelled"}}));
  // Just the first source reached the server. The other two were recorded as cancelled without a
  // request being sent.
  EXPECT_EQ(web.requests().size(), 1u);
}

}  // namespace
