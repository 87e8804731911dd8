/*
 * Names the user's search sources, puts them in the order they are tried, and reads and writes the
 * stored list. decodeList and encodeList hand the whole list to the JSON coders, which use the
 * toJSON and fromJSON pairs at the end for each source and its custom description. Each pair must
 * use the same key names, or lists already stored no longer load.
 */
#include <DocKit/WebSearchSource.hpp>

#include <OrvaneCore/text/TextEdits.hpp>

namespace DocKit {

using OrvaneCore::JSON;

// The switch has no default, so a compiler can warn when a new provider lacks a name. The empty
// result is for a value outside the enum.
std::string_view displayName(WebSearchProvider provider) {
  switch (provider) {
    case WebSearchProvider::brave: return "Brave Search";
    case WebSearchProvider::kagi: return "Kagi";
    case WebSearchProvider::tavily: return "Tavily";
    case WebSearchProvider::searxng: return "SearXNG (self-hosted)";
    case WebSearchProvider::exa: return "Exa";
    case WebSearchProvider::serper: return "Serper (Google results)";
    case WebSearchProvider::custom: return "Custom JSON API";
    case WebSearchProvider::duckDuckGo: return "DuckDuckGo (web page, last resort)";
  }
  return {};
}

// A provider added later needs a key unless it is listed here. A custom API counts as needing
// none, although its templates may use {key}.
bool needsKey(WebSearchProvider provider) {
  switch (provider) {
    case WebSearchProvider::searxng:
    case WebSearchProvider::custom:
    case WebSearchProvider::duckDuckGo: return false;
    default: return true;
  }
}

// Built from the raw value, for example "web_search.brave", so changing a raw value would lose
// sight of keys stored under the old one.
std::string keyIdentifier(WebSearchProvider provider) {
  return "web_search." + std::string(OrvaneCore::rawValue(provider));
}

// Only a truly empty name is replaced; a name of blanks is kept here, while
// WebSearchSource::displayName trims it.
std::string CustomSearchSpec::label() const { return name.empty() ? "Custom search" : name; }

std::string WebSearchSource::displayName() const {
  if (provider != WebSearchProvider::custom) return std::string(DocKit::displayName(provider));
  if (custom) {
    const auto name = OrvaneCore::TextUnits::trimmedHorizontally(custom->name);
    if (!name.empty()) return std::string(name);
  }
  return std::string(DocKit::displayName(WebSearchProvider::custom));
}

// A custom source is identified by its id, so renaming it keeps its key and two custom APIs never
// share one. Two SearXNG entries do share "web_search.searxng".
std::string WebSearchSource::keyIdentifier() const {
  if (provider == WebSearchProvider::custom) return "web_search.custom." + id.uuidString();
  return DocKit::keyIdentifier(provider);
}

std::vector<WebSearchSource> WebSearchSource::searchOrder(const std::vector<WebSearchSource>& sources) {
  // Two lists keep the stored order within each group. DuckDuckGo, Kagi, a disabled Brave and Exa
  // come out as Kagi, Exa, DuckDuckGo.
  std::vector<WebSearchSource> out, last;
  for (const auto& s : sources) {
    if (!s.enabled) continue;
    (s.provider == WebSearchProvider::duckDuckGo ? last : out).push_back(s);
  }
  out.insert(out.end(), last.begin(), last.end());
  return out;
}

std::vector<WebSearchSource> WebSearchSource::decodeList(const std::optional<std::string>& data) {
  if (!data) return {};
  try {
    return OrvaneCore::JSONDecoder{}.decode<std::vector<WebSearchSource>>(*data);
  } catch (const std::exception&) {
    return {};
  }
}

std::optional<std::string> WebSearchSource::encodeList(const std::vector<WebSearchSource>& sources) {
  try {
    return OrvaneCore::JSONEncoder{}.encode(sources);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

JSON toJSON(const CustomSearchSpec& s, const OrvaneCore::JSONEncoder& e) {
  JSON out = JSON::object();
  e.put(out, "name", s.name);
  e.put(out, "urlTemplate", s.urlTemplate);
  e.put(out, "method", s.method);
  e.put(out, "headers", s.headers);
  e.put(out, "bodyTemplate", s.bodyTemplate);
  e.put(out, "resultsPath", s.resultsPath);
  e.put(out, "titlePath", s.titlePath);
  e.put(out, "urlPath", s.urlPath);
  e.put(out, "snippetPath", s.snippetPath);
  return out;
}

// Fields are assigned as they are read, so an exception leaves the target partly filled;
// decodeList then drops the whole list.
void fromJSON(const JSON& j, const OrvaneCore::JSONDecoder& d, CustomSearchSpec& s) {
  s.name = d.field<std::string>(j, "name");
  s.urlTemplate = d.field<std::string>(j, "urlTemplate");
  s.method = d.field<std::string>(j, "method");
  s.headers = d.field<std::map<std::string, std::string>>(j, "headers");
  s.bodyTemplate = d.optionalField<std::string>(j, "bodyTemplate");
  s.resultsPath = d.field<std::string>(j, "resultsPath");
  s.titlePath = d.field<std::string>(j, "titlePath");
  s.urlPath = d.field<std::string>(j, "urlPath");
  s.snippetPath = d.field<std::string>(j, "snippetPath");
}

JSON toJSON(const WebSearchSource& s, const OrvaneCore::JSONEncoder& e) {
  JSON out = JSON::object();
  e.put(out, "id", s.id);
  // Stored as text and not as the enum's number, so reordering the enumerators does not change
  // what a stored list means.
  out["provider"] = std::string(OrvaneCore::rawValue(s.provider));
  e.put(out, "enabled", s.enabled);
  e.put(out, "baseURL", s.baseURL);
  e.put(out, "custom", s.custom);
  return out;
}

void fromJSON(const JSON& j, const OrvaneCore::JSONDecoder& d, WebSearchSource& s) {
  s.id = d.field<OrvaneCore::UUID>(j, "id");
  s.provider = OrvaneCore::decodeRawValue<WebSearchProvider>(d.field<JSON>(j, "provider"));
  s.enabled = d.field<bool>(j, "enabled");
  s.baseURL = d.optionalField<std::string>(j, "baseURL");
  s.custom = d.optionalField<CustomSearchSpec>(j, "custom");
}

}  // namespace DocKit
