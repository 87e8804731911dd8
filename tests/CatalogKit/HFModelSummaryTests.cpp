/*
 * Pins how one search result becomes an HFModelSummary and what is derived from it. Most tests
 * pass a small JSON object through the summary helper and compare fields, while the name tests
 * call HFModelName directly with plain strings. Only the id is required. Some fields throw
 * DecodingError on a wrong type, while others, such as safetensors, fall back to empty, so a
 * change in strictness shows up here.
 */
#include <CatalogKit/HFModelSummary.hpp>

#include <gtest/gtest.h>

using namespace CatalogKit;
using OrvaneCore::DecodingError;
using OrvaneCore::JSON;

namespace {

HFModelSummary summary(const char* json) { return HFModelSummary::fromJSON(JSON::parse(json)); }

}  // namespace

TEST(HFModelSummary, OnlyAnIdTakesTheDefaults) {
  auto s = summary(R"({"id": "org/model"})");
  EXPECT_EQ(s, (HFModelSummary{"org/model"}));
  EXPECT_EQ(s.gated, HFGated::open);
  // A missing id throws, and so do the wrong types below: defaults cover absent keys, not
  // malformed ones. A createdAt that is a number throws too, although a string that is no full
  // date only leaves the field empty, as the Dates test shows.
  EXPECT_THROW(summary(R"({"downloads": 3})"), DecodingError);
  EXPECT_THROW(summary(R"({"id": 3})"), DecodingError);
  EXPECT_THROW(summary(R"({"id": "a/b", "likes": "many"})"), DecodingError);
  EXPECT_THROW(summary(R"({"id": "a/b", "createdAt": 5})"), DecodingError);
  auto full = summary(R"({"id": "a/b", "downloads": 10, "likes": 2, "tags": ["t"], "pipeline_tag": "text-generation",
                          "library_name": "gguf", "private": false, "sha": "ignored"})");
  EXPECT_EQ(full.downloads, 10);
  EXPECT_EQ(full.likes, 2);
  EXPECT_EQ(full.pipelineTag, "text-generation");
  EXPECT_EQ(full.libraryName, "gguf");
}

TEST(HFModelSummary, GatedValues) {
  // An unknown string counts as automatic, so an unfamiliar gate is still shown as gated. The text
  // "false" and null both mean open.
  const std::pair<const char*, HFGated> cases[] = {
      {R"("manual")", HFGated::manual}, {R"("auto")", HFGated::automatic}, {"true", HFGated::automatic},
      {"false", HFGated::open},         {R"("false")", HFGated::open},     {R"("other")", HFGated::automatic},
      {"null", HFGated::open},
  };
  // Values are spliced in as raw JSON, which is why the string cases carry their own quotes. The
  // temporary string lives until the end of the full expression, so c_str() stays valid during the
  // call.
  for (auto [value, gated] : cases)
    EXPECT_EQ(summary((std::string(R"({"id": "a/b", "gated": )") + value + "}").c_str()).gated, gated) << value;
  EXPECT_THROW(summary(R"({"id": "a/b", "gated": 1})"), DecodingError);
}

TEST(HFModelSummary, SafetensorsBytes) {
  // Bytes are the sum of count times element width, with type names matched in either case: 1000 *
  // 2 + 10 * 4 = 2040, and 8 + 8 + 4 + 2 + 1 + 1 = 24. An empty parameter map gives no size rather
  // than 0, a total alone is not used, and a negative or fractional count voids the result without
  // throwing.
  const std::pair<const char*, std::optional<std::uint64_t>> cases[] = {
      {R"({"parameters": {"BF16": 1000, "F32": 10}})", 2040},
      {R"({"parameters": {"bf16": 1000, "f32": 10}})", 2040},
      {R"({"parameters": {"I8": 5}})", 5},
      {R"({"parameters": {"F64": 1, "U64": 1, "I32": 1, "U16": 1, "F8_E4M3": 1, "BOOL": 1}})", 24},
      {R"({"parameters": {}})", std::nullopt},
      {R"({"total": 5})", std::nullopt},
      {R"("big")", std::nullopt},
      {R"({"parameters": {"F16": -1}})", std::nullopt},
      {R"({"parameters": {"F16": 1.5}})", std::nullopt},
  };
  for (auto [value, bytes] : cases)
    EXPECT_EQ(summary((std::string(R"({"id": "a/b", "safetensors": )") + value + "}").c_str()).safetensorsBytes, bytes)
        << value;
}

TEST(HFModelSummary, Dates) {
  auto s = summary(R"({"id": "a/b", "createdAt": "2024-05-01T12:34:56.000Z", "lastModified": "2024-05-01T12:34:56Z"})");
  ASSERT_TRUE(s.createdAt && s.lastModified);
  EXPECT_EQ(*s.createdAt, *s.lastModified);
  EXPECT_EQ(OrvaneCore::iso8601Text(*s.createdAt), "2024-05-01T12:34:56Z");
  // lastModified takes the value of createdAt when it is absent or, as in the next case,
  // unreadable.
  s = summary(R"({"id": "a/b", "createdAt": "2024-05-01T12:34:56Z"})");
  EXPECT_EQ(s.lastModified, s.createdAt);
  s = summary(R"({"id": "a/b", "createdAt": "2024-05-01T12:34:56Z", "lastModified": "yesterday"})");
  EXPECT_EQ(s.lastModified, s.createdAt);
  EXPECT_EQ(summary(R"({"id": "a/b", "createdAt": "2024-05-01"})").createdAt, std::nullopt);
  // A fraction and a numeric offset are both accepted, but a trailing point needs digits after it.
  EXPECT_TRUE(parseHubDate("2024-05-01T14:34:56.5+02:00"));
  EXPECT_FALSE(parseHubDate("2024-05-01T12:34:56."));
}

TEST(HFModelSummary, LicenceFromTags) {
  // The first matching tag wins. The prefix is case-sensitive, and a bare prefix yields an empty
  // string, not an absent licence.
  auto s = summary(R"({"id": "a/b", "tags": ["gguf", "license:apache-2.0", "license:mit"]})");
  EXPECT_EQ(s.licence(), "apache-2.0");
  EXPECT_EQ(summary(R"({"id": "a/b", "tags": ["License:mit"]})").licence(), std::nullopt);
  EXPECT_EQ(summary(R"({"id": "a/b", "tags": ["license:"]})").licence(), "");
}

TEST(HFModelName, ParameterCounts) {
  // A size is a number directly followed by b or B that stands as its own part of the name. "A3B",
  // "8x7B" and "7Bit" therefore do not count, nor does the 2.5 in "Model2.5". Zero is rejected,
  // two dots spoil the number, and the owner before the slash is ignored. A dot after the B ends
  // the part, so "file-13B.Q4_K_M.gguf" gives 13.
  const std::pair<const char*, std::optional<double>> cases[] = {
      {"Model2.5-7B-Instruct", 7},
      {"Tiny2-1.7B", 1.7},
      {"Mixture-30B-A3B", 30},
      {"Mix-8x7B", std::nullopt},
      {"Model2.5-7Bit", std::nullopt},
      {"7B-chat", 7},
      {"model-2-2b-it", 2},
      {"org/Model-3.1-70B-Instruct", 70},
      {"org/model-0B", std::nullopt},
      {"org/x-1.5b-and-3b", 3},
      {"org/x-1.5.3b", std::nullopt},
      {"own-9B/name", std::nullopt},
      {"file-13B.Q4_K_M.gguf", 13},
  };
  for (auto [name, params] : cases) EXPECT_EQ(HFModelName::paramsB(name), params) << name;
}

TEST(HFModelName, NonChat) {
  EXPECT_TRUE(HFModelName::isNonChat("org/model", {"Sentence-Similarity"}));
  EXPECT_TRUE(HFModelName::isNonChat("org/bge-m3", {}));
  // A telling name outweighs a text-generation tag.
  EXPECT_TRUE(HFModelName::isNonChat("org/whisper-large", {"text-generation"}));
  EXPECT_TRUE(HFModelName::isNonChat("org/Model3-Embedding-8B", {}));
  EXPECT_FALSE(HFModelName::isNonChat("org/Model3-8B", {"text-generation", "conversational"}));
  EXPECT_FALSE(HFModelName::isNonChat("embed-org/Model3-8B", {}));  // the owner does not count
  // Nothing in this name marks it as non-chat; the pipeline tag alone decides, so the summary must
  // pass it on along with the tags.
  auto s = summary(R"({"id": "org/Model3-8B", "pipeline_tag": "feature-extraction"})");
  EXPECT_TRUE(s.isNonChat());
  EXPECT_EQ(s.paramsB(), 8);
}

TEST(HFSearchSort, RawValuesAndTitles) {
  EXPECT_EQ(OrvaneCore::fromRawValue<HFSearchSort>("likes"), std::nullopt);
  EXPECT_EQ(OrvaneCore::fromRawValue<HFSearchSort>("downloads"), HFSearchSort::downloads);
  EXPECT_EQ(OrvaneCore::rawValue(HFSearchSort::trending), "trendingScore");
  EXPECT_EQ(title(HFSearchSort::recentlyUpdated), "Recently updated");
  EXPECT_EQ(allHFSearchSorts.size(), 4u);
}
