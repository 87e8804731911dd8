// The Qwen3.5 vision-language configuration: where the rotary settings come
// from, the derived head width and sections, the outer record's effective
// ids and vocabulary, and the configurations refused at creation.
#include "Qwen35Fixtures.hpp"

#include <LMVision/registry/VLMTypeRegistry.hpp>

#include <LMCommon/json/DecodingError.hpp>
#include <LMCommon/models/ModelFactoryError.hpp>

#include <gtest/gtest.h>

using namespace LMVision;

namespace {

// The given text replaces the whole "text_config" and is not merged into it, so whatever a case
// leaves out comes from the decoder's defaults. The vision part and the outer ids stay those of
// the tiny configuration.
LMCommon::PlainValue withText(const std::string& text) {
  auto json = VisionTesting::tinyQwen35Config(false);
  json["text_config"] = LMCommon::PlainValue::parse(text);
  return json;
}

}  // namespace

TEST(Qwen35Configuration, RotarySettingsComeFromTheParametersOrTheTopLevelKeys) {
  struct Case {
    const char* text;
    float theta, factor;
    std::vector<std::int64_t> sections;
    bool typed;  // the map gained "type"
  };
  // The expected values also show the fallbacks: a theta of 1e5, a factor of 0.25 and the sections
  // 11, 11, 10. "type" is expected where the map names a "rope_type" or had to be built from the
  // top-level keys.
  const Case cases[] = {
      {R"({"rope_parameters": {"rope_type": "default", "rope_theta": 10000000, "mrope_section": [11, 11, 10]}})",
       1e7f,
       0.25f,
       {11, 11, 10},
       true},
      {R"({"rope_theta": 5000000, "partial_rotary_factor": 0.5})", 5e6f, 0.5f, {11, 11, 10}, true},
      // With the map present the top-level keys are not read.
      {R"({"rope_parameters": {"mrope_section": [4, 2, 2]}, "rope_theta": 77})", 1e5f, 0.25f, {4, 2, 2}, false},
      {R"({"rope_parameters": {}})", 1e5f, 0.25f, {11, 11, 10}, false},
      {R"({"rope_parameters": {"mrope_section": 5}})", 1e5f, 0.25f, {11, 11, 10}, false},
  };
  for (const Case& c : cases) {
    const auto configuration = Qwen35Configuration::decode(withText(c.text));
    const auto& text = configuration.textConfiguration;
    EXPECT_FLOAT_EQ(text.ropeTheta, c.theta) << c.text;
    EXPECT_FLOAT_EQ(text.partialRotaryFactor, c.factor) << c.text;
    // The default sections also stand in for a value that is not a list, as in the last case.
    EXPECT_EQ(configuration.mropeSection(), c.sections) << c.text;
    // An ASSERT, because the next line reads through the optional.
    ASSERT_TRUE(text.ropeScaling) << c.text;
    EXPECT_EQ(text.ropeScaling->count("type") == 1, c.typed) << c.text;
  }
  // Looks inside the map built from top-level keys: it must carry the theta as a number and name
  // the default type.
  const auto plain = Qwen35Configuration::decode(withText(R"({"rope_theta": 5000000})"));
  EXPECT_FLOAT_EQ(*plain.textConfiguration.ropeScaling->at("rope_theta").asFloat(), 5e6f);
  EXPECT_EQ(*plain.textConfiguration.ropeScaling->at("type").stringValue(), "default");
}

TEST(Qwen35Configuration, DerivedAndEffectiveValues) {
  // The head width is 2048 / 8 = 256, and a quarter of it, 64, is rotated.
  const auto defaults = Qwen35Configuration::decode(withText(R"({"hidden_size": 2048, "num_attention_heads": 8})"));
  EXPECT_EQ(defaults.textConfiguration.resolvedHeadDim(), 256);
  EXPECT_EQ(defaults.textConfiguration.rotaryDimensions(), 64);
  EXPECT_EQ(defaults.textConfiguration.vocabularySize, 248320);
  EXPECT_EQ(defaults.textConfiguration.fullAttentionInterval, 4);
  // Without the outer keys: the text vocabulary and the id defaults.
  EXPECT_EQ(defaults.vocabSize(), 248320);
  // The tiny configuration sets these ids, so they have to be erased before the defaults can show.
  auto bare = withText("{}");
  for (const char* key : {"image_token_id", "video_token_id", "vision_start_token_id", "vision_end_token_id"})
    bare.erase(key);
  const auto ids = Qwen35Configuration::decode(bare);
  EXPECT_EQ(ids.imageTokenIndex(), 248056);
  EXPECT_EQ(ids.videoTokenIndex(), 248057);
  EXPECT_EQ(ids.visionStartTokenId(), 248045);
  EXPECT_EQ(ids.ignoreIndex(), -100);

  auto outer = VisionTesting::tinyQwen35Config(false);
  outer["vocab_size"] = 512;
  // The index and the id are separate keys: the index becomes 7 while imageTokenId() keeps the
  // fixture's 290.
  outer["image_token_index"] = 7;
  // A single number is read as a list of one; the list form follows below.
  outer["eos_token_id"] = 5;
  const auto c = Qwen35Configuration::decode(outer);
  EXPECT_EQ(c.vocabSize(), 512);
  EXPECT_EQ(c.imageTokenIndex(), 7);
  EXPECT_EQ(c.imageTokenId(), 290);
  EXPECT_EQ(c.eosTokenId(), (std::vector<std::int64_t>{5}));
  outer["eos_token_id"] = {5, 6};
  EXPECT_EQ(Qwen35Configuration::decode(outer).eosTokenId(), (std::vector<std::int64_t>{5, 6}));
  // Compares two encodings and not the original JSON, so values the decoder fills in by itself do
  // not count as differences.
  EXPECT_EQ(Qwen35Configuration::decode(Qwen35Configuration::decode(outer).encode()).encode(),
            Qwen35Configuration::decode(outer).encode());
}

TEST(Qwen35Configuration, MissingPartsFailDecodingAndUnbuildableSizesFailCreation) {
  // Every round starts from a fresh configuration, so the erased key is the only thing wrong with
  // it.
  for (const char* key : {"text_config", "vision_config", "model_type"}) {
    auto json = VisionTesting::tinyQwen35Config(false);
    json.erase(key);
    EXPECT_THROW(Qwen35Configuration::decode(json), LMCommon::DecodingError) << key;
  }
  auto wrongType = VisionTesting::tinyQwen35Config(false);
  wrongType["text_config"]["hidden_size"] = "wide";
  EXPECT_THROW(Qwen35Configuration::decode(wrongType), LMCommon::DecodingError);

  // Fetches the registry's creator for this type and calls it with JSON text below. A missing row
  // throws here, before any refusal is tested.
  auto creator = [] {
    for (auto& [type, create] : VLMTypeRegistry::rows())
      if (type == "qwen3_5") return create;
    throw std::logic_error("no qwen3_5 row");
  }();
  // Each pair spoils one value of a configuration that otherwise builds. Three value heads, for
  // instance, cannot be shared evenly among the fixture's 2 key heads.
  const std::pair<const char*, int> refused[] = {{"linear_num_key_heads", 0},
                                                 {"linear_num_value_heads", 3},
                                                 {"full_attention_interval", 0},
                                                 {"vocab_size", 0},
                                                 {"num_hidden_layers", -1}};
  for (const auto& [key, value] : refused) {
    auto json = VisionTesting::tinyQwen35Config(false);
    json["text_config"][key] = value;
    EXPECT_THROW(creator(json.dump()), LMCommon::ModelFactoryError) << key;
  }
  auto bogusRotary = VisionTesting::tinyQwen35Config(false);
  bogusRotary["text_config"]["rope_parameters"]["rope_type"] = "bogus";
  EXPECT_THROW(creator(bogusRotary.dump()), LMCommon::ModelFactoryError);
  // The tower would give rows of width 16 where the text model has a hidden size of 32, so they
  // could not stand in for token embeddings.
  auto narrowTower = VisionTesting::tinyQwen35Config(false);
  narrowTower["vision_config"]["out_hidden_size"] = 16;
  EXPECT_THROW(creator(narrowTower.dump()), LMCommon::ModelFactoryError);
}
