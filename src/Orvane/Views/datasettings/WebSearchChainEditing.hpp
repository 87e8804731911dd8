// The edits the web-search page makes to the chain of sources and to a
// custom source's description, as plain functions over values: adding a
// source (before DuckDuckGo, which goes last), moving one place, removing,
// the headers text of a custom source both ways, and the test search's
// output with its "From …" header.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <DocKit/WebSearchSource.hpp>

namespace OrvaneViews::WebSearchChainEditing {

// What a new custom source's description starts from: "Custom search",
// GET and the paths results, title, url and content.
DocKit::CustomSearchSpec newCustomSearch();
// What the editor shows for a source without a description (no name).
DocKit::CustomSearchSpec startingCustomSearch();

// A new enabled source of the provider inserted before the first DuckDuckGo
// source (at the end for DuckDuckGo itself or without one); returns its id.
OrvaneCore::UUID addSource(std::vector<DocKit::WebSearchSource>& chain, DocKit::WebSearchProvider provider);
// Swaps the source with its neighbour `step` places away; false when there
// is no such source or neighbour.
bool moveSource(std::vector<DocKit::WebSearchSource>& chain, const OrvaneCore::UUID& id, int step);
// True when the chain holds a source of the provider, enabled or not.
bool holds(const std::vector<DocKit::WebSearchSource>& chain, DocKit::WebSearchProvider provider);

// The entries sorted by name, "name: value" joined by "; ".
std::string headersText(const std::map<std::string, std::string>& headers);
// Pieces between ";" split at the first ":" after a name; names and values
// trimmed of spaces and tabs; a piece without a value part gives nothing,
// and the later of two equal names wins.
std::map<std::string, std::string> parseHeaders(std::string_view text);

// The text the agent's web_search tool returns for the query, headed
// "From <source>" (with " (after <source>: <problem>; …)" when others were
// tried first) and an empty line when a source answered.
std::string testOutput(const DocKit::WebSearchOutcome& outcome, std::string_view query);

}  // namespace OrvaneViews::WebSearchChainEditing
