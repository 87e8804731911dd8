// Standard base64 (RFC 4648, with padding) for the binary values that the
// settings and secret files keep inside JSON.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace sys {

std::string base64Encode(const std::vector<std::uint8_t>& bytes);
// Nothing when `text` is not valid padded base64.
std::optional<std::vector<std::uint8_t>> base64Decode(std::string_view text);

}  // namespace sys
