/*
 * Feeds raw model output in four tool call formats to their parsers and compares the calls found.
 * Each row gives a label, the text and the full list of expected calls, then optionally one
 * expected single call and the tool declarations. The list and the single call can differ: text
 * holding two calls can list both and still give None() as the single one. Rows with an empty list
 * pin down text that must not be taken for a call.
 */
#include "ToolCallParserCases.hpp"

#include <LMCommon/KimiK2ToolCallParser.hpp>
#include <LMCommon/Llama3ToolCallParser.hpp>
#include <LMCommon/MiniMaxM2ToolCallParser.hpp>
#include <LMCommon/MistralToolCallParser.hpp>

#include <gtest/gtest.h>

using namespace LMCommon;
using namespace LMCommon::testing_support;

namespace {

using F = ToolCallFormat;
using None = std::optional<ToolCall>;

// Calls come here as JSON objects, as an array of them, or in Python style. When both argument
// keys are present "parameters" wins over "arguments", other keys are ignored, and a call with
// neither key gets empty arguments.
TEST(Llama3ToolCallParser, ReadsFunctionObjectsArraysAndPythonStyleCalls) {
  // Declares x as an integer; only the python style row passes this, where f(x=1) must give the
  // number 1.
  auto tools = ToolDeclarations(std::vector<ToolDeclaration>{
      tool("f", R"({"type": "object", "properties": {"x": {"type": "integer"}}})")});
  auto parser = makeParser(F::llama3);
  // No tags are reported, although the first row opens with a python tag and still parses. Bare
  // JSON has to be accepted because nothing else marks where a call begins.
  EXPECT_EQ(parser->startTag(), std::nullopt);
  EXPECT_EQ(parser->endTag(), std::nullopt);
  EXPECT_TRUE(parser->supportsBareJSON());
  // An array yields one call per element, while the single result stays empty even for two good
  // elements. Prose, an unclosed object and a string under "parameters" give no call at all.
  expectParserCases(F::llama3, {
      {"python tag", R"(<|python_tag|>{"name": "f", "parameters": {"x": 1}})", {call("f", {{"x", 1}})}, call("f", {{"x", 1}})},
      {"parameters win", R"({"name": "f", "parameters": {"x": 1}, "arguments": {"y": 2}})", {call("f", {{"x", 1}})}},
      {"arguments", R"({"name": "f", "arguments": {"y": 2}, "extra": true})", {call("f", {{"y", 2}})}},
      {"neither", R"({"name": "f"})", {call("f")}},
      {"id", R"({"id": "c7", "name": "f", "parameters": {}})", {call("f", {}, "c7")}},
      {"python style", "f(x=1)", {call("f", {{"x", 1}})}, call("f", {{"x", 1}}), tools},
      {"array", R"([{"name": "f", "parameters": {"x": 1}}, {"name": "g", "arguments": {}}])",
       {call("f", {{"x", 1}}), call("g")}, None()},
      {"empty array", "[]", {}, None()},
      {"parameters as a string falls back to python", R"({"name": "f", "parameters": "x"})", {}, None()},
      {"prose", "It is sunny today.", {}, None()},
      {"unclosed", R"({"name": "f", "parameters": {"x": 1})", {}, None()},
  });
}

// Each call opens with its own start tag, followed by the name, an optional call id and the [ARGS]
// marker.
TEST(MistralToolCallParser, ReadsNameOptionalIdentifierAndArguments) {
  auto parser = makeParser(F::mistral);
  EXPECT_EQ(parser->startTag(), "[TOOL_CALLS]");
  // With no end tag, a call runs to the next start tag or to the end of the text. That is why the
  // two calls row splits cleanly, and why "{} and more" is refused as arguments.
  EXPECT_EQ(parser->endTag(), std::nullopt);
  auto weather = call("get_weather", {{"city", "Paris"}});
  // An empty call id gives the same call as no id. The name and the [ARGS] marker are both
  // required, and the arguments must be an object, so [1, 2] is refused.
  expectParserCases(F::mistral, {
      {"plain", R"([TOOL_CALLS]get_weather[ARGS]{"city": "Paris"})", {weather}, weather},
      {"call id", R"([TOOL_CALLS]get_weather[CALL_ID]a1b2c3d4e[ARGS]{"city": "Paris"})",
       {call("get_weather", {{"city", "Paris"}}, "a1b2c3d4e")}},
      {"empty call id", R"([TOOL_CALLS]get_weather[CALL_ID][ARGS]{"city": "Paris"})", {weather}},
      {"two calls", R"([TOOL_CALLS]get_weather[ARGS]{"city": "Paris"}[TOOL_CALLS]get_time[ARGS]{})",
       {weather, call("get_time")}},
      {"no args marker", R"([TOOL_CALLS]get_weather{"city": "Paris"})", {}, None()},
      {"no name", R"([TOOL_CALLS][ARGS]{})", {}, None()},
      {"array arguments", R"([TOOL_CALLS]f[ARGS][1, 2])", {}, None()},
      {"trailing text", R"([TOOL_CALLS]f[ARGS]{} and more)", {}, None()},
  });
}

// Sections are the unit of parsing: two calls inside one section give nothing, while two sections
// with one call each give both.
TEST(KimiK2ToolCallParser, ReadsOneCallPerSection) {
  auto section = [](const std::string& inner) {
    return "<|tool_calls_section_begin|>" + inner + "<|tool_calls_section_end|>";
  };
  // Builds one call; the identifier carries both the tool's name and its index, as in
  // "functions.get_weather:0".
  auto one = [](const std::string& identifier, const std::string& arguments) {
    return "<|tool_call_begin|>" + identifier + "<|tool_call_argument_begin|>" + arguments + "<|tool_call_end|>";
  };
  auto paris = call("get_weather", {{"city", "Paris"}});
  // The part before the first dot is dropped and the rest kept, so "tools.web.search:3" becomes
  // web.search. A name without a dot is used whole, but the ":index" ending is required.
  // "functions.:0" leaves an empty name and is refused.
  expectParserCases(F::kimiK2, {
      {"functions prefix", section(one("functions.get_weather:0", R"({"city": "Paris"})")), {paris}, paris},
      {"dotted", section(one("tools.web.search:3", "{}")), {call("web.search")}},
      {"bare", section(one("get_weather:1", R"({"city": "Paris"})")), {paris}},
      {"no index", section(one("get_weather", "{}")), {}, None()},
      {"two in one section", section(one("functions.a:0", "{}") + one("functions.b:1", "{}")), {}, None()},
      {"two sections", section(one("functions.a:0", "{}")) + section(one("functions.b:1", "{}")),
       {call("a"), call("b")}},
      {"array", section(one("functions.a:0", "[1]")), {}, None()},
      {"object then text", section(one("functions.a:0", "{} x")), {}, None()},
      {"empty name", section(one("functions.:0", "{}")), {}, None()},
  });
}

// Arguments arrive as text between tags, so their types can only come from the tool declarations.
TEST(MiniMaxM2ToolCallParser, ReadsTheFirstInvokeWithTypedParameters) {
  // With n declared as an integer, "42" becomes the number 42. For an undeclared tool, or with no
  // tools at all, it stays the string "42".
  auto tools = ToolDeclarations(std::vector<ToolDeclaration>{
      tool("count", R"({"type": "object", "properties": {"n": {"type": "integer"}, "s": {"type": "string"}}})")});
  auto block = [](const std::string& inner) { return "<minimax:tool_call>" + inner + "</minimax:tool_call>"; };
  // Names may be in double quotes, single quotes or none. One line feed is removed at each end of
  // a value and other white space is kept, so "\n  a\nb  \n\n" becomes "  a\nb  \n". The last of
  // two equal keys wins, and an unclosed parameter is dropped while those before it stay.
  expectParserCases(F::minimaxM2, {
      {"typed", block("<invoke name=\"count\"><parameter name=\"n\">42</parameter></invoke>"),
       {call("count", {{"n", 42}})}, call("count", {{"n", 42}}), tools},
      {"undeclared tool keeps text", block("<invoke name=other><parameter name=n>42</parameter></invoke>"),
       {call("other", {{"n", "42"}})}, std::nullopt, tools},
      {"no tools keeps text", block("<invoke name='count'><parameter name='n'>42</parameter></invoke>"),
       {call("count", {{"n", "42"}})}},
      {"line feeds", block("<invoke name=\"count\"><parameter name=\"s\">\n  a\nb  \n\n</parameter></invoke>"),
       {call("count", {{"s", "  a\nb  \n"}})}, std::nullopt, tools},
      {"repeated key", block("<invoke name=f><parameter name=k>1</parameter><parameter name=k>2</parameter></invoke>"),
       {call("f", {{"k", "2"}})}},
      {"unclosed parameter keeps earlier",
       block("<invoke name=f><parameter name=a>1</parameter><parameter name=b>2</invoke>"), {call("f", {{"a", "1"}})}},
      {"invoke end only before", block("</invoke><invoke name=f>"), {}, None()},
      {"no name end", block("<invoke name=f</invoke>"), {}, None()},
      {"empty name", block("<invoke name=\"\"></invoke>"), {}, None()},
      {"two blocks", block("<invoke name=a></invoke>") + block("<invoke name=b></invoke>"), {call("a"), call("b")}},
  });
}

}  // namespace
