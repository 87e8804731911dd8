// Small text and value helpers that the model-family tool-call parsers share:
// strict reading of a JSON object or array, building a call from plain
// argument values without letting a conversion failure escape, and the
// line-feed and space trimming their value texts need.
#pragma once

#include <LMCommon/json/PlainValue.hpp>
#include <LMCommon/toolcalls/ToolCall.hpp>

#include <optional>
#include <string>
#include <string_view>

namespace LMCommon {

// The text read as one JSON document whose top level is an array or an
// object (nothing may follow it), made JSON-safe; nothing otherwise,
// including for documents nested deeper than a JSON value may be.
std::optional<PlainValue> readJSONContainer(std::string_view text);
bool nestsTooDeep(std::string_view text);
// A call of `name` with the plain arguments map; nothing when the values
// cannot be converted (nesting deeper than a JSON value may hold).
std::optional<ToolCall> makePlainToolCall(std::string name, const PlainValue& arguments,
                                          std::optional<std::string> id = std::nullopt);
// Without horizontal white space (not line breaks) at either end.
std::string_view trimmingSpaces(std::string_view text);
// Without one leading line feed and then one trailing line feed; a carriage
// return and line feed pair is left alone.
std::string_view droppingOuterLineFeeds(std::string_view text);
// Whether the text holds any Unicode white space.
bool containsWhitespace(std::string_view text);
// The position of the first character at or after `from` that is not Unicode
// white space (the end of the text when there is none).
std::size_t skipWhitespace(std::string_view text, std::size_t from);
// Every occurrence of `what` removed.
std::string removingAll(std::string_view text, std::string_view what);

}  // namespace LMCommon
