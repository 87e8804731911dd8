// Byte-level text codings used by the request and reply records: Base64 both
// ways and percent decoding of data URLs.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace MLXHelperCore {

// Standard Base64 (RFC 4648 alphabet, "=" padding, no line breaks).
std::string base64Encode(const std::uint8_t* data, std::size_t size);

// Standard Base64, skipping every character outside the alphabet (line
// breaks, spaces). Nothing when what remains is not well-formed Base64.
std::optional<std::vector<std::uint8_t>> base64Decode(std::string_view text);

// Decodes %XX escapes. Nothing for a malformed escape or a result that is
// not valid UTF-8.
std::optional<std::string> percentDecode(std::string_view text);

std::string asciiLowercased(std::string_view s);

}  // namespace MLXHelperCore
