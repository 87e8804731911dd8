/*
 * Splits header text into words and looks at the character before a position, decoding UTF-8 so
 * that multi-byte whitespace is recognised as well.
 */
#include <LMCommon/frames/FrameHeaderWords.hpp>

#include <LMCommon/text/UnicodeWhitespace.hpp>

namespace LMCommon {

std::vector<std::string> headerWords(std::string_view text, std::string_view delimiters) {
  std::vector<std::string> words;
  std::string current;
  std::size_t at = 0;
  while (at < text.size()) {
    char32_t scalar = 0;
    auto length = decodeUTF8Scalar(text, at, scalar);
    // Without the ASCII test, narrowing to char could turn another character into a delimiter:
    // U+013C would become 0x3C, "<".
    bool cut = isUnicodeWhitespace(scalar) ||
               (scalar < 0x80 && delimiters.find(static_cast<char>(scalar)) != std::string_view::npos);
    if (cut) {
      if (!current.empty()) words.push_back(std::move(current));
      current.clear();
    } else {
      current.append(text.substr(at, length));
    }
    at += length;
  }
  if (!current.empty()) words.push_back(std::move(current));
  return words;
}

bool followsWhitespace(std::string_view text, std::size_t at) {
  if (at == 0 || at > text.size()) return false;
  // Steps back over continuation bytes (10xxxxxx) to the first byte of the preceding character.
  auto start = at - 1;
  while (start > 0 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
  char32_t scalar = 0;
  decodeUTF8Scalar(text, start, scalar);
  return isUnicodeWhitespace(scalar);
}

}  // namespace LMCommon
