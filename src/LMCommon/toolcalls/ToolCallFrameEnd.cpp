/*
 * Finds the end of the first framed call by how its payload begins: a brace goes to the JSON
 * scanner, a function header to the Qwen XML scanner, and other payloads to a plain search for the
 * close tag. Nothing is returned while the text is too short to choose, so a streaming caller can
 * ask again with more text.
 */
#include <LMCommon/toolcalls/ToolCallFrameEnd.hpp>

#include <LMCommon/toolcalls/JSONLeadingObjectScanner.hpp>
#include <LMCommon/toolcalls/QwenXMLPayloadScanner.hpp>
#include <LMCommon/text/UnicodeWhitespace.hpp>

#include <variant>

namespace LMCommon {

namespace {
constexpr std::string_view frameOpen = "<tool_call>", frameClose = "</tool_call>", frameFunctionOpen = "<function=";

// Gives a position in the whole `text`, not a count of skipped characters: "ab  c" from 2 gives 4.
std::size_t skipFrameWhitespace(std::string_view text, std::size_t at) {
  return text.size() - trimLeadingWhitespace(text.substr(at)).size();
}
}  // namespace

std::optional<std::size_t> toolCallFrameEnd(std::string_view text) {
  if (!text.starts_with(frameOpen)) return std::nullopt;
  auto at = skipFrameWhitespace(text, frameOpen.size());
  if (at >= text.size()) return std::nullopt;
  auto payload = text.substr(at);
  // A finished object or block must be followed by white space and the close tag.
  auto closedAfter = [&](std::size_t payloadEnd) -> std::optional<std::size_t> {
    auto next = skipFrameWhitespace(text, payloadEnd);
    if (next < text.size() && text.substr(next).starts_with(frameClose)) return next + frameClose.size();
    return std::nullopt;
  };
  auto firstClose = [&]() -> std::optional<std::size_t> {
    auto close = text.find(frameClose, at);
    if (close == std::string_view::npos) return std::nullopt;
    return close + frameClose.size();
  };
  if (payload.starts_with('{')) {
    auto match = JSONLeadingObjectScanner{'{'}.scan(payload);
    if (!match) return std::nullopt;
    return closedAfter(at + match->object.size());
  }
  if (payload.starts_with(frameFunctionOpen)) {
    auto result = QwenXMLPayloadScanner::scan(payload, false);
    if (auto* block = std::get_if<QwenXMLPayloadScanner::Payload>(&result)) return closedAfter(at + block->end);
    if (std::holds_alternative<QwenXMLPayloadScanner::NeedMore>(result)) return std::nullopt;
    return firstClose();  // a broken block is read like any other payload
  }
  // A payload such as "<func" may still grow into a function header, so it waits instead of
  // settling for the first close tag.
  if (frameFunctionOpen.starts_with(payload)) return std::nullopt;
  return firstClose();
}

}  // namespace LMCommon
