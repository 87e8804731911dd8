// Whether a chat message asks for a web search.
#pragma once

#include <string_view>

namespace Orvane {

// True when the lower-cased text contains "search", "look up", "lookup",
// "google", "browse", "the web", "online", "internet" or "latest news" (a
// plain substring test, so "research" counts).
bool asksForWebSearch(std::string_view text);

}  // namespace Orvane
