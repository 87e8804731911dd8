/*
 * Loads small model folders from scratch storage through LLMModelFactory and checks the context
 * that comes back or the error that is thrown. ModelFolder writes the files, Factory holds the
 * registries and the loader and waits for the load, and the tests compare configuration, weights,
 * processor output and tool call format. Extra or spoiled files have to be written before load,
 * which reads them from the folder. The final test works on the process-wide trampoline table
 * instead and empties its entry again at the end.
 */
#include <LMText/registry/LLMModelFactory.hpp>

#include "TextTestSupport.hpp"

#include <LMText/LLMModel.hpp>
#include <LMText/registry/LLMRegistry.hpp>
#include <LMText/LLMUserInputProcessor.hpp>

#include <LMCommon/json/ConfigurationDecoding.hpp>
#include <LMCommon/models/ModelFactoryError.hpp>
#include <LMCommon/models/ModelFactoryRegistry.hpp>

#include <arrays/Arrays.hpp>
#include <arrays/Module.hpp>
#include <arrays/Safetensors.hpp>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

using namespace LMText;
using namespace LMTextTesting;
using LMCommon::ModelFactoryError;
using LMCommon::PlainValue;
using LMCommon::ReasoningConfig;
using LMCommon::ToolCallFormat;

namespace {

struct TinyConfiguration {
  std::int64_t hiddenSize = 0;
  static TinyConfiguration decode(const PlainValue& json) {
    using namespace LMCommon::ConfigurationDecoding;
    requireObject(json, {});
    // readInt does not convert text: with "four" under hidden_size it throws, and the factory then
    // reports config.json as one it failed to parse.
    return {readInt(requireMember(json, "hidden_size", {}), {"hidden_size"})};
  }
};

// One weight of `hidden_size` values; its class always uses the glm4 format
// and think tags, and its templates take no system message.
class TinyTextModel : public LLMModel, public arrays::nn::Module {
 public:
  explicit TinyTextModel(const TinyConfiguration& c) {
    // Zeros only reserve the name and shape; loading replaces them with the file's values. With
    // hidden_size 4 the shape is {4}, so a file holding three values for "weight" is refused.
    setParameter("weight", arrays::zeros({c.hiddenSize}, arrays::Dtype::Float32));
  }
  arrays::Array callAsFunction(const arrays::Array& inputs, Caches*) override { return inputs; }
  std::optional<ToolCallFormat> toolCallFormat() const override { return ToolCallFormat::glm4; }
  std::optional<ReasoningConfig> reasoningConfig() const override {
    return ReasoningConfig::thinkTagsWithEnableThinking();
  }
  std::shared_ptr<const LMCommon::MessageGenerator> messageGenerator(const LMCommon::Tokenizer&) const override {
    return std::make_shared<LMCommon::NoSystemMessageGenerator>();
  }
};

class FixedConventions : public LMCommon::ChatConventionsResolving {
 public:
  // Gives lfm2 where the model class says glm4, so the loaded format shows which of the two won.
  // Other types get no answer.
  std::optional<ToolCallFormat> toolCallFormat(std::string_view, std::string_view type) const override {
    if (type == "tiny") return ToolCallFormat::lfm2;
    return std::nullopt;
  }
};

constexpr const char* chatTemplate = "{% for m in messages %}{{ m.role }}: {{ m.content }} {% endfor %}";

// A model folder with a JSON5 config.json, its weights and a tokenizer.
struct ModelFolder {
  ScratchFolder folder;
  explicit ModelFolder(std::int64_t hiddenSize = 4, const std::string& modelType = "tiny") {
    // The comment line and the trailing comma are legal JSON5 but not plain JSON, so a load
    // succeeds only if the file goes through a JSON5 reader. The end token id 3 is what remains
    // when no generation file supplies others.
    folder.write("config.json", "// a tiny model\n{\"model_type\": \"" + modelType +
                                    "\", \"hidden_size\": " + std::to_string(hiddenSize) + ", \"eos_token_id\": 3,}");
    // Four values are written whatever hiddenSize is, so only a size of 4 matches the model's
    // parameter.
    arrays::saveSafetensors(folder.path() / "model.safetensors",
                            {{"weight", arrays::Array(std::vector<float>{1, 2, 3, 4})}});
    folder.write("tokenizer.json", tinyTokenizerJSON());
    folder.write("tokenizer_config.json", PlainValue{{"chat_template", chatTemplate}}.dump());
  }
  const std::filesystem::path& path() const { return folder.path(); }
};

struct Factory {
  TextModelTypeRegistry types{{{"tiny", makeModelCreator<TinyConfiguration, TinyTextModel>()}}};
  LMCommon::AbstractModelRegistry known;
  LMCommon::ChatConventionsRegistry conventions;
  // Members are initialised in declaration order, so the three registries it takes must stay above
  // it. A resolver added to conventions after construction still counts, as the precedence test
  // shows.
  LLMModelFactory factory{types, known, conventions};
  std::shared_ptr<FolderTokenizerLoader> loader = std::make_shared<FolderTokenizerLoader>();

  LMCommon::ModelContext load(LMCommon::ResolvedModelConfiguration configuration) {
    return run(factory._load(std::move(configuration), loader));
  }
  LMCommon::ModelContext load(const std::filesystem::path& folder) { return run(factory.load(folder, loader)); }
};

// Turns the outcome of body into text that can be matched by prefix. ModelFactoryError has its own
// handler ahead of the general one, so "other: " means the error came as a different type.
std::string failureOf(const std::function<void()>& body) {
  try {
    body();
  } catch (const ModelFactoryError& e) {
    return "ModelFactoryError: " + e.errorDescription();
  } catch (const std::exception& e) {
    return std::string("other: ") + e.what();
  }
  return "no error";
}

TEST(LLMModelFactory, LoadsAFolderWithItsWeightsTokenizerAndConventions) {
  ModelFolder folder;
  // These ids take the place of both the 3 in config.json and the 9 the caller sets below, whereas
  // the stop strings are added to the caller's: "<x>" and "END" both end up in the result.
  folder.folder.write("generation_config.json", R"({"eos_token_id": [1, 2], "stop_strings": ["END"]})");
  Factory f;
  LMCommon::ResolvedModelConfiguration configuration(folder.path());
  configuration.eosTokenIds = {9};
  configuration.stopStrings = {"<x>"};
  configuration.extraEOSTokens = {"<e>"};
  configuration.defaultPrompt = "hi";

  auto context = f.load(configuration);

  const auto& loaded = context.configuration;
  EXPECT_EQ(loaded.id, LMCommon::ModelConfiguration::Identifier::directory(folder.path()));
  EXPECT_EQ(loaded.eosTokenIds, (std::set<LMCommon::TokenID>{1, 2}));
  EXPECT_EQ(loaded.stopStrings, (std::set<std::string>{"<x>", "END"}));
  EXPECT_EQ(loaded.extraEOSTokens, std::set<std::string>{"<e>"});
  EXPECT_EQ(loaded.defaultPrompt, "hi");
  EXPECT_FALSE(loaded.tokenizerSource.has_value());
  EXPECT_FALSE(loaded.messageGenerator);
  EXPECT_EQ(loaded.toolCallFormat, ToolCallFormat::glm4);  // nobody else names one: the class's own
  EXPECT_EQ(loaded.reasoningConfig, ReasoningConfig::thinkTagsWithEnableThinking());

  auto* model = dynamic_cast<TinyTextModel*>(context.model.get());
  ASSERT_NE(model, nullptr);
  EXPECT_FALSE(model->training());
  EXPECT_EQ(model->parameter("weight").toVector<float>(), (std::vector<float>{1, 2, 3, 4}));

  // The processor renders through the template with the class's generator,
  // which leaves the system message out: "user: hello".
  auto input = LMCommon::UserInput::fromChat(
      {LMCommon::Chat::Message::system("be brief"), LMCommon::Chat::Message::user("hello")});
  EXPECT_EQ(ids(context.processor->prepare(input).text.tokens), (std::vector<std::int64_t>{6, 3}));
}

TEST(LLMModelFactory, WithoutAGenerationFileTheIdsOfConfigJsonStand) {
  for (const char* generation : {"", "{", "not json"}) {
    SCOPED_TRACE(generation);
    ModelFolder folder;
    // An empty entry writes no file; the others leave one that does not parse. Neither case fails
    // the load, and the 3 from config.json is used.
    if (*generation) folder.folder.write("generation_config.json", generation);
    Factory f;
    EXPECT_EQ(f.load(folder.path()).configuration.eosTokenIds, std::set<LMCommon::TokenID>{3});
  }
}

TEST(LLMModelFactory, ToolCallFormatPrecedence) {
  ModelFolder folder;
  {
    Factory f;
    // The resolver overrides the class's glm4, and a format set on the configuration then
    // overrides the resolver: mistral before lfm2 before glm4.
    f.conventions.registerResolver(std::make_shared<FixedConventions>());
    EXPECT_EQ(f.load(folder.path()).configuration.toolCallFormat, ToolCallFormat::lfm2);

    LMCommon::ResolvedModelConfiguration configured(folder.path());
    configured.toolCallFormat = ToolCallFormat::mistral;
    EXPECT_EQ(f.load(configured).configuration.toolCallFormat, ToolCallFormat::mistral);
  }
}

TEST(LLMModelFactory, ASeparateTokenizerFolderBecomesTheTokenizerSource) {
  ModelFolder model;
  ModelFolder tokenizer;
  Factory f;
  LMCommon::ResolvedModelConfiguration configuration(model.path());
  configuration.tokenizerDirectory = tokenizer.path();
  EXPECT_EQ(f.load(configuration).configuration.tokenizerSource,
            LMCommon::TokenizerSource::directory(tokenizer.path()));
}

TEST(LLMModelFactory, FailuresNameTheirCause) {
  struct Case {
    const char* name;
    // Runs on a complete folder and changes one file, so that file is the only cause of the
    // failure.
    std::function<void(ScratchFolder&)> spoil;
    std::string expected;  // a prefix of the failure
    // False means the failure must come before the tokenizer loader runs, and the load count is
    // then checked to be 0. True leaves the count unchecked.
    bool tokenizerLoaded;
  };
  const std::vector<Case> cases = {
      {"no config.json", [](ScratchFolder& f) { std::filesystem::remove(f.path() / "config.json"); },
       "ModelFactoryError: Error reading 'config.json' for model '", false},
      {"config.json not an object", [](ScratchFolder& f) { f.write("config.json", "[1]"); },
       "ModelFactoryError: Failed to parse config.json for model '", false},
      {"unknown model type", [](ScratchFolder& f) { f.write("config.json", R"({"model_type":"mystery"})"); },
       "ModelFactoryError: Unsupported model type: mystery", false},
      {"record the creator cannot decode",
       [](ScratchFolder& f) { f.write("config.json", R"({"model_type":"tiny","hidden_size":"four"})"); },
       "ModelFactoryError: Failed to parse config.json for model '", false},
      {"weights of the wrong shape",
       [](ScratchFolder& f) {
         arrays::saveSafetensors(f.path() / "model.safetensors",
                                 {{"weight", arrays::zeros({3}, arrays::Dtype::Float32)}});
       },
       "other: ", true},
      {"surplus weights",
       [](ScratchFolder& f) {
         // The weight itself fits here, so the refusal can come only from "extra", which names no
         // parameter of the model.
         arrays::saveSafetensors(f.path() / "model.safetensors",
                                 {{"weight", arrays::zeros({4}, arrays::Dtype::Float32)},
                                  {"extra", arrays::zeros({1}, arrays::Dtype::Float32)}});
       },
       "other: ", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ModelFolder folder;
    c.spoil(folder.folder);
    Factory f;
    const std::string failure = failureOf([&] { f.load(folder.path()); });
    EXPECT_THAT(failure, testing::StartsWith(c.expected));
    if (!c.tokenizerLoaded) {
      EXPECT_EQ(f.loader->loads.load(), 0);
    }
  }
}

TEST(LLMModelFactory, TheTrampolineGivesTheSharedFactory) {
  registerTrampolineModelFactory();
  auto trampoline = LMCommon::modelFactoryTrampoline(LMCommon::ModelFactoryRegistry::textTrampolineName);
  ASSERT_NE(trampoline, nullptr);
  // Pointers are compared, so an equal but separate factory would fail: callers must reach the one
  // shared instance.
  EXPECT_EQ(trampoline->modelFactory().get(), LLMModelFactory::shared().get());
  EXPECT_EQ(LLMModelFactory::shared().get(), LLMModelFactory::shared().get());
  EXPECT_EQ(&LLMModelFactory::shared()->modelRegistry(), &LLMRegistry::shared());
  // The table outlives this test, so the entry is set to null to keep the registration from
  // reaching later tests in the process.
  LMCommon::registerModelFactoryTrampoline(LMCommon::ModelFactoryRegistry::textTrampolineName, nullptr);
}

}  // namespace
