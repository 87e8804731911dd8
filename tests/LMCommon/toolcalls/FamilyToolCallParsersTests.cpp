/*
 * Checks the Llama 3, Mistral, Kimi K2 and MiniMax M2 parsers against tables of texts and expected
 * calls, then puts a wider set of formats through two shared tests. The family tests build their
 * texts with small lambdas and hand them to expectParserCases with the format to use. The shared
 * tests create parsers through makeParser, one comparing tags and bare JSON support, the other
 * feeding damaged or deeply nested text. The families differ in what they forgive, so a row that
 * holds for one format says nothing about another.
 */
#include "ToolCallParserCases.hpp"

#include <LMCommon/toolcalls/KimiK2ToolCallParser.hpp>
#include <LMCommon/toolcalls/Llama3ToolCallParser.hpp>
#include <LMCommon/toolcalls/MiniMaxM2ToolCallParser.hpp>
#include <LMCommon/toolcalls/MistralToolCallParser.hpp>

#include <gtest/gtest.h>

using namespace LMCommon;
using namespace LMCommon::testing_support;

namespace {

using F = ToolCallFormat;
using None = std::optional<ToolCall>;

// JSON is tried in several shapes: "parameters" is preferred to "arguments", a call with neither
// has no arguments, and unknown keys such as "extra" are ignored. When "parameters" is a string
// the object is not a call, and the Python-style reading finds none either, so the result is
// empty.
TEST(Llama3ToolCallParser, ReadsFunctionObjectsArraysAndPythonStyleCalls) {
  // Declared for the "python style" row, where f(x=1) must give the integer 1.
  auto tools = ToolDeclarations(
      std::vector<ToolDeclaration>{tool("f", R"({"type": "object", "properties": {"x": {"type": "integer"}}})")});
  auto parser = makeParser(F::llama3);
  // With no tags to search for, this format has to be recognised from the content itself, which is
  // why bare JSON support is expected below.
  EXPECT_EQ(parser->startTag(), std::nullopt);
  EXPECT_EQ(parser->endTag(), std::nullopt);
  EXPECT_TRUE(parser->supportsBareJSON());
  expectParserCases(
      F::llama3, {
                     {"python tag",
                      R"(<|python_tag|>{"name": "f", "parameters": {"x": 1}})",
                      {call("f", {{"x", 1}})},
                      call("f", {{"x", 1}})},
                     {"parameters win",
                      R"({"name": "f", "parameters": {"x": 1}, "arguments": {"y": 2}})",
                      {call("f", {{"x", 1}})}},
                     {"arguments", R"({"name": "f", "arguments": {"y": 2}, "extra": true})", {call("f", {{"y", 2}})}},
                     {"neither", R"({"name": "f"})", {call("f")}},
                     {"id", R"({"id": "c7", "name": "f", "parameters": {}})", {call("f", {}, "c7")}},
                     {"python style", "f(x=1)", {call("f", {{"x", 1}})}, call("f", {{"x", 1}}), tools},
                     // The processor rejects this array whole but accepts its first call when the
                     // array arrives in pieces.
                     {"array",
                      R"([{"name": "f", "parameters": {"x": 1}}, {"name": "g", "arguments": {}}])",
                      {call("f", {{"x", 1}}), call("g")},
                      None(),
                      std::nullopt,
                      false},
                     {"empty array", "[]", {}, None()},
                     {"parameters as a string falls back to python", R"({"name": "f", "parameters": "x"})", {}, None()},
                     {"prose", "It is sunny today.", {}, None()},
                     {"unclosed", R"({"name": "f", "parameters": {"x": 1})", {}, None()},
                 });
}

// A call is the start tag, a name, an optional [CALL_ID] part, the [ARGS] marker and a JSON
// object. The name and the marker are both required, an array in place of the object is refused,
// and so is text after the object. With no end tag, the next [TOOL_CALLS] is what separates two
// calls.
TEST(MistralToolCallParser, ReadsNameOptionalIdentifierAndArguments) {
  auto parser = makeParser(F::mistral);
  EXPECT_EQ(parser->startTag(), "[TOOL_CALLS]");
  EXPECT_EQ(parser->endTag(), std::nullopt);
  // Carries no identifier, so the "empty call id" row also proves that an empty [CALL_ID] part
  // counts as none.
  auto weather = call("get_weather", {{"city", "Paris"}});
  expectParserCases(F::mistral,
                    {
                        {"plain", R"([TOOL_CALLS]get_weather[ARGS]{"city": "Paris"})", {weather}, weather},
                        {"call id",
                         R"([TOOL_CALLS]get_weather[CALL_ID]a1b2c3d4e[ARGS]{"city": "Paris"})",
                         {call("get_weather", {{"city", "Paris"}}, "a1b2c3d4e")}},
                        {"empty call id", R"([TOOL_CALLS]get_weather[CALL_ID][ARGS]{"city": "Paris"})", {weather}},
                        {"two calls",
                         R"([TOOL_CALLS]get_weather[ARGS]{"city": "Paris"}[TOOL_CALLS]get_time[ARGS]{})",
                         {weather, call("get_time")}},
                        {"no args marker", R"([TOOL_CALLS]get_weather{"city": "Paris"})", {}, None()},
                        {"no name", R"([TOOL_CALLS][ARGS]{})", {}, None()},
                        {"array arguments", R"([TOOL_CALLS]f[ARGS][1, 2])", {}, None()},
                        {"trailing text", R"([TOOL_CALLS]f[ARGS]{} and more)", {}, None()},
                    });
}

// The tool name comes out of the identifier: the index after the colon is dropped, and so is the
// prefix up to the first dot. "tools.web.search:3" thus gives "web.search", and "get_weather:1",
// having no dot, stays whole. An identifier without an index or with nothing left as its name
// gives no call. Two calls in one section void both, whereas two sections give one call each.
TEST(KimiK2ToolCallParser, ReadsOneCallPerSection) {
  auto section = [](const std::string& inner) {
    return "<|tool_calls_section_begin|>" + inner + "<|tool_calls_section_end|>";
  };
  // Builds one call without the section around it, so that a row can place two of them in the same
  // section.
  auto one = [](const std::string& identifier, const std::string& arguments) {
    return "<|tool_call_begin|>" + identifier + "<|tool_call_argument_begin|>" + arguments + "<|tool_call_end|>";
  };
  auto paris = call("get_weather", {{"city", "Paris"}});
  expectParserCases(
      F::kimiK2,
      {
          {"functions prefix", section(one("functions.get_weather:0", R"({"city": "Paris"})")), {paris}, paris},
          {"dotted", section(one("tools.web.search:3", "{}")), {call("web.search")}},
          {"bare", section(one("get_weather:1", R"({"city": "Paris"})")), {paris}},
          {"no index", section(one("get_weather", "{}")), {}, None()},
          {"two in one section", section(one("functions.a:0", "{}") + one("functions.b:1", "{}")), {}, None()},
          {"two sections",
           section(one("functions.a:0", "{}")) + section(one("functions.b:1", "{}")),
           {call("a"), call("b")}},
          {"array", section(one("functions.a:0", "[1]")), {}, None()},
          {"object then text", section(one("functions.a:0", "{} x")), {}, None()},
          {"empty name", section(one("functions.:0", "{}")), {}, None()},
      });
}

// Tag names may be in double quotes, single quotes or none. Unlike the F::atem parser, this one
// accepts an undeclared tool, or no declarations at all, and then leaves values as text: "42"
// stays a string. It is also lenient about damage: a parameter that is not closed is dropped while
// earlier ones are kept, and of a repeated key the last value wins.
TEST(MiniMaxM2ToolCallParser, ReadsTheFirstInvokeWithTypedParameters) {
  // The three types lead to different readings: n turns "42" into a number, o accepts a Python
  // literal, so {'k': (1, True)} becomes an object holding the array [1, true], and s stays text.
  // For s one line feed is removed at either end, so "\n  a\nb  \n\n" becomes "  a\nb  \n" with
  // its spaces intact.
  auto tools = ToolDeclarations(std::vector<ToolDeclaration>{
      tool("count", R"({"type": "object", "properties": {"n": {"type": "integer"}, "s": {"type": "string"},
                                                "o": {"type": "object"}}})")});
  auto block = [](const std::string& inner) { return "<minimax:tool_call>" + inner + "</minimax:tool_call>"; };
  expectParserCases(
      F::minimaxM2,
      {
          {"typed",
           block("<invoke name=\"count\"><parameter name=\"n\">42</parameter></invoke>"),
           {call("count", {{"n", 42}})},
           call("count", {{"n", 42}}),
           tools},
          {"python literal object",
           block("<invoke name=count><parameter name=o>{'k': (1, True)}</parameter></invoke>"),
           {call("count", {{"o", JSONObject{{"k", JSONValue::Array{1, true}}}}})},
           std::nullopt,
           tools},
          {"undeclared tool keeps text",
           block("<invoke name=other><parameter name=n>42</parameter></invoke>"),
           {call("other", {{"n", "42"}})},
           std::nullopt,
           tools},
          {"no tools keeps text",
           block("<invoke name='count'><parameter name='n'>42</parameter></invoke>"),
           {call("count", {{"n", "42"}})}},
          {"line feeds",
           block("<invoke name=\"count\"><parameter name=\"s\">\n  a\nb  \n\n</parameter></invoke>"),
           {call("count", {{"s", "  a\nb  \n"}})},
           std::nullopt,
           tools},
          {"repeated key",
           block("<invoke name=f><parameter name=k>1</parameter><parameter name=k>2</parameter></invoke>"),
           {call("f", {{"k", "2"}})}},
          {"unclosed parameter keeps earlier",
           block("<invoke name=f><parameter name=a>1</parameter><parameter name=b>2</invoke>"),
           {call("f", {{"a", "1"}})}},
          {"invoke end only before", block("</invoke><invoke name=f>"), {}, None()},
          {"no name end", block("<invoke name=f</invoke>"), {}, None()},
          {"empty name", block("<invoke name=\"\"></invoke>"), {}, None()},
          {"two blocks", block("<invoke name=a></invoke>") + block("<invoke name=b></invoke>"), {call("a"), call("b")}},
      });
}

// The tags do not identify a format by themselves: glm4, xmlFunction and qwen35 share the same
// pair. The table is written by hand, so a new format must be added here and to the format list in
// the next test.
TEST(FamilyToolCallParsers, EveryFormatHasItsParserWithItsTags) {
  struct Case {
    F format;
    std::optional<std::string> start, end;
  };
  std::vector<Case> cases = {
      {F::atem, "<atem:function_calls>", "</atem:function_calls>"},
      {F::glm4, "<tool_call>", "</tool_call>"},
      {F::gemma, "<start_function_call>", "<end_function_call>"},
      {F::gemma4, "<|tool_call>", "<tool_call|>"},
      {F::kimiK2, "<|tool_calls_section_begin|>", "<|tool_calls_section_end|>"},
      {F::minimaxM2, "<minimax:tool_call>", "</minimax:tool_call>"},
      {F::mistral, "[TOOL_CALLS]", std::nullopt},
      {F::llama3, std::nullopt, std::nullopt},
      {F::lfm2, "<|tool_call_start|>", "<|tool_call_end|>"},
      {F::xmlFunction, "<tool_call>", "</tool_call>"},
      {F::qwen35, "<tool_call>", "</tool_call>"},
  };
  // The raw value of the format is printed on failure, because the loop would otherwise not show
  // which row broke.
  for (const auto& c : cases) {
    auto parser = makeParser(c.format);
    EXPECT_EQ(parser->startTag(), c.start) << rawValue(c.format);
    EXPECT_EQ(parser->endTag(), c.end) << rawValue(c.format);
    // Of the formats listed, llama3 alone is expected to support bare JSON.
    EXPECT_EQ(parser->supportsBareJSON(), c.format == F::llama3) << rawValue(c.format);
  }
}

// Deeply nested values, invalid UTF-8 and lone markers give no call or a
// call, never a crash or a runaway recursion.
TEST(FamilyToolCallParsers, HostileTextIsReadWithoutFailing) {
  // A parser that recursed once per bracket would need 100000 frames for this string, far more
  // than ordinary limits on nesting allow.
  std::string deep(100000, '[');
  // Bare-key objects nested 20000 deep and properly closed, so the depth is the difficulty here,
  // not a missing brace.
  std::string deepObject;
  for (int i = 0; i < 20000; ++i) deepObject += "{a:";
  deepObject += "1" + std::string(20000, '}');
  // The closed form matters beside the open one, since a parser that first looks for the matching
  // bracket gives up on the open string before it descends.
  std::string deepClosed = deep + std::string(deep.size(), ']');
  // Most rows start like one format's own syntax and then go wrong inside, so that its parser gets
  // past the first check. The byte escapes include UTF-8 sequences cut short, such as \xe2\x82,
  // placed in names and values as well as around the tags. The shortest rows end right after an
  // opening character.
  std::vector<std::string> texts = {
      deep,
      "{\"name\": \"f\", \"parameters\": {\"x\": " + deepClosed + "}}",
      "<|tool_calls_section_begin|>functions.f:0<|tool_call_argument_begin|>{\"x\": " + deepClosed + "}",
      "[TOOL_CALLS]f[ARGS]{\"x\": " + std::string(2000, '[') + std::string(2000, ']') + "}",
      "<tool_call>f<arg_key>x</arg_key><arg_value>" + std::string(2000, '[') + std::string(2000, ']') +
          "</arg_value></tool_call>",
      "<start_function_call>call:f{x:" + deepObject + "}<end_function_call>",
      "<start_function_call>call:f{x:" + std::string(5000, '[') + std::string(5000, ']') + "}<end_function_call>",
      "<|tool_call_start|>[f(x=" + deep + ")]<|tool_call_end|>",
      "\xff\xfe<tool_call>\xc3<function=\xe2\x82>\x80<parameter=\xf0>\x9f</parameter></function></tool_call>",
      "<atem:function_calls><atem:invoke name=\"f\"><atem:parameter name=\"x\">\xff</atem:function_calls>",
      "<|tool_calls_section_begin|><|tool_call_argument_begin|>:<|tool_calls_section_end|>",
      "<minimax:tool_call><invoke name=<parameter name=</parameter></invoke>",
      "call:{",
      "call:f{",
      "<function=",
      "[",
      "(",
      "f(",
      "\"",
      "'",
  };
  // Declaring x as an object makes parsers that look at types try to read its value as one, in
  // addition to the untyped reading.
  auto tools = ToolDeclarations(
      std::vector<ToolDeclaration>{tool("f", R"({"type": "object", "properties": {"x": {"type": "object"}}})")});
  // Every text goes to all these formats, not just to the one it resembles, and one parser
  // instance per format reads them in turn.
  for (auto format : {F::atem, F::glm4, F::gemma, F::gemma4, F::kimiK2, F::minimaxM2, F::mistral, F::llama3, F::lfm2,
                      F::xmlFunction, F::qwen35}) {
    auto parser = makeParser(format);
    for (const auto& text : texts) {
      // The results are discarded because either answer is acceptable. The test passes by getting
      // to the end without a crash, an exception or an endless loop.
      for (const auto& declared : {ToolDeclarations(), tools}) {
        (void)parser->parse(text, declared);
        (void)parser->parseAll(text, declared);
      }
    }
  }
}

}  // namespace
