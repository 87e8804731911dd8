// Trimming of Unicode White_Space characters (spaces, tabs, line breaks and
// the other spacing characters) at either end of UTF-8 text.
#pragma once

#include <cstddef>
#include <string_view>

namespace LMCommon {

// Decodes the scalar that starts at byte `at`; answers its length in bytes.
// A byte that does not start a valid sequence reads as U+FFFD of length 1.
std::size_t decodeUTF8Scalar(std::string_view text, std::size_t at, char32_t& scalar);

bool isUnicodeWhitespace(char32_t scalar);
std::string_view trimLeadingWhitespace(std::string_view text);
std::string_view trimTrailingWhitespace(std::string_view text);
inline std::string_view trimWhitespace(std::string_view text) {
  return trimTrailingWhitespace(trimLeadingWhitespace(text));
}

}  // namespace LMCommon
