/*
 * Checks how AppleFoundationEngine rewrites JSON Schemas into a narrower form for its tools and
 * its structured replies. The tests go from the inside out: first an object schema, then single
 * properties, then whole tool lists, and last the response formats, which rest on the same
 * rewriting. A schema that cannot be expressed gives an empty optional, or a tool missing from the
 * result, and not an exception. Input and expected values are parsed by the same helper, so they
 * are compared as JSON values and not as text.
 */
#include <EngineKit/AppleFoundationEngine.hpp>
#include <EngineKit/EngineJSON.hpp>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace EngineKit {
namespace {

using Engine = AppleFoundationEngine;

JSONValue schemaJSON(const std::string& text) { return OrvaneCore::makeSnakeCaseJSONDecoder().decode<JSONValue>(text); }

// The name is pasted between quotes without escaping, so it must hold no quotes or backslashes.
// The parameters go in as raw JSON, which lets a test pass "null" or "[1]" where an object is
// usual.
JSONValue schemaTool(const std::string& name, const std::string& parameters) {
  return schemaJSON(R"({"type":"function","function":{"name":")" + name + R"(","parameters":)" + parameters + "}}");
}

// Keeps the order of the tools, so comparing the result checks their order as well as which ones
// were kept.
std::vector<std::string> names(const std::vector<std::shared_ptr<Engine::CatchingTool>>& tools) {
  std::vector<std::string> out;
  for (const auto& t : tools) out.push_back(t->name());
  return out;
}

TEST(AppleToolSchemas, ObjectSchemaListsRequiredFirstAndClosesEveryObject) {
  // B is required and A is not, so x-order gives B before A. The title comes from the second
  // argument of objectSchema, and minProperties has no counterpart in the result.
  auto params = schemaJSON(R"({"description":"d","properties":{"B":{"type":"string"},"A":{"type":"integer"}},)"
                           R"("required":["B"],"minProperties":1})");
  EXPECT_EQ(Engine::objectSchema(*params.objectValue(), "T"),
            schemaJSON(R"({"type":"object","title":"T","description":"d",)"
                       R"("properties":{"B":{"type":"string"},"A":{"type":"integer"}},)"
                       R"("required":["B"],"x-order":["B","A"],"additionalProperties":false})"));

  // Rows pair a "required" value with the two lists made from it. Unknown names, repeats and
  // non-strings drop out, so ["B","missing","B",5,"A"] leaves ["B","A"]. Null or a bare string
  // counts as nothing required, and the order is then A, B although the source names B first.
  const struct {
    const char* required;
    const char* expectedRequired;
    const char* expectedOrder;
  } cases[] = {
      {"null", "[]", R"(["A","B"])"},
      {R"(["B","missing","B",5,"A"])", R"(["B","A"])", R"(["B","A"])"},
      {R"("B")", "[]", R"(["A","B"])"},
  };
  for (const auto& c : cases) {
    auto source = schemaJSON(R"({"properties":{"B":{"type":"string"},"A":{"type":"integer"}},"required":)" +
                             std::string(c.required) + "}");
    auto schema = Engine::objectSchema(*source.objectValue(), "T");
    // Stops the test on an empty optional, because the lines below dereference it.
    ASSERT_TRUE(schema) << c.required;
    EXPECT_EQ(schema->objectValue()->at("required"), schemaJSON(c.expectedRequired)) << c.required;
    EXPECT_EQ(schema->objectValue()->at("x-order"), schemaJSON(c.expectedOrder)) << c.required;
  }
}

TEST(AppleToolSchemas, PropertiesKeepTheirSubsetAndTitlesGrowAlongThePath) {
  // Type, description and a string enum survive; format, default and maxLength are dropped without
  // failing the property.
  EXPECT_EQ(Engine::propertySchema(schemaJSON(R"({"type":"string","description":"colour","enum":["red","blue"],)"
                                              R"("format":"x","default":"red","maxLength":3})"),
                                   "T_c"),
            schemaJSON(R"({"type":"string","description":"colour","enum":["red","blue"]})"));
  // An enum on a number is dropped, unlike the string enum above, and minimum goes with it.
  EXPECT_EQ(Engine::propertySchema(schemaJSON(R"({"type":"number","enum":[1,2],"minimum":0})"), "T_n"),
            schemaJSON(R"({"type":"number"})"));
  // The title passed in, T_l, appears nowhere in the result: neither the array nor its string
  // items carry one.
  EXPECT_EQ(Engine::propertySchema(schemaJSON(R"({"type":"array","items":{"type":"string"}})"), "T_l"),
            schemaJSON(R"({"type":"array","items":{"type":"string"}})"));

  // Titles are built from the path: T, then T_F, then T_F_G, with "_item" added for the elements
  // of an array. G and the items of L have no properties of their own, yet they still count as
  // objects and get titles.
  auto params = schemaJSON(R"({"properties":{"F":{"type":"object","properties":{"G":{"type":"object"}}},)"
                           R"("L":{"type":"array","items":{"type":"object"}}}})");
  auto schema = Engine::objectSchema(*params.objectValue(), "T");
  ASSERT_TRUE(schema);
  const auto& props = schema->objectValue()->at("properties").objectValue();
  const auto& f = *props->at("F").objectValue();
  EXPECT_EQ(f.at("title"), JSONValue("T_F"));
  EXPECT_EQ(f.at("properties").objectValue()->at("G").objectValue()->at("title"), JSONValue("T_F_G"));
  EXPECT_EQ(props->at("L").objectValue()->at("items").objectValue()->at("title"), JSONValue("T_L_item"));
}

// One property that cannot be expressed removes its whole tool, however deep it sits, while the
// other tools in the list are still made.
TEST(AppleToolSchemas, ToolsThatCannotBeExpressedAreLeftOut) {
  // Parameters that are null, a list or absent count as no parameters, so noParams, listParams and
  // bare stay. A type list, a boolean schema, a missing type, an array without items and the
  // misspelt "String" each drop their tool. Entries without a function name in text form are
  // skipped.
  std::vector<JSONValue> tools = {
      schemaTool("good", R"({"properties":{"q":{"type":"string"}}})"),
      schemaTool("nullType", R"({"properties":{"q":{"type":"null"}}})"),
      schemaTool("typeList", R"({"properties":{"q":{"type":["string","null"]}}})"),
      schemaTool("boolSchema", R"({"properties":{"q":true}})"),
      schemaTool("noItems", R"({"properties":{"q":{"type":"array"}}})"),
      schemaTool("badItems", R"({"properties":{"q":{"type":"array","items":{"type":"String"}}}})"),
      schemaTool("deepBad", R"({"properties":{"o":{"type":"object","properties":{"x":{}}}}})"),
      schemaTool("noParams", "null"),
      schemaTool("listParams", "[1]"),
      schemaJSON(R"({"type":"function"})"),
      schemaJSON(R"({"function":{"name":5}})"),
      schemaJSON(R"("search")"),
      schemaJSON(R"({"function":{"name":"bare"}})"),
  };
  auto caught = std::make_shared<Engine::CaughtCalls>();
  auto made = Engine::makeTools(tools, caught);
  EXPECT_EQ(names(made), (std::vector<std::string>{"good", "noParams", "listParams", "bare"}));
  // Index 3 is "bare", which has nothing but a name: its description becomes empty text and its
  // parameters a closed object with no properties.
  EXPECT_EQ(made[3]->description(), "");
  EXPECT_EQ(made[3]->parameters().root,
            schemaJSON(R"({"type":"object","title":"bare","properties":{},"required":[],"x-order":[],)"
                       R"("additionalProperties":false})"));

  // toolSpecs does not judge the parameters: the 3 is passed on as it is, and absent parameters
  // stay absent. A description that is not text, here 7, becomes empty.
  auto described = Engine::toolSpecs({schemaJSON(R"({"function":{"name":"n","description":"says hi","parameters":3}})"),
                                      schemaJSON(R"({"function":{"name":"m","description":7}})")});
  EXPECT_EQ(described, (std::vector<Engine::ToolDescription>{{"n", "says hi", JSONValue(3)}, {"m", "", std::nullopt}}));
}

TEST(AppleToolSchemas, ResponseFormatSchemas) {
  auto arrayOfObjects = schemaJSON(R"({"type":"array","description":"rows","items":{"type":"object",)"
                                   R"("properties":{"a":{"type":"integer"}}}})");
  // An array is accepted at the root when its items are objects. The array takes the given name as
  // its title, and the elements get "rows_item".
  EXPECT_EQ(Engine::responseSchema(arrayOfObjects, "rows"),
            schemaJSON(R"({"type":"array","title":"rows","description":"rows","items":{"type":"object",)"
                       R"("title":"rows_item","properties":{"a":{"type":"integer"}},"required":[],"x-order":["a"],)"
                       R"("additionalProperties":false}})"));
  // An array of strings, an array without items and a root that is itself a list have no response
  // schema.
  EXPECT_EQ(Engine::responseSchema(schemaJSON(R"({"type":"array","items":{"type":"string"}})"), "n"), std::nullopt);
  EXPECT_EQ(Engine::responseSchema(schemaJSON(R"({"type":"array"})"), "n"), std::nullopt);
  EXPECT_EQ(Engine::responseSchema(schemaJSON("[]"), "n"), std::nullopt);
  // A root of type string does not fail: it gives an empty closed object, just as a tool without
  // parameters does.
  EXPECT_EQ(Engine::responseSchema(schemaJSON(R"({"type":"string"})"), "n"),
            schemaJSON(R"({"type":"object","title":"n","properties":{},"required":[],"x-order":[],)"
                       R"("additionalProperties":false})"));

  // These checks look at whether a schema exists and not at its content. No format, plain text and
  // the free-form JSON object give none; a JSON schema does, unless one of its properties cannot
  // be expressed.
  auto schema = schemaJSON(R"({"type":"object","properties":{"a":{"type":"boolean"}}})");
  EXPECT_TRUE(Engine::generationSchema(ChatResponseFormat::jsonSchema("out", schema, false)));
  EXPECT_FALSE(Engine::generationSchema(std::nullopt));
  EXPECT_FALSE(Engine::generationSchema(ChatResponseFormat::text()));
  EXPECT_FALSE(Engine::generationSchema(ChatResponseFormat::jsonObject()));
  EXPECT_FALSE(Engine::generationSchema(
      ChatResponseFormat::jsonSchema("out", schemaJSON(R"({"properties":{"a":{"type":"null"}}})"), false)));
}

}  // namespace
}  // namespace EngineKit
