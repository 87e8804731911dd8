// Reads Gemma function calls: "call:NAME{key:value,...}" between the call
// markers, with bare-word keys and string values wrapped in an escape
// marker. Malformed members are skipped; the tool list only types values.
#pragma once

#include <LMCommon/toolcalls/BareKeyJSONParser.hpp>
#include <LMCommon/toolcalls/StructuredTextScanner.hpp>
#include <LMCommon/toolcalls/ToolCallParser.hpp>

namespace LMCommon {

class GemmaFunctionParser : public ToolCallParser {
 public:
  GemmaFunctionParser(std::string startTag, std::string endTag, std::string escapeMarker);

  std::optional<std::string> startTag() const override { return startTag_; }
  std::optional<std::string> endTag() const override { return endTag_; }
  std::optional<ToolCall> parse(std::string_view content, const ToolDeclarations& tools) const override;

 private:
  std::optional<std::string> startTag_;
  std::optional<std::string> endTag_;
  std::optional<std::string> escapeMarker_;
  StructuredTextScanner scanner_;
  BareKeyJSONParser structuredValues_;
};

}  // namespace LMCommon
