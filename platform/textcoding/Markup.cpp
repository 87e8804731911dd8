/*
 * Escapes in one pass over the bytes, so an "&" that already begins an entity in the text is
 * escaped again.
 */
#include <textcoding/Markup.hpp>

namespace textcoding {

std::string escapedMarkup(std::string_view text) {
  std::string out;
  out.reserve(text.size() + text.size() / 8);
  for (const char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      default: out += c;
    }
  }
  return out;
}

}  // namespace textcoding
