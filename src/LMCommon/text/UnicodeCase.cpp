/*
 * Walks UTF-8 text scalar by scalar through decodeUTF8Scalar, either mapping each one to lower
 * case or keeping only the letters and numbers.
 */
#include <LMCommon/text/UnicodeCase.hpp>
#include <LMCommon/text/UnicodeWhitespace.hpp>

#include <utf8proc.h>

namespace LMCommon {

std::string lowercased(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t at = 0; at < text.size();) {
    char32_t scalar = 0;
    at += decodeUTF8Scalar(text, at, scalar);
    utf8proc_uint8_t bytes[4];
    // The encoded length may change, so the reserved size is only a hint: the Kelvin sign U+212A
    // shrinks from three bytes to the one of "k".
    auto length = utf8proc_encode_char(utf8proc_tolower(static_cast<utf8proc_int32_t>(scalar)), bytes);
    out.append(reinterpret_cast<const char*>(bytes), static_cast<std::size_t>(length));
  }
  return out;
}

std::string lettersAndNumbers(std::string_view text) {
  std::string out;
  for (std::size_t at = 0; at < text.size();) {
    char32_t scalar = 0;
    const std::size_t length = decodeUTF8Scalar(text, at, scalar);
    switch (utf8proc_category(static_cast<utf8proc_int32_t>(scalar))) {
      case UTF8PROC_CATEGORY_LU:
      case UTF8PROC_CATEGORY_LL:
      case UTF8PROC_CATEGORY_LT:
      case UTF8PROC_CATEGORY_LM:
      case UTF8PROC_CATEGORY_LO:
      case UTF8PROC_CATEGORY_ND:
      case UTF8PROC_CATEGORY_NL:
      // The original bytes are copied, so case is kept. An invalid byte reads as U+FFFD, a symbol,
      // and is dropped.
      case UTF8PROC_CATEGORY_NO: out.append(text.substr(at, length)); break;
      default: break;
    }
    at += length;
  }
  return out;
}

}  // namespace LMCommon
