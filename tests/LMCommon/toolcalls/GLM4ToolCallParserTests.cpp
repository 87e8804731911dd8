/*
 * Checks how the F::glm4 parser reads a tool name followed by key and value tags, through one
 * table given to expectParserCases. Two lambdas build the texts: one writes a key with its value,
 * the other puts the block tags around a name and its pairs. The rows cover names, value types,
 * incomplete pairs, repeated keys and several blocks.
 */
#include "ToolCallParserCases.hpp"

#include <gtest/gtest.h>

using namespace LMCommon;
using namespace LMCommon::testing_support;

namespace {

using F = ToolCallFormat;
using None = std::optional<ToolCall>;

// A name with no pair after it is not a call. An unfinished last pair is dropped without losing
// the earlier ones, and a repeated key keeps its last value.
TEST(GLM4ToolCallParser, ReadsKeyValuePairs) {
  auto tools = ToolDeclarations(std::vector<ToolDeclaration>{
      tool("search", R"({"type": "object", "properties": {"filter": {"type": "string"}, "n": {"type": "integer"}}})")});
  auto wrapped = [](const std::string& inner) { return "<tool_call>" + inner + "</tool_call>"; };
  auto pair = [](const std::string& key, const std::string& value) {
    return "<arg_key>" + key + "</arg_key>\n<arg_value>" + value + "</arg_value>";
  };
  // Without a schema, text that holds a JSON array or object is decoded but "42" stays a string. A
  // declared string keeps {"k": 1} as text, while "[3]" becomes an array even though n is declared
  // an integer.
  expectParserCases(F::glm4,
                    {
                        {"name alone", wrapped("search"), {}, None()},
                        {"one pair",
                         wrapped("search\n" + pair("q", "cats")),
                         {call("search", {{"q", "cats"}})},
                         call("search", {{"q", "cats"}})},
                        {"untyped values",
                         wrapped("f" + pair("a", "[1, 2]") + pair("b", "42") + pair("c", " {\"k\": true} ")),
                         {call("f", {{"a", JSONValue::Array{1, 2}}, {"b", "42"}, {"c", JSONObject{{"k", true}}}})}},
                        {"string typed keeps json text",
                         wrapped("search" + pair("filter", R"({"k": 1})") + pair("n", "[3]")),
                         {call("search", {{"filter", R"({"k": 1})"}, {"n", JSONValue::Array{3}}})},
                         std::nullopt,
                         tools},
                        {"unfinished pair dropped",
                         wrapped("f" + pair("a", "1") + "<arg_key>b</arg_key>"),
                         {call("f", {{"a", "1"}})}},
                        {"repeated key", wrapped("f" + pair("a", "1") + pair("a", "2")), {call("f", {{"a", "2"}})}},
                        {"no name", wrapped(pair("a", "1")), {}, None()},
                        {"two blocks",
                         wrapped("a" + pair("x", "1")) + wrapped("b" + pair("y", "2")),
                         {call("a", {{"x", "1"}}), call("b", {{"y", "2"}})}},
                    });
}

}  // namespace
