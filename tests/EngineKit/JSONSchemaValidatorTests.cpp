/*
 * Runs values against schemas and compares the complete list of resulting messages, so the
 * wording, the paths and the order of the errors are all fixed here. Most cases are table rows
 * parsed up front; later tests hand over raw text, which is parsed first and then checked against
 * a schema or a reply format. Text that cannot be parsed comes back as an ordinary error in the
 * same list, so a caller has one kind of result to handle.
 */
#include <EngineKit/JSONSchemaValidator.hpp>

#include <EngineKit/EngineJSON.hpp>

#include <gtest/gtest.h>

#include <string>
#include <unordered_set>
#include <vector>

namespace EngineKit {
namespace {

namespace V = JSONSchemaValidator;
using Error = V::ValidationError;

// Throws on malformed text, unlike V::parse, which returns an empty result. A typing mistake in a
// table row therefore shows up as an exception and not as a validation error.
JSONValue parsedJSON(const std::string& text) { return OrvaneCore::makeSnakeCaseJSONDecoder().decode<JSONValue>(text); }

std::vector<std::string> described(const std::vector<Error>& errors) {
  std::vector<std::string> out;
  for (const auto& e : errors) out.push_back(e.description());
  return out;
}

// One failed keyword does not stop the others: 4 against a string type with enum and const gives
// three errors, while minLength stays silent because 4 is not a string. A malformed keyword is
// reported in the same list as real mismatches, but only if it applies to the value: a "minimum"
// of "3" goes unreported for the string "x".
TEST(JSONSchemaValidator, ReportsEveryProblemWithPathAndMessage) {
  // Numbers compare by value here: 5.0 passes as an integer, and 1.0 matches 1 in enum and const,
  // although JSONValue's own equality keeps the two apart. String length counts code points, not
  // bytes or visible symbols: a single four-byte character has length 1, while a flag made of two
  // such characters has length 2 and breaks a maxLength of 1.
  const struct {
    // An array under "items" goes by position: with two entries and the value [1,2,3], items 0 and
    // 1 are checked and item 2 is left free. For "oneOf" the matches are counted, so 3 fails
    // number-or-integer with two matches, while 3.5 passes with one. The keywords "pattern",
    // "format" and "not" have no effect: "b" passes the row that uses all three.
    const char* schema;
    const char* value;
    // An empty list means the value is valid. Paths follow JSON Pointer, where "~" becomes "~0"
    // and "/" becomes "~1", so the member x/y appears as /x~1y. It is reported after a~b, although
    // the value lists it first.
    std::vector<std::string> errors;
  } cases[] = {
      {"{}", R"({"a":[1,null]})", {}},
      {"true", "null", {}},
      {"false", "1", {"/: No value is allowed here"}},
      {"3", "1", {"/: Invalid schema: expected an object or a boolean"}},
      {R"({"type":"integer"})", "5", {}},
      {R"({"type":"integer"})", "5.0", {}},
      {R"({"type":"integer"})", "5.5", {"/: Expected integer, got number"}},
      {R"({"type":"integer"})", "true", {"/: Expected integer, got boolean"}},
      {R"({"type":"number"})", "7", {}},
      {R"({"type":["string","null"]})", "5", {"/: Expected string or null, got integer"}},
      {R"({"type":[]})", "5", {"/: Invalid schema: \"type\" must be a string or an array of strings"}},
      {R"({"type":["string",1]})", "5", {"/: Invalid schema: \"type\" must be a string or an array of strings"}},
      {R"({"type":["string","text"]})", "5", {"/: Invalid schema: unknown type \"text\""}},
      {R"({"minimum":3})", "2", {"/: Value is less than 3"}},
      {R"({"maximum":2.5})", "3", {"/: Value is greater than 2.5"}},
      {R"({"exclusiveMaximum":2.5})", "2.5", {"/: Value must be less than 2.5"}},
      {R"({"exclusiveMinimum":0})", "0", {"/: Value must be greater than 0"}},
      {R"({"exclusiveMinimum":true,"minimum":1})",
       "0",
       {"/: Value is less than 1", "/: Invalid schema: \"exclusiveMinimum\" must be a number"}},
      {R"({"minimum":"3"})", "\"x\"", {}},  // bounds apply to numbers only
      {R"({"maxLength":1})", "\"\xF0\x9F\x98\x80\"", {}},
      {R"({"maxLength":1})", "\"\xF0\x9F\x87\xAB\xF0\x9F\x87\xB7\"", {"/: String is longer than 1"}},
      {R"({"minLength":2.0})", "\"a\"", {"/: String is shorter than 2"}},
      {R"({"minLength":"2"})", "\"a\"", {"/: Invalid schema: \"minLength\" must be a number"}},
      {R"({"minItems":2,"maxItems":0})", "[1]", {"/: Array has fewer than 2 items", "/: Array has more than 0 items"}},
      {R"({"enum":[1,"a"]})", "1.0", {}},
      {R"({"enum":[1,"a"]})", "2", {"/: Value must be one of 1, \"a\""}},
      {R"({"enum":[]})", "2", {"/: Value must be one of "}},
      {R"({"enum":{}})", "2", {"/: Invalid schema: \"enum\" must be an array"}},
      {R"({"const":{"a":[1]}})", R"({"a":[1.0]})", {}},
      {R"({"const":{"a":[1]}})", R"({"a":[1],"b":2})", {"/: Value must be {\"a\":[1]}"}},
      {R"({"const":"1"})", "1", {"/: Value must be \"1\""}},
      {R"({"required":["a",5],"properties":{"a":{"type":"string"}}})", "{}", {"/: Missing required property \"a\""}},
      {R"({"required":"a","properties":[]})",
       R"({"a":1})",
       {"/: Invalid schema: \"properties\" must be an object", "/: Invalid schema: \"required\" must be an array"}},
      {R"({"additionalProperties":false})",
       R"({"x/y":1,"a~b":2})",
       {"/a~0b: Property \"a~b\" is not allowed", "/x~1y: Property \"x/y\" is not allowed"}},
      {R"({"properties":{"p":{"type":"string"}},"additionalProperties":{"type":"integer"}})",
       R"({"p":"s","q":1,"r":"no"})",
       {"/r: Expected integer, got string"}},
      {R"({"items":{"type":"string"}})", R"(["a",1])", {"/1: Expected string, got integer"}},
      {R"({"items":[{"type":"string"},false]})",
       R"([1,2,3])",
       {"/0: Expected string, got integer", "/1: No value is allowed here"}},
      {R"({"items":3})", "[1]", {"/: Invalid schema: \"items\" must be a schema"}},
      {R"({"properties":{"a":{"properties":{"b":{"items":{"maximum":1}}}}}})",
       R"({"a":{"b":[0,5]}})",
       {"/a/b/1: Value is greater than 1"}},
      {R"({"allOf":[{"minimum":2},{"maximum":0}]})", "1", {"/: Value is less than 2", "/: Value is greater than 0"}},
      {R"({"allOf":[]})", "1", {"/: Invalid schema: \"allOf\" must be a non-empty array"}},
      {R"({"anyOf":[{"type":"string"},{"type":"integer"}]})",
       "true",
       {"/: Value matches none of the \"anyOf\" schemas"}},
      {R"({"anyOf":[{"type":"string"},{"type":"integer"}]})", "3", {}},
      {R"({"anyOf":[{"type":"string"},{"type":"nope"}]})",
       "true",
       {"/: Value matches none of the \"anyOf\" schemas", "/: Invalid schema: unknown type \"nope\""}},
      {R"({"anyOf":{}})", "1", {"/: Invalid schema: \"anyOf\" must be a non-empty array"}},
      {R"({"oneOf":[{"type":"number"},{"type":"integer"}]})",
       "3",
       {"/: Value matches 2 of the \"oneOf\" schemas; exactly one is required"}},
      {R"({"oneOf":[{"type":"number"},{"type":"integer"}]})", "3.5", {}},
      {R"({"oneOf":[{"type":"string"},{"minimum":"x"}]})",
       "3",
       {"/: Value matches 0 of the \"oneOf\" schemas; exactly one is required",
        "/: Invalid schema: \"minimum\" must be a number"}},
      {R"({"pattern":"^a$","format":"email","not":{}})", "\"b\"", {}},
      {R"({"type":"string","enum":["a"],"const":"a","minLength":3})",
       "4",
       {"/: Expected string, got integer", "/: Value must be one of \"a\"", "/: Value must be \"a\""}},
  };
  // The validator takes the value first and the schema second, the reverse of the column order in
  // the table.
  for (const auto& c : cases)
    EXPECT_EQ(described(V::validate(parsedJSON(c.value), parsedJSON(c.schema))), c.errors)
        << "schema " << c.schema << " value " << c.value;
}

TEST(JSONSchemaValidator, NumbersInMessagesAreShortAndPlain) {
  const struct {
    JSONValue bound;
    // Whole doubles lose their fraction, so 5.0 reads as 5, and very large ones use an exponent
    // instead of hundreds of digits.
    const char* text;
  } cases[] = {{JSONValue(5), "5"},
               {JSONValue(5.0), "5"},
               {JSONValue(-3.0), "-3"},
               {JSONValue(0.1), "0.1"},
               {JSONValue(1e300), "1e+300"}};
  for (const auto& c : cases) {
    // The value -1e308 lies below every bound in the table, so each row gives exactly one error,
    // whose text shows how the bound was formatted.
    auto errors = V::validate(JSONValue(-1e308), JSONValue::object({{"minimum", c.bound}}));
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0].message, std::string("Value is less than ") + c.text);
  }
}

TEST(JSONSchemaValidator, TextIsParsedBeforeValidating) {
  auto schema = parsedJSON(R"({"type":"object","required":["a"]})");
  // White space around the value is accepted.
  EXPECT_EQ(described(V::validateText(std::string_view(" \n{\"a\":1}\t\n"), schema)), std::vector<std::string>{});
  EXPECT_EQ(described(V::validateText(std::string_view("[]"), schema)),
            (std::vector<std::string>{"/: Expected object, got array"}));
  // Empty, blank, cut-off and unknown text all give the same single message. So does "{} {}": the
  // text has to be one value with nothing but white space after it.
  for (const char* bad : {"", "  \n", "{\"a\":", "{} {}", "nope"})
    EXPECT_EQ(described(V::validateText(std::string_view(bad), schema)), std::vector<std::string>{"/: Not valid JSON"})
        << bad;
  EXPECT_EQ(V::parse(" 42 "), JSONValue(42));
  EXPECT_EQ(V::parse("\"s\""), JSONValue("s"));
  EXPECT_FALSE(V::parse("\n").has_value());
}

TEST(JSONSchemaValidator, TextNestedPastTheLimitIsNotJSONRatherThanACrash) {
  // A model can write anything: 20,000 nested arrays are 40 KB.
  auto schema = parsedJSON(R"({"type":"array"})");
  // 513 is the first depth refused, just past the 512 accepted below. The greater depths could
  // exhaust the stack of a recursive parser that did not stop at the limit.
  for (std::size_t depth : {std::size_t{513}, std::size_t{3'000}, std::size_t{20'000}}) {
    SCOPED_TRACE(depth);
    std::string text = std::string(depth, '[') + std::string(depth, ']');
    EXPECT_FALSE(V::parse(text).has_value());
    EXPECT_EQ(described(V::validateText(std::string_view(text), schema)),
              std::vector<std::string>{"/: Not valid JSON"});
  }
  // The deepest text still accepted. Validation has to cope with it as well, not just the parser.
  std::string limit = std::string(512, '[') + std::string(512, ']');
  EXPECT_TRUE(V::parse(limit).has_value());
  EXPECT_EQ(described(V::validateText(std::string_view(limit), schema)), std::vector<std::string>{});
}

TEST(JSONSchemaValidator, ResponseFormatsCheckTheReply) {
  auto schemaFormat = ChatResponseFormat::jsonSchema("reply", parsedJSON(R"({"type":"array"})"), true);
  // The text format accepts any of the reply here, even "not json". The object format asks only
  // for an object at the top level, and the schema format applies its schema, so an empty reply
  // fails as invalid JSON before the schema matters.
  const struct {
    ChatResponseFormat format;
    const char* text;
    std::vector<std::string> errors;
  } cases[] = {
      {ChatResponseFormat::text(), "not json", {}},
      {ChatResponseFormat::jsonObject(), "{\"a\":1}", {}},
      {ChatResponseFormat::jsonObject(), "[1]", {"/: Expected a JSON object"}},
      {ChatResponseFormat::jsonObject(), "{", {"/: Not valid JSON"}},
      {schemaFormat, "[1]", {}},
      {schemaFormat, "{}", {"/: Expected array, got object"}},
      {schemaFormat, "", {"/: Not valid JSON"}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(described(V::validateText(std::string_view(c.text), c.format)), c.errors) << c.text;
}

TEST(JSONSchemaValidator, ErrorsCompareAndHashByBothFields) {
  // The repeated pair collapses, leaving three: the others differ from it in the path alone or in
  // the message alone, so both fields must take part in equality.
  std::unordered_set<Error> set{{"", "m"}, {"", "m"}, {"/a", "m"}, {"", "n"}};
  EXPECT_EQ(set.size(), 3u);
  // The parentheses are needed because the macro would otherwise split its arguments at the comma
  // inside the braces.
  EXPECT_EQ((Error{"/a", "m"}).description(), "/a: m");
}

}  // namespace
}  // namespace EngineKit
