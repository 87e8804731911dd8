/*
 * Builds template values from JSON and C++ literals and checks that they print, compare and test
 * for truth as Python values do, while their JSON output keeps JSON spellings and key order. The
 * tests share no state and can run in any order.
 */
#include <jinja/Value.hpp>

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace {

using json = nlohmann::ordered_json;
using jinja::Value;

TEST(JinjaValue, JsonRoundTripKeepsKeyOrderAndTypes) {
  const json in =
      json::parse(R"({"z": 1, "a": [true, null, 2.5, "é"], "m": {"y": {}, "b": []}, "big": -9007199254740993})");
  const Value v = Value::fromJson(in);
  // The three outputs differ on purpose: dump() is compact JSON, str() uses True, None and single
  // quotes, and toJson() puts a space after commas and colons.
  EXPECT_EQ(v.toOrderedJson().dump(), in.dump());
  EXPECT_EQ(v.str(), "{'z': 1, 'a': [True, None, 2.5, 'é'], 'm': {'y': {}, 'b': []}, 'big': -9007199254740993}");
  EXPECT_EQ(v.toJson(), R"({"z": 1, "a": [true, null, 2.5, "é"], "m": {"y": {}, "b": []}, "big": -9007199254740993})");
}

TEST(JinjaValue, UnsignedBeyondInt64BecomesFloat) {
  // 2^64 - 1 exceeds the int64 maximum of 2^63 - 1; as a double it rounds to 2^64, which prints as
  // 1.8446744073709552e+19.
  const Value v = Value::fromJson(json(std::uint64_t{18446744073709551615u}));
  ASSERT_TRUE(v.isFloat());
  EXPECT_EQ(v.str(), "1.8446744073709552e+19");
}

TEST(JinjaValue, FloatsPrintLikePythonRepr) {
  // Plain notation runs from 0.0001 to just below 1e16; outside that range the exponent has at
  // least two digits, as in 1.5e-05.
  const std::pair<double, const char*> cases[] = {
      {0.0, "0.0"},          {-0.0, "-0.0"},
      {1.0, "1.0"},          {0.1, "0.1"},
      {1e16, "1e+16"},       {1e15, "1000000000000000.0"},
      {1.5e-5, "1.5e-05"},   {0.0001, "0.0001"},
      {123.456, "123.456"},  {-2.5e300, "-2.5e+300"},
      {5e-324, "5e-324"},    {std::numeric_limits<double>::infinity(), "inf"},
      {std::nan(""), "nan"},
  };
  for (const auto& [d, text] : cases) EXPECT_EQ(jinja::formatPythonFloat(d), text);
  EXPECT_EQ(Value(std::numeric_limits<double>::infinity()).toJson(), "Infinity");
}

TEST(JinjaValue, EqualityFollowsPython) {
  EXPECT_EQ(Value(1), Value(1.0));
  EXPECT_EQ(Value(true), Value(1));
  EXPECT_NE(Value("1"), Value(1));
  // Null and a default-constructed value are both falsy, yet must stay distinct.
  EXPECT_NE(Value(nullptr), Value());
  jinja::ValueDict a, b;
  a.set(Value("x"), Value(1));
  a.set(Value("y"), Value(2));
  b.set(Value("y"), Value(2));
  b.set(Value("x"), Value(1));
  EXPECT_EQ(Value(a), Value(b));  // dict equality ignores order, as in Python
}

TEST(JinjaValue, TruthinessFollowsPython) {
  EXPECT_FALSE(Value().truthy());
  EXPECT_FALSE(Value(nullptr).truthy());
  EXPECT_FALSE(Value(0.0).truthy());
  EXPECT_FALSE(Value("").truthy());
  EXPECT_FALSE(Value(jinja::ValueList{}).truthy());
  EXPECT_TRUE(Value(" ").truthy());
  // One element makes the list true, even though that element is itself falsy.
  EXPECT_TRUE(Value(jinja::ValueList{Value()}).truthy());
}

}  // namespace
