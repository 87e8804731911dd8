// Reads tool calls written as Python function calls with keyword arguments,
// alone or as a bracketed list ([f(a=1), g(b='x')]), and the Python literal
// reader (strings, numbers, booleans, None, lists, tuples, dictionaries)
// that also serves the argument coercion for non-JSON structured texts.
#pragma once

#include <LMCommon/toolcalls/StructuredTextScanner.hpp>
#include <LMCommon/toolcalls/ToolCallParser.hpp>

namespace LMCommon {

class PythonicToolCallParser : public ToolCallParser {
 public:
  PythonicToolCallParser() = default;  // without tags
  PythonicToolCallParser(std::optional<std::string> startTag, std::optional<std::string> endTag)
      : startTag_(std::move(startTag)), endTag_(std::move(endTag)) {}

  std::optional<std::string> startTag() const override { return startTag_; }
  std::optional<std::string> endTag() const override { return endTag_; }
  // The first call of the content.
  std::optional<ToolCall> parse(std::string_view content, const ToolDeclarations& tools) const override;
  // Every call of every start-tagged piece.
  std::vector<ToolCall> parseAll(std::string_view text, const ToolDeclarations& tools) const override;
  // Every call of one content, cut at its first start and end tags.
  std::vector<ToolCall> parseCalls(std::string_view content, const ToolDeclarations& tools) const;

 private:
  std::optional<std::string> startTag_;
  std::optional<std::string> endTag_;
};

// The scanner for Python text: single and double quotes, no opaque spans.
const StructuredTextScanner& pythonScanner();
// The call texts of a call list, without its outer brackets.
std::vector<std::string_view> splitCallList(std::string_view text);
// The identifier run just before the "(" at `openParen` (only the last part of a dotted name).
std::string_view functionName(std::string_view text, std::size_t openParen);
// key=value arguments, converted by the tool's declared parameter types.
PlainValue parseKeywordArguments(std::string_view text, std::string_view function, const ToolDeclarations& tools);
PlainValue convertKeywordValue(std::string_view text, std::string_view parameter, std::string_view function,
                               const ToolDeclarations& tools);
// A lone "arguments"/"parameters"/... map holding the real arguments is unwrapped.
PlainValue unwrapArgumentContainer(const PlainValue& arguments, std::string_view function,
                                   const ToolDeclarations& tools);
// One Python literal (a bare tuple reads as a list); nothing when the text is not one.
std::optional<PlainValue> parsePythonLiteral(std::string_view text);

}  // namespace LMCommon
