/*
 * Strips the tags, chooses the function-block or JSON reader by the text's first characters, and
 * drops a call whose tool was not declared.
 */
#include <LMCommon/toolcalls/Qwen35ToolCallParser.hpp>
#include <LMCommon/toolcalls/QwenXMLPayloadScanner.hpp>
#include <LMCommon/toolcalls/ToolSchemaHelpers.hpp>

namespace LMCommon {

std::optional<ToolCall> Qwen35ToolCallParser::parse(std::string_view content, const ToolDeclarations& tools) const {
  auto text = QwenXMLPayloadScanner::unwrap(content, startTag_, endTag_);
  if (!text) return std::nullopt;
  std::optional<ToolCall> candidate;
  // With end of input given as false, a block without its "</function>" gives no call.
  if (text->starts_with("<function="))
    candidate = QwenXMLPayloadScanner::toolCall(*text, tools, false);
  else if (text->starts_with('{'))
    candidate = jsonParser_.parseObject(*text);
  if (!candidate || !isDeclaredTool(candidate->function.name, tools)) return std::nullopt;
  return candidate;
}

}  // namespace LMCommon
