/*
 * Checks two configuration value types that accept more than one JSON shape: an integer or a list
 * of integers, and a string, boolean, number or numeric list. The tests parse JSON5 text, decode
 * it under a coding path, then compare the case, the typed readings and the text that encoding
 * gives back. Failures are inspected through the DecodingError fields, so the reported path is
 * checked along with the error kind. Most StringOrNumber decoding goes through one helper with the
 * fixed path "x", which is the path its failure test expects.
 */
#include <LMCommon/json/IntOrIntArray.hpp>
#include <LMCommon/json/JSON5Reader.hpp>
#include <LMCommon/json/StringOrNumber.hpp>

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <vector>

using namespace LMCommon;

namespace {

StringOrNumber parsed(const std::string& json5) { return StringOrNumber::decode(JSON5Reader::parse(json5), {"x"}); }

using ValueKind = StringOrNumber::Kind;
using Ints = std::vector<std::int64_t>;
using Floats = std::vector<float>;

// One table row: JSON text, the case it must decode to, and the result of each reading, where
// nullopt means that the value has no such reading.
struct ReadingCase {
  std::string json;
  ValueKind kind;
  std::optional<std::int64_t> asInt;
  std::optional<Ints> asInts;
  std::optional<float> asFloat;
  std::optional<Floats> asFloats;
};

}  // namespace

TEST(IntOrIntArray, OneValueStandsForEveryIndexAndEncodesAsAPlainInteger) {
  auto one = IntOrIntArray::decode(JSON5Reader::parse("4"), {"intermediate_size"});
  EXPECT_EQ(one.values, Ints{4});
  EXPECT_EQ(one[0], 4);
  // With one stored value the index does not matter, so 29 reads the same 4 as 0. The two-element
  // list below throws from index 2 instead.
  EXPECT_EQ(one[29], 4);
  EXPECT_EQ(one.encode().dump(), "4");

  auto list = IntOrIntArray::decode(JSON5Reader::parse("[2, 3]"), {"intermediate_size"});
  EXPECT_EQ(list[1], 3);
  EXPECT_EQ(list.encode().dump(), "[2,3]");
  EXPECT_THROW(list[2], std::out_of_range);
  EXPECT_EQ(IntOrIntArray(std::vector<std::int64_t>{}).encode().dump(), "[]");
  // A scalar and a one-element list are equal here, unlike StringOrNumber, where ints({1}) and
  // integer(1) differ.
  EXPECT_EQ(IntOrIntArray(7), IntOrIntArray(Ints{7}));
}

TEST(IntOrIntArray, AnythingButIntegersIsATypeMismatchAtThePath) {
  // Nothing is coerced: 2.5 is not truncated and true is not read as 1. One bad element fails the
  // whole list, and the path names the field without an element index.
  for (const char* json : {R"("4")", "[1, \"2\"]", "2.5", "null", "{}", "true"}) {
    try {
      IntOrIntArray::decode(JSON5Reader::parse(json), {"intermediate_size"});
      ADD_FAILURE() << json << " decoded";
    } catch (const DecodingError& e) {
      EXPECT_EQ(e.kind(), DecodingError::Kind::typeMismatch) << json;
      EXPECT_EQ(e.description(), "Expected Int or [Int]") << json;
      EXPECT_EQ(e.codingPath(), std::vector<std::string>{"intermediate_size"}) << json;
    }
  }
}

TEST(StringOrNumber, DecodesEachShapeToItsCaseWithTheReadingsOfItsCase) {
  // A one-element list also has scalar readings, so [7] reads as 7 while [7, 8] has no scalar.
  // Floats give no integer reading, even when whole. Booleans read as 1 or 0 except through
  // asInts, and a string of digits is not converted.
  const std::vector<ReadingCase> cases = {
      {"7", ValueKind::int_, 7, Ints{7}, 7.0f, Floats{7.0f}},
      {"-3", ValueKind::int_, -3, Ints{-3}, -3.0f, Floats{-3.0f}},
      {"2.5", ValueKind::float_, std::nullopt, std::nullopt, 2.5f, Floats{2.5f}},
      // Written with a fraction, so a float even though its value is whole.
      {"16.0", ValueKind::float_, std::nullopt, std::nullopt, 16.0f, Floats{16.0f}},
      {"[7]", ValueKind::ints, 7, Ints{7}, 7.0f, Floats{7.0f}},
      {"[7, 8]", ValueKind::ints, std::nullopt, Ints{7, 8}, std::nullopt, Floats{7.0f, 8.0f}},
      {"[]", ValueKind::ints, std::nullopt, Ints{}, std::nullopt, Floats{}},
      {"[1, 2.5]", ValueKind::floats, std::nullopt, std::nullopt, std::nullopt, Floats{1.0f, 2.5f}},
      {"[0.5]", ValueKind::floats, std::nullopt, std::nullopt, 0.5f, Floats{0.5f}},
      {"true", ValueKind::bool_, 1, std::nullopt, 1.0f, Floats{1.0f}},
      {"false", ValueKind::bool_, 0, std::nullopt, 0.0f, Floats{0.0f}},
      {R"("4")", ValueKind::string, std::nullopt, std::nullopt, std::nullopt, std::nullopt},
      {R"("llama3")", ValueKind::string, std::nullopt, std::nullopt, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    auto v = parsed(c.json);
    EXPECT_EQ(v.kind(), c.kind);
    EXPECT_EQ(v.asInt(), c.asInt);
    EXPECT_EQ(v.asInts(), c.asInts);
    EXPECT_EQ(v.asFloat(), c.asFloat);
    EXPECT_EQ(v.asFloats(), c.asFloats);
  }
}

TEST(StringOrNumber, ValuesOfNoneOfTheSixShapesFailWithTheStringMismatch) {
  // A list fails as a whole when an element is not a number, so [true] is refused although a bare
  // true decodes. 1e300 is well-formed but beyond the float range of about 3.4e38.
  for (const char* json : {"null", "{}", R"([1, "a"])", "[true]", "[[1]]", "1e300"}) {
    try {
      parsed(json);
      ADD_FAILURE() << json << " decoded";
    } catch (const DecodingError& e) {
      EXPECT_EQ(e.kind(), DecodingError::Kind::typeMismatch) << json;
      EXPECT_EQ(e.codingPath(), std::vector<std::string>{"x"}) << json;
    }
  }
}

TEST(StringOrNumber, EncodesEachCaseAsItsOwnKindOfJSONAndReadsBackEqual) {
  // The float 0.1f must print as 0.1, without the extra digits it shows when widened to double.
  // Whole floats keep their fraction, because a list written as [1,2] would read back as ints.
  const std::vector<std::pair<StringOrNumber, std::string>> cases = {
      {StringOrNumber::string("yarn"), R"("yarn")"},
      {StringOrNumber::integer(4), "4"},
      {StringOrNumber::floating(0.1f), "0.1"},
      {StringOrNumber::ints({1, 2}), "[1,2]"},
      {StringOrNumber::floats({1.0f, 2.5f}), "[1.0,2.5]"},
      {StringOrNumber::boolean(true), "true"},
  };
  for (const auto& [value, json] : cases) {
    EXPECT_EQ(value.encode().dump(), json);
    EXPECT_EQ(parsed(json), value) << json;
  }
}

TEST(StringOrNumber, EqualityNeedsTheSameCaseAndPayloadAndNaNIsNeverEqual) {
  EXPECT_EQ(StringOrNumber::integer(1), StringOrNumber::integer(1));
  EXPECT_NE(StringOrNumber::integer(1), StringOrNumber::floating(1.0f));
  EXPECT_NE(StringOrNumber::integer(1), StringOrNumber::boolean(true));
  EXPECT_NE(StringOrNumber::ints({1}), StringOrNumber::integer(1));
  EXPECT_NE(StringOrNumber::ints({1, 2}), StringOrNumber::ints({1, 2, 3}));
  const float nan = std::numeric_limits<float>::quiet_NaN();
  EXPECT_NE(StringOrNumber::floating(nan), StringOrNumber::floating(nan));
  // A NaN element makes the whole list unequal, even to a list built the same way.
  EXPECT_NE(StringOrNumber::floats({nan}), StringOrNumber::floats({nan}));
  EXPECT_EQ(parsed("NaN").kind(), ValueKind::float_);
}

TEST(StringOrNumber, ADictionaryDecodesEveryEntryAndNamesTheFailingKey) {
  auto map = decodeStringOrNumberMap(JSON5Reader::parse(R"({"type": "yarn", "factor": 4, "mrope_section": [1, 2, 3]})"),
                                     {"rope_scaling"});
  EXPECT_EQ(map.at("type"), StringOrNumber::string("yarn"));
  EXPECT_EQ(map.at("factor"), StringOrNumber::integer(4));
  try {
    // The failing entry's key is appended to the caller's path, so the null is reported at
    // rope_scaling, then factor.
    decodeStringOrNumberMap(JSON5Reader::parse(R"({"type": "yarn", "factor": null})"), {"rope_scaling"});
    ADD_FAILURE() << "decoded";
  } catch (const DecodingError& e) {
    EXPECT_EQ(e.codingPath(), (std::vector<std::string>{"rope_scaling", "factor"}));
  }
  EXPECT_THROW(decodeStringOrNumberMap(JSON5Reader::parse("[1]"), {"rope_scaling"}), DecodingError);
}
