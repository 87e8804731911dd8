/*
 * Pins how semantic and engine versions are parsed, ordered, named and coded as JSON, and what the
 * app version falls back to. Most tests build values through sv and ev, which parse a literal and
 * hand back a plain value, so that two versions can be compared in one expression; refused texts
 * go to parse directly, because the helpers record a failure for them. An engine version holds
 * either a build number or a semantic version with an optional build number, plus a bundled mark.
 * Equality, order and hash ignore that mark, so the tests read isBundled separately where it
 * matters.
 */
#include <OrvaneCore/ids/AppVersion.hpp>
#include <OrvaneCore/ids/EngineVersion.hpp>
#include <OrvaneCore/ids/SemanticVersion.hpp>

#include <gtest/gtest.h>

#include <unordered_set>

namespace OrvaneCore {
namespace {

// A failed parse records a non-fatal failure and yields a default version, so the calling test
// runs on. EXPECT is required here: the ASSERT macros return void and do not compile in a function
// that returns a value.
SemanticVersion sv(const char* text) {
  auto v = SemanticVersion::parse(text);
  EXPECT_TRUE(v) << text;
  return v.value_or(SemanticVersion{});
}

EngineVersion ev(const char* text) {
  auto v = EngineVersion::parse(text);
  EXPECT_TRUE(v) << text;
  return v.value_or(EngineVersion{});
}

// Missing parts count as 0, so 1.2 becomes 1.2.0, and a dash with nothing after it leaves the
// label empty, which makes a plain release. A part that overflows is refused, not clamped:
// 9223372036854775807 is the largest signed 64-bit number and passes, the 20-digit one does not.
TEST(SemanticVersion, ParsesLenientlyAndRefusesWhatIsNotAVersion) {
  const std::pair<const char*, std::optional<SemanticVersion>> cases[] = {
      {"v1.2.3", SemanticVersion{1, 2, 3, {}}},
      {" \tV1.2.3  ", SemanticVersion{1, 2, 3, {}}},
      {"1.2.3", SemanticVersion{1, 2, 3, {}}},
      {"1.2", SemanticVersion{1, 2, 0, {}}},
      {"2", SemanticVersion{2, 0, 0, {}}},
      {"1.2.3-", SemanticVersion{1, 2, 3, {}}},
      {"1.2.3-beta-2", SemanticVersion{1, 2, 3, "beta-2"}},
      {"1.+2", SemanticVersion{1, 2, 0, {}}},
      {"-1.0", std::nullopt},  // the label starts at the first "-"
      {"1.2.3.4", std::nullopt},
      {"", std::nullopt},
      {"1..3", std::nullopt},
      {"1.2.3+5", std::nullopt},
      {"1.2.x", std::nullopt},
      {"1.2.3\n", std::nullopt},  // line breaks are not trimmed
      {"99999999999999999999.0.0", std::nullopt},
      {"9223372036854775807.0.0", SemanticVersion{INT64_MAX, 0, 0, {}}},
  };
  // Comparing whole optionals checks refusal and value at once, since an empty optional equals
  // only another empty one.
  for (const auto& [text, expected] : cases) EXPECT_EQ(SemanticVersion::parse(text), expected) << text;
}

TEST(SemanticVersion, OrdersLabelsBeforeReleasesAndDigitRunsByValue) {
  EXPECT_LT(sv("1.0.0-rc1"), sv("1.0.0"));
  // Digits within a label compare as a number, so 2 comes before 10; plain text order would put
  // rc10 first.
  EXPECT_LT(sv("1.0.0-rc2"), sv("1.0.0-rc10"));
  EXPECT_LT(sv("1.0.0-alpha"), sv("1.0.0-beta"));
  EXPECT_LT(sv("1.9.9"), sv("1.10.0"));
  // The label counts only when the three numbers tie, so 2 against 1 has already settled this
  // pair.
  EXPECT_GT(sv("2.0.0-rc1"), sv("1.9.9"));
  EXPECT_FALSE(sv("1.0.0") < sv("1.0.0"));
  EXPECT_LE(sv("1.0.0"), sv("1.0.0"));
  EXPECT_LT(sv("1.0.0-Beta"), sv("1.0.0-alpha"));  // case-sensitive
  // The second run has 23 digits, more than a 64-bit integer holds, so digit runs must be compared
  // without converting them to one.
  EXPECT_LT(sv("1.0.0-rc9"), sv("1.0.0-rc99999999999999999999999"));
  EXPECT_EQ(sv("v1.2"), (SemanticVersion{1, 2, 0, {}}));
  EXPECT_NE(sv("1.2.0-rc1"), sv("1.2.0"));
}

TEST(SemanticVersion, TextAndJSONForms) {
  EXPECT_EQ(sv("1.4").description(), "1.4.0");
  EXPECT_EQ(sv("2.0.0-rc1").description(), "2.0.0-rc1");
  auto d = makeSnakeCaseJSONDecoder();
  // The encoder writes the normalised description, so the leading v is gone from the JSON.
  EXPECT_EQ(makeSnakeCaseJSONEncoder().encode(sv("v2.0.0-rc1")), R"("2.0.0-rc1")");
  EXPECT_EQ(d.decode<SemanticVersion>(R"("1.2")"), sv("1.2.0"));
  try {
    d.decode<SemanticVersion>(R"("1..3")");
    // Reached only if decode returns normally. A DecodingError jumps to the handler, and another
    // exception type would escape it and fail the test.
    FAIL();
  } catch (const DecodingError& e) {
    EXPECT_EQ(e.kind(), DecodingError::Kind::dataCorrupted);
    EXPECT_EQ(e.description(), "Invalid version 1..3");
  }
}

TEST(EngineVersion, ParsesBuildNumbersSemanticVersionsAndTheShippedMark) {
  using Value = EngineVersion::Value;
  struct Case {
    const char* text;
    std::optional<EngineVersion::Value> value;
    bool bundled = false;
  };
  const Case cases[] = {
      {"b4567", Value::build(4567)},
      {"bundled-b12", Value::build(12), true},
      {" b7\n", Value::build(7)},
      {"1.2.0+7", Value::semantic(SemanticVersion{1, 2, 0, {}}, 7)},
      {"v1.2.0-rc1+3", Value::semantic(SemanticVersion{1, 2, 0, "rc1"}, 3)},
      {"bundled-1.2.0", Value::semantic(SemanticVersion{1, 2, 0, {}}), true},
      {"b", std::nullopt},
      {"b12x", std::nullopt},
      {"B12", std::nullopt},
      {"1.2.0+", std::nullopt},
      {"1.2.0+x", std::nullopt},
      {"1.2.0+-1", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    auto v = EngineVersion::parse(c.text);
    // A mismatch ends the test here, so once the empty case is skipped below, both optionals hold
    // a value and may be dereferenced.
    ASSERT_EQ(v.has_value(), c.value.has_value()) << c.text;
    if (!v) continue;
    EXPECT_EQ(v->value, *c.value) << c.text;
    EXPECT_EQ(v->isBundled, c.bundled) << c.text;
  }
}

TEST(EngineVersion, OrdersBuildsBeforeSemanticVersionsAndBuildNumbersWithinOne) {
  EXPECT_LT(ev("b2"), ev("b10"));
  // The kind of version decides before the numbers do: even b99999 stays below 0.0.1.
  EXPECT_LT(ev("b99999"), ev("0.0.1"));
  EXPECT_FALSE(ev("0.0.1") < ev("b1"));
  EXPECT_LT(ev("1.2.0"), ev("1.2.0+1"));
  // A build number only breaks ties between equal semantic versions, so +5 cannot lift 1.2.0 above
  // 1.2.1.
  EXPECT_LT(ev("1.2.0+5"), ev("1.2.1"));
  EXPECT_LT(ev("1.2.0-rc1+9"), ev("1.2.0"));
  EXPECT_LT(ev("1.2.0-rc1+1"), ev("1.2.0-rc1+2"));
  // +0 and no build number: unordered, yet not equal.
  EXPECT_FALSE(ev("1.2.0+0") < ev("1.2.0"));
  // Neither is less than the other, so an ordered set using this operator would treat them as one
  // key, while equality keeps them apart.
  EXPECT_FALSE(ev("1.2.0") < ev("1.2.0+0"));
  EXPECT_NE(ev("1.2.0+0"), ev("1.2.0"));
  // The shipped mark plays no part.
  EXPECT_EQ(ev("bundled-1.2.0"), ev("1.2.0"));
  EXPECT_FALSE(ev("bundled-b3") < ev("b3"));
  std::unordered_set<EngineVersion> set{ev("bundled-1.2.0")};
  // The lookup succeeds only if the hash leaves out the mark just as equality does.
  EXPECT_EQ(set.count(ev("1.2.0")), 1u);
}

TEST(EngineVersion, TextsAndDirectoryNames) {
  EXPECT_EQ(EngineVersion::build(4567).versionText(), "b4567");
  EXPECT_EQ(ev("bundled-1.2.0+7").description(), "bundled-1.2.0+7");
  EXPECT_EQ(ev("bundled-1.2.0+7").versionText(), "1.2.0+7");
  EXPECT_EQ(ev("1.2.0+7").directoryName(), "1_2_0+7");
  EXPECT_EQ(ev("bundled-1.2.0+7").unmarked().description(), "1.2.0+7");

  auto shipped = ev("bundled-1.2.0-rc.1");
  // Dots turn into underscores and the mark is dropped, so the way back restores the version text
  // but not isBundled.
  EXPECT_EQ(shipped.directoryName(), "1_2_0-rc_1");
  auto back = EngineVersion::fromDirectoryName(shipped.directoryName());
  ASSERT_TRUE(back);
  EXPECT_EQ(back->description(), "1.2.0-rc.1");
  EXPECT_FALSE(back->isBundled);
  // A "_" in a label comes back as ".".
  EXPECT_EQ(EngineVersion::fromDirectoryName(ev("1.0.0-rc_2").directoryName())->description(), "1.0.0-rc.2");
  EXPECT_EQ(EngineVersion::fromDirectoryName("b42")->value, EngineVersion::Value::build(42));
  EXPECT_FALSE(EngineVersion::fromDirectoryName("not_a_version"));
}

TEST(EngineVersion, JSONKeepsTheShippedMark) {
  auto e = makeSnakeCaseJSONEncoder();
  auto d = makeSnakeCaseJSONDecoder();
  EXPECT_EQ(e.encode(EngineVersion::build(7, true)), R"("bundled-b7")");
  auto read = d.decode<EngineVersion>(R"("bundled-b7")");
  // Equality says nothing about the mark, hence the separate check below.
  EXPECT_EQ(read, EngineVersion::build(7));
  EXPECT_TRUE(read.isBundled);
  try {
    d.decode<EngineVersion>(R"("B12")");
    FAIL();
  } catch (const DecodingError& err) {
    EXPECT_EQ(err.kind(), DecodingError::Kind::dataCorrupted);
    EXPECT_EQ(err.description(), "Invalid engine version B12");
  }
}

TEST(AppVersion, ComesFromTheBuildAndFallsBackToZero) {
  EXPECT_EQ(AppVersion::current(), SemanticVersion::parse(ORVANE_TEST_APP_VERSION));
  // The build's version is the project's own (top-level `project(... VERSION)`).
  EXPECT_EQ(AppVersion::current(), SemanticVersion::parse(ORVANE_TEST_PROJECT_VERSION));
  // An unusable build string gives 0.0.0, so this shows that the matches above were not made on
  // the fallback value.
  EXPECT_GT(AppVersion::current(), (SemanticVersion{0, 0, 0, {}}));
  EXPECT_EQ(AppVersion::fromBuildString(nullptr), (SemanticVersion{0, 0, 0, {}}));
  EXPECT_EQ(AppVersion::fromBuildString("not a version"), (SemanticVersion{0, 0, 0, {}}));
  EXPECT_EQ(AppVersion::fromBuildString("1.3"), (SemanticVersion{1, 3, 0, {}}));
}

}  // namespace
}  // namespace OrvaneCore
