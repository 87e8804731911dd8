// The user's ordered list of web-search sources: the providers, one entry of
// the list (a public service, a SearXNG instance, a custom JSON API or
// DuckDuckGo's results page), the order in which sources are tried, the
// list's stored JSON form, and what one search found.
#pragma once

#include <array>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include <OrvaneCore/coding/RawValueEnum.hpp>
#include <OrvaneCore/ids/UUID.hpp>
#include <http/Client.hpp>

namespace DocKit {

enum class WebSearchProvider { brave, kagi, tavily, searxng, exa, serper, custom, duckDuckGo };

inline constexpr std::array<WebSearchProvider, 8> allWebSearchProviders{
    WebSearchProvider::brave, WebSearchProvider::kagi,   WebSearchProvider::tavily, WebSearchProvider::searxng,
    WebSearchProvider::exa,   WebSearchProvider::serper, WebSearchProvider::custom, WebSearchProvider::duckDuckGo};

std::string_view displayName(WebSearchProvider provider);
bool needsKey(WebSearchProvider provider);
// "web_search." and the raw value.
std::string keyIdentifier(WebSearchProvider provider);

struct WebSearchResult {
  std::string title;
  std::string url;
  std::string snippet;
  bool operator==(const WebSearchResult&) const = default;
};

// How to query a JSON search API; its templates hold {query}, {key} and
// {limit}.
struct CustomSearchSpec {
  std::string name;
  std::string urlTemplate;
  std::string method;  // "POST" in any letter case means POST, anything else GET
  std::map<std::string, std::string> headers;
  std::optional<std::string> bodyTemplate;
  std::string resultsPath;
  std::string titlePath;
  std::string urlPath;
  std::string snippetPath;

  // `name` as given, or "Custom search" when it is empty.
  std::string label() const;

  // The request for one query: the query and key percent-encoded into the
  // URL, as they are into headers, JSON-escaped into a POST body. Throws
  // WebSearchError (code 2) for a template that is no http(s) address, or
  // one that uses {key} when the key is empty; nothing is sent then.
  http::ClientRequest makeRequest(std::string_view query, std::string_view key, std::size_t limit) const;
  // The results that the paths find in a decoded reply, in reply order;
  // elements without a non-empty text url are skipped. Never throws.
  std::vector<WebSearchResult> parseResults(const nlohmann::json& reply) const;

  // The value at a dotted path ("web.results", "data.2.title"; empty pieces
  // are ignored, no pieces is the value itself), or nothing.
  static const nlohmann::json* value(std::string_view path, const nlohmann::json& in);
  // The inside of a JSON string literal for the text ("/" written "\/");
  // the text itself when it cannot be encoded.
  static std::string jsonEscaped(std::string_view text);

  bool operator==(const CustomSearchSpec&) const = default;
};

struct WebSearchSource {
  OrvaneCore::UUID id;
  WebSearchProvider provider = WebSearchProvider::duckDuckGo;
  bool enabled = true;
  std::optional<std::string> baseURL;      // a SearXNG instance's address
  std::optional<CustomSearchSpec> custom;  // a custom API's description

  // The provider's name; for a custom source the name of its search description without blanks
  // around it, else "Custom JSON API".
  std::string displayName() const;
  // Where the source's secret is kept: one per provider, one per custom source.
  std::string keyIdentifier() const;

  bool operator==(const WebSearchSource&) const = default;

  // The enabled sources in stored order, DuckDuckGo ones last.
  static std::vector<WebSearchSource> searchOrder(const std::vector<WebSearchSource>& sources);
  // No data, or data of which any part does not decode, gives an empty list.
  static std::vector<WebSearchSource> decodeList(const std::optional<std::string>& data);
  // A JSON array of source objects; nothing when encoding fails.
  static std::optional<std::string> encodeList(const std::vector<WebSearchSource>& sources);
};

struct WebSearchOutcome {
  struct Attempt {
    std::string source;   // the display name of the source tried
    std::string problem;  // what went wrong, in words
    bool operator==(const Attempt&) const = default;
  };

  std::vector<WebSearchResult> results;
  std::optional<WebSearchSource> source;  // the one that answered
  std::vector<Attempt> attempts;

  // The text the model reads: the untrusted-content banner and the numbered
  // results, or, with none, "No web results for '<query>'." naming the
  // attempts.
  std::string modelText(std::string_view query) const;

  bool operator==(const WebSearchOutcome&) const = default;
};

// Field names as keys; absent optionals left out, and read as absent when
// missing or null. Every other key is required.
OrvaneCore::JSON toJSON(const CustomSearchSpec& s, const OrvaneCore::JSONEncoder& e);
void fromJSON(const OrvaneCore::JSON& j, const OrvaneCore::JSONDecoder& d, CustomSearchSpec& s);
OrvaneCore::JSON toJSON(const WebSearchSource& s, const OrvaneCore::JSONEncoder& e);
void fromJSON(const OrvaneCore::JSON& j, const OrvaneCore::JSONDecoder& d, WebSearchSource& s);

}  // namespace DocKit

template <>
struct OrvaneCore::RawValues<DocKit::WebSearchProvider> {
  using K = DocKit::WebSearchProvider;
  static constexpr std::string_view typeName = "WebSearchProvider";
  static constexpr std::array<std::pair<K, std::string_view>, 8> table{{
      {K::brave, "brave"},
      {K::kagi, "kagi"},
      {K::tavily, "tavily"},
      {K::searxng, "searxng"},
      {K::exa, "exa"},
      {K::serper, "serper"},
      {K::custom, "custom"},
      {K::duckDuckGo, "duckduckgo"},
  }};
};
