// Custom JSON sources: the request built from the user's templates and the
// results read along the user's paths.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <DocKit/WebSearchClient.hpp>

namespace {

using DocKit::CustomSearchSpec;
using DocKit::WebSearchError;
using DocKit::WebSearchResult;

// The values go in by position. The last four are the paths to the results, title, URL and
// snippet, which the reply tests replace one by one.
CustomSearchSpec customSource(std::string urlTemplate, std::string method = "GET",
                              std::map<std::string, std::string> headers = {},
                              std::optional<std::string> body = std::nullopt) {
  return CustomSearchSpec{"Tides",           std::move(urlTemplate),
                          std::move(method), std::move(headers),
                          std::move(body),   "results",
                          "title",           "url",
                          "snippet"};
}

// The message of the error the request fails with, and its code.
std::pair<int, std::string> failure(const CustomSearchSpec& s, std::string_view key) {
  // A code of 0 with an empty message means the request was built. An exception of another type is
  // not caught and fails the test.
  try {
    s.makeRequest("q", key, 5);
  } catch (const WebSearchError& e) {
    return {e.code, e.what()};
  }
  return {0, ""};
}

TEST(CustomSearchRequest, TheQueryIsEncodedForEachPlace) {
  // The method is in lower case to show that it is sent in capitals. `{limit}` stands without
  // quotes in the body, so it becomes a JSON number.
  const auto s = customSource("https://api.example/s?q={query}&n={limit}", "post", {{"X-Query", "{query}"}},
                              R"({"q":"{query}","n":{limit}})");
  auto r = s.makeRequest("a&b c", "", 5);
  // One query, three forms: percent-encoded in the URL, unchanged in the header and escaped as a
  // JSON string in the body.
  EXPECT_EQ(r.url, "https://api.example/s?q=a%26b%20c&n=5");
  EXPECT_EQ(r.method, "POST");
  EXPECT_EQ(r.headers.get("X-Query"), "a&b c");
  EXPECT_EQ(r.body, R"({"q":"a&b c","n":5})");
  EXPECT_EQ(r.headers.get("Content-Type"), "application/json");

  r = s.makeRequest("say \"hi\" a/b?", "", 3);
  EXPECT_EQ(r.url, "https://api.example/s?q=say%20%22hi%22%20a%2Fb%3F&n=3");
  // The slash is escaped too, which JSON allows; parsing the body gives the original query back.
  EXPECT_EQ(r.body, R"({"q":"say \"hi\" a\/b?","n":3})");
  EXPECT_EQ(nlohmann::json::parse(r.body)["q"], "say \"hi\" a/b?");

  // A line break in the query cannot start a header field of its own.
  r = s.makeRequest("a\r\nX-Injected: 1", "", 3);
  // The carriage return and the line feed each become a space, hence two spaces.
  EXPECT_EQ(r.headers.get("X-Query"), "a  X-Injected: 1");

  // GET sends no body even with a template, and adds no Content-Type.
  auto get = s;
  get.method = "GET";
  r = get.makeRequest("q", "", 5);
  EXPECT_EQ(r.method, "GET");
  EXPECT_EQ(r.body, "");
  EXPECT_FALSE(r.headers.contains("Content-Type"));
  get.method = "PUT";
  // PUT is not passed on; the request falls back to GET.
  EXPECT_EQ(get.makeRequest("q", "", 5).method, "GET");

  // The user's own content type, in any letter case, wins.
  auto typed = s;
  typed.headers = {{"content-type", "text/plain"}};
  r = typed.makeRequest("q", "", 5);
  // A size of 1 proves that the default was not added beside the user's field. The lookup finds it
  // although the letter case differs.
  ASSERT_EQ(r.headers.size(), 1u);
  EXPECT_EQ(r.headers.get("Content-Type"), "text/plain");

  // Spaces in the template's own text are encoded, not refused.
  EXPECT_EQ(customSource("https://api.example/my search?q={query}").makeRequest("x", "", 1).url,
            "https://api.example/my%20search?q=x");
}

TEST(CustomSearchRequest, TemplatesThatCannotBeSent) {
  using P = std::pair<int, std::string>;
  const std::string urlMessage = "Tides: the URL template isn't an http(s) address.";
  const std::string keyMessage = "Tides needs an API key (Settings → Web Search).";
  // The key is missing here as well, so these two cases also fix the order of the checks: the
  // address is judged before the key.
  EXPECT_EQ(failure(customSource("api.example/s?q={query}&k={key}"), ""), (P{2, urlMessage}));
  EXPECT_EQ(failure(customSource("ftp://api.example/s?k={key}"), ""), (P{2, urlMessage}));
  EXPECT_EQ(failure(customSource("https://api.example/s", "GET", {{"Authorization", "Bearer {key}"}}), ""),
            (P{2, keyMessage}));
  // A key placeholder in the body calls for a key even under GET, which sends no body.
  EXPECT_EQ(failure(customSource("https://api.example/s", "GET", {}, "{key}"), ""), (P{2, keyMessage}));
  // The scheme is matched in any letter case, and an empty key is fine when no template asks for
  // one.
  EXPECT_EQ(failure(customSource("HTTPS://api.example/s"), ""), (P{0, ""}));

  auto unnamed = customSource("ftp://x");
  // Without a name, the message starts with a general label instead.
  unnamed.name = "";
  EXPECT_EQ(failure(unnamed, ""), (P{2, "Custom search: the URL template isn't an http(s) address."}));

  const auto r = customSource("https://api.example/s?k={key}", "GET", {{"Authorization", "Bearer {key}"}})
                     .makeRequest("q", "a b/c", 5);
  // The key follows the query's rules: percent-encoded in the URL, as it is in the header.
  EXPECT_EQ(r.url, "https://api.example/s?k=a%20b%2Fc");
  EXPECT_EQ(r.headers.get("Authorization"), "Bearer a b/c");
}

TEST(CustomSearchReply, ValuesAtPaths) {
  const auto reply =
      nlohmann::json::parse(R"({"web":{"results":[1]},"data":[{},{},{"title":"third"}],"items":[1,2],"0":"member"})");
  auto at = [&](std::string_view path) { return CustomSearchSpec::value(path, reply); };
  ASSERT_TRUE(at("web.results"));
  EXPECT_EQ(*at("web.results"), nlohmann::json::array({1}));
  // Empty segments between dots are skipped, so a path of nothing but dots gives the whole reply,
  // just like an empty one.
  EXPECT_EQ(*at("..web..results."), nlohmann::json::array({1}));
  EXPECT_EQ(*at("data.2.title"), "third");
  EXPECT_EQ(*at(""), reply);
  EXPECT_EQ(*at("..."), reply);
  // The value reached so far decides what a number means: a member name in an object, an index in
  // an array.
  EXPECT_EQ(*at("0"), "member");
  EXPECT_EQ(*at("items.+1"), 2);
  // No value for a negative or non-numeric index, an index one past the end, a step into a number
  // or string, or an absent member.
  for (auto path : {"items.-1", "items.x", "items.2", "items.1.more", "missing", "data.2.title.x"})
    EXPECT_FALSE(at(path)) << path;
}

TEST(CustomSearchReply, ResultsAlongThePaths) {
  auto s = customSource("https://x/");
  // An empty path takes the reply itself as the list of results.
  s.resultsPath = "";
  s.urlPath = "link";
  s.titlePath = "name";
  s.snippetPath = "about.text";
  const auto reply = nlohmann::json::parse(R"([
    {"link":"https://a/","name":"<b>A</b>","about":{"text":"x &amp; y"}},
    {"link":7,"name":"skipped"},
    {"link":"","name":"skipped"},
    {"link":"https://b/"},
    {"link":"https://c/","name":""}
  ])");
  // An entry needs a non-empty string as its link, so the 7 and the empty one are dropped. A
  // missing name falls back to the URL, while an empty name stays empty. Tags are removed and
  // entities decoded.
  EXPECT_EQ(s.parseResults(reply),
            (std::vector<WebSearchResult>{
                {"A", "https://a/", "x & y"}, {"https://b/", "https://b/", ""}, {"", "https://c/", ""}}));
  s.resultsPath = "results";
  // A path that leads nowhere, or to an object instead of an array, gives no results and no error.
  EXPECT_TRUE(s.parseResults(reply).empty());
  EXPECT_TRUE(s.parseResults(nlohmann::json::parse(R"({"results":{"a":1}})")).empty());
}

}  // namespace
