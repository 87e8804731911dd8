/*
 * Turns percent-escaped text back into bytes in one left-to-right pass and hands the result out
 * only when the whole of it is valid UTF-8.
 */
#include "MLXHelperCore/TextCoding.hpp"

#include <textcoding/UTF8.hpp>

namespace MLXHelperCore {

namespace {

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::optional<std::string> percentDecode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out.push_back(text[i]);
      continue;
    }
    // Both digits must exist: "%4" at the end has i + 2 equal to the size and is refused, while
    // "%41" gives 4 * 16 + 1 = 65, "A".
    if (i + 2 >= text.size()) return std::nullopt;
    int hi = hexValue(text[i + 1]), lo = hexValue(text[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out.push_back(static_cast<char>(hi * 16 + lo));
    i += 2;
  }
  // Checked on the whole result because one character may span several escapes, as in "%C3%A9".
  if (!textcoding::isValidUTF8(out)) return std::nullopt;
  return out;
}

}  // namespace MLXHelperCore
