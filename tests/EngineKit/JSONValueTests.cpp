/*
 * Pins down how a JSON value behaves when it is read, written, compared, hashed and edited.
 * Reading and writing go through the snake-case coders, which must leave member names alone, and
 * one test uses a plain encoder to make member order visible. Order is kept for output but ignored
 * by equality and hashing.
 */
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
  // A number with a fraction part stays a double even when whole, as 2.0 does.
  // 18446744073709551615 does not fit a signed 64-bit integer and becomes a double instead of
  // failing.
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
  // This encoder sorts the names, so "empty" moves up to second place. The ratio is written as
  // 2.0, not 2, or it would read back as an integer and no longer be equal.
  std::string text = write(v);
  EXPECT_EQ(text, R"({"additionalProperties":false,"empty":[],"minLength":2,"name":"x","none":{},"ratio":2.0})");
  EXPECT_EQ(readValue(text), v);
  // Member order in the input is not part of the value.
  EXPECT_EQ(readValue(R"({"b":1,"a":2})"), readValue(R"({"a":2,"b":1})"));
}

TEST(JSONValue, EqualityAndHashingFollowTheCases) {
  // Values that compare equal must hash alike or hashed containers break; the zeros and the
  // accented strings are the cases where the stored bytes differ.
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
  // A single char becomes a string, not an integer.
  EXPECT_EQ(JSONValue('x'), JSONValue("x"));
}

TEST(JSONValue, ObjectLiteralKeepsTheLastValueOfARepeatedName) {
  // This factory lets the last value win, while a brace list given straight to JSONValue::Object
  // keeps the first.
  auto v = JSONValue::object({{"a", 1}, {"a", 2}});
  ASSERT_EQ(v.objectValue()->size(), 1u);
  EXPECT_EQ(v.objectValue()->at("a"), JSONValue(2));
}

TEST(JSONValue, ObjectsKeepTheOrderTheirMembersWereReadOrAddedIn) {
  // Written by an encoder that does not sort keys (the snake-case one sorts them all).
  const auto inOrder = [](const JSONValue& v) { return OrvaneCore::JSONEncoder{}.encode(v); };
  const std::string text = R"({"z":1,"a":{"y":[],"b":null},"m":"x"})";
  EXPECT_EQ(inOrder(readValue(text)), text);

  // A key listed twice keeps its first value and place, as a sorted map's list did.
  JSONValue::Object o{{"b", 1}, {"a", 2}, {"b", 3}};
  // Starting from b:1, a:2, the calls leave a alone, append c, change b to 4 in place and append
  // d. Erasing index 2 then removes c, leaving b, a, d.
  const JSONValue two(2), nine(9);
  EXPECT_FALSE(o.emplace("a", nine).second);  // an lvalue, and the key is there
  EXPECT_TRUE(o.emplace("c", two).second);
  EXPECT_FALSE(o.insert_or_assign("b", 4).second);  // replaced where it stands
  EXPECT_TRUE(o.try_emplace("d", "x").second);
  EXPECT_FALSE(o.try_emplace("d", "y").second);
  EXPECT_TRUE(o.contains("c"));
  o.erase(o.cbegin() + 2);  // "c"
  EXPECT_FALSE(o.contains("c"));
  EXPECT_EQ(inOrder(JSONValue(o)), R"({"b":4,"a":2,"d":"x"})");

  // Order plays no part in equality or hashing.
  const JSONValue reordered = JSONValue::object({{"d", "x"}, {"a", 2}, {"b", 4}});
  EXPECT_EQ(JSONValue(o), reordered);
  EXPECT_EQ(std::hash<JSONValue>{}(JSONValue(o)), std::hash<JSONValue>{}(reordered));
}

TEST(JSONValue, NonFiniteDoublesAreRefusedOnWriting) {
  // JSON has no notation for infinity or NaN, so writing fails, even when the number is nested in
  // an array.
  EXPECT_THROW(write(JSONValue::array({std::numeric_limits<double>::infinity()})), EncodingError);
  EXPECT_THROW(write(JSONValue(std::nan(""))), EncodingError);
}

TEST(JSONValue, TextThatIsNotJSONFailsToRead) { EXPECT_THROW(readValue("{nope"), OrvaneCore::DecodingError); }

}  // namespace
}  // namespace EngineKit
