/*
 * Lowercases UTF-8 text scalar by scalar through utf8proc, mapping each scalar to exactly one
 * other without regard to its neighbours.
 */
#include <LMCommon/UnicodeCase.hpp>
#include <LMCommon/UnicodeWhitespace.hpp>

#include <utf8proc.h>

namespace LMCommon {

std::string lowercased(std::string_view text) {
  std::string out;
  // Only an estimate: U+023A takes two bytes, but its lowercase U+2C65 takes three.
  out.reserve(text.size());
  for (std::size_t at = 0; at < text.size();) {
    char32_t scalar = 0;
    at += decodeUTF8Scalar(text, at, scalar);
    utf8proc_uint8_t bytes[4];
    auto length = utf8proc_encode_char(utf8proc_tolower(static_cast<utf8proc_int32_t>(scalar)), bytes);
    out.append(reinterpret_cast<const char*>(bytes), static_cast<std::size_t>(length));
  }
  return out;
}

}  // namespace LMCommon
