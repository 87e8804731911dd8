// The file name an exported chat is proposed under.
#pragma once

#include <string>
#include <string_view>

namespace Orvane {

// The title with each "/", ":" and "\" turned into "-", cut to its first 80
// characters (as the person sees them); "Chat" for an empty title. Without
// an extension.
std::string safeFileName(std::string_view title);

}  // namespace Orvane
