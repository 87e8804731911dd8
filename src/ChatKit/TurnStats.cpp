#include <ChatKit/TurnStats.hpp>

#include <cstdint>

namespace ChatKit {
namespace {

// White space and line breaks in the Unicode sense: the separators (Zs, Zl,
// Zp), tab, the line breaks U+000A to U+000D, and U+0085.
bool isWhitespaceOrNewline(char32_t c) {
  switch (c) {
    case 0x09:
    case 0x0A:
    case 0x0B:
    case 0x0C:
    case 0x0D:
    case 0x20:
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000: return true;
    default: return c >= 0x2000 && c <= 0x200A;
  }
}

// The code point starting at `i`, and its length in bytes; a malformed
// sequence reads as one byte that is not white space.
std::pair<char32_t, std::size_t> decodeAt(std::string_view s, std::size_t i) {
  auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char b = byte(i);
  std::size_t length = b < 0x80 ? 1 : (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xE ? 3 : (b >> 3) == 0x1E ? 4 : 0;
  if (length == 0 || i + length > s.size()) return {0xFFFD, 1};
  char32_t c = length == 1 ? b : b & (0x7F >> length);
  for (std::size_t k = 1; k < length; ++k) {
    if ((byte(i + k) & 0xC0) != 0x80) return {0xFFFD, 1};
    c = (c << 6) | (byte(i + k) & 0x3F);
  }
  return {c, length};
}

// True when the text holds nothing but white space and line breaks.
bool isBlankReply(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    auto [c, length] = decodeAt(s, i);
    if (!isWhitespaceOrNewline(c)) return false;
    i += length;
  }
  return true;
}

}  // namespace

std::optional<std::string> TurnStats::finishNote(std::string_view reply) const {
  if (!finishReason) return std::nullopt;
  bool empty = isBlankReply(reply);
  const std::string& reason = *finishReason;
  if (reason == lengthReason) return empty ? std::optional<std::string>(replyLimitNote) : std::nullopt;
  if (reason == thinkingBudgetReason || reason == thinkingLoopReason)
    return std::string(empty ? thinkingStoppedNote : thinkingCutNote);
  if (reason == replyLoopReason) return std::string(replyLoopNote);
  return std::nullopt;
}

}  // namespace ChatKit
