/*
 * Checks how call lists written in Python syntax become tool calls, and how single Python literals
 * become plain values. The first test wraps its texts in the lfm2 tags and hands a table to
 * expectParserCases. The second calls parsePythonLiteral directly, so a failure there points at
 * literal reading and not at tags or call structure.
 */
#include "ToolCallParserCases.hpp"

#include <LMCommon/toolcalls/PythonicToolCallParser.hpp>

#include <gtest/gtest.h>

using namespace LMCommon;
using namespace LMCommon::testing_support;

namespace {

using F = ToolCallFormat;
using None = std::optional<ToolCall>;

// Wraps the inner text in balanced brackets: nested(2, "1") gives "[[1]]". The count must not be
// negative, since it becomes a string length.
std::string nested(int levels, const std::string& inner) {
  return std::string(levels, '[') + inner + std::string(levels, ']');
}

TEST(PythonicToolCallParser, ReadsCallListsBetweenItsTags) {
  // Declared types steer the result. For count, n='42' becomes the integer 42 and s=42 becomes the
  // string "42". Because wrap declares a parameter called arguments, that object stays nested
  // there, while the undeclared f has the same object unpacked into its own arguments.
  auto tools = ToolDeclarations(std::vector<ToolDeclaration>{
      tool("count", R"({"type": "object", "properties": {"n": {"type": "integer"}, "s": {"type": "string"}}})"),
      tool("wrap", R"({"type": "object", "properties": {"arguments": {"type": "object"}}})")});
  auto a = call("get_weather", {{"city", "Paris"}});
  auto b = call("get_time", {{"zone", "CET"}});
  auto tagged = [](const std::string& inner) { return "<|tool_call_start|>" + inner + "<|tool_call_end|>"; };
  // Where a fourth value holds a call, it is the first of the expected list; None() there goes
  // with an empty list. A std::nullopt in that place lets a row go on to its tool declarations.
  // One broken call spoils the whole text: an unclosed list yields nothing, although its only call
  // is complete.
  expectParserCases(
      F::lfm2,
      {
          {"list", tagged("[get_weather(city='Paris'), get_time(zone=\"CET\")]"), {a, b}, a},
          {"without brackets", tagged("get_weather(city='Paris'), get_time(zone=\"CET\")"), {a, b}, a},
          {"unclosed list", tagged("[get_weather(city='Paris')"), {}, None()},
          {"two tagged pieces",
           tagged("[get_weather(city='Paris')]") + " then " + tagged("[get_time(zone='CET')]"),
           {a, b}},
          {"string holding separators", tagged(R"([f(q='a, (b) \'c\'')])"), {call("f", {{"q", "a, (b) 'c'"}})}},
          {"unicode escape", tagged(R"([f(q='caf\u00e9')])"), {call("f", {{"q", "caf\xC3\xA9"}})}},
          {"lone surrogate keeps raw text", tagged(R"([f(q='\ud800')])"), {call("f", {{"q", R"('\ud800')"}})}},
          {"python words",
           tagged("[f(a=True, b=False, c=None, d=true, e=null, g=nil)]"),
           {call(
               "f",
               {{"a", true}, {"b", false}, {"c", JSONValue()}, {"d", true}, {"e", JSONValue()}, {"g", JSONValue()}})}},
          {"numbers",
           tagged("[f(a=1_000, b=2.5, c=1e3, d=nan, e=inf, w=word, m=-7)]"),
           {call("f", {{"a", 1000}, {"b", 2.5}, {"c", 1000}, {"d", "nan"}, {"e", "inf"}, {"w", "word"}, {"m", -7}})}},
          {"declared types",
           tagged("[count(n='42', s=42)]"),
           {call("count", {{"n", 42}, {"s", "42"}})},
           std::nullopt,
           tools},
          {"json and python lists",
           tagged(R"([f(j=["a", 1], p=['a', 1], d={'k': (1,)}, g=(5))])"),
           {call("f", {{"j", JSONValue::Array{"a", 1}},
                       {"p", JSONValue::Array{"a", 1}},
                       {"d", JSONObject{{"k", JSONValue::Array{1}}}},
                       {"g", 5}})}},
          // The string inside 31 lists is the 32nd level.
          {"32 levels read, 33 kept as text",
           tagged("[f(a=" + nested(31, "'x'") + ", b=" + nested(32, "'x'") + ")]"),
           {call("f", {{"a", JSONValue::fromPlainValue(PlainValue::parse(nested(31, "\"x\"")))},
                       {"b", nested(32, "'x'")}})}},
          {"positional and repeated", tagged("[f(1, k=1, k=2)]"), {call("f", {{"k", 2}})}},
          {"arguments container", tagged("[f(arguments={\"x\": 1})]"), {call("f", {{"x", 1}})}},
          {"declared container kept",
           tagged("[wrap(arguments={\"x\": 1})]"),
           {call("wrap", {{"arguments", JSONObject{{"x", 1}}}})},
           std::nullopt,
           tools},
          {"dotted name", tagged("[tools.search(q='x')]"), {call("search", {{"q", "x"}})}},
          {"no parenthesis", tagged("[search]"), {}, None()},
          {"unclosed call", tagged("[search(q='x']"), {}, None()},
      });
}

TEST(PythonicToolCallParser, ReadsPythonLiterals) {
  struct Case {
    std::string text;
    std::optional<PlainValue> expected;
  };
  // An expected nullopt means the text is refused as a whole, as with two values lacking a comma
  // or a bare word as a key. Trailing commas are accepted, and a top-level comma makes an array,
  // so "1, 2," reads as [1, 2]. INT64_MAX stays an integer; the next number up no longer fits in
  // 64 signed bits and is expected as a double.
  std::vector<Case> cases = {
      {"'it''s'", std::nullopt},
      {R"("a'b")", "a'b"},
      {R"('\x')", "\\x"},
      {"1, 2,", PlainValue::array({1, 2})},
      {"(1,)", PlainValue::array({1})},
      {"()", PlainValue::array()},
      {"{'a': [1, {'b': None}],}", PlainValue::parse(R"({"a": [1, {"b": null}]})")},
      {"{a: 1}", std::nullopt},
      {"f(x)", std::nullopt},
      {"x=1", std::nullopt},
      {"1 2", std::nullopt},
      {"'unterminated", std::nullopt},
      {"9223372036854775807", PlainValue(INT64_MAX)},
      {"9223372036854775808", PlainValue(9223372036854775808.0)},
      {"+5", PlainValue(5)},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parsePythonLiteral(c.text), c.expected) << c.text;
}

}  // namespace
