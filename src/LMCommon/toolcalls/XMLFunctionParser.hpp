// Reads one XML-like function block ("<function=NAME>" with parameter tags)
// between the tool-call tags. The tool need not be declared.
#pragma once

#include <LMCommon/toolcalls/ToolCallParser.hpp>

namespace LMCommon {

class XMLFunctionParser : public ToolCallParser {
 public:
  XMLFunctionParser(std::string startTag, std::string endTag)
      : startTag_(std::move(startTag)), endTag_(std::move(endTag)) {}

  std::optional<std::string> startTag() const override { return startTag_; }
  std::optional<std::string> endTag() const override { return endTag_; }
  std::optional<ToolCall> parse(std::string_view content, const ToolDeclarations& tools) const override;

 private:
  std::optional<std::string> startTag_;
  std::optional<std::string> endTag_;
};

}  // namespace LMCommon
