// Reads GLM-4 tool calls: the function name followed by "<arg_key>" and
// "<arg_value>" pairs. Lenient: an unfinished trailing pair is dropped, and
// the tools are consulted only for a parameter's declared type.
#pragma once

#include <LMCommon/toolcalls/ToolCallParser.hpp>

namespace LMCommon {

class GLM4ToolCallParser : public ToolCallParser {
 public:
  std::optional<std::string> startTag() const override { return "<tool_call>"; }
  std::optional<std::string> endTag() const override { return "</tool_call>"; }
  std::optional<ToolCall> parse(std::string_view content, const ToolDeclarations& tools) const override;
};

}  // namespace LMCommon
