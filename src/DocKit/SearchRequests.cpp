// The request of each search provider and the reading of its reply.
#include <DocKit/WebSearchClient.hpp>

#include <chrono>

#include <nlohmann/json.hpp>

#include <DocKit/DuckDuckGoPage.hpp>
#include <OrvaneCore/text/TextUnits.hpp>
#include <OrvaneCore/net/URLParts.hpp>
#include <jsontext/Parse.hpp>

namespace DocKit {

namespace {

constexpr std::chrono::seconds requestTimeout{15};

constexpr std::string_view braveEndpoint = "https://api.search.brave.com/res/v1/web/search";
constexpr std::string_view kagiEndpoint = "https://kagi.com/api/v0/search";
constexpr std::string_view tavilyEndpoint = "https://api.tavily.com/search";
constexpr std::string_view exaEndpoint = "https://api.exa.ai/search";
constexpr std::string_view serperEndpoint = "https://google.serper.dev/search";
constexpr std::string_view duckDuckGoEndpoint = "https://html.duckduckgo.com/html/";
constexpr std::string_view duckDuckGoAgent = "Mozilla/5.0 (Macintosh; Intel Mac OS X 14_0) Orvane/1.1";

// Only the value is encoded; the name goes in as written and must already be fit for a URL.
std::string queryItem(std::string_view name, std::string_view value) {
  return std::string(name) + "=" + OrvaneCore::percentEncoded(value);
}

// The SearXNG search address of a base address: "search" appended to its
// path, the query replaced by exactly "q" and "format=json".
std::optional<std::string> searxngURL(const std::optional<std::string>& base, std::string_view query) {
  // No base, an unparsable one, one without a host, or a scheme other than http(s) gives nullopt,
  // which makeRequest turns into a message for the user.
  if (!base) return std::nullopt;
  const auto parts = OrvaneCore::URLParts::parse(*base);
  if (!parts || !parts->host || parts->host->empty()) return std::nullopt;
  std::string scheme = OrvaneCore::TextUnits::lowercased(parts->scheme);
  if (scheme != "http" && scheme != "https") return std::nullopt;
  // The address is put together again from its parts, so the base's own query and fragment fall
  // away while user, password and port are kept.
  std::string url = scheme + "://";
  if (parts->user) {
    url += *parts->user;
    if (parts->password) url += ":" + *parts->password;
    url += "@";
  }
  url += *parts->host;
  if (parts->port && !parts->port->empty()) url += ":" + *parts->port;
  std::string path = parts->path;
  // Exactly one slash stands before "search": a path "/searx" gives "/searx/search?q=…", and an
  // empty path gives "/search?q=…".
  if (path.empty() || path.back() != '/') path += '/';
  return url + path + "search?" + queryItem("q", query) + "&format=json";
}

// Passes a key through, or throws the message naming the provider if it is empty. It expects the
// trimmed key, so that one made only of spaces counts as missing.
std::string keyed(WebSearchProvider provider, const std::string& key) {
  if (key.empty()) {
    throw WebSearchClient::searchError(std::string(displayName(provider)) +
                                       " needs an API key (Settings → Web Search).");
  }
  return key;
}

// The text in `body` must be valid UTF-8, because dump() throws on other bytes. The key isn't part
// of this request; the caller adds the provider's own header for it.
http::ClientRequest jsonPost(std::string_view endpoint, const nlohmann::json& body) {
  http::ClientRequest request;
  request.method = "POST";
  request.url = std::string(endpoint);
  request.body = body.dump();
  request.headers.set("Content-Type", "application/json");
  return request;
}

// Where a provider's reply keeps its results: `list` holds the member names to follow from the
// root to the array, and the others name the string members of each item. The views point at
// literals, so they stay valid.
struct ItemKeys {
  std::vector<std::string_view> list;
  std::string_view url, title, snippet;
};

// A new provider with a JSON reply needs its own case unless it uses the names in the default. The
// custom source and DuckDuckGo would land in the default too, but parseResults sends them
// elsewhere first.
ItemKeys itemKeys(WebSearchProvider provider) {
  switch (provider) {
    case WebSearchProvider::brave: return {{"web", "results"}, "url", "title", "description"};
    case WebSearchProvider::kagi: return {{"data"}, "url", "title", "snippet"};
    case WebSearchProvider::serper: return {{"organic"}, "link", "title", "snippet"};
    case WebSearchProvider::exa: return {{"results"}, "url", "title", "text"};
    default: return {{"results"}, "url", "title", "content"};  // Tavily, SearXNG
  }
}

// Follows the names in `list` down to the array, then reads each item. A missing step or a value
// of the wrong type on the way gives an empty list, not an exception. For Brave that means
// reply["web"]["results"].
std::vector<WebSearchResult> parseAPIReply(const nlohmann::json& reply, WebSearchProvider provider) {
  const auto keys = itemKeys(provider);
  const nlohmann::json* items = &reply;
  for (auto name : keys.list) {
    if (!items->is_object()) return {};
    const auto found = items->find(std::string(name));
    if (found == items->end()) return {};
    items = &*found;
  }
  if (!items->is_array()) return {};
  // One item that isn't an object rejects the whole list, and the loop below relies on this when
  // it looks up members. An object without a string address only loses its own place.
  for (const auto& item : *items)
    if (!item.is_object()) return {};
  std::vector<WebSearchResult> out;
  for (const auto& item : *items) {
    // For Kagi, an item whose "t" is an integer other than 0 is skipped; items with 0, or with no
    // integer there, are kept.
    if (provider == WebSearchProvider::kagi) {
      const auto t = item.find("t");
      if (t != item.end() && t->is_number_integer() && t->get<long long>() != 0) continue;
    }
    const auto url = item.find(std::string(keys.url));
    if (url == item.end() || !url->is_string()) continue;
    const auto title = item.find(std::string(keys.title));
    const auto snippet = item.find(std::string(keys.snippet));
    WebSearchResult result;
    result.url = url->get<std::string>();
    result.title = WebSearchClient::plainText(
        title != item.end() && title->is_string() ? title->get_ref<const std::string&>() : result.url);
    result.snippet = WebSearchClient::plainText(
        snippet != item.end() && snippet->is_string() ? snippet->get_ref<const std::string&>() : "");
    out.push_back(std::move(result));
  }
  return out;
}

}  // namespace

// Each case fills in what is particular to its provider, then breaks to the shared ending.
// `baseURL` matters only for SearXNG and `custom` only for the custom source. Settings that a
// provider can't do without throw a search error here, before anything is sent.
http::ClientRequest WebSearchClient::makeRequest(WebSearchProvider provider, std::string_view query,
                                                 const std::optional<std::string>& key,
                                                 const std::optional<std::string>& baseURL,
                                                 const CustomSearchSpec* custom, std::size_t limit) {
  // Trimming drops white space pasted around the key; a missing key becomes an empty string, so
  // the cases need to test only for that.
  const std::string trimmedKey(key ? OrvaneCore::TextUnits::trimmed(*key) : std::string_view());
  const std::string count = std::to_string(limit);
  http::ClientRequest request;
  switch (provider) {
    case WebSearchProvider::custom:
      if (!custom) throw searchError("The custom search source has no settings.");
      // An empty key is passed on as it is, because only the spec's templates tell whether one is
      // needed.
      request = custom->makeRequest(query, trimmedKey, limit);
      break;
    case WebSearchProvider::duckDuckGo:
      request.url = std::string(duckDuckGoEndpoint) + "?" + queryItem("q", query);
      request.timeout = requestTimeout;
      request.headers.set("User-Agent", duckDuckGoAgent);
      request.headers.set("Accept", "text/html");
      // Returns past the shared ending, which would replace "text/html" with the JSON Accept
      // header.
      return request;
    case WebSearchProvider::searxng: {
      const auto url = searxngURL(baseURL, query);
      if (!url) throw searchError("SearXNG needs the address of your instance (Settings → Web Search).");
      request.url = *url;
      // The key is optional here, so keyed() isn't used and an instance without one gets no
      // Authorization header.
      if (!trimmedKey.empty()) request.headers.set("Authorization", "Bearer " + trimmedKey);
      break;
    }
    case WebSearchProvider::brave:
      request.url = std::string(braveEndpoint) + "?" + queryItem("q", query) + "&" + queryItem("count", count);
      request.headers.set("X-Subscription-Token", keyed(provider, trimmedKey));
      break;
    case WebSearchProvider::kagi:
      request.url = std::string(kagiEndpoint) + "?" + queryItem("q", query) + "&" + queryItem("limit", count);
      request.headers.set("Authorization", "Bot " + keyed(provider, trimmedKey));
      break;
    case WebSearchProvider::tavily:
      // In the JSON bodies the limit is a number; the query strings of Brave and Kagi use its text
      // form, `count`.
      request = jsonPost(tavilyEndpoint, {{"query", query}, {"max_results", limit}});
      request.headers.set("Authorization", "Bearer " + keyed(provider, trimmedKey));
      break;
    case WebSearchProvider::exa:
      // The doubled braces matter: nlohmann::json makes an object from a list of name and value
      // pairs, but a lone {"maxCharacters", 400} would become an array. The result is
      // {"text":{"maxCharacters":400}} under "contents", and itemKeys reads Exa's snippet from
      // "text" accordingly.
      request = jsonPost(exaEndpoint,
                         {{"query", query}, {"numResults", limit}, {"contents", {{"text", {{"maxCharacters", 400}}}}}});
      request.headers.set("x-api-key", keyed(provider, trimmedKey));
      break;
    case WebSearchProvider::serper:
      request = jsonPost(serperEndpoint, {{"q", query}, {"num", limit}});
      request.headers.set("X-API-KEY", keyed(provider, trimmedKey));
      break;
  }
  request.timeout = requestTimeout;
  request.headers.set("Accept", "application/json");
  return request;
}

// DuckDuckGo is handled before the parse because its reply is HTML, not JSON. A custom source
// without a spec gives no results here, whereas makeRequest throws for it.
std::vector<WebSearchResult> WebSearchClient::parseResults(std::string_view body, WebSearchProvider provider,
                                                           const CustomSearchSpec* custom) {
  if (provider == WebSearchProvider::duckDuckGo) return scrapeDuckDuckGo(body);
  const nlohmann::json reply = jsontext::parse(body);
  if (provider == WebSearchProvider::custom)
    return custom ? custom->parseResults(reply) : std::vector<WebSearchResult>{};
  return parseAPIReply(reply, provider);
}

}  // namespace DocKit
