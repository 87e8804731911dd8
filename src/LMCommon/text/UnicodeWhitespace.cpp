/*
 * Decodes single UTF-8 scalars and trims white space by scalar, not by byte, so a multi-byte space
 * is removed whole. The trims return views into the caller's text.
 */
#include <LMCommon/text/UnicodeWhitespace.hpp>

#include <textcoding/UTF8.hpp>

#include <cstddef>

namespace LMCommon {

std::size_t decodeUTF8Scalar(std::string_view text, std::size_t at, char32_t& scalar) {
  const auto decoded = textcoding::decodeUTF8At(text, at);
  scalar = decoded.codePoint;
  return decoded.length;
}

namespace {

bool isContinuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

}  // namespace

bool isUnicodeWhitespace(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

std::string_view trimLeadingWhitespace(std::string_view text) {
  std::size_t at = 0;
  while (at < text.size()) {
    char32_t scalar;
    std::size_t length = decodeUTF8Scalar(text, at, scalar);
    if (!isUnicodeWhitespace(scalar)) break;
    at += length;
  }
  return text.substr(at);
}

std::string_view trimTrailingWhitespace(std::string_view text) {
  std::size_t end = text.size();
  while (end > 0) {
    std::size_t start = end - 1;
    while (start > 0 && isContinuation(text[start])) --start;
    char32_t scalar;
    // The scalar must reach exactly to end, or the bytes stepped over are not one valid sequence
    // and trimming stops. For "a" plus U+00A0 (C2 A0), start goes from 2 to 1, the length 2
    // matches, and end becomes 1.
    if (decodeUTF8Scalar(text, start, scalar) != end - start || !isUnicodeWhitespace(scalar)) break;
    end = start;
  }
  return text.substr(0, end);
}

}  // namespace LMCommon
