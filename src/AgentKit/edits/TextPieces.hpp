// Small text helpers of the agent's tools: horizontal trimming, line pieces,
// substring counting and lengths in user-perceived characters.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <OrvaneCore/text/TextEdits.hpp>

namespace AgentKit::TextPieces {

using OrvaneCore::TextUnits::replacingAll;
using OrvaneCore::TextUnits::trimmedHorizontally;
bool isBlank(std::string_view text);
// Pieces between line feeds, empty pieces kept.
std::vector<std::string_view> splitLines(std::string_view text);
// Non-overlapping occurrences, left to right; an empty needle occurs nowhere.
std::size_t occurrences(std::string_view text, std::string_view needle);
// The number with "s" added to the noun unless it is 1: "2 edits".
std::string counted(long long n, std::string_view noun);
// The number of user-perceived characters (grapheme clusters).
std::int64_t characterCount(std::string_view text);
// The first `count` user-perceived characters (all of a shorter text).
std::string_view leadingCharacters(std::string_view text, std::int64_t count);

}  // namespace AgentKit::TextPieces
