// Text put into XML or HTML markup, for every layer that writes some.
#pragma once

#include <string>
#include <string_view>

namespace textcoding {

// "&", "<", ">" and the double quote as entities; apostrophes and
// everything else as they are.
std::string escapedMarkup(std::string_view text);

}  // namespace textcoding
