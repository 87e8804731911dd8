#include <ChatKit/records/TurnStats.hpp>

#include <textcoding/UTF8.hpp>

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

// True when the text holds nothing but white space and line breaks.
bool isBlankReply(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    auto [c, length] = textcoding::decodeUTF8At(s, i);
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
