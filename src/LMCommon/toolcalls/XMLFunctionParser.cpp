/*
 * Leaves unwrapping and parsing to the shared Qwen scanner, adding only a prefix check between
 * them.
 */
#include <LMCommon/toolcalls/QwenXMLPayloadScanner.hpp>
#include <LMCommon/toolcalls/XMLFunctionParser.hpp>

namespace LMCommon {

std::optional<ToolCall> XMLFunctionParser::parse(std::string_view content, const ToolDeclarations& tools) const {
  auto text = QwenXMLPayloadScanner::unwrap(content, startTag_, endTag_);
  // The prefix must sit at offset zero; "x<function=f>" yields no call.
  if (!text || !text->starts_with("<function=")) return std::nullopt;
  return QwenXMLPayloadScanner::toolCall(*text, tools, false);
}

}  // namespace LMCommon
