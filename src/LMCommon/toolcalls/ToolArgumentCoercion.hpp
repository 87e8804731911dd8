// Repairs tool arguments written with the wrong JSON kind (a number or
// boolean as text, a list or object as JSON text in a string, null as a word)
// against the schema the request declared. Only strings ever change kind;
// anything that cannot be decided is left exactly as it was.
#pragma once

#include <LMCommon/json/JSONValue.hpp>
#include <LMCommon/json/PlainValue.hpp>

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>

namespace LMCommon {

// Coerces one value against one schema fragment; fragments deeper than 31
// levels are not examined.
JSONValue coerceArgumentValue(const JSONValue& value, const std::optional<PlainValue>& schema, int depth);
// The normalized type names a fragment admits, or nothing when it says
// nothing usable about types.
std::optional<std::set<std::string>> allowedSchemaTypes(const PlainValue& schema, int depth);
std::optional<std::string> normalizedSchemaTypeName(std::string_view name);
// An int, or a double unless `integerOnly`, read from a number text.
std::optional<JSONValue> numericValue(std::string_view text, bool integerOnly);
// The exact integer a decimal text with a fraction or exponent stands for.
std::optional<std::int64_t> exactIntegerValue(std::string_view numberText);

}  // namespace LMCommon

#include <LMCommon/toolcalls/ToolCall.hpp>
#include <LMCommon/toolcalls/ToolSchemaValidator.hpp>

namespace LMCommon {

// The call with each argument coerced against its property schema in the
// declared parameters of its tool; unchanged when the tool list is absent,
// the tool is unknown or its parameters have no "properties" map.
ToolCall coerceToolCallArguments(const ToolCall& call, const ToolDeclarations& tools);

}  // namespace LMCommon
