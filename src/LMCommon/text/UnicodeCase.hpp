// Lower-casing of UTF-8 text by Unicode's simple case mapping, for names that
// are compared without regard to case (parser names, model names).
#pragma once

#include <string>
#include <string_view>

namespace LMCommon {

// Each scalar mapped to its lower-case form; invalid bytes become U+FFFD.
std::string lowercased(std::string_view text);

// Only the scalars whose general category is a letter or a number, in order.
std::string lettersAndNumbers(std::string_view text);

}  // namespace LMCommon
