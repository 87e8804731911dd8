// The character tests the memory code shares: the line breaks a note is split
// at and the blanks trimmed from its pieces.
#pragma once

#include <cstddef>
#include <string_view>
#include <utility>

#include <utf8proc.h>

namespace ChatKit::MemoryText {

// The code point at `at` and its length in bytes; an invalid byte counts as
// one U+FFFD.
inline std::pair<char32_t, std::size_t> codePointAt(std::string_view text, std::size_t at) {
  utf8proc_int32_t cp = 0;
  auto n = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(text.data() + at),
                            static_cast<utf8proc_ssize_t>(text.size() - at), &cp);
  if (n <= 0) return {0xFFFD, 1};
  return {static_cast<char32_t>(cp), static_cast<std::size_t>(n)};
}

// Line feed, vertical tab, form feed, carriage return, next line, line and
// paragraph separators.
inline bool isLineBreak(char32_t c) {
  return c == 0x0A || c == 0x0B || c == 0x0C || c == 0x0D || c == 0x85 || c == 0x2028 || c == 0x2029;
}

// Tab and the Unicode space separators.
inline bool isBlank(char32_t c) {
  return c == 0x09 || utf8proc_category(static_cast<utf8proc_int32_t>(c)) == UTF8PROC_CATEGORY_ZS;
}

// The text without the code points that `drop` accepts at both ends.
template <class Drop>
std::string_view trimmedWhere(std::string_view text, Drop drop) {
  std::size_t begin = 0, end = 0, at = 0;
  bool seen = false;
  while (at < text.size()) {
    auto [cp, len] = codePointAt(text, at);
    if (!drop(cp)) {
      if (!seen) begin = at;
      seen = true;
      end = at + len;
    }
    at += len;
  }
  return seen ? text.substr(begin, end - begin) : std::string_view{};
}

// Calls `piece` with each run of text between line breaks, empty runs included.
template <class Piece>
void forEachLine(std::string_view text, Piece piece) {
  std::size_t at = 0, start = 0;
  while (at < text.size()) {
    auto [cp, len] = codePointAt(text, at);
    if (isLineBreak(cp)) {
      piece(text.substr(start, at - start));
      start = at + len;
    }
    at += len;
  }
  piece(text.substr(start));
}

}  // namespace ChatKit::MemoryText
