#include <DocKit/WebSearchClient.hpp>

#include <chrono>
#include <exception>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include <OrvaneCore/TextUnits.hpp>
#include <OrvaneCore/URLParts.hpp>
#include <jsontext/Parse.hpp>

namespace DocKit {

namespace {

constexpr std::chrono::seconds requestTimeout{15};

// The SearXNG search address of a base address: "search" appended to its
// path, the query replaced by exactly "q" and "format=json".
std::optional<std::string> searxngURL(const std::optional<std::string>& base, const std::string& query) {
  if (!base) return std::nullopt;
  const auto parts = OrvaneCore::URLParts::parse(*base);
  if (!parts || (parts->scheme != "http" && parts->scheme != "https") || !parts->host || parts->host->empty()) {
    return std::nullopt;
  }
  std::string url = parts->scheme + "://";
  if (parts->user) {
    url += *parts->user;
    if (parts->password) url += ":" + *parts->password;
    url += "@";
  }
  url += *parts->host;
  if (parts->port && !parts->port->empty()) url += ":" + *parts->port;
  std::string path = parts->path;
  if (path.empty() || path.back() != '/') path += '/';
  url += path + "search?q=" + OrvaneCore::percentEncoded(query) + "&format=json";
  return url;
}

std::vector<WebSearchResult> parseSearxng(const std::string& body) {
  const nlohmann::json reply = jsontext::parse(body);
  std::vector<WebSearchResult> out;
  if (!reply.is_object()) return out;
  const auto items = reply.find("results");
  if (items == reply.end() || !items->is_array()) return out;
  for (const auto& item : *items) {
    if (!item.is_object()) return {};
  }
  for (const auto& item : *items) {
    const auto url = item.find("url");
    if (url == item.end() || !url->is_string()) continue;
    WebSearchResult result;
    result.url = url->get<std::string>();
    const auto title = item.find("title");
    result.title = title != item.end() && title->is_string() ? title->get<std::string>() : result.url;
    const auto snippet = item.find("content");
    if (snippet != item.end() && snippet->is_string()) result.snippet = snippet->get<std::string>();
    out.push_back(std::move(result));
  }
  return out;
}

// The error's description without the source's name in front.
std::string problemOf(const std::string& description, const WebSearchSource& source) {
  for (const std::string& name : {source.displayName(), std::string(DocKit::displayName(source.provider)),
                                  source.custom ? source.custom->label() : source.displayName()}) {
    const std::string prefix = name + ": ";
    if (description.starts_with(prefix)) return description.substr(prefix.size());
  }
  return description;
}

}  // namespace

std::string WebSearchClient::framedResults(const std::vector<WebSearchResult>& results, std::string_view query) {
  std::string out(untrustedBanner);
  out += "\nWeb results for '";
  out += query;
  out += "':";
  for (std::size_t i = 0; i < results.size(); ++i) {
    out += "\n" + std::to_string(i + 1) + ". " + results[i].title + "\n   " + results[i].url + "\n   " +
           results[i].snippet;
  }
  return out;
}

std::string WebSearchOutcome::modelText(std::string_view query) const {
  if (!results.empty()) return WebSearchClient::framedResults(results, query);
  std::string tried;
  for (const auto& attempt : attempts) {
    if (!tried.empty()) tried += "; ";
    tried += attempt.source + ": " + attempt.problem;
  }
  std::string out = "No web results for '";
  out += query;
  out += tried.empty() ? "'." : "'. Tried " + tried + ".";
  return out;
}

std::vector<WebSearchResult> WebSearchClient::searchOne(const WebSearchSource& source, const std::string& query,
                                                        const std::optional<std::string>& key) const {
  const std::string name(DocKit::displayName(source.provider));
  if (source.provider != WebSearchProvider::searxng) throw std::runtime_error(name + ": not available yet.");
  const auto url = searxngURL(source.baseURL, query);
  if (!url) throw std::runtime_error("SearXNG needs the address of your instance (Settings → Web Search).");
  http::ClientRequest request;
  request.url = *url;
  request.timeout = requestTimeout;
  request.headers.set("Accept", "application/json");
  const std::string trimmed = key ? std::string(OrvaneCore::TextUnits::trimmed(*key)) : std::string();
  if (!trimmed.empty()) request.headers.set("Authorization", "Bearer " + trimmed);
  const auto response = session_.send(request);
  if (response.status == 401 || response.status == 403) throw std::runtime_error(name + ": the API key was rejected.");
  if (response.status < 200 || response.status > 299) {
    throw std::runtime_error(name + ": HTTP " + std::to_string(response.status) + ".");
  }
  return parseSearxng(response.body);
}

conc::Task<WebSearchOutcome> WebSearchClient::search(std::string query, std::vector<WebSearchSource> sources,
                                                     KeyLookup keys, std::size_t limit) const {
  WebSearchOutcome outcome;
  const auto ordered = WebSearchSource::searchOrder(sources);
  if (ordered.empty()) co_return outcome;
  co_await conc::hopTo(conc::globalExecutor());
  for (const auto& source : ordered) {
    try {
      auto results = searchOne(source, query, keys ? keys(source) : std::nullopt);
      if (results.size() > limit) results.resize(limit);
      if (!results.empty()) {
        outcome.results = std::move(results);
        outcome.source = source;
        co_return outcome;
      }
      outcome.attempts.push_back({source.displayName(), "no results"});
    } catch (const std::exception& e) {
      outcome.attempts.push_back({source.displayName(), problemOf(e.what(), source)});
    }
  }
  co_return outcome;
}

}  // namespace DocKit
