/*
 * Checks the JSON value type and the reading and writing around it: which case a piece of text
 * becomes, how values compare and hash, and what text they produce. JSON::parse builds a value and
 * serialized() writes it back, giving null when a number has no JSON form. The shared encoder
 * writes response structs instead and throws on such a number. A limit on nesting guards document
 * parsing.
 */
#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "MLXHelperCore/JSON.hpp"
#include "MLXHelperCore/JSONEncoder.hpp"
#include "MLXHelperCore/StatusDTO.hpp"
#include "DecodeExpectations.hpp"

using namespace MLXHelperCore;

TEST(JSONValue, ReadsEachCaseFromItsJSONForm) {
  struct Case {
    const char* text;
    // Position of the held kind: 0 null, 1 boolean, 2 integer, 3 double, 4 string, 5 array, 6
    // object.
    std::size_t caseIndex;
  };
  // Spelling decides between integer and double: 1.0 and 1e3 are whole numbers but become doubles.
  // 9223372036854775807 is the largest signed 64-bit value and so the last that stays an integer.
  const Case cases[] = {
      {"null", 0}, {"true", 1},  {"false", 1},
      {"1", 2},    {"-7", 2},    {"9223372036854775807", 2},
      {"1.5", 3},  {"1.0", 3},   {"12345678901234567890", 3},  // beyond the signed range
      {"1e3", 3},  {"\"x\"", 4}, {"[]", 5},
      {"{}", 6},
  };
  for (const auto& c : cases) EXPECT_EQ(JSON::parse(c.text).caseIndex(), c.caseIndex) << c.text;
}

TEST(JSONValue, KeepsNullMembersAndRejectsNonJSON) {
  JSON v = JSON::parse(R"({"a":null,"b":[1,"2"]})");
  auto o = v.objectValue();
  ASSERT_TRUE(o);
  // The key must survive with its null, so that a member set to null differs from one left out.
  ASSERT_TRUE(o->count("a"));
  EXPECT_TRUE(o->at("a").isNull());
  EXPECT_EQ(o->at("b"), JSON(JSON::Array{JSON(1), JSON("2")}));
  EXPECT_EQ(JSON::parse("[1]").caseIndex(), 5u);
  EXPECT_FALSE(JSON(1).objectValue());
  // "1e400" is well-formed but too large for a double, and is refused instead of becoming
  // infinity.
  for (const char* bad : {"", "nope", "{\"a\":}", "[1,]", "1e400", "[1] x"})
    EXPECT_THROW(JSON::parse(bad), DecodingError) << bad;
}

TEST(JSONValue, EqualityAndHashFollowValuesNotSpelling) {
  EXPECT_NE(JSON(1), JSON(1.0));
  EXPECT_EQ(JSON(0.0), JSON(-0.0));
  // Equal values must hash alike, although the bits of 0.0 and -0.0 differ.
  EXPECT_EQ(JSON(0.0).hash(), JSON(-0.0).hash());
  EXPECT_NE(JSON(std::nan("")), JSON(std::nan("")));
  JSON a = JSON::parse(R"({"x":1,"y":[true,null]})");
  JSON b = JSON::parse(R"({"y":[true,null],"x":1})");
  EXPECT_EQ(a, b);
  EXPECT_EQ(a.hash(), b.hash());
  EXPECT_NE(JSON::parse("[1,2]"), JSON::parse("[2,1]"));
}

TEST(JSONValue, SerializedSortsKeysKeepsSlashesAndFallsBackToNull) {
  JSON::Object o{{"b", JSON(1)}, {"a", JSON("x/y")}};
  EXPECT_EQ(JSON(o).serialized(), R"({"a":"x/y","b":1})");
  EXPECT_EQ(JSON(JSON::Array{JSON(1.0), JSON(2.5), JSON(nullptr)}).serialized(), "[1.0,2.5,null]");
  // One infinity turns the whole text into null, not just its own element into [1,null].
  EXPECT_EQ(JSON(JSON::Array{JSON(1), JSON(std::numeric_limits<double>::infinity())}).serialized(), "null");
  EXPECT_EQ(JSON(JSON::Array{JSON(std::nan(""))}).serialized(), "null");
}

TEST(JSONValue, WrittenDoublesReadBackAsTheSameValue) {
  for (double d : {0.1, 1.0, -2.0, 1e20, 1e-7, 123456.789, 5e-324, 1.7976931348623157e308}) {
    JSON back = JSON::parse(JSON(d).serialized());
    // The pointer is null if the number came back as an integer, so 1.0 must be written with its
    // decimal point.
    ASSERT_NE(back.get<double>(), nullptr) << d;
    EXPECT_EQ(*back.get<double>(), d);
  }
}

TEST(JSONValue, SendableValueKeepsCasesAndNullMarker) {
  JSON v = JSON::parse(R"({"n":null,"i":1,"d":1.5,"s":"t","a":[{"deep":[false]}]})");
  SendableValue s = v.sendableValue();
  EXPECT_TRUE(s.at("n").is_null());
  EXPECT_TRUE(s.at("i").is_number_integer());
  EXPECT_TRUE(s.at("d").is_number_float());
  EXPECT_EQ(s.at("a")[0].at("deep")[0], false);
}

TEST(JSONDocument, RefusesNestingBeyondTheLimit) {
  auto nested = [](std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  EXPECT_NO_THROW(parseJSONDocument(nested(maxJSONNestingDepth)));
  // The limit itself is allowed: 512 levels pass above and 513 fail here.
  auto e = decodetest::decodingError([&] { parseJSONDocument(nested(maxJSONNestingDepth + 1)); });
  ASSERT_TRUE(e);
  EXPECT_EQ(e->kind(), DecodingError::Kind::dataCorrupted);
  EXPECT_TRUE(e->codingPath().empty());
  EXPECT_EQ(e->description(),
            "The given data was not valid JSON: arrays and objects are nested more than 512 levels deep.");
  // A 32 MiB hostile body fails fast, without building anything.
  std::string hostile(32 * 1024 * 1024, '[');
  EXPECT_THROW(parseJSONDocument(hostile), DecodingError);
  // Brackets inside strings do not count.
  std::string inString = "[\"" + std::string(2000, '[') + "\\\"" + "\"]";
  EXPECT_NO_THROW(parseJSONDocument(inString));
}

TEST(JSONWriterOutput, EscapesOnlyWhatJSONRequires) {
  ErrorDTO e("say \"hi\"\\ a/b\nline\ttab\x01 é", "invalid_request_error");
  EXPECT_EQ(
      sharedJSONEncoder.encode(e),
      "{\"error\":{\"message\":\"say \\\"hi\\\"\\\\ a/b\\nline\\ttab\\u0001 é\",\"type\":\"invalid_request_error\"}}");
  // Invalid UTF-8 is replaced so the body stays valid UTF-8.
  EXPECT_EQ(sharedJSONEncoder.encode(StatusDTO{"a\xff"}), "{\"status\":\"a\xEF\xBF\xBD\"}");
}

TEST(JSONWriterOutput, RefusesNonFiniteNumbers) {
  MetricsDTO m;
  m.tokensPerSecond = std::numeric_limits<double>::quiet_NaN();
  // Unlike serialized(), the encoder throws here, so a caller has to be ready for EncodingError.
  EXPECT_THROW(sharedJSONEncoder.encode(m), EncodingError);
  m.tokensPerSecond = -std::numeric_limits<double>::infinity();
  EXPECT_THROW(sharedJSONEncoder.encode(m), EncodingError);
}
