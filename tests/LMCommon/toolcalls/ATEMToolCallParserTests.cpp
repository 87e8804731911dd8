/*
 * Runs a table of texts through the F::atem parser and compares the tool calls read from each with
 * the expected ones. Three string builders nest a parameter in an invocation in a wrapper, while
 * rows about a malformed tag or a missing end write that part by hand. A row holds a label, the
 * text, the expected list of calls and, where given, a single-call expectation and the declared
 * tools. Refusal appears as an empty list: one bad parameter costs the whole call, not just that
 * argument.
 */
#include "ToolCallParserCases.hpp"

#include <gtest/gtest.h>

using namespace LMCommon;
using namespace LMCommon::testing_support;

namespace {

using F = ToolCallFormat;
using None = std::optional<ToolCall>;

// The line feeds around the inner text mean that rows built with this helper also require
// whitespace between the wrapper and the invocation to be accepted.
std::string inATEMCalls(const std::string& inner) {
  return "<atem:function_calls>\n" + inner + "\n</atem:function_calls>";
}
std::string invoke(const std::string& name, const std::string& inner) {
  return "<atem:invoke name=\"" + name + "\">" + inner + "</atem:invoke>";
}
// The value goes in unescaped and untrimmed, so spaces and line feeds in a row reach the parser
// exactly as written.
std::string parameter(const std::string& name, const std::string& value) {
  return "<atem:parameter name=\"" + name + "\">" + value + "</atem:parameter>";
}

TEST(ATEMToolCallParser, ReadsOneStrictlyCheckedInvocationPerWrapper) {
  // The two schemas differ on purpose in strictness: get_weather requires city and forbids
  // additional properties, while open does neither. The same undeclared parameter x is therefore
  // refused for the first tool and read for the second, where "[1]" becomes an array and " t "
  // stays text.
  auto tools = ToolDeclarations(std::vector<ToolDeclaration>{
      tool("get_weather", R"({"type": "object", "required": ["city"], "additionalProperties": false,
                             "properties": {"city": {"type": "string"}, "days": {"type": "integer"},
                                            "note": {"type": ["string", "null"]}}})"),
      tool("open", R"({"type": "object", "properties": {"n": {"type": "number"}}})")});
  auto oslo = call("get_weather", {{"city", "Oslo"}});
  auto city = parameter("city", "Oslo");
  // Texts with prose before the wrapper, or with two wrappers, fill the list but expect None() as
  // the single call. None() is not the same as std::nullopt here: the "integer" row holds one good
  // call and still puts std::nullopt in that place. Values follow the declared type: " 42 "
  // becomes 42, and " None " becomes null because note allows null, but "None" stays text for
  // city, which is a plain string. A ">" inside a quoted name spoils the tag.
  expectParserCases(
      F::atem,
      {
          {"one call", inATEMCalls(invoke("get_weather", city)), {oslo}, oslo, tools},
          {"two invocations in one wrapper",
           inATEMCalls(invoke("get_weather", city) + invoke("get_weather", city)),
           {},
           None(),
           tools},
          {"two wrappers",
           inATEMCalls(invoke("get_weather", city)) + " and " + inATEMCalls(invoke("open", "")),
           {oslo, call("open")},
           None(),
           tools},
          {"no tools", inATEMCalls(invoke("get_weather", city)), {}, None()},
          {"undeclared tool", inATEMCalls(invoke("close", "")), {}, None(), tools},
          {"prose before", "Sure. " + inATEMCalls(invoke("get_weather", city)), {oslo}, None(), tools},
          {"unquoted name", inATEMCalls("<atem:invoke name=get_weather>" + city + "</atem:invoke>"), {}, None(), tools},
          {"opening name followed by a letter",
           inATEMCalls("<atem:invokeX name=\"open\"></atem:invoke>"),
           {},
           None(),
           tools},
          {"invoke without name", inATEMCalls("<atem:invoke></atem:invoke>"), {}, None(), tools},
          {"duplicate parameter", inATEMCalls(invoke("get_weather", city + city)), {}, None(), tools},
          {"missing required", inATEMCalls(invoke("get_weather", parameter("days", "2"))), {}, None(), tools},
          {"undeclared parameter refused",
           inATEMCalls(invoke("get_weather", city + parameter("x", "1"))),
           {},
           None(),
           tools},
          {"undeclared parameter read",
           inATEMCalls(invoke("open", parameter("x", "[1]") + parameter("y", " t "))),
           {call("open", {{"x", JSONValue::Array{1}}, {"y", " t "}})},
           std::nullopt,
           tools},
          {"string keeps spaces",
           inATEMCalls(invoke("get_weather", parameter("city", "\n Oslo \n"))),
           {call("get_weather", {{"city", "\n Oslo \n"}})},
           std::nullopt,
           tools},
          {"null word",
           inATEMCalls(invoke("get_weather", city + parameter("note", " None "))),
           {call("get_weather", {{"city", "Oslo"}, {"note", JSONValue()}})},
           std::nullopt,
           tools},
          {"none stays text for plain string",
           inATEMCalls(invoke("get_weather", parameter("city", "None"))),
           {call("get_weather", {{"city", "None"}})},
           std::nullopt,
           tools},
          {"integer",
           inATEMCalls(invoke("get_weather", city + parameter("days", " 42 "))),
           {call("get_weather", {{"city", "Oslo"}, {"days", 42}})},
           std::nullopt,
           tools},
          {"non-numeric integer",
           inATEMCalls(invoke("get_weather", city + parameter("days", "many"))),
           {},
           None(),
           tools},
          {"prose between parameters",
           inATEMCalls(invoke("get_weather", city + " and " + parameter("days", "1"))),
           {},
           None(),
           tools},
          {"quote ends early at >",
           inATEMCalls("<atem:invoke name=\"get>weather\">" + city + "</atem:invoke>"),
           {},
           None(),
           tools},
          {"unclosed wrapper", "<atem:function_calls>" + invoke("open", ""), {}, None(), tools},
      });
}

}  // namespace
