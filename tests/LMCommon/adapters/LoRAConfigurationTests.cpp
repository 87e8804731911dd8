/*
 * Decodes two kinds of adapter configuration from JSON, writes them back and checks the errors for
 * bad input. An error is judged by its coding path, which names the place in the document, as well
 * as by its text. Both kinds accept a dropout from 0 up to but not including 1.
 */
#include <LMCommon/json/DecodingError.hpp>
#include <LMCommon/adapters/LoRAConfiguration.hpp>
#include <LMCommon/adapters/PEFTAdapterConfiguration.hpp>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

using namespace LMCommon;
using testing::HasSubstr;

namespace {

// The text is spliced in right after "scale", so it must be empty or start with a comma. The
// "extra" key shows that unknown keys are ignored.
std::string withParameters(const std::string& parameters, const std::string& type = "lora") {
  return R"({"num_layers": 4, "fine_tune_type": ")" + type +
         R"(", "extra": 1, "lora_parameters": {"rank": 8, "scale": 20.0)" + parameters + "}}";
}

}  // namespace

TEST(LoRAConfiguration, DecodesTheFolderConfiguration) {
  LoRAConfiguration c = LoRAConfiguration::fromJSON(withParameters(R"(, "keys": ["self_attn.q_proj"], "other": 2)"));
  EXPECT_EQ(c.numLayers, 4);
  EXPECT_EQ(c.fineTuneType, LoRAConfiguration::FineTuneType::lora);
  EXPECT_EQ(c.loraParameters.rank, 8);
  EXPECT_EQ(c.loraParameters.scale, 20.0f);
  EXPECT_EQ(c.loraParameters.dropout, 0.0f);
  EXPECT_EQ(c.loraParameters.keys, (std::vector<std::string>{"self_attn.q_proj"}));
  EXPECT_EQ(LoRAConfiguration::fromJSON(withParameters("", "dora")).fineTuneType,
            LoRAConfiguration::FineTuneType::dora);
  // An explicit null counts as absent: there are no keys, and the null dropout is accepted.
  EXPECT_FALSE(LoRAConfiguration::fromJSON(withParameters(R"(, "keys": null, "dropout": null)")).loraParameters.keys);
  // An empty list is kept as a list and is not the same as no keys.
  EXPECT_EQ(LoRAConfiguration::fromJSON(withParameters(R"(, "keys": [])")).loraParameters.keys,
            std::vector<std::string>{});
}

TEST(LoRAConfiguration, RefusesBadValues) {
  struct Case {
    std::string json;
    // Keys from the root down to the bad value. A missing key is reported at the object that lacks
    // it, so a missing "rank" gives {"lora_parameters"} and a missing "num_layers" gives an empty
    // path.
    std::vector<std::string> path;
    std::string description;
  };
  const std::vector<Case> cases{
      {withParameters(R"(, "dropout": 1)"), {"lora_parameters", "dropout"}, "LoRA dropout must be in the range [0, 1)"},
      {withParameters(R"(, "dropout": 1.5)"),
       {"lora_parameters", "dropout"},
       "LoRA dropout must be in the range [0, 1)"},
      {withParameters(R"(, "dropout": -0.1)"),
       {"lora_parameters", "dropout"},
       "LoRA dropout must be in the range [0, 1)"},
      // The dropout is checked before the keys are read.
      {withParameters(R"(, "dropout": 2, "keys": 3)"), {"lora_parameters", "dropout"}, "LoRA dropout must be"},
      {withParameters("", "LoRA"), {"fine_tune_type"}, "LoRA"},
      {R"({"num_layers": -1, "fine_tune_type": "lora", "lora_parameters": {"rank": 1, "scale": 1}})",
       {"num_layers"},
       "negative"},
      {R"({"fine_tune_type": "lora", "lora_parameters": {"rank": 1, "scale": 1}})", {}, ""},
      {withParameters(R"(, "keys": "q_proj")"), {"lora_parameters", "keys"}, ""},
      {R"({"num_layers": 1, "fine_tune_type": "lora", "lora_parameters": {"scale": 1}})", {"lora_parameters"}, ""},
      {"{\"num_layers\": 1, // comment\n}", {}, "not valid JSON"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    try {
      LoRAConfiguration::fromJSON(c.json);
      // Reached only if bad input was decoded; it ends the whole test, so later cases do not run.
      FAIL() << "decoded";
    } catch (const DecodingError& e) {
      EXPECT_EQ(e.codingPath(), c.path);
      // Only part of the message has to match, so a case can name just the word that matters.
      EXPECT_THAT(e.description(), HasSubstr(c.description));
    }
  }
  // Just below the excluded upper bound of 1, so it must be accepted.
  EXPECT_NO_THROW(LoRAConfiguration::fromJSON(withParameters(R"(, "dropout": 0.999)")));
}

TEST(LoRAConfiguration, WritesDropoutAlwaysAndKeysOnlyWhenPresent) {
  LoRAConfiguration c(2, LoRAConfiguration::FineTuneType::dora, LoRAConfiguration::LoRAParameters(4, 0.1f));
  // The scale must be written as 0.1 and not as the longer decimal that a float shows once widened
  // to double. The unset keys leave no entry, while the dropout is written even at 0.
  EXPECT_EQ(c.encode().dump(),
            R"({"num_layers":2,"fine_tune_type":"dora","lora_parameters":{"rank":4,"scale":0.1,"dropout":0.0}})");
  // With keys set, encoding and decoding again must give an equal configuration.
  c.loraParameters.keys = std::vector<std::string>{"mlp"};
  EXPECT_EQ(LoRAConfiguration::fromJSON(c.encode().dump()), c);
}

TEST(PEFTAdapterConfiguration, DefaultsAndChecks) {
  // The three null fields take their defaults, and "bias" is ignored, so it is absent from the
  // encoded text below. The whole number 16 comes back as 16.0.
  PEFTAdapterConfiguration c = PEFTAdapterConfiguration::fromJSON(
      R"({"r": 8, "lora_alpha": 16, "target_modules": ["q_proj"], "peft_type": null, "lora_dropout": null, "use_dora": null, "bias": "none"})");
  EXPECT_EQ(c.peftType, "LORA");
  EXPECT_EQ(c.loraDropout, 0.0f);
  EXPECT_FALSE(c.useDora);
  EXPECT_EQ(
      c.encode().dump(),
      R"({"peft_type":"LORA","r":8,"lora_alpha":16.0,"lora_dropout":0.0,"target_modules":["q_proj"],"use_dora":false})");

  for (const char* dropout : {"0", "0.999"})
    EXPECT_NO_THROW(PEFTAdapterConfiguration::fromJSON(
        std::string(R"({"r": 8, "lora_alpha": 16, "target_modules": [], "lora_dropout": )") + dropout + "}"));
  // Both sides of the range are tried: 1 is itself excluded, and -0.1 lies below zero.
  for (const char* dropout : {"1", "-0.1"}) {
    try {
      PEFTAdapterConfiguration::fromJSON(
          std::string(R"({"r": 8, "lora_alpha": 16, "target_modules": [], "lora_dropout": )") + dropout + "}");
      FAIL() << dropout;
    } catch (const DecodingError& e) {
      EXPECT_EQ(e.codingPath(), std::vector<std::string>{"lora_dropout"});
      EXPECT_EQ(e.description(), "PEFT LoRA dropout must be in the range [0, 1)");
    }
  }
  // A single string is not taken as a list of one module.
  EXPECT_THROW(PEFTAdapterConfiguration::fromJSON(R"({"r": 8, "lora_alpha": 16, "target_modules": "q_proj"})"),
               DecodingError);
  // "r" has no default, so leaving it out is an error.
  EXPECT_THROW(PEFTAdapterConfiguration::fromJSON(R"({"lora_alpha": 16, "target_modules": []})"), DecodingError);
}
