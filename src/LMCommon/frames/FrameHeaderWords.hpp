// Reading the words of a frame header written by a model: the header text is
// cut at Unicode whitespace (line breaks included) and at a few ASCII
// delimiter characters, and empty pieces are dropped.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace LMCommon {

// The pieces of `text` between whitespace characters and the characters of
// `delimiters`, in order, without empty ones.
std::vector<std::string> headerWords(std::string_view text, std::string_view delimiters = {});

// Whether the character that ends just before byte `at` is Unicode
// whitespace (false at the start of the text).
bool followsWhitespace(std::string_view text, std::size_t at);

}  // namespace LMCommon
