#include "ToolCallParserCases.hpp"

#include <gtest/gtest.h>

using namespace LMCommon;
using namespace LMCommon::testing_support;

namespace {

using F = ToolCallFormat;
using None = std::optional<ToolCall>;

std::string wrapped(const std::string& inner) { return "<atem:function_calls>\n" + inner + "\n</atem:function_calls>"; }
std::string invoke(const std::string& name, const std::string& inner) {
  return "<atem:invoke name=\"" + name + "\">" + inner + "</atem:invoke>";
}
std::string parameter(const std::string& name, const std::string& value) {
  return "<atem:parameter name=\"" + name + "\">" + value + "</atem:parameter>";
}

TEST(ATEMToolCallParser, ReadsOneStrictlyCheckedInvocationPerWrapper) {
  auto tools = ToolDeclarations(std::vector<ToolDeclaration>{
      tool("get_weather", R"({"type": "object", "required": ["city"], "additionalProperties": false,
                             "properties": {"city": {"type": "string"}, "days": {"type": "integer"},
                                            "note": {"type": ["string", "null"]}}})"),
      tool("open", R"({"type": "object", "properties": {"n": {"type": "number"}}})")});
  auto oslo = call("get_weather", {{"city", "Oslo"}});
  auto city = parameter("city", "Oslo");
  expectParserCases(
      F::atem,
      {
          {"one call", wrapped(invoke("get_weather", city)), {oslo}, oslo, tools},
          {"two invocations in one wrapper",
           wrapped(invoke("get_weather", city) + invoke("get_weather", city)),
           {},
           None(),
           tools},
          {"two wrappers",
           wrapped(invoke("get_weather", city)) + " and " + wrapped(invoke("open", "")),
           {oslo, call("open")},
           None(),
           tools},
          {"no tools", wrapped(invoke("get_weather", city)), {}, None()},
          {"undeclared tool", wrapped(invoke("close", "")), {}, None(), tools},
          {"prose before", "Sure. " + wrapped(invoke("get_weather", city)), {oslo}, None(), tools},
          {"unquoted name", wrapped("<atem:invoke name=get_weather>" + city + "</atem:invoke>"), {}, None(), tools},
          {"opening name followed by a letter",
           wrapped("<atem:invokeX name=\"open\"></atem:invoke>"),
           {},
           None(),
           tools},
          {"invoke without name", wrapped("<atem:invoke></atem:invoke>"), {}, None(), tools},
          {"duplicate parameter", wrapped(invoke("get_weather", city + city)), {}, None(), tools},
          {"missing required", wrapped(invoke("get_weather", parameter("days", "2"))), {}, None(), tools},
          {"undeclared parameter refused",
           wrapped(invoke("get_weather", city + parameter("x", "1"))),
           {},
           None(),
           tools},
          {"undeclared parameter read",
           wrapped(invoke("open", parameter("x", "[1]") + parameter("y", " t "))),
           {call("open", {{"x", JSONValue::Array{1}}, {"y", " t "}})},
           std::nullopt,
           tools},
          {"string keeps spaces",
           wrapped(invoke("get_weather", parameter("city", "\n Oslo \n"))),
           {call("get_weather", {{"city", "\n Oslo \n"}})},
           std::nullopt,
           tools},
          {"null word",
           wrapped(invoke("get_weather", city + parameter("note", " None "))),
           {call("get_weather", {{"city", "Oslo"}, {"note", JSONValue()}})},
           std::nullopt,
           tools},
          {"none stays text for plain string",
           wrapped(invoke("get_weather", parameter("city", "None"))),
           {call("get_weather", {{"city", "None"}})},
           std::nullopt,
           tools},
          {"integer",
           wrapped(invoke("get_weather", city + parameter("days", " 42 "))),
           {call("get_weather", {{"city", "Oslo"}, {"days", 42}})},
           std::nullopt,
           tools},
          {"non-numeric integer", wrapped(invoke("get_weather", city + parameter("days", "many"))), {}, None(), tools},
          {"prose between parameters",
           wrapped(invoke("get_weather", city + " and " + parameter("days", "1"))),
           {},
           None(),
           tools},
          {"quote ends early at >",
           wrapped("<atem:invoke name=\"get>weather\">" + city + "</atem:invoke>"),
           {},
           None(),
           tools},
          {"unclosed wrapper", "<atem:function_calls>" + invoke("open", ""), {}, None(), tools},
      });
}

}  // namespace
