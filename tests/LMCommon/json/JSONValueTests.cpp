/*
 * Checks a JSON value type that classifies parsed numbers by value, compares and hashes by
 * matching rules, and converts to and from text and plain values. Equality checks are paired with
 * hash checks where two representations count as equal, because equal values must hash alike to
 * work as keys in a hashed container. The last test covers refusals: non-finite numbers on
 * encoding, and truncated or too deeply nested text on parsing.
 */
#include <LMCommon/json/DecodingError.hpp>
#include <LMCommon/json/JSONValue.hpp>

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

using LMCommon::JSONValue;
using LMCommon::PlainValue;
using Kind = JSONValue::Kind;

TEST(JSONValue, DecodesNumbersByValueNotBySpelling) {
  // Whole values that fit in int64 become integers however they are spelled. The bound is exact:
  // 9223372036854775807 is 2^63 - 1 and stays an integer, while the next value up becomes a
  // number.
  struct Case {
    const char* text;
    Kind kind;
  } cases[] = {
      {"3.0", Kind::integer},
      {"1e2", Kind::integer},
      {"3.5", Kind::number},
      {"-0.0", Kind::integer},
      {"true", Kind::boolean},
      {"18446744073709551616", Kind::number},
      {"9223372036854775807", Kind::integer},
      {"9223372036854775808", Kind::number},
      {"null", Kind::null},
      {"\"1\"", Kind::string},
  };
  for (const auto& c : cases) EXPECT_EQ(JSONValue::parse(c.text).kind(), c.kind) << c.text;
  EXPECT_EQ(*JSONValue::parse("3.0").intValue(), 3);
  EXPECT_EQ(*JSONValue::parse("1e2").intValue(), 100);
}

TEST(JSONValue, NestedValuesRoundTripThroughText) {
  auto value = JSONValue::parse(R"([1, "a", null, {"k": [true]}])");
  const auto& items = *value.arrayValue();
  // Fatal on failure, since the indexing below would run past the end of a shorter array.
  ASSERT_EQ(items.size(), 4u);
  EXPECT_EQ(items[0].kind(), Kind::integer);
  EXPECT_EQ(items[1].kind(), Kind::string);
  EXPECT_EQ(items[2].kind(), Kind::null);
  const auto& k = items[3].objectValue()->at("k");
  EXPECT_EQ(k.arrayValue()->at(0).kind(), Kind::boolean);
  EXPECT_EQ(JSONValue::parse(value.encode()), value);
}

TEST(JSONValue, EqualityKeepsIntAndDoubleApartAndZerosTogether) {
  // Building from a double does not normalise as parsing does: JSONValue(1.0) differs from integer
  // 1, though parsing turns the text 3.0 into an integer.
  EXPECT_FALSE(JSONValue(std::int64_t{1}) == JSONValue(1.0));
  EXPECT_EQ(JSONValue(0.0), JSONValue(-0.0));
  // The two zeros have different bit patterns, so a hash over the raw bits would separate equal
  // values.
  EXPECT_EQ(JSONValue(0.0).hash(), JSONValue(-0.0).hash());
  double nan = std::numeric_limits<double>::quiet_NaN();
  EXPECT_FALSE(JSONValue(nan) == JSONValue(nan));
  // Canonically equivalent strings: precomposed e-acute and e + combining acute.
  JSONValue precomposed(std::string("caf\xC3\xA9"));
  // This spelling takes six bytes against five above, so a bytewise comparison or hash would tell
  // them apart.
  JSONValue decomposed(std::string("cafe\xCC\x81"));
  EXPECT_EQ(precomposed, decomposed);
  EXPECT_EQ(precomposed.hash(), decomposed.hash());
}

TEST(JSONValue, ObjectsCompareAndHashWithoutOrder) {
  auto a = JSONValue::parse(R"({"x": 1, "y": [2, 3]})");
  auto b = JSONValue::parse(R"({"y": [2, 3], "x": 1})");
  EXPECT_EQ(a, b);
  EXPECT_EQ(a.hash(), b.hash());
  EXPECT_FALSE(a == JSONValue::parse(R"({"x": 1})"));
}

TEST(JSONValue, PlainValueConversions) {
  EXPECT_EQ(JSONValue::fromPlainValue(PlainValue(2.0)).kind(), Kind::integer);
  EXPECT_EQ(JSONValue::fromPlainValue(PlainValue(2.5)).kind(), Kind::number);
  EXPECT_EQ(JSONValue::fromPlainValue(PlainValue(true)).kind(), Kind::boolean);
  EXPECT_EQ(JSONValue::fromPlainValue(PlainValue(-0.0)), JSONValue(std::int64_t{0}));

  // A key whose value is null must survive the conversion as a present null entry and not be
  // dropped.
  JSONValue object(JSONValue::Object{{"a", JSONValue()}});
  PlainValue plain = object.plainValue();
  ASSERT_TRUE(plain.contains("a"));
  EXPECT_TRUE(plain["a"].is_null());
  EXPECT_EQ(JSONValue::fromPlainValue(plain), object);
}

TEST(JSONValue, InferredSchemaLooksAtFirstElementOnly) {
  // The string in second place leaves no trace in the schema. An empty array gets no "items" at
  // all, whereas an empty object still gets an empty "properties".
  auto schema = JSONValue::parse(R"([1, "s"])").inferredSchema();
  EXPECT_EQ(schema, PlainValue::parse(R"({"type":"array","items":{"type":"integer"}})"));
  EXPECT_EQ(JSONValue::parse("[]").inferredSchema(), PlainValue::parse(R"({"type":"array"})"));
  EXPECT_EQ(JSONValue::parse(R"({"a": {}})").inferredSchema(),
            PlainValue::parse(R"({"type":"object","properties":{"a":{"type":"object","properties":{}}}})"));
}

TEST(JSONValue, RefusesNonFiniteOutputAndHostileInput) {
  EXPECT_THROW(JSONValue(std::numeric_limits<double>::infinity()).encode(), LMCommon::EncodingError);
  EXPECT_THROW(JSONValue::parse("{\"a\": "), LMCommon::DecodingError);
  // The brackets balance, so depth is the only ground for refusing this text.
  std::string deep(JSONValue::maximumDepth + 5, '[');
  deep += std::string(JSONValue::maximumDepth + 5, ']');
  EXPECT_THROW(JSONValue::parse(deep), LMCommon::DecodingError);
}
