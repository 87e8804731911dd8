// Small look-ups and conversions that the text-based tool-call parsers share:
// a tool's declared parameters and their types, converting one argument text
// by its schema, making values JSON-safe, and two text clean-ups. Every
// look-up is tolerant: a missing key or a value of the wrong kind does not match.
#pragma once

#include <LMCommon/toolcalls/ToolSchemaValidator.hpp>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace LMCommon {

// An absent or empty tool list accepts every name.
bool isDeclaredTool(std::string_view name, const ToolDeclarations& tools);
// "function"."parameters"."properties".<parameter>."type" of the first tool of
// that name that has it.
std::optional<std::string> declaredType(std::string_view parameter, std::string_view tool,
                                        const ToolDeclarations& tools);
// The "properties" map of the first tool of that name that has one; an empty map otherwise.
PlainValue parameterProperties(std::string_view tool, const ToolDeclarations& tools);
// The JSON type names a schema admits ("string" when it names none), sorted.
std::vector<std::string> acceptedTypes(const std::optional<PlainValue>& schema);
// The argument text converted by the parameter's schema; the text itself
// when the tool or its parameter schemas are unknown.
PlainValue convertArgument(std::string_view text, std::string_view parameter, std::string_view tool,
                           const ToolDeclarations& tools);
// The value with every number that JSON cannot write (NaN, infinities)
// replaced by its description.
PlainValue jsonSafeValue(const PlainValue& value);
// Without Unicode whitespace (line breaks included) at either end.
std::string_view trimmingWhitespace(std::string_view text);
// Trimmed of spaces and tabs, then without one pair of matching outer quotes.
std::string strippingMatchingQuotes(std::string_view text);

}  // namespace LMCommon
