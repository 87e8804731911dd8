// The vision registries (model types, processor classes, drafters), the known
// vision models, the vision errors and the processor-class record.
#include <LMVision/registry/BaseProcessorConfiguration.hpp>
#include <LMVision/families/qwenvl/MRoPESectionValidation.hpp>
#include <LMVision/registry/VLMDrafterRegistrations.hpp>
#include <LMVision/VLMError.hpp>
#include <LMVision/registry/VLMRegistry.hpp>
#include <LMVision/registry/VLMTypeRegistry.hpp>

#include "VisionTestSupport.hpp"

#include <LMCommon/json/JSON5Reader.hpp>
#include <LMCommon/json/StringOrNumber.hpp>
#include <LMCommon/models/ModelFactoryError.hpp>

#include <tinymodel/TinyModel.hpp>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

using namespace LMVision;
using namespace VisionTesting;
using LMCommon::ModelFactoryError;

namespace {

// Reduces a call to one comparable string. Decoding errors are prefixed because they pass through
// the registries unwrapped; an exception of another kind is not caught and fails the test.
std::string registryFailure(const std::function<void()>& body) {
  try {
    body();
  } catch (const ModelFactoryError& e) {
    return e.errorDescription();
  } catch (const LMCommon::DecodingError& e) {
    return std::string("decoding: ") + LMCommon::decodingErrorText(e);
  }
  return "no error";
}

// Keeps the order of the rows and any repeated key, so a comparison with a list checks both.
std::vector<std::string> keysOf(const auto& rows) {
  std::vector<std::string> keys;
  for (const auto& row : rows) keys.push_back(row.first);
  return keys;
}

// Drafts nothing and hands the last token back. Its tag tells which registered creator was chosen.
class StandInDrafter : public LMCommon::MTPDrafterModel {
 public:
  explicit StandInDrafter(std::string tag) : tag(std::move(tag)) {}
  arrays::Array draftBlock(LMCommon::LanguageModel&, const arrays::Array& lastToken, const arrays::Array&,
                           const LMCommon::SharedKV&, const std::optional<arrays::Array>&, std::int64_t, std::int64_t,
                           const LMCommon::LogitSampler&) override {
    return lastToken;
  }
  std::string tag;
};

// The creator ignores the configuration it is given, so the choice between entries rests on the
// registry's matchers alone. The tag is captured by value because the creator outlives this call.
LMCommon::MTPDrafterModelTypeRegistry::Creator drafter(std::string tag) {
  return [tag](const std::string&) { return std::make_shared<StandInDrafter>(tag); };
}

// Gives the tag of the drafter the registry made, or the text of its refusal, so both outcomes
// compare as strings. Note that createModel takes the configuration before the type.
std::string drafterTag(LMCommon::MTPDrafterModelTypeRegistry& registry, const std::string& type,
                       const std::string& config) {
  try {
    auto made = run(registry.createModel(config, type));
    return dynamic_cast<StandInDrafter&>(*made).tag;
  } catch (const ModelFactoryError& e) {
    return e.errorDescription();
  }
}

}  // namespace

// The lists are compared whole and in order, so adding, removing or moving a row means changing
// them here too.
TEST(VLMTypeRegistry, TheTablesHoldTheFamiliesBuiltSoFarInOrder) {
  // Each vision family adds its rows; the tables grow to the 20 model types
  // and 15 processor classes.
  EXPECT_EQ(keysOf(VLMTypeRegistry::rows()),
            (std::vector<std::string>{"qwen2_vl",     "qwen2_5_vl",  "qwen3_vl",    "qwen3_vl_moe", "gemma3",
                                      "qwen3_5",      "qwen3_5_moe", "gemma4",      "lfm2_vl",      "lfm2-vl",
                                      "idefics3",     "smolvlm",     "pixtral",     "mistral3",     "glm_ocr",
                                      "muse_glimmer", "fastvlm",     "llava_qwen2", "paligemma",    "gemma4_unified"}));
  EXPECT_EQ(
      keysOf(VLMProcessorTypeRegistry::rows()),
      (std::vector<std::string>{"Qwen2VLProcessor", "Qwen2_5_VLProcessor", "Qwen3VLProcessor", "Gemma3Processor",
                                "Gemma4Processor", "Lfm2VlProcessor", "Idefics3Processor", "SmolVLMProcessor",
                                "PixtralProcessor", "Mistral3Processor", "Glm46VProcessor", "MuseGlimmerProcessor",
                                "FastVLMProcessor", "Gemma4UnifiedProcessor", "PaliGemmaProcessor"}));
}

TEST(VLMTypeRegistry, RunTimeRowsAreFoundByExactKeyAndUnknownKeysAreRefused) {
  auto& types = VLMTypeRegistry::shared();
  run(types.registerModelType("standin_vl", makeVLMModelCreator<StandInVisionConfiguration, StandInVisionModel>()));
  EXPECT_TRUE(run(types.contains("standin_vl")));
  // Neither case nor hyphens are folded, which is why the table carries both "lfm2_vl" and
  // "lfm2-vl".
  EXPECT_FALSE(run(types.contains("STANDIN_VL")));
  EXPECT_FALSE(run(types.contains("standin-vl")));

  // Comments and trailing commas are accepted.
  auto model = run(types.createModel("// vision\n{\"hidden_size\": 3, /* c */}", "standin_vl"));
  // The weight's length follows hidden_size, so the shape {3} proves that the commented text was
  // decoded.
  EXPECT_EQ(dynamic_cast<StandInVisionModel&>(*model).parameter("weight").shape(), (arrays::Shape{3}));
  // The key is looked up before the configuration is decoded: an unknown key gives the unsupported
  // error even though "{}" would not decode either. With a known key the same "{}" gives the
  // decoding error.
  EXPECT_EQ(registryFailure([&] { run(types.createModel("{}", "LFM2_VL")); }), "Unsupported model type: LFM2_VL");
  EXPECT_EQ(registryFailure([&] { run(types.createModel("{}", "standin_vl")); }),
            "decoding: Missing field 'hidden_size'");

  auto& processors = VLMProcessorTypeRegistry::shared();
  run(processors.registerProcessorType("StandInProcessor",
                                       makeVLMProcessorCreator<StandInProcessorConfiguration, StandInProcessor>()));
  // The tokenizer is null because only the decoded configuration is examined.
  auto processor = run(processors.createModel("{image_size: 448,}", "StandInProcessor", nullptr));
  EXPECT_EQ(dynamic_cast<StandInProcessor&>(*processor).configuration.imageSize, 448);
  EXPECT_EQ(registryFailure([&] { run(processors.createModel("{}", "standinprocessor", nullptr)); }),
            "Unsupported processor type: standinprocessor");
}

TEST(VLMTypeRegistry, RegistrationReplacesAKeyOrAppendsAMatchingEntry) {
  VLMModelTypeRegistry types;
  // Makes creators that ignore the configuration and give a weight of fixed length, so the length
  // found later tells which entry ran.
  auto sized = [](std::int64_t size) {
    return [size](const std::string&) {
      StandInVisionConfiguration configuration;
      configuration.hiddenSize = size;
      return std::make_shared<StandInVisionModel>(configuration);
    };
  };
  // The configuration serves only as input to the matchers here: "second" is no valid JSON, but
  // none of these creators reads it.
  auto sizeOf = [&](const std::string& config) {
    return dynamic_cast<StandInVisionModel&>(*run(types.createModel(config, "t"))).parameter("weight").shape()[0];
  };
  run(types.registerModelType("t", sized(1)));
  // With a matcher the entry is added behind those already under the key; without one,
  // registration clears the key first. Entries are tried in order and the first that accepts is
  // used.
  run(types.registerModelType(
      "t", [](const std::string& c) { return c == "second"; }, sized(2)));
  // The unconditional first entry keeps precedence over the appended one.
  EXPECT_EQ(sizeOf("second"), 1);
  run(types.registerModelType(
      "t", [](const std::string& c) { return c == "second"; }, sized(2)));
  run(types.registerModelType("t", sized(5)));  // replaces both
  // Had the earlier conditional entries survived, the one for "second" would answer first and give
  // 2. The 5 shows that they are gone.
  EXPECT_EQ(sizeOf("second"), 5);
  // A key whose entries all decline is unsupported.
  run(types.registerModelType(
      "u", [](const std::string&) { return false; }, sized(2)));
  // The key exists, but its only entry declines, and the error is the same as for a key that was
  // never registered.
  EXPECT_EQ(registryFailure([&] { run(types.createModel("{}", "u")); }), "Unsupported model type: u");
}

TEST(VLMTypeRegistry, TheMRoPESectionCheckHasTheTableOfReasons) {
  const std::string prefix = "Invalid model configuration: Qwen2VLConfiguration.text_config.rope_scaling: ";
  // The first of two checks: the value must be readable as integers at all. An absent rope_scaling
  // or mrope_section ends here too, as do the text, the fraction 2.5 and the boolean.
  const std::string notIntegers = "mrope_section must be an array of integers";
  // The second check concerns count and sign. A bare 16 ends here and not at the first check, so a
  // single integer is taken as a section with too few entries. A zero or a negative among three
  // values is refused as well.
  const std::string notThree = "mrope_section must contain three positive integers";
  const struct {
    const char* textConfig;
    // Empty for the one section that is accepted, [16, 24, 24].
    std::string reason;
  } cases[] = {
      {"{}", notIntegers},
      {"{rope_scaling: {type: 'mrope'}}", notIntegers},
      {"{rope_scaling: {mrope_section: 'abc'}}", notIntegers},
      {"{rope_scaling: {mrope_section: 2.5}}", notIntegers},
      {"{rope_scaling: {mrope_section: [1.5, 2, 3]}}", notIntegers},
      {"{rope_scaling: {mrope_section: true}}", notIntegers},
      {"{rope_scaling: {mrope_section: 16}}", notThree},
      {"{rope_scaling: {mrope_section: [16, 24]}}", notThree},
      {"{rope_scaling: {mrope_section: [16, 24, 24, 8]}}", notThree},
      {"{rope_scaling: {mrope_section: [16, 0, 24]}}", notThree},
      {"{rope_scaling: {mrope_section: [16, -1, 24]}}", notThree},
      {"{rope_scaling: {mrope_section: [16, 24, 24]}}", ""},
  };
  VLMModelTypeRegistry types;
  run(types.registerModelType("qwen2_vl", makeVLMModelCreator<StandInVisionConfiguration, StandInVisionModel>()));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.textConfig);
    const std::string config = std::string("{hidden_size: 2, check_rope: true, text_config: ") + c.textConfig + "}";
    EXPECT_EQ(registryFailure([&] { run(types.createModel(config, "qwen2_vl")); }),
              c.reason.empty() ? "no error" : prefix + c.reason);
  }
  // The Qwen2.5-VL label.
  EXPECT_EQ(registryFailure([] { validateQwen25VLRopeScaling(std::nullopt); }),
            "Invalid model configuration: Qwen25VLConfiguration.text_config.rope_scaling: " + notIntegers);
}

TEST(VLMTypeRegistry, EveryVisionFamilyRefusesAnUnknownRotaryKindByName) {
  for (const auto family : {tinymodel::Family::qwen2VL, tinymodel::Family::qwen25VL, tinymodel::Family::gemma3}) {
    tinymodel::TinyModelOptions options;
    options.family = family;
    options.headDimensions = 16;
    // Gemma 3 stands for its vision-language folder.
    auto config =
        LMCommon::PlainValue::parse(family == tinymodel::Family::gemma3 ? tinymodel::gemma3VisionConfigJSON(options)
                                                                        : tinymodel::configJSON(options));
    const std::string type = config.at("model_type");
    SCOPED_TRACE(type);
    // The lambda returns a copy of the creator, and the const reference keeps that copy alive for
    // the rest of the loop body. A type without a row throws here, outside registryFailure, and so
    // fails the test.
    const auto& create = [&] {
      for (auto& [key, creator] : VLMTypeRegistry::rows())
        if (key == type) return creator;
      throw std::runtime_error("no row");
    }();
    // The untouched configuration has to build first. Otherwise a refusal below could stem from
    // something other than the rotary kind.
    EXPECT_EQ(registryFailure([&] { create(config.dump()); }), "no error");
    // The empty string stands for the top level of config.json. Both places must be checked, since
    // a rotary kind can be given in either.
    for (const char* level : {"", "text_config"}) {
      auto bad = config;
      // Each round changes a fresh copy, so only one level is bad at a time and the message must
      // name that level.
      auto& where = *level ? bad[level] : bad;
      where["rope_scaling"] = {{"type", "bogus"}, {"mrope_section", {1, 1, 1}}};
      // For "text_config" the expected text reads "text_config.rope_scaling.type is 'bogus'", and
      // for the top level the prefix is left out.
      EXPECT_EQ(registryFailure([&] { create(bad.dump()); }),
                "Invalid model configuration: " + std::string(*level ? "text_config." : "") +
                    "rope_scaling.type is 'bogus', a rotary kind this runtime does not know");
    }
  }
}

// Only a JSON object with at least one member counts. The model type has no influence, and text
// that does not parse gives false and not an exception, so the matcher can be run on any
// configuration.
TEST(VLMDrafterRegistrations, TheVisionMatcherWantsANonEmptyVisionConfiguration) {
  const struct {
    const char* config;
    bool matches;
  } cases[] = {
      {R"({"vision_config": {"depth": 2}})", true},
      {R"({"model_type": "qwen3_5", "vision_config": {}})", false},
      {R"({"vision_config": [1]})", false},
      {R"({"vision_config": "yes"})", false},
      {R"({"text_config": {"depth": 2}})", false},
      {"{}", false},
      {"[]", false},
      {"not json {", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(hasVisionConfiguration(c.config), c.matches) << c.config;
}

TEST(VLMDrafterRegistrations, QwenEntriesFollowTheTextOnesAndGemmaEntriesReplaceTheirKeys) {
  LMCommon::MTPDrafterModelTypeRegistry registry;
  // The text side's entry for the same key, with the opposite test.
  run(registry.registerModelType(
      "qwen3_5", [](const std::string& c) { return !hasVisionConfiguration(c); }, drafter("text")));
  run(registry.registerModelType("gemma4_assistant", drafter("old")));
  // Small tables are passed in place of the real rows, so that the tags show which entry was used.
  run(Qwen35VLMMTPRegistration::registerDrafters(
      registry, {{"qwen3_5", drafter("vision")}, {"qwen3_5_mtp", drafter("vision mtp")}}));
  // These entries carry no matcher, so the "old" creator under the same key is replaced and not
  // kept in front.
  run(Gemma4AssistantRegistration::registerDrafters(registry, {{"gemma4_assistant", drafter("assistant")}}));

  const std::string vision = R"({"vision_config": {"depth": 1}})";
  EXPECT_EQ(drafterTag(registry, "qwen3_5", vision), "vision");
  // An empty vision_config counts as none, so the vision entry declines and the text entry takes
  // the model.
  EXPECT_EQ(drafterTag(registry, "qwen3_5", R"({"vision_config": {}})"), "text");
  EXPECT_EQ(drafterTag(registry, "qwen3_5_mtp", vision), "vision mtp");
  // This key has only a vision entry here. Text that does not parse makes its matcher decline, and
  // with no text entry to fall back on the type is unsupported.
  EXPECT_EQ(drafterTag(registry, "qwen3_5_mtp", "not json"), "Unsupported model type: qwen3_5_mtp");
  EXPECT_EQ(drafterTag(registry, "gemma4_assistant", "{}"), "assistant");
  // The Qwen3.5 rows are its three keys; the Gemma 4 rows its two.
  std::vector<std::string> qwenKeys, gemmaKeys;
  // Called without a table, registration would have to rely on these rows, so their keys and order
  // are fixed here.
  for (const auto& row : Qwen35VLMMTPRegistration::rows()) qwenKeys.push_back(row.first);
  EXPECT_EQ(qwenKeys, (std::vector<std::string>{"qwen3_5", "qwen3_5_mtp", "qwen3_5_moe"}));
  for (const auto& row : Gemma4AssistantRegistration::rows()) gemmaKeys.push_back(row.first);
  EXPECT_EQ(gemmaKeys, (std::vector<std::string>{"gemma4_assistant", "gemma4_unified_assistant"}));
}

TEST(VLMRegistry, KnowsTheEighteenModelsInOrderWithTheirConventions) {
  const auto all = VLMRegistry::all();
  // Extra end-of-sequence tokens as text, one set per chat format: q for the Qwen models, g3 for
  // Gemma 3 and g4 for Gemma 4.
  const std::set<std::string> q{"<|im_end|>"}, g3{"<end_of_turn>"}, g4{"<turn|>"}, none{};
  const std::string describe = "Describe the image in English";
  const struct {
    const char* id;
    std::string prompt;
    std::set<std::string> extra;
  } expected[] = {
      {"mlx-community/paligemma-3b-mix-448-8bit", describe, none},
      {"mlx-community/Qwen2-VL-2B-Instruct-4bit", describe, q},
      {"mlx-community/Qwen2.5-VL-3B-Instruct-4bit", describe, q},
      {"lmstudio-community/Qwen3-VL-4B-Instruct-MLX-4bit", describe, q},
      {"mlx-community/Qwen3-VL-4B-Instruct-8bit", "Write a haiku about programming.", q},
      {"mlx-community/SmolVLM-Instruct-4bit", describe, none},
      {"mlx-community/gemma-3-4b-it-qat-4bit", describe, g3},
      {"mlx-community/gemma-3-12b-it-qat-4bit", describe, g3},
      {"mlx-community/gemma-3-27b-it-qat-4bit", describe, g3},
      {"mlx-community/gemma-4-e2b-it-4bit", describe, g4},
      {"mlx-community/gemma-4-e4b-it-4bit", describe, g4},
      {"mlx-community/gemma-4-26b-a4b-it-4bit", describe, g4},
      {"mlx-community/gemma-4-31b-it-4bit", describe, g4},
      {"HuggingFaceTB/SmolVLM2-500M-Video-Instruct-mlx",
       "What is the main action or notable event happening in this segment? Describe it in one brief sentence.", none},
      {"mlx-community/FastVLM-0.5B-bf16", "Describe this image in detail.", none},
      {"mlx-community/Qwen3.5-27B-4bit", describe, q},
      {"mlx-community/Qwen3.5-35B-A3B-4bit", describe, q},
      {"mlx-community/Muse-Glimmer-30B-4bit", describe, {"<|eot|>", "<|end_of_text|>"}},
  };
  // Stops the test on a different count, because the loop indexes expected with the registry's
  // size and would run past its end if a model were added.
  ASSERT_EQ(all.size(), std::size(expected));
  for (std::size_t i = 0; i < all.size(); ++i) {
    SCOPED_TRACE(expected[i].id);
    // The expected ids carry the revision "main", which an entry has unless it states another.
    EXPECT_EQ(all[i].id, LMCommon::ModelConfiguration::Identifier::id(expected[i].id, "main"));
    EXPECT_EQ(all[i].defaultPrompt, expected[i].prompt);
    EXPECT_EQ(all[i].extraEOSTokens, expected[i].extra);
    EXPECT_FALSE(all[i].tokenizerSource);
    EXPECT_FALSE(all[i].stopStrings);
    // End tokens of known models are given as text in extraEOSTokens. The numeric ids stay empty
    // here, and a load takes them from the folder.
    EXPECT_TRUE(all[i].eosTokenIds.empty());
    // Index 17 is the last of the eighteen entries and the only one that states a tool call format
    // and a reasoning configuration. Placing a model before it means changing this index.
    EXPECT_EQ(all[i].toolCallFormat.has_value(), i == 17);
    EXPECT_EQ(all[i].reasoningConfig.has_value(), i == 17);
    EXPECT_TRUE(VLMRegistry::shared().contains(expected[i].id));
  }
  const auto& muse = all[17];
  EXPECT_EQ(muse.toolCallFormat, LMCommon::ToolCallFormat::atem);
  // The comparison covers the whole record, so a field not set here must have its default value in
  // the registry entry too.
  LMCommon::ReasoningConfig reasoning;
  reasoning.startDelimiter = "to=self<|message|>";
  reasoning.endDelimiter = "<|eom|>";
  reasoning.promptStrategy = LMCommon::ReasoningPromptStrategy::none();
  reasoning.isSpecialToken = true;
  EXPECT_EQ(muse.reasoningConfig, reasoning);
}

TEST(VLMRegistry, TheThreeExtraConstantsAreNotInTheSharedRegistry) {
  // Pointers let the loop go over the constants themselves without copying them.
  for (const auto* constant : {&VLMRegistry::lfm25VL_1_6B_4bit(), &VLMRegistry::lfm2VL_1_6B_4bit(),
                               &VLMRegistry::ministral3_3B_instruct_2512_4bit()}) {
    const std::string name = constant->name();
    SCOPED_TRACE(name);
    EXPECT_EQ(constant->defaultPrompt, "");
    // Being a named constant does not make a model known. The lookup below gives a configuration
    // built from the name alone, so whatever else the constant holds is not found through the
    // registry.
    EXPECT_FALSE(VLMRegistry::shared().contains(name));
    // A lookup makes up a plain configuration, as for any unknown id.
    EXPECT_EQ(VLMRegistry::shared().configuration(name), LMCommon::ModelConfiguration(name));
  }
  // Spells out one full id, since the loop takes the names from the constants and would not notice
  // a wrong one.
  EXPECT_EQ(VLMRegistry::lfm2VL_1_6B_4bit().name(), "mlx-community/LFM2-VL-1.6B-4bit");
}

TEST(VLMError, DescribesEachCaseAndComparesByCaseAndText) {
  const struct {
    VLMError error;
    // Cases with a text end in it, and an empty text leaves the bare prefix "Processing error: ".
    // The others have a fixed sentence.
    const char* text;
  } cases[] = {
      {VLMError::imageProcessingFailure("bad extent"), "Failed to process the image: bad extent"},
      {VLMError::processing(""), "Processing error: "},
      {VLMError::imageRequired(), "An image is required for this operation."},
      {VLMError::maskRequired(), "An image mask is required for this operation."},
      {VLMError::singleImageAllowed(), "Only a single image is allowed for this operation."},
      {VLMError::singleVideoAllowed(), "Only a single video is allowed for this operation."},
      {VLMError::singleMediaTypeAllowed(), "Only a single media type (image or video) is allowed for this operation."},
      {VLMError::noVideoTrackFound(), "Video file has no video tracks."},
      {VLMError::videoNotDecodable(), "Video file not decodable."},
  };
  for (const auto& c : cases) EXPECT_EQ(c.error.errorDescription(), c.text);
  EXPECT_NE(VLMError::imageRequired(), VLMError::maskRequired());
  EXPECT_EQ(VLMError::processing("a"), VLMError::processing("a"));
  EXPECT_NE(VLMError::processing("a"), VLMError::processing("b"));
  // The same text under another case is unequal, so both parts must agree.
  EXPECT_NE(VLMError::processing("a"), VLMError::imageProcessingFailure("a"));
}

TEST(BaseProcessorConfiguration, NeedsTheProcessorClassAsText) {
  // Goes through the JSON5 reader first and then the record, the two steps a configuration file
  // takes.
  auto decode = [](const char* json) { return BaseProcessorConfiguration::decode(LMCommon::JSON5Reader::parse(json)); };
  // The additional "size" key is ignored, so a full processor file can be decoded just to learn
  // its class.
  EXPECT_EQ(decode(R"({"processor_class": "Qwen2VLProcessor", "size": 3})").processorClass, "Qwen2VLProcessor");
  EXPECT_EQ(registryFailure([&] { decode("{}"); }), "decoding: Missing field 'processor_class'");
  // A number is not turned into text: 5 is a type mismatch, kept apart from the missing field that
  // "{}" gives.
  EXPECT_EQ(registryFailure([&] { decode(R"({"processor_class": 5})"); }),
            "decoding: Type mismatch at 'processor_class'");
  // Encoding writes the class and nothing else, so other keys of a decoded file do not come back.
  EXPECT_EQ(BaseProcessorConfiguration{"X"}.encode().dump(), R"({"processor_class":"X"})");
}
