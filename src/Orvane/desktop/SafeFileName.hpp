// The file name, without extension, that a save panel proposes for a chat
// title: each "/", ":" and "\" becomes "-", an empty title gives "Chat", and
// the name keeps at most 80 user-perceived characters.
#pragma once

#include <string>
#include <string_view>

namespace Orvane {

inline constexpr std::size_t maxSafeFileNameCharacters = 80;

std::string safeFileName(std::string_view title);

}  // namespace Orvane
