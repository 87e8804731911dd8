// Literal replacement, shared by the HTML-to-text pass, the custom templates
// and the DuckDuckGo page.
#pragma once

#include <string>
#include <string_view>

namespace DocKit {

// Every occurrence of `from`, left to right, by `to`; replaced text is not
// searched again.
std::string replacingAll(std::string_view text, std::string_view from, std::string_view to);

}  // namespace DocKit
