// Reads Mistral tool calls: "[TOOL_CALLS]", the function name, optionally
// "[CALL_ID]" and an identifier, "[ARGS]" and a JSON object of arguments.
#pragma once

#include <LMCommon/toolcalls/ToolCallParser.hpp>

namespace LMCommon {

class MistralToolCallParser : public ToolCallParser {
 public:
  std::optional<std::string> startTag() const override { return "[TOOL_CALLS]"; }
  std::optional<std::string> endTag() const override { return std::nullopt; }
  // The tools are not consulted.
  std::optional<ToolCall> parse(std::string_view content, const ToolDeclarations& tools) const override;
};

// A call of `name` whose arguments are the JSON object `text`; nothing when
// the text is not exactly one JSON object.
std::optional<ToolCall> toolCallWithJSONArguments(std::string name, std::string_view text,
                                                  std::optional<std::string> id = std::nullopt);

}  // namespace LMCommon
