/*
 * Deletes reasoning blocks by searching the remaining text again after each deletion; a block ends
 * at the first closing tag after its opening, so blocks don't nest.
 */
#include <OrvaneCore/richtext/ReasoningBlocks.hpp>

namespace OrvaneCore {

std::string withoutReasoning(std::string_view text) {
  static constexpr std::string_view open = "<think>", close = "</think>";
  std::string out(text);
  for (;;) {
    const auto start = out.find(open);
    if (start == std::string::npos) return out;
    const auto end = out.find(close, start);
    if (end == std::string::npos) {
      out.erase(start);
      return out;
    }
    out.erase(start, end + close.size() - start);
  }
}

}  // namespace OrvaneCore
