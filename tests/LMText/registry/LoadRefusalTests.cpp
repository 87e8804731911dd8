// Every text family of the registry, from the config.json of its tiny folder:
// what the runtime cannot serve is refused when the model is created, and the
// refusal names the key and the value at fault (an unknown rotary kind, a
// window of no positions on a family whose layers slide, an activation or a
// rotary kind the family does not have).
#include "FamilyTestSupport.hpp"
#include "families/latent/LatentFixtures.hpp"
#include "families/moe/RoutedMoEFixtures.hpp"

#include <LMText/registry/LLMTypeRegistry.hpp>

#include <LMCommon/json/DecodingError.hpp>
#include <LMCommon/models/ModelFactoryError.hpp>

#include <tinymodel/TinyModel.hpp>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

using namespace LMTextTesting;
using LMCommon::ModelFactoryError;
using LMCommon::PlainValue;

namespace {

struct BadValue {
  const char* members;
  // Each appears in the refusal.
  std::vector<std::string> named;
};

// Refused by every family.
const std::vector<BadValue> everyFamily = {
    {R"({"rope_scaling": {"type": "bogus", "factor": 2.0}})", {"rope_scaling", "'bogus'"}},
    {R"({"rope_scaling": {"rope_type": "bogus", "factor": 2.0}})", {"rope_scaling", "'bogus'"}},
};

// Refused by the families that read these keys.
const std::map<std::string, std::vector<BadValue>> ownKeys = {
    {"afmoe", {{R"({"sliding_window": 0})", {"sliding_window", "0"}}}},
    {"baichuan_m1", {{R"({"sliding_window": 0})", {"sliding_window", "0"}}}},
    {"exaone4", {{R"({"sliding_window": 0})", {"sliding_window", "0"}}}},
    {"gemma",
     {{R"({"hidden_activation": "relu"})", {"hidden_activation", "'relu'"}},
      {R"({"hidden_activation": null, "hidden_act": "swish"})", {"hidden_act", "'swish'"}}}},
    {"gemma2",
     {{R"({"sliding_window": 0})", {"sliding_window", "0"}},
      {R"({"hidden_activation": "relu"})", {"hidden_activation", "'relu'"}}}},
    {"gemma3", {{R"({"sliding_window": 0})", {"sliding_window", "0"}}}},
    {"gemma3_text", {{R"({"sliding_window": 0})", {"sliding_window", "0"}}}},
    {"gemma4_text", {{R"({"sliding_window": 0})", {"sliding_window", "0"}}}},
    {"gemma4", {{R"({"sliding_window": 0})", {"sliding_window", "0"}}}},
    {"gpt_oss", {{R"({"sliding_window": 0})", {"sliding_window"}}}},
    {"mimo_v2_flash", {{R"({"sliding_window_size": 0})", {"sliding_window_size", "0"}}}},
    {"mistral3", {{R"({"sliding_window": 0})", {"sliding_window", "0"}}}},
    {"olmo3", {{R"({"sliding_window": -4})", {"sliding_window", "-4"}}}},
    {"phi3",
     {{R"({"rope_scaling": {"type": "yarn", "factor": 2.0}})", {"rope_scaling", "'yarn'"}},
      {R"({"rope_scaling": {"type": "dynamic", "factor": 2.0}})", {"rope_scaling", "'dynamic'"}}}},
};

// The tiny folder of a registry type: its own family, or the family whose
// layout a second type shares.
tinymodel::TinyModelOptions optionsFor(const std::string& type) {
  static const std::map<std::string, std::string> sharedLayouts = {
      {"mistral", "llama"},        {"acereason", "qwen2"},    {"gemma3_text", "gemma3"},
      {"qwen3_5_text", "qwen3_5"}, {"gemma4", "gemma4_text"}, {"gemma4_unified", "gemma4_text"}};
  tinymodel::TinyModelOptions options;
  const auto shared = sharedLayouts.find(type);
  const auto family = tinymodel::familyFromName(shared == sharedLayouts.end() ? type : shared->second);
  if (!family) throw std::runtime_error("no tiny folder for " + type);
  options.family = *family;
  options.modelType = type;
  return options;
}

// The config.json of a registry type's tiny folder.
std::string baseConfigFor(const std::string& type) {
  for (const char* routed : {"afmoe", "bailing_moe", "glm4_moe", "minimax", "mimo_v2_flash"})
    if (type == routed) return routedConfigJSON({.modelType = type});
  for (const char* latent : {"deepseek_v2", "deepseek_v3", "glm4_moe_lite"})
    if (type == latent) return latentConfigJSON({.modelType = type});
  return tinymodel::configJSON(optionsFor(type));
}

std::vector<std::string> registryTypes() {
  std::vector<std::string> types;
  for (const auto& [type, creator] : LMText::LLMTypeRegistry::creators()) types.push_back(type);
  return types;
}

// The refusal as the model factory reports it, or "no error".
std::string refusal(const std::string& type, const PlainValue& config) {
  try {
    LMText::LLMTypeRegistry::creators().at(type)(config.dump());
  } catch (const LMCommon::DecodingError& error) {
    return ModelFactoryError::configurationDecodingError("config.json", type, error).errorDescription();
  } catch (const ModelFactoryError& error) {
    return error.errorDescription();
  }
  return "no error";
}

class FamilyLoadRefusals : public testing::TestWithParam<std::string> {};

std::string typeName(const testing::TestParamInfo<std::string>& info) {
  std::string name;
  for (char c : info.param) name += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
  return name;
}

}  // namespace

TEST_P(FamilyLoadRefusals, BadValuesAreRefusedByNameAndValue) {
  const std::string& type = GetParam();
  const std::string base = baseConfigFor(type);
  ASSERT_EQ(refusal(type, PlainValue::parse(base)), "no error");

  std::vector<BadValue> table = everyFamily;
  if (auto own = ownKeys.find(type); own != ownKeys.end())
    table.insert(table.end(), own->second.begin(), own->second.end());
  for (const BadValue& bad : table) {
    SCOPED_TRACE(bad.members);
    const std::string text = refusal(type, withMembers(base, bad.members));
    for (const auto& part : bad.named) EXPECT_THAT(text, testing::HasSubstr(part));
  }
}

INSTANTIATE_TEST_SUITE_P(Registry, FamilyLoadRefusals, testing::ValuesIn(registryTypes()), typeName);
