// Byte-level text codings used by the request and reply records: percent
// decoding of data URLs (ASCII lower-casing is textcoding's).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace MLXHelperCore {

// Decodes %XX escapes. Nothing for a malformed escape or a result that is
// not valid UTF-8.
std::optional<std::string> percentDecode(std::string_view text);

}  // namespace MLXHelperCore
