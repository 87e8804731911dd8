// The results read off DuckDuckGo's HTML results page.
#pragma once

#include <string_view>
#include <vector>

#include <DocKit/WebSearchSource.hpp>

namespace DocKit {

// One result per block that starts at a result link, with the service's own
// redirect unwrapped; ad links and links that are not http(s) are dropped.
std::vector<WebSearchResult> scrapeDuckDuckGo(std::string_view page);

}  // namespace DocKit
