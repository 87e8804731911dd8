// Reads Llama 3 tool calls: an optional "<|python_tag|>", then a JSON object
// with "name" and "parameters" (or "arguments"), a JSON array of such
// objects, or Python-style calls.
#pragma once

#include <LMCommon/toolcalls/ToolCallParser.hpp>

namespace LMCommon {

class Llama3ToolCallParser : public ToolCallParser {
 public:
  std::optional<std::string> startTag() const override { return std::nullopt; }
  std::optional<std::string> endTag() const override { return std::nullopt; }
  bool supportsBareJSON() const override { return true; }
  std::optional<ToolCall> parse(std::string_view content, const ToolDeclarations& tools) const override;
  // A JSON array of function objects gives one call each.
  std::vector<ToolCall> parseAll(std::string_view text, const ToolDeclarations& tools) const override;
};

}  // namespace LMCommon
