// Small text helpers of the editing tools: horizontal trimming, line pieces
// and substring counting.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace AgentKit::TextPieces {

// Without spaces, tabs and other horizontal white space at both ends; line
// breaks stay.
std::string_view trimmedHorizontally(std::string_view text);
bool isBlank(std::string_view text);
// Pieces between line feeds, empty pieces kept.
std::vector<std::string_view> splitLines(std::string_view text);
// Non-overlapping occurrences, left to right; an empty needle occurs nowhere.
std::size_t occurrences(std::string_view text, std::string_view needle);
std::string replacingAll(std::string_view text, std::string_view needle, std::string_view replacement);
// The number with "s" added to the noun unless it is 1: "2 edits".
std::string counted(long long n, std::string_view noun);

}  // namespace AgentKit::TextPieces
