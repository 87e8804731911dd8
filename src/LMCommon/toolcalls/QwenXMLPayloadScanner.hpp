// Scans the XML-like function block that Qwen-style models write inside a
// tool call ("<function=NAME>", "<parameter=KEY>VALUE</parameter>" pairs,
// "</function>"), incrementally: the caller rescans the whole collected text
// as it grows. Also builds the call of a block and finds where a whole
// "<tool_call>" block ends. Positions are byte offsets into the scanned text.
#pragma once

#include <LMCommon/toolcalls/ToolCall.hpp>
#include <LMCommon/toolcalls/ToolSchemaValidator.hpp>

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace LMCommon {

struct QwenXMLPayloadScanner {
  struct Payload {
    std::string name;
    // Raw values, untrimmed, as slices of the scanned text; duplicates kept.
    std::vector<std::pair<std::string, std::string_view>> parameters;
    std::size_t end = 0;  // just after the block
  };
  struct Malformed {
    std::size_t consumed = 0;  // where the scan gave up
  };
  struct NeedMore {};
  using ScanResult = std::variant<Payload, Malformed, NeedMore>;

  static ScanResult scan(std::string_view text, bool atEndOfInput);
  // The call of a text that is one block and nothing but white space after it.
  static std::optional<ToolCall> toolCall(std::string_view functionBlock, const ToolDeclarations& tools,
                                          bool atEndOfInput);
  // Values lose one outer line feed each side and are converted by the
  // tool's parameter schemas when the tool declares "properties".
  static std::optional<ToolCall> makeToolCall(const std::string& name,
                                              const std::vector<std::pair<std::string, std::string_view>>& parameters,
                                              const ToolDeclarations& tools);
  // The text between the tags; nothing when the end tag stands anywhere but at the end.
  static std::optional<std::string_view> unwrap(std::string_view content, const std::optional<std::string>& startTag,
                                                const std::optional<std::string>& endTag);
  // The position just past the block's own "</tool_call>" (a parameter value
  // may hold that text too), or nothing while the block is incomplete.
  static std::optional<std::size_t> toolCallEnd(std::string_view text);
};

}  // namespace LMCommon
