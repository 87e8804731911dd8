/*
 * Pins the decoding of a single repository's detail record: licence, size, configuration summary
 * and file list. The detail helper wraps extra members around a fixed id, so each case states only
 * what it adds. That id ends in "8B", so a parameter count of 8 in the results comes from the name
 * and other counts from the metadata. Core fields and the file list are strict and throw, while
 * the gguf, config and safetensors summaries degrade to empty values.
 */
#include <CatalogKit/HFRepoDetail.hpp>

#include <gtest/gtest.h>

using namespace CatalogKit;
using OrvaneCore::DecodingError;
using OrvaneCore::JSON;

namespace {

HFRepoDetail detail(const std::string& members) {
  // The members text goes straight after the id, so it must be empty or begin with a comma.
  return HFRepoDetail::fromJSON(JSON::parse(R"({"id": "org/Model-8B")" + members + "}"));
}

}  // namespace

TEST(HFRepoDetail, OnlyAnId) {
  auto d = detail("");
  EXPECT_EQ(d, (HFRepoDetail{"org/Model-8B"}));
  EXPECT_EQ(d.paramsB(), 8);
  EXPECT_EQ(d.ggufParamsB(), std::nullopt);
  EXPECT_FALSE(d.isMLX());
  // One malformed sibling fails the whole record instead of being dropped, and siblings must be an
  // array.
  const char* failing[] = {
      R"({"sha": "x"})",
      R"({"id": "a/b", "sha": 1})",
      R"({"id": "a/b", "gated": 2})",
      R"({"id": "a/b", "tags": "t"})",
      R"({"id": "a/b", "downloads": "9"})",
      R"({"id": "a/b", "siblings": [{"size": 1}]})",
      R"({"id": "a/b", "siblings": [{"rfilename": "a", "size": "1"}]})",
      R"({"id": "a/b", "siblings": [{"rfilename": "a", "lfs": "x"}]})",
      R"({"id": "a/b", "siblings": {}})",
  };
  for (const char* json : failing) EXPECT_THROW(HFRepoDetail::fromJSON(JSON::parse(json)), DecodingError) << json;
}

TEST(HFRepoDetail, Licence) {
  struct Case {
    std::string members;
    std::optional<std::string> licence;
    std::optional<std::string> link;
  };
  const Case cases[] = {
      {R"(, "cardData": {"license": "apache-2.0"}, "tags": ["license:mit"])", "apache-2.0", std::nullopt},
      {R"(, "cardData": {"license": ["llama3", "other"]})", "llama3", std::nullopt},
      {R"(, "cardData": {"license": []}, "tags": ["license:mit"])", "mit", std::nullopt},
      {R"(, "cardData": {}, "tags": ["license:mit"])", "mit", std::nullopt},
      {R"(, "cardData": {"license": 3, "license_link": "L"}, "tags": ["license:mit"])", "mit", std::nullopt},
      {R"(, "cardData": {"license_link": "https://l"}, "tags": ["license:other"])", "other", "https://l"},
      {R"(, "cardData": {"license": ""})", "", std::nullopt},
      {R"(, "cardData": "text", "tags": ["x", "license:a", "license:b"])", "a", std::nullopt},
  };
  for (const auto& c : cases) {
    auto d = detail(c.members);
    EXPECT_EQ(d.licence, c.licence) << c.members;
    EXPECT_EQ(d.licenceLink, c.link) << c.members;
  }
}

TEST(HFRepoDetail, Summaries) {
  // The total is given in units, so 7500000000 becomes 7.5 billion and takes precedence over the 8
  // in the name.
  auto d = detail(R"(, "gguf": {"total": 7500000000, "architecture": "llama", "context_length": 8192})");
  EXPECT_EQ(d.paramsB(), 7.5);
  EXPECT_EQ(d.ggufParamsB(), 7.5);
  EXPECT_EQ(d.gguf->architecture, "llama");
  // A total of 0 is still reported by ggufParamsB, but paramsB treats it as unknown and uses the
  // name.
  d = detail(R"(, "gguf": {"total": 0})");
  EXPECT_EQ(d.ggufParamsB(), 0);
  EXPECT_EQ(d.paramsB(), 8);  // from the name
  // One mistyped member discards the whole gguf summary, unlike config below, where bad bits cost
  // only that field.
  EXPECT_EQ(detail(R"(, "gguf": {"total": 1, "context_length": "8192"})").gguf, std::nullopt);

  d = detail(R"(, "config": {"model_type": "llama", "quantization_config": {"bits": 4}})");
  EXPECT_EQ(d.config, (HFRepoDetail::ConfigSummary{"llama", 4}));
  d = detail(R"(, "config": {"model_type": "llama", "quantization_config": {"bits": "4"}})");
  EXPECT_EQ(d.config, (HFRepoDetail::ConfigSummary{"llama", std::nullopt}));
  // An object with a bad model_type still gives a summary, only an empty one; a value that is not
  // an object gives none.
  EXPECT_EQ(detail(R"(, "config": {"model_type": 5})").config, (HFRepoDetail::ConfigSummary{}));
  EXPECT_EQ(detail(R"(, "config": [])").config, std::nullopt);

  EXPECT_EQ(detail(R"(, "safetensors": {"total": 8000000000})").safetensorsParams, 8'000'000'000u);
  EXPECT_EQ(detail(R"(, "safetensors": {"total": -1})").safetensorsParams, std::nullopt);
  EXPECT_EQ(detail(R"(, "library_name": 3)").libraryName, std::nullopt);

  // Either the library name or a tag is enough, and the library name must match in lower case.
  EXPECT_TRUE(detail(R"(, "library_name": "mlx")").isMLX());
  EXPECT_TRUE(detail(R"(, "tags": ["mlx"])").isMLX());
  EXPECT_FALSE(detail(R"(, "library_name": "MLX")").isMLX());
  EXPECT_TRUE(HFRepoDetail::fromJSON(JSON::parse(R"({"id": "org/bge-m3"})")).isNonChat());
}

TEST(HFRepoDetail, Siblings) {
  // A file's own size wins over the one under lfs: 100 is kept although lfs says 200. The second
  // entry has no size of its own and takes the 200. The hash comes only from lfs, and a file with
  // neither source still stays in the list.
  auto d = detail(R"(, "siblings": [
      {"rfilename": "a.gguf", "size": 100, "lfs": {"size": 200, "sha256": "abc", "pointerSize": 134}},
      {"rfilename": "b.gguf", "lfs": {"size": 200}},
      {"rfilename": "README.md"}])");
  ASSERT_EQ(d.siblings.size(), 3u);
  EXPECT_EQ(d.siblings[0], (HFSibling{"a.gguf", 100, "abc"}));
  EXPECT_EQ(d.siblings[1], (HFSibling{"b.gguf", 200, std::nullopt}));
  EXPECT_EQ(d.siblings[2], (HFSibling{"README.md", std::nullopt, std::nullopt}));
}
