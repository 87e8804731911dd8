// The checkpoint test, the quantisation parameters and the flattening of a
// nested text configuration of rotation-quantised folders.
#include <LMCommon/paroquant/ParoQuantConfiguration.hpp>

#include "support/TempDirectory.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fstream>

using namespace LMCommon;

// Both conditions must hold: quant_method spelled exactly "paroquant", and an architectures array
// holding a supported name at any position. The method is compared with its case, so "ParoQuant"
// fails. Wrongly typed fields, broken JSON and empty text give false and must not throw.
TEST(ParoQuantConfiguration, TheCheckpointTestNeedsTheExactMethodAndASupportedArchitectureList) {
  struct Case {
    const char* json;
    bool expected;
  };
  const Case cases[] = {
      {R"({"quantization_config":{"quant_method":"paroquant"},"architectures":["Qwen3_5ForConditionalGeneration"]})",
       true},
      {R"({"quantization_config":{"quant_method":"paroquant"},"architectures":["Qwen3_5MoeForConditionalGeneration"]})",
       true},
      {R"({"quantization_config":{"quant_method":"paroquant"},"architectures":["LlamaForCausalLM","Qwen3_5ForConditionalGeneration"]})",
       true},
      {R"({"quantization_config":{"quant_method":"ParoQuant"},"architectures":["Qwen3_5ForConditionalGeneration"]})",
       false},
      {R"({"quantization_config":{"quant_method":"paroquant"}})", false},
      {R"({"quantization_config":{"quant_method":"paroquant"},"architectures":"Qwen3_5ForConditionalGeneration"})",
       false},
      {R"({"quantization_config":{"quant_method":"paroquant"},"architectures":["LlamaForCausalLM"]})", false},
      {R"({"quantization_config":"paroquant","architectures":["Qwen3_5ForConditionalGeneration"]})", false},
      {R"({"architectures":["Qwen3_5ForConditionalGeneration"]})", false},
      {R"(["quantization_config"])", false},
      {"not json {", false},
      {"", false},
  };
  // The JSON is streamed into the assertion because the rows have no names; a failure then shows
  // which input it came from.
  for (const Case& c : cases) EXPECT_EQ(isParoQuantConfig(c.json), c.expected) << c.json;
}

TEST(ParoQuantConfiguration, AFolderIsTestedThroughItsConfigFileAndAnUnreadableOneIsNot) {
  TestSupport::TempDirectory folder;
  // The folder has no config.json yet, which counts as "not such a model" rather than as an error.
  EXPECT_FALSE(isParoQuantModel(folder.path()));
  // The stream is a temporary, so it is flushed and closed at the end of this statement, before
  // the next check reads the file.
  std::ofstream(folder.path() / "config.json")
      << R"({"quantization_config":{"quant_method":"paroquant"},"architectures":["Qwen3_5ForConditionalGeneration"]})";
  EXPECT_TRUE(isParoQuantModel(folder.path()));
}

TEST(ParoQuantConfiguration, ParametersTakeWholeNumbersAndDefaultEverythingElse) {
  struct Case {
    const char* json;
    std::optional<ParoQuantParameters> expected;
  };
  // The expected triples are bits, group size and krot, with defaults 4, 128 and 8. A fraction,
  // null or array falls back to the default of its own field only. A group size of 0 is a whole
  // number and comes through unchanged; refusing it is left to the installation step. Without a
  // quantization_config object there are no parameters at all, hence nullopt.
  const Case cases[] = {
      {R"({"quantization_config":{"quant_method":"paroquant"}})", ParoQuantParameters{4, 128, 8}},
      {R"({"quantization_config":{"bits":"4","group_size":64}})", ParoQuantParameters{4, 64, 8}},
      {R"({"quantization_config":{"bits":2,"group_size":32,"krot":3}})", ParoQuantParameters{2, 32, 3}},
      {R"({"quantization_config":{"bits":3.5,"group_size":null,"krot":[1]}})", ParoQuantParameters{4, 128, 8}},
      {R"({"quantization_config":{"group_size":0}})", ParoQuantParameters{4, 0, 8}},
      {R"({"quantization_config":"paroquant"})", std::nullopt},
      {R"({"bits":4})", std::nullopt},
      {R"([1, 2])", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(readParoQuantParameters(c.json), c.expected) << c.json;
  // Truncated JSON throws here, unlike in isParoQuantConfig, which answers false for text it
  // cannot parse.
  EXPECT_THROW(readParoQuantParameters("{\"quantization_config\": "), nlohmann::json::parse_error);
}

TEST(ParoQuantConfiguration, FlatteningLetsTheTextSettingsWinExceptTheTopLevelModelType) {
  // The two levels disagree on model_type, hidden_size and quantization_config, while vocab_size
  // exists at the top only, so each assertion below shows which level won.
  const PlainValue top = PlainValue::parse(R"({
    "model_type": "qwen3_5", "hidden_size": 8, "vocab_size": 10,
    "quantization_config": {"quant_method": "paroquant", "bits": 8},
    "text_config": {"model_type": "qwen3_5_text", "hidden_size": 64,
                    "quantization_config": {"quant_method": "paroquant", "group_size": 64}}})");
  const PlainValue flat = flattenTextConfig(top);
  EXPECT_EQ(flat["model_type"], "qwen3_5");
  EXPECT_EQ(flat["hidden_size"], 64);
  EXPECT_EQ(flat["vocab_size"], 10);
  // The nested object replaces the top one whole; the two are not merged key by key.
  EXPECT_EQ(flat["quantization_config"], top["text_config"]["quantization_config"]);
  EXPECT_EQ(flat["text_config"], top["text_config"]);
  // Because of that replacement the top-level bits of 8 are gone: the nested object has only
  // group_size 64, so bits and krot come from the defaults 4 and 8.
  EXPECT_EQ(readParoQuantParameters(flat.dump()), (ParoQuantParameters{4, 64, 8}));

  // Without a top-level type the nested one stays; without a nested object
  // nothing changes.
  PlainValue untyped = top;
  untyped.erase("model_type");
  EXPECT_EQ(flattenTextConfig(untyped)["model_type"], "qwen3_5_text");
  // Here text_config is a string, so there is nothing to lift and the value must come back equal.
  const PlainValue plain = PlainValue::parse(R"({"model_type": "x", "text_config": "y"})");
  EXPECT_EQ(flattenTextConfig(plain), plain);
}
