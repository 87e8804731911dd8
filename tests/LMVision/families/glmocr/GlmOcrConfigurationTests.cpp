// The GLM-OCR config.json record, the processor's configuration and the
// message generator: defaults of absent and null keys, keys read at one
// level only, the refusals of sizes no model or processor can use, and the
// order of a message's content parts.
#include <LMVision/families/glmocr/GlmOcrConfiguration.hpp>
#include <LMVision/families/glmocr/GlmOcrMessageGenerator.hpp>
#include <LMVision/families/glmocr/GlmOcrProcessorConfiguration.hpp>

#include <LMCommon/json/DecodingError.hpp>
#include <LMCommon/models/ModelFactoryError.hpp>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>

using namespace LMVision;
using LMCommon::PlainValue;
using testing::HasSubstr;

namespace {

// The base that the tests copy and alter. Its numbers sit right at the limits: mrope_section adds
// up to 8, exactly half of head_dim 16, and out_hidden_size equals the text hidden_size of 64.
// Keys whose defaults are tested are left out.
PlainValue minimalGlmOcr() {
  return PlainValue::parse(R"({
    "model_type": "glm_ocr",
    "text_config": {"hidden_size": 64, "num_hidden_layers": 2, "intermediate_size": 96,
                    "num_attention_heads": 4, "num_key_value_heads": 2, "head_dim": 16, "vocab_size": 300,
                    "rope_parameters": {"mrope_section": [2, 3, 3]}},
    "vision_config": {"depth": 2, "hidden_size": 32, "intermediate_size": 48, "num_heads": 2, "patch_size": 14,
                      "out_hidden_size": 64, "spatial_merge_size": 2, "temporal_patch_size": 2}
  })");
}

// Turns the outcome into text: the DecodingError's message, or "decoded", which contains none of
// the key names the cases look for. Other exception types escape and fail the test.
std::string decodingFailure(const PlainValue& json) {
  try {
    GlmOcrConfiguration::decode(json);
  } catch (const LMCommon::DecodingError& e) {
    return e.what();
  }
  return "decoded";
}

// The same for ModelFactoryError, the type the tests expect from validate(), with "accepted" for a
// run that does not throw.
std::string refusal(const std::function<void()>& f) {
  try {
    f();
  } catch (const LMCommon::ModelFactoryError& e) {
    return e.what();
  }
  return "accepted";
}

}  // namespace

TEST(GlmOcrConfiguration, AbsentAndNullKeysReadAsTheirDefaults) {
  PlainValue json = minimalGlmOcr();
  // One key of each record is null and the others under test are absent, so both ways of leaving a
  // value out are covered.
  json["text_config"]["tie_word_embeddings"] = nullptr;
  json["vision_config"]["in_channels"] = nullptr;
  const auto c = GlmOcrConfiguration::decode(json);
  const auto& t = c.textConfiguration;
  EXPECT_EQ(t.rmsNormEps(), 1e-5f);
  EXPECT_FALSE(t.tieWordEmbeddings());
  EXPECT_EQ(t.ropeParameters.partialRotaryFactor(), 1.0f);
  EXPECT_EQ(t.ropeParameters.ropeTheta(), 10000.0f);
  // head_dim 16 × the default factor 1.0.
  EXPECT_EQ(t.rotaryDimensions(), 16);
  EXPECT_EQ(c.visionConfiguration.inChannels(), 3);
  EXPECT_EQ(c.visionConfiguration.rmsNormEps(), 1e-5f);
  const auto& b = c.baseConfiguration;
  EXPECT_EQ(b.imageTokenId(), 59280);
  EXPECT_EQ(b.videoTokenId(), 59281);
  EXPECT_EQ(b.vocabularySize(), 59392);  // not the text record's 300
  EXPECT_EQ(t.vocabularySize, 300);
  EXPECT_EQ(b.imageStartTokenId(), 59256);
  // The base record reads the top level, where hidden_size is absent, so the text record's 64 does
  // not show here.
  EXPECT_EQ(b.hiddenSize(), 1536);
  EXPECT_EQ(b.modelType, "glm_ocr");
  // Only what was read is written back, and the base record not at all.
  const PlainValue encoded = c.encode();
  // A null key counts as absent and is therefore missing from the output, written neither as null
  // nor as its default.
  EXPECT_FALSE(encoded["text_config"].contains("tie_word_embeddings"));
  EXPECT_FALSE(encoded["vision_config"].contains("in_channels"));
  EXPECT_FALSE(encoded.contains("model_type"));
  // Decoding needs model_type but encoding leaves it out, so it is put back for the second decode.
  // Encoding that result drops it again, which makes the two encodings comparable as they stand.
  EXPECT_EQ(GlmOcrConfiguration::decode([&] {
              PlainValue again = encoded;
              again["model_type"] = "glm_ocr";
              return again;
            }())
                .encode(),
            encoded);
}

TEST(GlmOcrConfiguration, PresentKeysOverrideTheDefaults) {
  PlainValue json = minimalGlmOcr();
  json["text_config"]["rope_parameters"]["partial_rotary_factor"] = 0.55;
  json["text_config"]["head_dim"] = 128;
  json["text_config"]["tie_word_embeddings"] = true;
  json["image_token_id"] = 7;
  // Set at the top level, so it reaches the base record; the text record has a vocab_size of its
  // own.
  json["vocab_size"] = 301;
  const auto c = GlmOcrConfiguration::decode(json);
  EXPECT_EQ(c.textConfiguration.rotaryDimensions(), 70);  // 70.4 truncated toward zero
  EXPECT_TRUE(c.textConfiguration.tieWordEmbeddings());
  EXPECT_EQ(c.baseConfiguration.imageTokenId(), 7);
  EXPECT_EQ(c.baseConfiguration.vocabularySize(), 301);
}

TEST(GlmOcrConfiguration, KeysAreReadAtTheirOwnLevelOnly) {
  // Each change is applied to a fresh copy, and failure is the key name that the decoding message
  // must contain.
  const struct {
    const char* name;
    std::function<void(PlainValue&)> change;
    const char* failure;
  } cases[] = {
      {"rope parameters missing, a rope_theta elsewhere",
       [](PlainValue& j) {
         // Two rope_theta values at other levels must not stand in for the missing record.
         j["text_config"].erase("rope_parameters");
         j["text_config"]["rope_theta"] = 10000;
         j["rope_theta"] = 10000;
       },
       "rope_parameters"},
      {"model_type only inside text_config",
       [](PlainValue& j) {
         // A nested model_type must not be taken for the top-level one.
         j.erase("model_type");
         j["text_config"]["model_type"] = "glm_ocr_text";
       },
       "model_type"},
      {"a section list missing", [](PlainValue& j) { j["text_config"]["rope_parameters"].erase("mrope_section"); },
       "mrope_section"},
      {"an optional of the wrong type", [](PlainValue& j) { j["text_config"]["rms_norm_eps"] = "small"; },
       "rms_norm_eps"},
      {"a required vision key null", [](PlainValue& j) { j["vision_config"]["depth"] = nullptr; }, "depth"},
  };
  for (const auto& c : cases) {
    PlainValue json = minimalGlmOcr();
    c.change(json);
    EXPECT_THAT(decodingFailure(json), HasSubstr(c.failure)) << c.name;
  }
}

TEST(GlmOcrConfiguration, SizesNoModelCanBeBuiltFromAreRefusedByName) {
  const struct {
    std::function<void(PlainValue&)> change;
    const char* text;
  } cases[] = {
      {[](PlainValue& j) { j["text_config"]["num_key_value_heads"] = 0; }, "num_key_value_heads must be positive"},
      {[](PlainValue& j) {
         // The sections are held against half the rotated values: 16 × 1.0 / 2 = 8 here. The next
         // case keeps the sections and shrinks the limit to 4 / 2 = 2.
         j["text_config"]["rope_parameters"]["mrope_section"] = {4, 4, 4};
       },
       "mrope_section adds up to 12, more than the 8"},
      {[](PlainValue& j) { j["text_config"]["rope_parameters"]["partial_rotary_factor"] = 0.3; },
       "mrope_section adds up to 8, more than the 2"},  // 0.3 × 16 = 4.8, truncated to 4 rotated values
      {[](PlainValue& j) { j["vision_config"]["num_heads"] = 3; }, "hidden_size 32 over num_heads 3"},
      {[](PlainValue& j) { j["vision_config"]["spatial_merge_size"] = 0; }, "spatial_merge_size must be positive"},
      {[](PlainValue& j) { j["vision_config"]["out_hidden_size"] = 32; }, "out_hidden_size 32 differs"},
  };
  // The unchanged base must pass, so that a refusal below can be put down to the changed key.
  EXPECT_EQ(refusal([] { GlmOcrConfiguration::decode(minimalGlmOcr()).validate(); }), "accepted");
  for (const auto& c : cases) {
    PlainValue json = minimalGlmOcr();
    c.change(json);
    // Decoded outside refusal(): decode has to accept these sizes, and it is validate() that
    // refuses them.
    const auto configuration = GlmOcrConfiguration::decode(json);
    EXPECT_THAT(refusal([&] { configuration.validate(); }), HasSubstr(c.text));
  }
}

namespace {

// image_mean carries a fourth value, which settings() must leave out.
PlainValue minimalProcessor() {
  return PlainValue::parse(R"({"image_mean": [0.48, 0.45, 0.40, 9], "image_std": [0.26, 0.26, 0.27],
    "merge_size": 2, "patch_size": 14, "temporal_patch_size": 2, "processor_class": "Glm46VProcessor",
    "size": {"shortest_edge": 12544, "longest_edge": 9633792}})");
}

}  // namespace

TEST(GlmOcrProcessorConfiguration, DecodesEveryKeyAndUsesTheFirstThreeMeans) {
  const auto c = GlmOcrProcessorConfiguration::decode(minimalProcessor());
  const auto s = c.settings();
  EXPECT_EQ(s.imageMean, (std::array<float, 3>{0.48f, 0.45f, 0.40f}));
  // patch_size 14 × merge_size 2.
  EXPECT_EQ(s.factor(), 28);
  EXPECT_EQ(s.minPixels, 12544);
  EXPECT_EQ(s.maxPixels, 9633792);
  EXPECT_EQ(GlmOcrProcessorConfiguration::decode(c.encode()).encode(), c.encode());
  // Four means pass; the next test shows that fewer than three do not.
  EXPECT_NO_THROW(c.validate());
}

TEST(GlmOcrProcessorConfiguration, MissingKeysFailAndUnusableValuesAreRefusedByName) {
  for (const char* key : {"size", "merge_size", "image_std"}) {
    PlainValue json = minimalProcessor();
    json.erase(key);
    EXPECT_THROW(GlmOcrProcessorConfiguration::decode(json), LMCommon::DecodingError) << key;
  }
  // The nested record is checked too: size is present but lacks one of its two edges.
  PlainValue noLongest = minimalProcessor();
  noLongest["size"].erase("longest_edge");
  EXPECT_THROW(GlmOcrProcessorConfiguration::decode(noLongest), LMCommon::DecodingError);

  const struct {
    // Lists that are too short and sizes that are not positive still decode; validate() refuses
    // them and names the key, the nested one with its path, and the value or count it got.
    std::function<void(PlainValue&)> change;
    const char* text;
  } cases[] = {
      {[](PlainValue& j) {
         j["image_mean"] = {0.5, 0.5};
       },
       "image_mean needs three values, got 2"},
      {[](PlainValue& j) { j["image_std"] = {0.5}; }, "image_std needs three values, got 1"},
      {[](PlainValue& j) { j["merge_size"] = 0; }, "merge_size must be positive, got 0"},
      {[](PlainValue& j) { j["patch_size"] = -14; }, "patch_size must be positive, got -14"},
      {[](PlainValue& j) { j["size"]["shortest_edge"] = 0; }, "size.shortest_edge must be positive, got 0"},
  };
  for (const auto& c : cases) {
    PlainValue json = minimalProcessor();
    c.change(json);
    const auto configuration = GlmOcrProcessorConfiguration::decode(json);
    EXPECT_THAT(refusal([&] { configuration.validate(); }), HasSubstr(c.text));
  }
}

TEST(GlmOcrMessageGenerator, TextComesFirstThenEachPicturesNameAndPicture) {
  using LMCommon::UserInputImage;
  // Neither this path nor file contents appear in the expected messages, so the file need not
  // exist.
  const auto png = std::filesystem::path("/nonexistent/a.png");
  const GlmOcrMessageGenerator generator;

  // Three pictures cover three kinds of name: "page 1" becomes a text part in brackets ahead of
  // its picture, a missing name adds no text, and "a|b" adds none either. The video leaves no part
  // at all.
  const PlainValue user = generator.generate(LMCommon::Chat::Message::user(
      "Read this", {UserInputImage::url(png, "page 1"), UserInputImage::url(png), UserInputImage::url(png, "a|b")},
      {LMCommon::UserInputVideo::url(png)}));
  EXPECT_EQ(user, PlainValue::parse(R"({"role": "user", "content": [
      {"type": "text", "text": "Read this"}, {"type": "text", "text": "[page 1]"}, {"type": "image"},
      {"type": "image"}, {"type": "image"}]})"));

  // Empty text still gives a text part, so the content list is not empty.
  EXPECT_EQ(generator.generate(LMCommon::Chat::Message::user("", {}, {LMCommon::UserInputVideo::url(png)})),
            PlainValue::parse(R"({"role": "user", "content": [{"type": "text", "text": ""}]})"));
  EXPECT_EQ(generator.generate(LMCommon::Chat::Message::system("Be brief")),
            PlainValue::parse(R"({"role": "system", "content": [{"type": "text", "text": "Be brief"}]})"));
  // A tool result keeps its call id and name beside the content, not inside it.
  EXPECT_EQ(generator.generate(LMCommon::Chat::Message::toolResult("42", "call-1", "add")),
            PlainValue::parse(R"({"role": "tool", "content": [{"type": "text", "text": "42"}],
                                  "tool_call_id": "call-1", "name": "add"})"));
}
