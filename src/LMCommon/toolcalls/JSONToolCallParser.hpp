// Reads a tool call written as one JSON object, in the nested form
// ({"function": {"name", "arguments"}, "id"}) or the flat form ({"name",
// "arguments"}), with the arguments as an object or as a string holding one.
#pragma once

#include <LMCommon/toolcalls/JSONLeadingObjectScanner.hpp>
#include <LMCommon/toolcalls/ToolCallParser.hpp>

namespace LMCommon {

class JSONToolCallParser : public ToolCallParser {
 public:
  JSONToolCallParser(const std::optional<std::string>& startTag, const std::optional<std::string>& endTag,
                     bool supportsBareJSON)
      : startTag_(startTag), endTag_(endTag), supportsBareJSON_(supportsBareJSON) {}

  std::optional<std::string> startTag() const override { return startTag_; }
  std::optional<std::string> endTag() const override { return endTag_; }
  bool supportsBareJSON() const override { return supportsBareJSON_; }

  // Reads nothing unless both tags are set. The tools are not consulted.
  std::optional<ToolCall> parse(std::string_view content, const ToolDeclarations& tools) const override;
  // One call object, without tags.
  std::optional<ToolCall> parseObject(std::string_view text) const;

 private:
  std::optional<std::string> startTag_;
  std::optional<std::string> endTag_;
  bool supportsBareJSON_;
  JSONLeadingObjectScanner jsonObjectScanner_{'{'};
};

// Reads UTF-8 JSON text describing one call; nothing when it is not one.
std::optional<ToolCall> decodeJSONToolCall(std::string_view json);

}  // namespace LMCommon
