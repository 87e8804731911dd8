/*
 * Exercises validation of argument values against JSON schemas, then coercion of whole tool calls.
 * A validation ends as valid, invalid or unknown, the last meaning that the schema holds something
 * the validator cannot decide. Violations carry a path from the root "arguments" and a message,
 * and the tests compare the joined sentences in their reported order. A violation already found
 * outweighs an undecided part, so such a result is invalid rather than unknown. The last test
 * covers the separate step that converts strings by the tool's declared property types before
 * anything is validated.
 */
#include <LMCommon/toolcalls/ToolArgumentCoercion.hpp>
#include <LMCommon/toolcalls/ToolSchemaValidator.hpp>

#include <gtest/gtest.h>

namespace schemavalidatortest {

using namespace LMCommon;

namespace {

using V = ToolSchemaValidator;
using ValidationKind = V::Result::Kind;

// Names the root explicitly; the tests that leave the argument out get the same "arguments" prefix
// by default.
V::Result check(const JSONValue& value, const PlainValue& schema) { return V::validate(value, schema, "arguments"); }

// Keeps the order of the violations, so comparing the result checks the reporting order as well as
// the wording.
std::vector<std::string> descriptions(const V::Result& result) {
  std::vector<std::string> out;
  for (const auto& v : result.violations) out.push_back(v.description());
  return out;
}

TEST(ToolSchemaValidator, OutcomesOfSchemaShapes) {
  struct Case {
    const char* name;
    PlainValue schema;
    JSONValue value;
    // Unknown stands for an unsupported keyword, a reference, an unrecognised type name or a bound
    // that cannot be read, not for a failed value.
    ValidationKind kind;
    // The full sentences in reported order; empty for the valid and the unknown cases of this
    // table.
    std::vector<std::string> violations;
  };
  // An integer is judged by value, not by storage: 2.0 passes and 2.5 does not.
  PlainValue integer = {{"type", "integer"}};
  // Counting visible characters would give 1 and miss the minLength of 2 used below.
  std::string combining = "e\xCC\x81";  // one character, two code points
  // Checks go on after a failure: 0 against minimum 0.5 and maximum -3 reports both. A wrong type
  // comes first, so it gives invalid even beside an unsupported pattern. A boolean
  // exclusiveMinimum only sharpens a minimum next to it: 5 fails "greater than 5", but the flag
  // alone is unknown. Numbers compare by value, so 1 equals 1.0 in enum, const and uniqueItems;
  // the array 1, 1.0, 2, 2 has two repeated pairs and still gives one violation. An undecidable
  // anyOf branch might have accepted the value, hence unknown.
  std::vector<Case> cases = {
      {"true schema", true, JSONValue("x"), ValidationKind::valid, {}},
      {"false schema", false, JSONValue("x"), ValidationKind::invalid, {"arguments is not permitted"}},
      {"unsupported keyword", {{"type", "object"}, {"pattern", "x"}}, JSONValue::Object{}, ValidationKind::unknown, {}},
      {"type fails first",
       {{"type", "object"}, {"pattern", "x"}},
       JSONValue("s"),
       ValidationKind::invalid,
       {"arguments must be an object"}},
      {"reference", {{"$ref", "#/a"}, {"type", "string"}}, JSONValue(1), ValidationKind::unknown, {}},
      {"whole double is an integer", integer, JSONValue(2.0), ValidationKind::valid, {}},
      {"fraction is not", integer, JSONValue(2.5), ValidationKind::invalid, {"arguments must be an integer"}},
      {"type list",
       {{"type", {"string", "null"}}},
       JSONValue(3),
       ValidationKind::invalid,
       {"arguments must be one of these types: string, null"}},
      {"null type", {{"type", "null"}}, JSONValue(false), ValidationKind::invalid, {"arguments must be null"}},
      {"unknown type name", {{"type", "double"}}, JSONValue(1), ValidationKind::unknown, {}},
      {"annotations and x- keys",
       {{"type", "string"}, {"title", "t"}, {"x-ui", 1}},
       JSONValue("a"),
       ValidationKind::valid,
       {}},
      {"enum with duplicates", {{"enum", {1, 1}}}, JSONValue(2), ValidationKind::unknown, {}},
      {"enum by value", {{"enum", {1, 2}}}, JSONValue(1.0), ValidationKind::valid, {}},
      {"enum miss",
       {{"enum", {"a", "b"}}},
       JSONValue("c"),
       ValidationKind::invalid,
       {"arguments must be one of the allowed values"}},
      {"const", {{"const", {{"a", 1}}}}, JSONValue::Object{{"a", 1.0}}, ValidationKind::valid, {}},
      {"const miss",
       {{"const", "x"}},
       JSONValue("y"),
       ValidationKind::invalid,
       {"arguments must equal the declared constant"}},
      {"exclusive boolean minimum",
       {{"minimum", 5}, {"exclusiveMinimum", true}},
       JSONValue(5),
       ValidationKind::invalid,
       {"arguments must be greater than 5"}},
      {"exclusive boolean alone", {{"exclusiveMinimum", true}}, JSONValue(5), ValidationKind::unknown, {}},
      {"bounds",
       {{"minimum", 0.5}, {"maximum", -3}},
       JSONValue(0),
       ValidationKind::invalid,
       {"arguments must be at least 0.5", "arguments must be at most -3"}},
      {"exclusive numbers",
       {{"exclusiveMinimum", 1}, {"exclusiveMaximum", 1}},
       JSONValue(1),
       ValidationKind::invalid,
       {"arguments must be greater than 1", "arguments must be less than 1"}},
      {"maximum exclusive at bound",
       {{"maximum", 10}, {"exclusiveMaximum", true}},
       JSONValue(10.0),
       ValidationKind::invalid,
       {"arguments must be less than 10"}},
      {"boolean bound unreadable", {{"minimum", true}}, JSONValue(1), ValidationKind::unknown, {}},
      {"length counts code points", {{"minLength", 2}}, JSONValue(combining), ValidationKind::valid, {}},
      {"singular length",
       {{"maxLength", 1}},
       JSONValue("ab"),
       ValidationKind::invalid,
       {"arguments must have at most 1 character"}},
      {"length from whole double",
       {{"minLength", 3.0}},
       JSONValue("ab"),
       ValidationKind::invalid,
       {"arguments must have at least 3 characters"}},
      {"negative length unreadable", {{"minLength", -1}}, JSONValue("ab"), ValidationKind::unknown, {}},
      {"singular items",
       {{"minItems", 1}},
       JSONValue::Array{},
       ValidationKind::invalid,
       {"arguments must have at least 1 item"}},
      {"unique items reported once",
       {{"uniqueItems", true}},
       JSONValue::Array{1, 1.0, 2, 2},
       ValidationKind::invalid,
       {"arguments must not contain duplicate items"}},
      {"items with prefixItems",
       {{"items", integer}, {"prefixItems", PlainValue::array()}},
       JSONValue::Array{"x"},
       ValidationKind::unknown,
       {}},
      {"items paths",
       {{"items", integer}},
       JSONValue::Array{1, "x", 2.5},
       ValidationKind::invalid,
       {"arguments[1] must be an integer", "arguments[2] must be an integer"}},
      {"anyOf",
       {{"anyOf", {integer, {{"type", "boolean"}}}}},
       JSONValue("x"),
       ValidationKind::invalid,
       {"arguments must satisfy at least one of the allowed schemas"}},
      {"anyOf unknown branch", {{"anyOf", {integer, {{"$ref", "#"}}}}}, JSONValue("x"), ValidationKind::unknown, {}},
      {"oneOf two valid",
       {{"oneOf", {integer, {{"type", "number"}}}}},
       JSONValue(1),
       ValidationKind::invalid,
       {"arguments must satisfy exactly one of the allowed schemas"}},
      {"oneOf one valid", {{"oneOf", {integer, {{"type", "string"}}}}}, JSONValue(1), ValidationKind::valid, {}},
      {"allOf collects",
       {{"allOf", {{{"minimum", 3}}, {{"maximum", 0}}}}},
       JSONValue(1),
       ValidationKind::invalid,
       {"arguments must be at least 3", "arguments must be at most 0"}},
      {"empty anyOf unreadable", {{"anyOf", PlainValue::array()}}, JSONValue(1), ValidationKind::unknown, {}},
  };
  for (const auto& c : cases) {
    auto result = check(c.value, c.schema);
    EXPECT_EQ(result.kind, c.kind) << c.name;
    // Compared apart from the kind, so a right outcome with a wrong or extra message still fails.
    EXPECT_EQ(descriptions(result), c.violations) << c.name;
  }
}

TEST(ToolSchemaValidator, ObjectMembersAndPaths) {
  // The properties are deliberately not in alphabetical order, and "b" and "a" are required
  // without being declared, so the expected list below shows which order each group follows.
  PlainValue schema = {{"type", "object"},
                       {"required", {"b", "a"}},
                       {"properties",
                        {{"city", {{"type", "string"}}},
                         {"two words", {{"type", "integer"}}},
                         {"items", {{"type", "array"}, {"items", {{"type", "integer"}}}}},
                         {"\xC3\xA9t\xC3\xA9", {{"type", "integer"}}}}},
                       {"additionalProperties", false}};
  // "a" is present with a null value, which satisfies "required", so only "b" is missing; it is
  // still reported as undeclared because additionalProperties is false.
  JSONValue::Object arguments = {
      {"city", 1}, {"two words", "x"}, {"items", JSONValue::Array{"no"}}, {"\xC3\xA9t\xC3\xA9", "x"}, {"9lives", 1},
      {"", 1},     {"a", JSONValue()}};
  auto result = V::validate(arguments, schema);
  EXPECT_EQ(result.kind, ValidationKind::invalid);
  // Missing members come first, then the declared properties sorted by name, then the undeclared
  // ones in the order of the arguments. A name that reads as an identifier follows a dot, accented
  // letters included; names with a space, a leading digit or no characters go into quoted
  // brackets.
  EXPECT_EQ(descriptions(result), (std::vector<std::string>{
                                      "arguments.b is required",
                                      "arguments.city must be a string",
                                      "arguments.items[0] must be an integer",
                                      "arguments[\"two words\"] must be an integer",
                                      "arguments.\xC3\xA9t\xC3\xA9 must be an integer",
                                      "arguments[\"9lives\"] is not a declared property",
                                      "arguments[\"\"] is not a declared property",
                                      "arguments.a is not a declared property",
                                  }));

  // Required names are reported sorted, although the schema lists "b" before "a".
  EXPECT_EQ(V::validate(JSONValue::Object{}, PlainValue{{"type", "object"}, {"required", {"b", "a"}}}),
            V::Result::invalid({{"arguments.a", "is required"}, {"arguments.b", "is required"}}));
  // The additionalProperties schema applies without a "type" beside it. Validation does not
  // convert: the string "1" fails as an integer here, although coercion would turn it into 1.
  EXPECT_EQ(V::validate(JSONValue::Object{{"x", "1"}}, PlainValue{{"additionalProperties", {{"type", "integer"}}}})
                .violations,
            (std::vector<V::Violation>{{"arguments.x", "must be an integer"}}));
  // A string is neither a boolean nor a schema, so this additionalProperties cannot be decided.
  EXPECT_EQ(V::validate(JSONValue::Object{{"x", 1}}, PlainValue{{"additionalProperties", "no"}}).kind,
            ValidationKind::unknown);
  // Without a schema there is nothing to violate.
  EXPECT_EQ(V::validate(JSONValue::Object{}, std::nullopt).kind, ValidationKind::valid);
}

TEST(ToolSchemaValidator, DepthLimitKeepsViolationsFoundAbove) {
  PlainValue schema = {{"type", "integer"}};
  JSONValue value = "deep";
  // Seventy nested arrays go past the validator's depth limit, with a wrong value at the very
  // bottom.
  for (int level = 0; level < 70; ++level) {
    schema = {{"type", "array"}, {"items", schema}};
    value = JSONValue::Array{value};
  }
  // The string at the bottom is not an integer, but the descent stops before reaching it, so the
  // result is unknown instead of invalid.
  EXPECT_EQ(check(value, schema).kind, ValidationKind::unknown);
  // The missing member is found at the top level, and stopping inside "deep" must not discard it:
  // the result is invalid with that single violation.
  PlainValue top = {{"type", "object"}, {"required", {"missing"}}, {"properties", {{"deep", schema}}}};
  auto result = V::validate(JSONValue::Object{{"deep", value}}, top);
  EXPECT_EQ(result.kind, ValidationKind::invalid);
  EXPECT_EQ(descriptions(result), std::vector<std::string>{"arguments.missing is required"});
}

TEST(ToolSchemaValidator, LooksUpTheToolAndSummarizes) {
  // Three shapes: a function without parameters, one with an object schema, and a flat declaration
  // whose name and parameters sit at the top level with a boolean schema.
  ToolDeclarations tools = std::vector<ToolDeclaration>{
      {{"type", "function"}, {"function", {{"name", "noParams"}}}},
      {{"type", "function"},
       {"function", {{"name", "weather"}, {"parameters", {{"type", "object"}, {"required", {"city"}}}}}}},
      {{"name", "flat"}, {"parameters", false}},
  };
  EXPECT_EQ(V::validate(JSONValue::Object{}, "weather", tools),
            V::Result::invalid({{"arguments.city", "is required"}}));
  // No parameters, an undeclared name and a missing tool list all mean that there is no schema to
  // apply, so the arguments pass.
  EXPECT_EQ(V::validate(JSONValue::Object{}, "noParams", tools).kind, ValidationKind::valid);
  EXPECT_EQ(V::validate(JSONValue::Object{}, "other", tools).kind, ValidationKind::valid);
  EXPECT_EQ(V::validate(JSONValue::Object{}, "weather", std::nullopt).kind, ValidationKind::valid);
  // The flat shape is read here, and its schema false permits no value at all, not even an empty
  // object.
  EXPECT_EQ(V::validate(JSONValue::Object{}, "flat", tools).kind, ValidationKind::invalid);
  EXPECT_EQ(V::parametersSchema("flat", tools), PlainValue(false));
  // A boolean schema is a legal result of parametersSchema but is no map, so the map form returns
  // nothing.
  EXPECT_EQ(V::parametersSchemaMap("flat", tools), std::nullopt);

  // With five violations and a limit of 3, three are written out and the other 5 - 3 = 2 are
  // counted.
  std::vector<V::Violation> five;
  for (int i = 0; i < 5; ++i) five.push_back({"arguments.v" + std::to_string(i), "is required"});
  EXPECT_EQ(V::summary(five, 3),
            "arguments.v0 is required; arguments.v1 is required; arguments.v2 is required; and 2 more");
  EXPECT_EQ(V::summary({five[0]}, 3), "arguments.v0 is required");
  // A limit of 0 lists nothing and gives only the total.
  EXPECT_EQ(V::summary({five[0]}, 0), "1 schema violations");
  EXPECT_EQ(V::summary({}, 3), "");
  // Each sentence has 300 + 1 + 11 = 312 characters, so three of them joined by "; " make 940,
  // well over the length at which the summary is cut.
  std::vector<V::Violation> wordy(3, {std::string(300, 'p'), "is required"});
  auto cut = V::summary(wordy, 3);
  EXPECT_EQ(cut.size(), 511u + 3u);  // 511 ASCII scalars and the three-byte ellipsis
  EXPECT_TRUE(cut.ends_with("\u2026"));
}

TEST(ToolArgumentCoercion, CoercesWholeCallsAgainstTheirTool) {
  ToolDeclarations tools = std::vector<ToolDeclaration>{
      {{"type", "function"},
       {"function",
        {{"name", "set"},
         {"parameters",
          {{"type", "object"}, {"properties", {{"count", {{"type", "integer"}}}, {"on", {{"type", "boolean"}}}}}}}}}},
      {{"type", "function"}, {"function", {{"name", "loose"}, {"parameters", {{"type", "object"}}}}}},
  };
  // "other" has no declared property, so its "4" must stay a string while "count" and "on" change
  // type.
  ToolCall call{ToolCall::Function("set", {{"count", "3"}, {"on", "yes"}, {"other", "4"}}), "id-1"};
  auto coerced = coerceToolCallArguments(call, tools);
  // The function name and the call id must survive the conversion along with the arguments.
  EXPECT_EQ(coerced, (ToolCall{ToolCall::Function("set", {{"count", 3}, {"on", true}, {"other", "4"}}), "id-1"}));
  // The tool is declared but lists no properties, so there is no type to convert "3" to and the
  // call comes back equal.
  ToolCall loose{ToolCall::Function("loose", {{"count", "3"}}), std::nullopt};
  EXPECT_EQ(coerceToolCallArguments(loose, tools), loose);
  ToolCall unknown{ToolCall::Function("nope", {{"count", "3"}}), std::nullopt};
  EXPECT_EQ(coerceToolCallArguments(unknown, tools), unknown);
  // Without a tool list the call is returned as it was, the convertible "3" and "yes" included.
  EXPECT_EQ(coerceToolCallArguments(call, std::nullopt), call);
}

}  // namespace

}  // namespace schemavalidatortest
