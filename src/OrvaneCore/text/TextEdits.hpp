// Two more of the text measures (TextUnits.cpp holds them): horizontal
// trimming and literal replacement, shared by the agent's tools and web
// search. Apart from TextUnits.hpp, which nearly everything includes.
#pragma once

#include <string>
#include <string_view>

namespace OrvaneCore::TextUnits {

// Without tabs and the space separators (Zs) at both ends; line breaks stay.
std::string_view trimmedHorizontally(std::string_view text);
// Every non-overlapping occurrence, left to right; replaced text is not
// searched again, and an empty needle occurs nowhere.
std::string replacingAll(std::string_view text, std::string_view needle, std::string_view replacement);

}  // namespace OrvaneCore::TextUnits
