/*
 * Edits a chain of web-search sources held by the caller and converts a custom source's headers to
 * one line of text and back. The functions keep no state, and a source's place in the vector is
 * its place in the chain. addSource() puts other providers ahead of DuckDuckGo, but moveSource()
 * may change that order later.
 */
#include <Orvane/Views/datasettings/WebSearchChainEditing.hpp>

#include <algorithm>

#include <AgentKit/agents/DefinitionText.hpp>

namespace OrvaneViews::WebSearchChainEditing {

using DocKit::WebSearchProvider;
using DocKit::WebSearchSource;

DocKit::CustomSearchSpec startingCustomSearch() {
  DocKit::CustomSearchSpec search;
  search.method = "GET";
  search.resultsPath = "results";
  search.titlePath = "title";
  search.urlPath = "url";
  search.snippetPath = "content";
  return search;
}

DocKit::CustomSearchSpec newCustomSearch() {
  auto search = startingCustomSearch();
  search.name = "Custom search";
  return search;
}

OrvaneCore::UUID addSource(std::vector<WebSearchSource>& chain, WebSearchProvider provider) {
  WebSearchSource source;
  source.id = OrvaneCore::UUID::random();
  source.provider = provider;
  source.enabled = true;
  if (provider == WebSearchProvider::custom) source.custom = newCustomSearch();
  // With DuckDuckGo at index 2 of three sources, another provider takes index 2 and DuckDuckGo
  // moves to 3.
  auto at = chain.end();
  if (provider != WebSearchProvider::duckDuckGo)
    at = std::find_if(chain.begin(), chain.end(),
                      [](const WebSearchSource& s) { return s.provider == WebSearchProvider::duckDuckGo; });
  chain.insert(at, source);
  return source.id;
}

bool moveSource(std::vector<WebSearchSource>& chain, const OrvaneCore::UUID& id, int step) {
  const auto found = std::find_if(chain.begin(), chain.end(), [&](const WebSearchSource& s) { return s.id == id; });
  if (found == chain.end()) return false;
  const auto from = found - chain.begin();
  // The arithmetic is signed, so index 0 with step -1 gives -1 and is refused below instead of
  // wrapping to a huge index.
  const auto to = from + step;
  if (to < 0 || to >= static_cast<std::ptrdiff_t>(chain.size())) return false;
  std::swap(chain[static_cast<std::size_t>(from)], chain[static_cast<std::size_t>(to)]);
  return true;
}

bool holds(const std::vector<WebSearchSource>& chain, WebSearchProvider provider) {
  return std::any_of(chain.begin(), chain.end(), [&](const WebSearchSource& s) { return s.provider == provider; });
}

std::string headersText(const std::map<std::string, std::string>& headers) {
  // A std::map is already ordered by byte comparison, which for UTF-8 is the
  // order of the code points.
  std::string out;
  for (const auto& [name, value] : headers) {
    if (!out.empty()) out += "; ";
    out += name + ": " + value;
  }
  return out;
}

std::map<std::string, std::string> parseHeaders(std::string_view text) {
  using AgentKit::DefinitionText::trimSpacesAndTabs;
  std::map<std::string, std::string> out;
  std::size_t start = 0;
  // A ";" ends a piece wherever it stands, so a value cannot contain one: "A: x;y" gives A the
  // value "x", and "y" is skipped for lack of a colon.
  while (start <= text.size()) {
    // Without the min, the npos found for the last piece would wrap to 0 when 1 is added, and the
    // loop would start over.
    const auto end = std::min(text.find(';', start), text.size());
    std::string_view piece = text.substr(start, end - start);
    start = end + 1;
    // Colons before the name are skipped; the first one after it ends it.
    const auto nameStart = piece.find_first_not_of(':');
    if (nameStart == std::string_view::npos) continue;
    piece.remove_prefix(nameStart);
    const auto colon = piece.find(':');
    // At least one character must follow the colon: "X:" is skipped, but "X: " is kept with an
    // empty value, which is how headersText() writes one.
    if (colon == std::string_view::npos || colon + 1 == piece.size()) continue;
    const auto name = trimSpacesAndTabs(piece.substr(0, colon));
    if (name.empty()) continue;
    out[std::string(name)] = std::string(trimSpacesAndTabs(piece.substr(colon + 1)));
  }
  return out;
}

std::string testOutput(const DocKit::WebSearchOutcome& outcome, std::string_view query) {
  std::string text = outcome.modelText(query);
  // When no source answered, the text goes out without a header, so the attempts are not listed
  // here.
  if (!outcome.source) return text;
  std::string header = "From " + outcome.source->displayName();
  if (!outcome.attempts.empty()) {
    header += " (after ";
    for (std::size_t i = 0; i < outcome.attempts.size(); ++i) {
      if (i > 0) header += "; ";
      header += outcome.attempts[i].source + ": " + outcome.attempts[i].problem;
    }
    header += ")";
  }
  return header + "\n\n" + text;
}

}  // namespace OrvaneViews::WebSearchChainEditing
