// Small text rules shared by the jobs that read a short model answer back
// (chat titles, follow-up suggestions): trimming decoration, counting words.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace ChatKit::AnswerText {

// The text without, at both ends, any character that is one of `decoration`
// or white space.
std::string trimmed(std::string_view text, std::u32string_view decoration);

// The number of non-empty runs between spaces (U+0020).
std::size_t words(std::string_view text);

// The text's last `count` characters (the whole text when it has no more).
std::string trailingCharacters(std::string_view text, std::size_t count);

}  // namespace ChatKit::AnswerText
