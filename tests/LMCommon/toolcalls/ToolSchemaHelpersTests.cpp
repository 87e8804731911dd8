/*
 * Pins down how declared tool schemas are looked up, reduced to lists of accepted type names and
 * used to turn argument strings into typed values. The lookup and conversion tests read one shared
 * constant list of declarations, while the coercion tests build their own schemas, so the tests do
 * not depend on each other's order. A pattern runs through the conversion and coercion cases: a
 * text that does not fit its schema, or has no schema, comes back unchanged instead of raising an
 * error.
 */
#include <LMCommon/toolcalls/ToolArgumentCoercion.hpp>
#include <LMCommon/toolcalls/ToolSchemaHelpers.hpp>

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

using namespace LMCommon;

namespace {

// Nests the properties under function.parameters, where the lookups expect them. A declaration
// with its name at the top level is not recognised by isDeclaredTool, as the "flat" case below
// shows.
ToolDeclaration tool(const std::string& name, PlainValue properties) {
  return {{"type", "function"},
          {"function", {{"name", name}, {"parameters", {{"type", "object"}, {"properties", properties}}}}}};
}

// "search" is declared twice on purpose, with different properties, and the order of the two
// matters to the lookup tests. "bare" has no parameters at all, and "loose" is a property whose
// schema says nothing about its type.
const ToolDeclarations tools = std::vector<ToolDeclaration>{
    tool("search", {{"query", {{"type", "string"}}}, {"limit", {{"type", "integer"}}}}),
    {{"type", "function"}, {"function", {{"name", "bare"}}}},
    tool("search", {{"safe", {{"type", "boolean"}}}}),
    tool("plot", {{"points", {{"type", "array"}, {"items", {{"type", "number"}}}}}, {"loose", PlainValue::object()}}),
};

TEST(ToolSchemaHelpers, LooksUpDeclaredToolsAndTypes) {
  // A missing list and an empty one both accept any name; names are checked once at least one tool
  // is declared.
  EXPECT_TRUE(isDeclaredTool("anything", std::nullopt));
  EXPECT_TRUE(isDeclaredTool("anything", std::vector<ToolDeclaration>{}));
  EXPECT_TRUE(isDeclaredTool("bare", tools));
  // Names are compared with their case, so "Search" does not match "search".
  EXPECT_FALSE(isDeclaredTool("Search", tools));
  EXPECT_FALSE(
      isDeclaredTool("flat", std::vector<ToolDeclaration>{{{"name", "flat"}, {"parameters", PlainValue::object()}}}));

  EXPECT_EQ(declaredType("limit", "search", tools), "integer");
  EXPECT_EQ(declaredType("safe", "search", tools), "boolean");  // a later tool of the same name answers
  EXPECT_EQ(declaredType("limit", "bare", tools), std::nullopt);
  EXPECT_EQ(declaredType("loose", "plot", tools), std::nullopt);
  EXPECT_EQ(declaredType("limit", "search", std::nullopt), std::nullopt);

  // The first "search" answers alone with query and limit. Merging both declarations would give 3
  // properties, and the second one by itself 1.
  EXPECT_EQ(parameterProperties("search", tools).size(), 2u);
  // Without declared parameters the result is an empty object, not null.
  EXPECT_EQ(parameterProperties("bare", tools), PlainValue::object());
  EXPECT_EQ(parameterProperties("missing", std::nullopt), PlainValue::object());
}

TEST(ToolSchemaHelpers, ListsTheTypesASchemaAccepts) {
  struct Case {
    std::optional<PlainValue> schema;
    std::vector<std::string> expected;
  };
  // The expected lists are sorted by name, so {"number", "null"} comes back as null, number. A
  // schema that names no type counts as "string", also when it is one branch of an anyOf. Enum
  // values contribute the type of each value, and anyOf, oneOf and allOf branches are gathered
  // into one list. In the last case the non-object member 1 spoils the whole anyOf, so its integer
  // branch is not listed either.
  std::vector<Case> cases = {
      {std::nullopt, {"string"}},
      {PlainValue::object(), {"string"}},
      {PlainValue{{"type", "integer"}}, {"integer"}},
      {PlainValue{{"type", {"number", "null"}}}, {"null", "number"}},
      {PlainValue{{"enum", {"a", nullptr}}}, {"null", "string"}},
      {PlainValue{{"enum", {1, 2.5, true, PlainValue::array(), PlainValue::object()}}},
       {"array", "boolean", "integer", "number", "object"}},
      {PlainValue{{"anyOf", {{{"type", "integer"}}, PlainValue::object()}}}, {"integer", "string"}},
      {PlainValue{{"oneOf", {{{"type", "boolean"}}}}, {"allOf", {{{"enum", {nullptr}}}}}}, {"boolean", "null"}},
      {PlainValue{{"anyOf", {1, {{"type", "integer"}}}}}, {"string"}},
  };
  for (const auto& c : cases) EXPECT_EQ(acceptedTypes(c.schema), c.expected) << (c.schema ? c.schema->dump() : "none");
}

TEST(ToolSchemaHelpers, ConvertsArgumentTextsByTheirSchema) {
  EXPECT_EQ(convertArgument("42", "limit", "search", tools), PlainValue(42));
  // A string parameter keeps its text exactly, surrounding spaces included.
  EXPECT_EQ(convertArgument(" 42 ", "query", "search", tools), PlainValue(" 42 "));
  // The text is parsed as JSON first, then each element follows the items schema, which turns the
  // inner "2.5" into 2.5.
  EXPECT_EQ(convertArgument("[1, \"2.5\"]", "points", "plot", tools), (PlainValue{1, 2.5}));
  EXPECT_EQ(convertArgument("42", "limit", "unknown", tools), PlainValue("42"));
  EXPECT_EQ(convertArgument("42", "undeclared", "search", tools), PlainValue("42"));
  EXPECT_EQ(convertArgument("42", "limit", "search", std::nullopt), PlainValue("42"));
  EXPECT_EQ(convertArgument("42", "limit", "bare", tools), PlainValue("42"));
}

TEST(ToolSchemaHelpers, MakesValuesJSONSafeAndCleansTexts) {
  // JSON has no notation for NaN or infinity, so these become strings, at the top level and inside
  // nested lists, while the other values keep their types.
  PlainValue value = {{"when", std::numeric_limits<double>::quiet_NaN()},
                      {"list", {1, "a", std::numeric_limits<double>::infinity(), nullptr}},
                      {"ok", true}};
  auto safe = jsonSafeValue(value);
  EXPECT_TRUE(safe["when"].is_string());
  EXPECT_TRUE(safe["list"][2].is_string());
  EXPECT_EQ(safe["list"][1], "a");
  EXPECT_TRUE(safe["list"][3].is_null());
  EXPECT_EQ(safe["ok"], true);
  // Members keep their insertion order; a key-sorted map would give list, ok, when.
  EXPECT_EQ(
      std::vector<std::string>({"when", "list", "ok"}),
      (std::vector<std::string>{safe.begin().key(), std::next(safe.begin()).key(), std::next(safe.begin(), 2).key()}));

  // U+3000 and U+2028 are trimmed too, so the trimming is not limited to ASCII whitespace.
  EXPECT_EQ(trimmingWhitespace("\u3000 \n value\t\u2028"), "value");
  EXPECT_EQ(trimmingWhitespace(" \n\t "), "");

  struct Case {
    std::string text, expected;
  };
  // Spaces and tabs outside the quotes are dropped, but a newline is not: "kept" followed by \n
  // ends in the newline rather than a quote and stays whole. A lone quote counts as both opening
  // and closing mark and leaves nothing.
  std::vector<Case> cases = {
      {" \t\"quoted\"\t", "quoted"},
      {"'single'", "single"},
      {"\"mixed'", "\"mixed'"},
      {"\"", ""},
      {"plain", "plain"},
      {"\"kept\"\n", "\"kept\"\n"},
      {"  ", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(strippingMatchingQuotes(c.text), c.expected) << c.text;
}

TEST(ToolArgumentCoercion, TurnsStringsIntoTheDeclaredKind) {
  struct Case {
    PlainValue schema;
    JSONValue value;
    JSONValue expected;
  };
  PlainValue integer = {{"type", "integer"}}, number = {{"type", "number"}}, boolean = {{"type", "boolean"}};
  PlainValue nullableInteger = {{"type", {"integer", "null"}}};
  PlainValue intArray = {{"type", "array"}, {"items", integer}};
  // Only strings are converted, and only when the schema leaves one kind besides null. {"integer",
  // "boolean"} is ambiguous and {"string", "integer"} already accepts the text, so "5" stays in
  // both; allOf intersects its branches, leaving integer. The words none and null become null only
  // where null is allowed. "1e400" exceeds a double and stays text.
  std::vector<Case> cases = {
      {integer, "42", 42},
      {integer, " 7 ", 7},
      {integer, "2.0", 2},
      {integer, "1e3", 1000},
      {integer, "2.5", "2.5"},
      {integer, "abc", "abc"},
      {integer, 2.5, 2.5},
      {integer, "null", "null"},
      {number, "2.5", 2.5},
      {number, "3", 3},
      {number, "1e400", "1e400"},
      {number, "0x10", 16.0},
      {nullableInteger, " None ", JSONValue()},
      {nullableInteger, "NULL", JSONValue()},
      {nullableInteger, "5", 5},
      {boolean, "Yes", true},
      {boolean, "ON", true},
      {boolean, "1", true},
      {boolean, "off", false},
      {boolean, "No", false},
      {boolean, "maybe", "maybe"},
      {intArray, "[1, \"2\"]", JSONValue::Array{1, 2}},
      {intArray, "{}", "{}"},
      {PlainValue{{"type", {"string", "integer"}}}, "5", "5"},
      {PlainValue{{"type", {"integer", "boolean"}}}, "5", "5"},
      {PlainValue{{"anyOf", {integer, {{"type", "null"}}}}}, "none", JSONValue()},
      {PlainValue{{"allOf", {{{"type", {"integer", "string"}}}, integer}}}, "5", 5},
      {PlainValue{{"anyOf", {integer, {{"$ref", "#/x"}}}}}, "5", "5"},
      {PlainValue{{"type", "double"}}, "5", "5"},
      {PlainValue{{"type", "object"}, {"additionalProperties", integer}}, JSONValue::Object{{"a", "1"}},
       JSONValue::Object{{"a", 1}}},
      {PlainValue{{"type", "object"}, {"additionalProperties", true}}, JSONValue::Object{{"a", "1"}},
       JSONValue::Object{{"a", "1"}}},
      {PlainValue{{"type", "string"}}, 5, 5},
      {PlainValue{{"type", "long_int"}}, "9", 9},
  };
  for (const auto& c : cases)
    EXPECT_EQ(coerceArgumentValue(c.value, c.schema, 0), c.expected) << c.schema.dump() << " " << c.value.encode();
}

TEST(ToolArgumentCoercion, StopsBelowTheDepthLimit) {
  PlainValue schema = {{"type", "integer"}};
  JSONValue value = "1";
  // Forty levels go past the depth limit, so the innermost "1" must stay a string; the two-level
  // value further down is converted.
  for (int level = 0; level < 40; ++level) {
    schema = {{"type", "array"}, {"items", schema}};
    value = JSONValue::Array{value};
  }
  auto coerced = coerceArgumentValue(value, schema, 0);
  // Every level holds exactly one element, so following front() ends at the innermost value.
  const JSONValue* inner = &coerced;
  while (inner->arrayValue()) inner = &inner->arrayValue()->front();
  EXPECT_EQ(*inner, JSONValue("1"));

  JSONValue shallow = JSONValue::Array{JSONValue::Array{"1"}};
  PlainValue shallowSchema = {{"type", "array"}, {"items", {{"type", "array"}, {"items", {{"type", "integer"}}}}}};
  EXPECT_EQ(coerceArgumentValue(shallow, shallowSchema, 0), (JSONValue::Array{JSONValue::Array{1}}));
}

TEST(ToolArgumentCoercion, ReadsExactIntegersFromNumberTexts) {
  // The value is worked out from the digits: 1.500e2 is 1500 with three decimals and exponent 2,
  // which is 150 with nothing left over. 1.25 leaves a fraction and 1e19 exceeds 64 bits.
  EXPECT_EQ(exactIntegerValue("1.500e2"), 150);
  EXPECT_EQ(exactIntegerValue("-12e1"), -120);
  EXPECT_EQ(exactIntegerValue("0.0"), 0);
  EXPECT_EQ(exactIntegerValue("1.25"), std::nullopt);
  EXPECT_EQ(exactIntegerValue("1e19"), std::nullopt);
  // A double would round this to 2^63, one above the maximum, so passing needs arithmetic on the
  // text itself.
  EXPECT_EQ(exactIntegerValue("9.223372036854775807e18"), std::numeric_limits<std::int64_t>::max());
  // This exponent is the smallest 64-bit integer, which cannot be negated without overflow.
  EXPECT_EQ(exactIntegerValue("1e-9223372036854775808"), std::nullopt);
  EXPECT_EQ(exactIntegerValue("1.2.3"), std::nullopt);
  EXPECT_EQ(normalizedSchemaTypeName("Float64"), "number");
  EXPECT_EQ(normalizedSchemaTypeName("any"), std::nullopt);
}

}  // namespace
