/*
 * Checks the call syntax with bare keys used by F::gemma and F::gemma4, and the BareKeyJSONParser
 * that reads objects written in that style. The first two tests go through expectParserCases or
 * expectParserCase with complete calls, and the last one calls the object parser directly.
 */
#include "ToolCallParserCases.hpp"

#include <LMCommon/toolcalls/BareKeyJSONParser.hpp>

#include <gtest/gtest.h>

using namespace LMCommon;
using namespace LMCommon::testing_support;

namespace {

using F = ToolCallFormat;
using None = std::optional<ToolCall>;

// Escape markers hide commas and colons and are removed from the value, while ordinary double
// quotes hide them too but remain part of it. Members with no colon or an empty key are skipped,
// yet a marker left open voids the call. Keys are not trimmed, so "a:1, b:2" yields the key " b".
TEST(GemmaFunctionParser, ReadsBareKeyCallsWithEscapedStrings) {
  // Only declared types convert plain numbers: days becomes 42, while the undeclared hours stays
  // "42". The object type of unit applies if its value can be parsed; {unit:celsius} has an
  // unquoted word as its value and falls back to the raw text.
  auto tools = ToolDeclarations(std::vector<ToolDeclaration>{
      tool("get_weather",
           R"({"type": "object", "properties": {"days": {"type": "integer"}, "unit": {"type": "object"}}})")});
  auto wrapped = [](const std::string& inner) { return "<start_function_call>" + inner + "<end_function_call>"; };
  auto paris = call("get_weather", {{"location", "Paris"}});
  expectParserCases(
      F::gemma,
      {
          {"wrapped", wrapped("call:get_weather{location:<escape>Paris<escape>}"), {paris}, paris},
          {"unwrapped", "call:get_weather{location:<escape>Paris<escape>}", {paris}, paris},
          {"separators inside spans",
           wrapped(R"(call:f{a:<escape>x, y: z<escape>,b:"p, q: r"})"),
           {call("f", {{"a", "x, y: z"}, {"b", "\"p, q: r\""}})}},
          {"never closed marker", wrapped("call:f{a:<escape>x}"), {}, None()},
          {"members without colon or key", wrapped("call:f{junk,:1,a:1}"), {call("f", {{"a", "1"}})}},
          {"key keeps its leading space", wrapped("call:f{a:1, b:2}"), {call("f", {{"a", "1"}, {" b", "2"}})}},
          {"typed and untyped numbers",
           wrapped("call:get_weather{days:42,hours:42}"),
           {call("get_weather", {{"days", 42}, {"hours", "42"}})},
           std::nullopt,
           tools},
          {"bare word object falls back",
           wrapped("call:get_weather{unit:{unit:celsius}}"),
           {call("get_weather", {{"unit", "{unit:celsius}"}})},
           std::nullopt,
           tools},
          {"quoted object",
           wrapped(R"(call:get_weather{unit:{unit:"celsius"}})"),
           {call("get_weather", {{"unit", JSONObject{{"unit", "celsius"}}}})},
           std::nullopt,
           tools},
          {"text after and second call ignored", wrapped("call:a{x:1} then call:b{y:2}"), {call("a", {{"x", "1"}})}},
          {"empty name", wrapped("call:{x:1}"), {}, None()},
          {"no call marker", wrapped("get_weather{x:1}"), {}, None()},
          {"two calls", wrapped("call:a{}") + wrapped("call:b{}"), {call("a"), call("b")}},
      });
}

// The call syntax is the same as for F::gemma, but both the block tags and the string marker
// differ.
TEST(GemmaFunctionParser, Gemma4UsesItsOwnMarkers) {
  auto parser = makeParser(F::gemma4);
  EXPECT_EQ(parser->startTag(), "<|tool_call>");
  EXPECT_EQ(parser->endTag(), "<tool_call|>");
  expectParserCase(F::gemma4, *parser,
                   {"gemma4", "<|tool_call>call:f{q:<|\"|>a, b<|\"|>}<tool_call|>", {call("f", {{"q", "a, b"}})}});
}

TEST(BareKeyJSONParser, RewritesBareKeysIntoJSON) {
  // The double quote is the one quote character given to the scanner, which is why the key 'a' in
  // single quotes is refused below.
  BareKeyJSONParser parser(StructuredTextScanner({U'"'}));
  struct Case {
    std::string text;
    std::optional<PlainValue> expected;
  };
  // Keys may contain "-" and ".", but not a space, and a comma before a closing bracket or brace
  // is tolerated. Bare words are accepted as keys, not as values. A number alone, empty text or
  // anything after the object gives no value.
  std::vector<Case> cases = {
      {"{a:1, b-c.d:[1,2,],}", PlainValue::parse(R"({"a": 1, "b-c.d": [1, 2]})")},
      {R"({"q": [true, null]})", PlainValue::parse(R"({"q": [true, null]})")},
      {"{\"quoted\":{inner:\"x\"}}", PlainValue::parse(R"({"quoted": {"inner": "x"}})")},
      {"{'a':1}", std::nullopt},
      {"{a b:1}", std::nullopt},
      {"{}", PlainValue::object()},
      {"", std::nullopt},
      {"42", std::nullopt},
      {"{a:1} x", std::nullopt},
      {"{a:word}", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parser.parse(c.text), c.expected) << c.text;
}

}  // namespace
