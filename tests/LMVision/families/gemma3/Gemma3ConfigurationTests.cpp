// The Gemma 3 configuration records: the defaults and fixed values, the keys
// that are not read, and the configurations refused at creation through the
// registry row.
#include "VisionTestSupport.hpp"

#include <LMVision/families/gemma3/Gemma3Model.hpp>

#include <LMCommon/json/DecodingError.hpp>
#include <LMCommon/json/JSON5Reader.hpp>
#include <LMCommon/models/ModelFactoryError.hpp>

#include <gtest/gtest.h>

using namespace LMVision;
using LMCommon::PlainValue;

namespace {

// The five required text keys, a small tower and one pattern of layers.
PlainValue gemma3MinimalConfig() {
  // Unquoted keys and the trailing comma need the JSON5 reader. The sizes fit together: 28 / 7
  // gives 4 patches a side, and 4 image tokens form a 2 × 2 square. Each call returns a new value,
  // so tests may edit it freely.
  return LMCommon::JSON5Reader::parse(R"({
    model_type: "gemma3", mm_tokens_per_image: 4,
    text_config: {model_type: "gemma3_text", hidden_size: 8, num_hidden_layers: 6, intermediate_size: 16,
                  sliding_window: 4},
    vision_config: {model_type: "siglip_vision_model", num_hidden_layers: 1, hidden_size: 8, intermediate_size: 16,
                    num_attention_heads: 2, patch_size: 7, image_size: 28},
  })");
}

// The value is written back to text first, so creation runs through the same parsing as a
// configuration file.
std::shared_ptr<LMCommon::LanguageModel> gemma3Create(const PlainValue& json) {
  return VisionTesting::run(VLMTypeRegistry::shared().createModel(json.dump(), "gemma3"));
}

}  // namespace

TEST(Gemma3Configuration, OptionalValuesTakeTheirFixedDefaults) {
  const auto c = Gemma3Configuration::decode(gemma3MinimalConfig());
  const Gemma3TextConfiguration& t = c.textConfiguration;
  EXPECT_EQ(t.attentionHeads(), 8);
  EXPECT_EQ(t.kvHeads(), 4);
  // Fixed, not derived: the width of 8 divided by 8 heads would give 1.
  EXPECT_EQ(t.headDim(), 256);
  EXPECT_EQ(c.padTokenId(), 0);
  EXPECT_EQ(c.vocabularySize(), 262208);
  EXPECT_FALSE(t.softcap());

  const auto model = std::dynamic_pointer_cast<Gemma3>(gemma3Create(gemma3MinimalConfig()));
  ASSERT_TRUE(model);
  const auto layers = model->languageModel().layers();
  ASSERT_EQ(layers.size(), 6u);
  const auto& attention = static_cast<const LMText::Gemma3Attention&>(*layers[0]->child("self_attn"));
  // The scale is one over the square root of the head width: 1 / √256 = 1/16.
  EXPECT_FLOAT_EQ(attention.scale(), 1.0f / 16);
  EXPECT_TRUE(attention.isSliding());
  // Every sixth layer attends globally, so in a six-layer model only the one at index 5 does not
  // slide.
  EXPECT_FALSE(static_cast<const LMText::Gemma3Attention&>(*layers[5]->child("self_attn")).isSliding());
  // One entry per layer, each with the default of 4.
  EXPECT_EQ(model->kvHeads(), std::vector<std::int64_t>(6, 4));
  EXPECT_EQ(model->languageModel().child("model")->child("embed_tokens")->parameter("weight").shape(),
            (arrays::Shape{262208, 8}));
}

TEST(Gemma3Configuration, VocabularySoftCapAndUnreadKeys) {
  PlainValue json = gemma3MinimalConfig();
  // The top-level vocab_size is read, while the one set inside text_config a few lines below is
  // ignored. The distinct values 1000 and 5 show which of the two was used.
  json["vocab_size"] = 1000;
  json["pad_token_id"] = 7;
  json["text_config"]["sliding_window_pattern"] = 2;
  json["text_config"]["rope_theta"] = 10.0;
  json["text_config"]["vocab_size"] = 5;
  const auto model = std::dynamic_pointer_cast<Gemma3>(gemma3Create(json));
  ASSERT_TRUE(model);
  EXPECT_EQ(model->vocabularySize(), 1000);
  EXPECT_EQ(model->configuration().padTokenId(), 7);
  // The embedding keeps its fixed rows; the pattern and base stay fixed.
  EXPECT_EQ(model->languageModel().child("model")->child("embed_tokens")->parameter("weight").dim(0), 262208);
  const auto layers = model->configuration().textConfiguration.layers();
  EXPECT_EQ(layers.slidingWindowPattern, 6);
  EXPECT_EQ(layers.ropeTheta, 1000000.0f);
  EXPECT_EQ(layers.vocabularySize, 262208);

  // A cap of zero or less is stored as given but does not count as a cap; only a positive one
  // applies.
  for (const auto& [cap, applies] : std::vector<std::pair<double, bool>>{{0, false}, {-1, false}, {30, true}}) {
    json["text_config"]["final_logit_softcapping"] = cap;
    const auto c = Gemma3Configuration::decode(json);
    EXPECT_EQ(c.textConfiguration.finalLogitSoftcapping, static_cast<float>(cap));
    EXPECT_EQ(c.textConfiguration.softcap().has_value(), applies) << cap;
  }
  // Encoding writes the keys read, and reads back to the same record.
  const auto c = Gemma3Configuration::decode(json);
  EXPECT_EQ(Gemma3Configuration::decode(c.encode()).encode().dump(), c.encode().dump());
  // The 10.0 given above is not carried along, since the key is not read.
  EXPECT_FALSE(c.encode()["text_config"].contains("rope_theta"));
}

TEST(Gemma3Configuration, ConfigurationsNoModelCanBeBuiltFromAreRefused) {
  struct Case {
    const char* name;
    std::function<void(PlainValue&)> edit;
    const char* message;
  };
  // The limits follow from the fixture: 5 is not a square, and 25 is one but needs 5 patches a
  // side where the tower has 4.
  const std::vector<Case> cases{
      {"heads not dividing the width", [](PlainValue& j) { j["vision_config"]["num_attention_heads"] = 3; },
       "The input feature dimensions should be divisible by the number of heads"},
      {"no vision heads", [](PlainValue& j) { j["vision_config"]["num_attention_heads"] = 0; },
       "The input feature dimensions should be divisible by the number of heads"},
      {"patch size 0", [](PlainValue& j) { j["vision_config"]["patch_size"] = 0; }, "patch_size"},
      {"no soft tokens", [](PlainValue& j) { j["mm_tokens_per_image"] = 0; }, "mm_tokens_per_image must be positive"},
      {"a soft-token count that is not a square", [](PlainValue& j) { j["mm_tokens_per_image"] = 5; },
       "must be a square number, got 5"},
      {"more soft tokens than patches", [](PlainValue& j) { j["mm_tokens_per_image"] = 25; }, "4 patches a side"},
      {"no key/value heads", [](PlainValue& j) { j["text_config"]["num_key_value_heads"] = 0; },
       "num_key_value_heads must be positive"},
      {"a window below 1", [](PlainValue& j) { j["text_config"]["sliding_window"] = 0; }, "sliding_window"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PlainValue json = gemma3MinimalConfig();
    // Edits a fresh copy, so no case inherits the fault of another.
    c.edit(json);
    try {
      gemma3Create(json);
      ADD_FAILURE() << "created";
    } catch (const LMCommon::ModelFactoryError& e) {
      // An exception of another type is not caught here and fails the test as a whole.
      EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
    }
  }
  // Fewer layers than the pattern: every layer slides and the model runs.
  PlainValue short_ = gemma3MinimalConfig();
  // With two layers index 5 is never reached, so there is no global layer to rely on.
  short_["text_config"]["num_hidden_layers"] = 2;
  const auto model = std::dynamic_pointer_cast<Gemma3>(gemma3Create(short_));
  ASSERT_TRUE(model);
  std::map<std::string, arrays::Array> weights;
  // Zeros are enough because only the output shape is checked, and they avoid random
  // initialization of the large embedding.
  for (const auto& [key, placeholder] : model->flattenedParameters()) weights[key] = arrays::zeros(placeholder.shape());
  model->update(weights);
  auto caches = model->newCache(nullptr);
  EXPECT_EQ(caches.size(), 2u);
  EXPECT_EQ(model->callAsFunction(arrays::Array(std::vector<std::int32_t>{1, 2, 3}, {1, 3}), &caches).shape(),
            (arrays::Shape{1, 3, 262208}));

  // A missing key fails in decoding, before any model is built, so the error type differs from the
  // cases above.
  for (const char* key : {"mm_tokens_per_image", "text_config", "vision_config"}) {
    PlainValue json = gemma3MinimalConfig();
    json.erase(key);
    EXPECT_THROW(gemma3Create(json), LMCommon::DecodingError) << key;
  }
  // The window has no default, unlike the head counts, so leaving it out is an error.
  PlainValue noWindow = gemma3MinimalConfig();
  noWindow["text_config"].erase("sliding_window");
  EXPECT_THROW(gemma3Create(noWindow), LMCommon::DecodingError);
}
