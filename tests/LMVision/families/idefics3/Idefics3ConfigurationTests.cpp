// The Idefics3 configuration as the model-type table reads it: the lenient
// top-level integers and the token-id fallback, the nested records' defaults
// and type checks, and the refusals of records no model can be built from.
#include "VisionTestSupport.hpp"

#include <LMVision/families/idefics3/Idefics3Configuration.hpp>
#include <LMVision/families/idefics3/Idefics3Model.hpp>
#include <LMVision/registry/VLMTypeRegistry.hpp>

#include <LMCommon/json/DecodingError.hpp>
#include <LMCommon/models/ModelFactoryError.hpp>

#include <gtest/gtest.h>

using namespace LMVision;
using LMCommon::PlainValue;

using VisionTesting::run;

namespace {

// The smallest record the tests start from and then patch. It sets no top-level token id, scale
// factor or vocabulary size, so their defaults show. Its 16-pixel picture with 4-pixel patches
// gives a 4 × 4 grid.
PlainValue idefics3ConfigJSON() {
  return PlainValue::parse(R"({
    "model_type": "idefics3",
    "text_config": {"model_type": "llama", "hidden_size": 16, "num_hidden_layers": 1, "intermediate_size": 32,
                    "num_attention_heads": 2, "rms_norm_eps": 1e-5, "vocab_size": 64, "num_key_value_heads": 1,
                    "rope_theta": 10000.0},
    "vision_config": {"model_type": "idefics3_vision", "num_hidden_layers": 1, "hidden_size": 8,
                      "num_attention_heads": 2, "patch_size": 4, "image_size": 16}
  })");
}

// Creates a model through the registry and turns the outcome into text: "built" on success,
// otherwise the error's message. "built" contains none of the fragments the caller looks for, so a
// record that is accepted by mistake fails there.
std::string idefics3RefusalOf(const PlainValue& json) {
  try {
    (void)run(VLMTypeRegistry::shared().createModel(json.dump(), json.at("model_type").get<std::string>()));
    return "built";
  } catch (const LMCommon::ModelFactoryError& e) {
    return e.errorDescription();
  } catch (const std::exception& e) {
    return e.what();
  }
}

// A missing child may show as a null result or as an exception, and both count as having no head.
bool idefics3HasHead(const Idefics3& model) {
  try {
    return model.languageModel().child("lm_head") != nullptr;
  } catch (const std::exception&) {
    return false;
  }
}

}  // namespace

// Checks lenient reading at the top level, where a null or mistyped integer counts as absent
// instead of raising an error.
TEST(Idefics3Configuration, TokenIdsAndTopLevelIntegersFallBackToTheirDefaults) {
  struct Case {
    const char* keys;
    std::int64_t id, index, scale;
  };
  // The index falls back to the id, but not the other way round: an id of 7 gives 7 for both,
  // while an index of 7 leaves the id at 49153. The string "3" does not count as a scale factor,
  // so 2 stays.
  for (const Case& c : {Case{R"({})", 49153, 49153, 2}, Case{R"({"image_token_id": 7})", 7, 7, 2},
                        Case{R"({"image_token_index": 7})", 49153, 7, 2},
                        Case{R"({"image_token_id": null, "scale_factor": "3"})", 49153, 49153, 2},
                        Case{R"({"scale_factor": 4, "image_token_index": "x"})", 49153, 49153, 4}}) {
    SCOPED_TRACE(c.keys);
    PlainValue json = idefics3ConfigJSON();
    // The case's keys are laid over the base record at the top level, and the nested records stay
    // as they are.
    json.update(PlainValue::parse(c.keys));
    const auto config = Idefics3Configuration::decode(json);
    EXPECT_EQ(config.imageTokenId, c.id);
    EXPECT_EQ(config.imageTokenIndex, c.index);
    EXPECT_EQ(config.scaleFactor, c.scale);
    // The base record's text_config says 64, so this default shows that the top-level size is not
    // taken from the nested one.
    EXPECT_EQ(config.vocabSize, 128259);
    EXPECT_EQ(config.ignoreIndex, -100);
  }
}

// The nested records are stricter than the top level: a missing key takes its default, but a value
// of the wrong type is an error.
TEST(Idefics3Configuration, NestedDefaultsApplyAndMistypedKeysAreDecodingErrors) {
  PlainValue json = idefics3ConfigJSON();
  json["text_config"].erase("num_hidden_layers");
  // An explicit null here reads like a missing key, and the flag comes out false.
  json["text_config"]["rope_traditional"] = nullptr;
  json["vision_config"].erase("num_hidden_layers");
  const auto config = Idefics3Configuration::decode(json);
  EXPECT_EQ(config.textConfig.numHiddenLayers(), 32);
  EXPECT_FALSE(config.textConfig.ropeTraditional());
  EXPECT_FALSE(config.textConfig.tieWordEmbeddings());
  EXPECT_EQ(config.visionConfig.numHiddenLayers(), 12);
  EXPECT_EQ(config.visionConfig.intermediateSize(), 3072);
  EXPECT_EQ(config.visionConfig.numChannels(), 3);
  EXPECT_FLOAT_EQ(config.visionConfig.layerNormEps(), 1e-6f);
  // 16 / 4 = 4 patches a side make 16 patches, and the default scale factor of 2 joins 2 × 2 of
  // them, leaving 4 features.
  EXPECT_EQ(config.featuresPerImage(), 4);
  // Absent optionals stay absent when written back.
  const PlainValue encoded = config.encode();
  EXPECT_FALSE(encoded["text_config"].contains("num_hidden_layers"));
  // Decoding what was written and writing it again must give the same record, so nothing is lost
  // or added on the way.
  EXPECT_EQ(Idefics3Configuration::decode(encoded).encode(), encoded);

  for (const char* broken : {R"({"text_config": {"hidden_size": "16"}})", R"({"vision_config": {"num_channels": "3"}})",
                             R"({"text_config": {"tie_word_embeddings": 1}})", R"({"vision_config": null})"}) {
    SCOPED_TRACE(broken);
    PlainValue bad = idefics3ConfigJSON();
    // A merge patch reaches into the nested record and changes just the named key, where a
    // top-level update would replace the whole record. A null in the patch removes the key, so the
    // last case has no vision_config at all.
    bad.merge_patch(PlainValue::parse(broken));
    EXPECT_THROW((void)Idefics3Configuration::decode(bad), LMCommon::DecodingError);
  }
}

// Both type names must lead to the same class, and values that would later divide by zero must be
// refused with an error that names the key.
TEST(Idefics3Configuration, BothModelTypesBuildTheModelAndZeroDivisorsAreRefusedAtCreation) {
  for (const char* type : {"idefics3", "smolvlm"}) {
    PlainValue json = idefics3ConfigJSON();
    json["model_type"] = type;
    auto model = run(VLMTypeRegistry::shared().createModel(json.dump(), type));
    const auto* idefics = dynamic_cast<const Idefics3*>(model.get());
    ASSERT_NE(idefics, nullptr) << type;
    // One entry per text layer: a single layer with one key-value head.
    EXPECT_EQ(idefics->kvHeads(), (std::vector<std::int64_t>{1}));
    EXPECT_EQ(idefics->vocabularySize(), 128259);
    // Untied: its own head.
    EXPECT_TRUE(idefics3HasHead(*idefics));
  }
  struct Case {
    const char* patch;
    const char* names;
  };
  // The last case is not a zero: a grid 4 patches wide cannot be split into groups of 3.
  for (const Case& c : {Case{R"({"scale_factor": 0})", "scale_factor"},
                        Case{R"({"text_config": {"num_attention_heads": 0}})", "num_attention_heads"},
                        Case{R"({"vision_config": {"num_attention_heads": 0}})", "num_attention_heads"},
                        Case{R"({"vision_config": {"patch_size": 0}})", "patch_size"},
                        Case{R"({"scale_factor": 3})", "not divisible by scale_factor"}}) {
    SCOPED_TRACE(c.patch);
    PlainValue json = idefics3ConfigJSON();
    json.merge_patch(PlainValue::parse(c.patch));
    // Looks for a fragment of the message, not the whole text. The helper runs a second time just
    // to print the message on failure.
    EXPECT_NE(idefics3RefusalOf(json).find(c.names), std::string::npos) << idefics3RefusalOf(json);
  }
}

// Tying the word embeddings decides two things together: whether the model has a head, and whether
// sanitizing keeps a head tensor.
TEST(Idefics3Configuration, ATiedRecordHasNoHeadAndSanitizingRenamesThePublishedKeys) {
  PlainValue json = idefics3ConfigJSON();
  json["text_config"]["tie_word_embeddings"] = true;
  const Idefics3 model(Idefics3Configuration::decode(json));
  EXPECT_FALSE(idefics3HasHead(model));
  // Sanitizing is judged by key names here, so one tiny array can stand for all the tensors.
  const arrays::Array x = arrays::zeros({1});
  LMCommon::WeightMap weights{{"model.text_model.layers.0.mlp.up_proj.weight", x},
                              {"model.vision_model.post_layernorm.bias", x},
                              {"model.connector.modality_projection.proj.weight", x},
                              {"connector.modality_projection.proj.weight", x},
                              {"lm_head.weight", x},
                              {"model.text_model.layers.0.self_attn.rotary_emb.inv_freq", x}};
  std::vector<std::string> keys;
  for (const auto& [key, value] : model.sanitize(weights)) keys.push_back(key);
  // Six keys go in and three come out. The two spellings of the connector key fall together, the
  // head is dropped because the record is tied, and the rotary frequencies are dropped too. The
  // list is compared in order, so the expected names are sorted.
  EXPECT_EQ(keys, (std::vector<std::string>{"connector.modality_projection.proj.weight",
                                            "language_model.layers.0.mlp.up_proj.weight",
                                            "vision_model.post_layernorm.bias"}));

  json["text_config"]["tie_word_embeddings"] = false;
  const Idefics3 untied(Idefics3Configuration::decode(json));
  // Untied, the head must be kept, and it must appear under the language model's prefix.
  EXPECT_EQ(
      untied.sanitize({{"lm_head.weight", x}, {"model.lm_head.weight", x}}).count("language_model.lm_head.weight"), 1u);
}
