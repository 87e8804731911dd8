// Reads ATEM tool calls: one invocation element naming the tool and one
// parameter element per argument inside "<atem:function_calls>". Strict: the
// call must match the declared tool schema exactly, or there is no call.
#pragma once

#include <LMCommon/toolcalls/ToolCallParser.hpp>

namespace LMCommon {

class ATEMToolCallParser : public ToolCallParser {
 public:
  std::optional<std::string> startTag() const override { return "<atem:function_calls>"; }
  std::optional<std::string> endTag() const override { return "</atem:function_calls>"; }
  // Nothing unless the content is one wrapper holding one invocation of a
  // declared tool whose parameters satisfy its schema.
  std::optional<ToolCall> parse(std::string_view content, const ToolDeclarations& tools) const override;
  // Every closed wrapper in order; text between wrappers is ignored.
  std::vector<ToolCall> parseAll(std::string_view text, const ToolDeclarations& tools) const override;
};

}  // namespace LMCommon
