/*
 * Checks how tool declarations become JSON schemas and how tool calls are decoded, encoded,
 * compared and hashed. The schema tests build parameters and tools in code and compare the result
 * with parsed JSON, so whitespace in the expected text is irrelevant. The call tests run the other
 * way, from parsed JSON to a ToolCall, and one call is encoded and decoded again to close the
 * loop. The last test pins the raw strings of the enums and the equality of policies and recovery
 * events. No state is shared between tests.
 */
#include <LMCommon/json/DecodingError.hpp>
#include <LMCommon/toolcalls/ToolCall.hpp>
#include <LMCommon/toolcalls/ToolCallFormat.hpp>
#include <LMCommon/toolcalls/ToolCallPolicy.hpp>

#include <gtest/gtest.h>

using namespace LMCommon;

TEST(ToolParameter, FragmentsOfEveryKind) {
  struct Case {
    ToolParameter parameter;
    const char* schema;
  } cases[] = {
      {ToolParameter::required("d", ToolParameterType::data(), "blob"),
       R"({"type":"string","contentEncoding":"base64","description":"blob"})"},
      {ToolParameter::optional("n", ToolParameterType::array(ToolParameterType::integer()), "nums"),
       R"({"type":"array","items":{"type":"integer"},"description":"nums"})"},
      {ToolParameter::optional("o", ToolParameterType::object({}), ""),
       R"({"type":"object","properties":{},"required":[],"description":""})"},
      {ToolParameter::optional("i", ToolParameterType::integer(), "x", {{"type", "number"}}),
       R"({"type":"number","description":"x"})"},
  };
  // The last case shows that extra properties win over generated ones: an integer parameter given
  // {"type", "number"} yields "number". An empty description is still written out, and the array
  // case nests its item schema under "items". Streaming the expected text identifies the failing
  // row.
  for (const auto& c : cases) EXPECT_EQ(c.parameter.schema(), PlainValue::parse(c.schema)) << c.schema;
}

// Properties are keyed by name, so the later "a" overwrites the earlier one and its type ends as
// boolean. The required list gains one entry per required parameter without removing duplicates,
// which gives ["a","a"].
TEST(ToolParameter, RepeatedNamesReplaceFragmentAndRepeatRequired) {
  auto type = ToolParameterType::object({
      ToolParameter::required("a", ToolParameterType::string(), "first"),
      ToolParameter::required("a", ToolParameterType::boolean(), "second"),
  });
  auto schema = type.schema();
  EXPECT_EQ(schema["properties"]["a"]["type"], "boolean");
  EXPECT_EQ(schema["required"], PlainValue::parse(R"(["a","a"])"));
}

TEST(Tool, SchemaFromParameters) {
  Tool<int, int> none("t", "does", {}, [](const int& x) { return x; });
  EXPECT_EQ(none.schema(), PlainValue::parse(R"({"type":"function","function":{"name":"t",
      "description":"does","parameters":{"type":"object","properties":{},"required":[]}}})"));
  Tool<int, int> two("t", "does",
                     {ToolParameter::optional("a", ToolParameterType::string(), ""),
                      ToolParameter::required("b", ToolParameterType::string(), "")},
                     [](const int& x) { return x; });
  // Only "b" is listed because "a" is optional. With no parameters, as above, "required" is still
  // present as an empty array.
  EXPECT_EQ(two.schema()["function"]["parameters"]["required"], PlainValue::parse(R"(["b"])"));
  EXPECT_EQ(toolName(two.schema()), "t");
  // The name is looked up inside "function" only, so a flat schema gives an empty string, as does
  // a "function" that is not an object. Neither case throws.
  EXPECT_EQ(toolName(PlainValue::parse(R"({"name":"flat","parameters":{}})")), "");
  EXPECT_EQ(toolName(PlainValue::parse(R"({"function":"x"})")), "");
}

TEST(ToolCall, DecodingIsStrictAboutShapes) {
  auto ok = ToolCall::decode(PlainValue::parse(R"({"function":{"name":"f","arguments":{}}})"));
  EXPECT_TRUE(ok.function.arguments.empty());
  EXPECT_FALSE(ok.id);

  // Arguments must be a JSON object, so a string holding "{}" is a type mismatch, not something to
  // parse a second time. The id may be left out, but if present it must be a string, hence 5 is
  // rejected.
  struct Case {
    const char* json;
    DecodingError::Kind kind;
  } bad[] = {
      {R"({"function":{"name":"f","arguments":"{}"}})", DecodingError::Kind::typeMismatch},
      {R"({"function":{"name":"f"}})", DecodingError::Kind::keyNotFound},
      {R"({"function":{"arguments":{}}})", DecodingError::Kind::keyNotFound},
      {R"({"function":{"name":1,"arguments":{}}})", DecodingError::Kind::typeMismatch},
      {R"({"function":{"name":"f","arguments":{}},"id":5})", DecodingError::Kind::typeMismatch},
      {R"({"id":"x"})", DecodingError::Kind::keyNotFound},
  };
  for (const auto& c : bad) {
    try {
      ToolCall::decode(PlainValue::parse(c.json));
      // Reached only if decode returns normally. ADD_FAILURE records the failure and lets the
      // remaining rows run.
      ADD_FAILURE() << "decoded " << c.json;
    } catch (const DecodingError& e) {
      EXPECT_EQ(e.kind(), c.kind) << c.json;
    }
  }
}

TEST(ToolCall, EncodesIdOnlyWhenPresent) {
  ToolCall call{ToolCall::Function("f", {{"x", JSONValue(std::int64_t{1})}}), std::nullopt};
  EXPECT_FALSE(call.toJSON().contains("id"));
  call.id = "call_1";
  EXPECT_EQ(call.toJSON()["id"], "call_1");
  // The round trip must keep 1 as an integer, since an integer and a double of the same value
  // compare unequal.
  EXPECT_EQ(ToolCall::decode(call.toJSON()), call);
}

TEST(ToolCall, EqualityAndHashing) {
  auto a = ToolCall{ToolCall::Function::fromPlainArguments("f", PlainValue::parse(R"({"a":1,"b":2})")), {}};
  auto b = ToolCall{ToolCall::Function::fromPlainArguments("f", PlainValue::parse(R"({"b":2,"a":1})")), {}};
  EXPECT_EQ(a, b);
  // Equal calls must hash alike, so key order in the arguments may not affect the hash.
  EXPECT_EQ(a.hash(), b.hash());
  auto c = ToolCall{ToolCall::Function::fromPlainArguments("f", PlainValue::parse(R"({"a":1.5,"b":2})")), {}};
  auto d = ToolCall{ToolCall::Function("f", {{"a", JSONValue(1.0)}, {"b", JSONValue(std::int64_t{2})}}), {}};
  EXPECT_FALSE(c == a);
  EXPECT_FALSE(d == a);  // 1.0 held as a double differs from integer 1
  // The id takes part in equality: the same function and arguments with an id added make a
  // different call.
  auto withID = a;
  withID.id = "x";
  EXPECT_FALSE(withID == a);
}

TEST(ToolCallEnums, RawValuesMatchExactly) {
  for (auto format : allToolCallFormats) EXPECT_EQ(toolCallFormatFromRawValue(rawValue(format)), format);
  // The raw value has an underscore that the enumerator qwen35 lacks, so one cannot be derived
  // from the other. Matching is case-sensitive, and unknown or empty text gives nullopt.
  EXPECT_EQ(toolCallFormatFromRawValue("qwen3_5"), ToolCallFormat::qwen35);
  EXPECT_EQ(toolCallFormatFromRawValue("Json"), std::nullopt);
  EXPECT_EQ(toolCallRecoveryPolicyFromRawValue("permissive"), ToolCallRecoveryPolicy::permissive);
  EXPECT_EQ(toolCallRecoveryPolicyFromRawValue("Permissive"), std::nullopt);
  EXPECT_EQ(toolCallRecoveryPolicyFromRawValue(""), std::nullopt);
  EXPECT_EQ(toolCallValidationPolicyFromRawValue("Strict"), std::nullopt);
  EXPECT_EQ(recoveryDialectFromRawValue("declared_args"), ToolCallRecoveryEvent::Dialect::declaredArgs);
  EXPECT_EQ(recoveryRepairFromRawValue("missing_outer_close"), ToolCallRecoveryEvent::Repair::missingOuterClose);

  ToolCallPolicy p1{ToolCallRecoveryPolicy::conservative, ToolCallValidationPolicy::strict};
  ToolCallPolicy p2 = p1;
  EXPECT_EQ(p1, p2);
  EXPECT_EQ(p1.hash(), p2.hash());

  ToolCallRecoveryEvent e1{"f",
                           "id",
                           ToolCallFormat::json,
                           ToolCallRecoveryEvent::Dialect::mistral,
                           ToolCallRecoveryEvent::Repair::alternateDialect,
                           false};
  // Each copy differs from e1 in a single field, so a failure points to the field that equality
  // ignored.
  auto e2 = e1;
  e2.wasIncompleteAtEOS = true;
  auto e3 = e1;
  e3.callID.reset();
  EXPECT_FALSE(e1 == e2);
  EXPECT_FALSE(e1 == e3);
}
