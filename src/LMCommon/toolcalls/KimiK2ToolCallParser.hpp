// Reads Kimi K2 tool calls: a section holding "<|tool_call_begin|>", an
// identifier such as functions.NAME:INDEX, "<|tool_call_argument_begin|>"
// and a JSON object of arguments. One call per section.
#pragma once

#include <LMCommon/toolcalls/ToolCallParser.hpp>

namespace LMCommon {

class KimiK2ToolCallParser : public ToolCallParser {
 public:
  std::optional<std::string> startTag() const override { return "<|tool_calls_section_begin|>"; }
  std::optional<std::string> endTag() const override { return "<|tool_calls_section_end|>"; }
  // The tools are not consulted.
  std::optional<ToolCall> parse(std::string_view content, const ToolDeclarations& tools) const override;
};

}  // namespace LMCommon
