// Reads MiniMax M2 tool calls: an invoke element naming the tool with one
// parameter element per argument, typed by the tool's declared schema.
#pragma once

#include <LMCommon/toolcalls/ToolCallParser.hpp>

namespace LMCommon {

class MiniMaxM2ToolCallParser : public ToolCallParser {
 public:
  std::optional<std::string> startTag() const override { return "<minimax:tool_call>"; }
  std::optional<std::string> endTag() const override { return "</minimax:tool_call>"; }
  // Only the first invoke element is read; a broken parameter ends the
  // reading and keeps the parameters before it.
  std::optional<ToolCall> parse(std::string_view content, const ToolDeclarations& tools) const override;
};

}  // namespace LMCommon
