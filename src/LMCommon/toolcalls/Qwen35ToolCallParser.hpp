// Reads Qwen 3.5 tool calls: an XML-like function block or a JSON call
// object between the tool-call tags. Calls of tools the request did not
// declare are refused (any name passes when no tools were declared).
#pragma once

#include <LMCommon/toolcalls/JSONToolCallParser.hpp>
#include <LMCommon/toolcalls/ToolCallParser.hpp>

namespace LMCommon {

class Qwen35ToolCallParser : public ToolCallParser {
 public:
  Qwen35ToolCallParser(std::string startTag, std::string endTag)
      : startTag_(startTag), endTag_(endTag), jsonParser_(startTag, endTag, false) {}

  std::optional<std::string> startTag() const override { return startTag_; }
  std::optional<std::string> endTag() const override { return endTag_; }
  std::optional<ToolCall> parse(std::string_view content, const ToolDeclarations& tools) const override;

 private:
  std::optional<std::string> startTag_;
  std::optional<std::string> endTag_;
  JSONToolCallParser jsonParser_;
};

}  // namespace LMCommon
