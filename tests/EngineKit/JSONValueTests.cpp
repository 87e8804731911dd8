#include <EngineKit/JSONValue.hpp>
#include <EngineKit/EngineJSON.hpp>

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

namespace EngineKit {
namespace {

using Kind = JSONValue::Kind;

JSONValue readValue(const std::string& text) { return OrvaneCore::makeSnakeCaseJSONDecoder().decode<JSONValue>(text); }
std::string write(const JSONValue& v) { return OrvaneCore::makeSnakeCaseJSONEncoder().encode(v); }

TEST(JSONValue, ReadingKeepsEachJSONKindApart) {
  const struct {
    const char* text;
    Kind kind;
  } cases[] = {
      {"true", Kind::bool_},   {"1", Kind::int_},      {"-7", Kind::int_},
      {"1.5", Kind::double_},  {"2.0", Kind::double_}, {"18446744073709551615", Kind::double_},
      {"\"1\"", Kind::string}, {"[]", Kind::array},    {"{}", Kind::object},
      {"null", Kind::null},
  };
  for (const auto& c : cases) EXPECT_EQ(readValue(c.text).kind(), c.kind) << c.text;
  EXPECT_EQ(*readValue("9223372036854775807").intValue(), std::numeric_limits<std::int64_t>::max());
}

TEST(JSONValue, NullsInsideArraysAndObjectsAreKept) {
  auto v = readValue(R"({"a":[1,null],"b":null})");
  EXPECT_EQ(v, JSONValue::object({{"a", JSONValue::array({1, nullptr})}, {"b", nullptr}}));
  EXPECT_EQ(v.objectValue()->size(), 2u);
}

TEST(JSONValue, RoundTripsThroughTextWithTypesAndMemberNamesUnchanged) {
  auto v = JSONValue::object({
      {"additionalProperties", false},
      {"minLength", 2},
      {"ratio", 2.0},
      {"empty", JSONValue::array({})},
      {"none", JSONValue::Object{}},
      {"name", "x"},
  });
  std::string text = write(v);
  EXPECT_EQ(text, R"({"additionalProperties":false,"empty":[],"minLength":2,"name":"x","none":{},"ratio":2.0})");
  EXPECT_EQ(readValue(text), v);
  // Member order in the input is not part of the value.
  EXPECT_EQ(readValue(R"({"b":1,"a":2})"), readValue(R"({"a":2,"b":1})"));
}

TEST(JSONValue, EqualityAndHashingFollowTheCases) {
  std::hash<JSONValue> h;
  EXPECT_NE(JSONValue(2), JSONValue(2.0));
  EXPECT_NE(JSONValue(true), JSONValue(1));
  EXPECT_EQ(JSONValue(0.0), JSONValue(-0.0));
  EXPECT_EQ(h(JSONValue(0.0)), h(JSONValue(-0.0)));
  EXPECT_NE(JSONValue(std::nan("")), JSONValue(std::nan("")));
  // "é" precomposed and decomposed are canonically equivalent.
  EXPECT_EQ(JSONValue("caf\u00e9"), JSONValue("cafe\u0301"));
  EXPECT_EQ(h(JSONValue("caf\u00e9")), h(JSONValue("cafe\u0301")));
  EXPECT_NE(JSONValue("a"), JSONValue("b"));
  EXPECT_NE(JSONValue::array({1, 2}), JSONValue::array({2, 1}));
  EXPECT_EQ(JSONValue::null(), JSONValue(nullptr));
  EXPECT_EQ(JSONValue('x'), JSONValue("x"));
}

TEST(JSONValue, ObjectLiteralKeepsTheLastValueOfARepeatedName) {
  auto v = JSONValue::object({{"a", 1}, {"a", 2}});
  ASSERT_EQ(v.objectValue()->size(), 1u);
  EXPECT_EQ(v.objectValue()->at("a"), JSONValue(2));
}

TEST(JSONValue, NonFiniteDoublesAreRefusedOnWriting) {
  EXPECT_THROW(write(JSONValue::array({std::numeric_limits<double>::infinity()})), EncodingError);
  EXPECT_THROW(write(JSONValue(std::nan(""))), EncodingError);
}

TEST(JSONValue, TextThatIsNotJSONFailsToRead) { EXPECT_THROW(readValue("{nope"), OrvaneCore::DecodingError); }

}  // namespace
}  // namespace EngineKit
