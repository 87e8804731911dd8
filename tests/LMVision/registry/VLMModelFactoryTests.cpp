// The vision model factory on a stand-in vision family folder (real
// tokenizer, weights and processor file) registered at run time.
#include <LMVision/registry/VLMModelFactory.hpp>
#include <LMVision/registry/VLMRegistry.hpp>

#include "VisionTestSupport.hpp"

#include <LMCommon/input/MessageGeneratorUserInputProcessor.hpp>
#include <LMCommon/input/UserInputError.hpp>
#include <LMCommon/models/ModelFactoryError.hpp>
#include <LMCommon/models/ModelFactoryRegistry.hpp>

#include <arrays/Safetensors.hpp>
#include <conc/Sleep.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

using namespace LMVision;
using namespace VisionTesting;
using LMCommon::ModelFactoryError;
using LMCommon::ToolCallFormat;

namespace {

// Each message is rendered as role, colon and content, so a user message "hi" becomes "user: hi ".
constexpr const char* visionChatTemplate = "{% for m in messages %}{{ m.role }}: {{ m.content }} {% endfor %}";

// A stand-in vision folder: "standin_vl" config.json (JSON5), one weight, a
// tokenizer and a processor configuration.
struct VisionFolder {
  ScratchFolder folder;
  // The default text opens with a comment and ends in a trailing comma, so a plain load already
  // needs the JSON5 reader. A test that passes its own text must keep hidden_size at 4 to fit the
  // weight saved below.
  explicit VisionFolder(const std::string& config = R"(// stand-in
    {"model_type": "standin_vl", "hidden_size": 4, "eos_token_id": [1, 106],})") {
    folder.write("config.json", config);
    arrays::saveSafetensors(folder.path() / "model.safetensors",
                            {{"weight", arrays::Array(std::vector<float>{1, 2, 3, 4})}});
    writeTokenizer(folder);
    folder.write("processor_config.json", R"({"processor_class": "StandInProcessor", "image_size": 8})");
  }
  // Static so that a separate tokenizer folder can be filled the same way. The chat template is
  // set after the caller's keys and replaces one given in extra.
  static void writeTokenizer(const ScratchFolder& into, LMCommon::PlainValue extra = LMCommon::PlainValue::object()) {
    into.write("tokenizer.json", LMTextTesting::tinyTokenizerJSON());
    extra["chat_template"] = visionChatTemplate;
    into.write("tokenizer_config.json", extra.dump());
  }
  const std::filesystem::path& path() const { return folder.path(); }
  void write(const std::string& name, const std::string& text) const { folder.write(name, text); }
};

// Knows only names that end in "linked", such as "org/linked". The nullopt for others lets the
// factory go on to the next source of conventions.
class LinkConventions : public LMCommon::ChatConventionsResolving {
 public:
  std::optional<ToolCallFormat> toolCallFormat(std::string_view name, std::string_view) const override {
    if (name.ends_with("linked")) return ToolCallFormat::lfm2;
    return std::nullopt;
  }
};

// Waits for its cancellation and records it.
class CancellableLoader : public LMCommon::TokenizerLoader {
 public:
  // Mutable because load is const, and atomic because the flag may be set on another thread than
  // the one that reads it.
  mutable std::atomic<bool> cancelled{false};
  conc::Task<std::shared_ptr<LMCommon::Tokenizer>> load(std::filesystem::path) const override {
    try {
      // The wait is longer than the 15 seconds the test allows, so a load that is never cancelled
      // also fails the timing check.
      co_await conc::sleepFor(std::chrono::seconds(20));
    } catch (const conc::CancellationError&) {
      cancelled = true;
      // Rethrown so that whoever awaits the task sees a cancellation and not a normal end.
      throw;
    }
    // Reached only when the whole sleep ran out.
    throw std::runtime_error("not cancelled");
  }
};

// Takes a while to answer, then records that it finished.
class SlowResolver : public VLMProcessorLoadingResolver {
 public:
  mutable std::atomic<bool> finished{false};
  std::optional<std::string> processorType(const VLMProcessorLoadingContext&,
                                           const std::optional<std::string>&) const override {
    // This blocks the thread and does not react to cancellation, unlike conc::sleepFor. The
    // finished flag can therefore be set only if the resolver runs to its end, and nullopt then
    // leaves the declared type in force.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    finished = true;
    return std::nullopt;
  }
};

// Gives each test its own registries and a factory built on them, so that nothing registered here
// leaks into the shared ones.
struct Factory {
  VLMModelTypeRegistry types{{{"standin_vl", makeVLMModelCreator<StandInVisionConfiguration, StandInVisionModel>()}}};
  LMCommon::ProcessorTypeRegistry processors{std::map<std::string, ProcessorCreator>{
      {"StandInProcessor", makeVLMProcessorCreator<StandInProcessorConfiguration, StandInProcessor>()}}};
  LMCommon::AbstractModelRegistry known;
  LMCommon::ChatConventionsRegistry conventions{{std::make_shared<LinkConventions>()}};
  VLMProcessorLoadingRegistry processorLoading;
  // Must stay below the five registries: members are constructed in declaration order, and the
  // factory is handed all of them. Resolvers added to processorLoading later still reach the
  // factory, which the cancellation test relies on.
  VLMModelFactory factory{types, processors, known, conventions, processorLoading};
  std::shared_ptr<LMTextTesting::FolderTokenizerLoader> loader =
      std::make_shared<LMTextTesting::FolderTokenizerLoader>();

  // Runs the factory's asynchronous load to its end and rethrows its error in the test. Without a
  // tokenizer loader the one that reads the folder is used.
  LMCommon::ModelContext load(LMCommon::ResolvedModelConfiguration configuration,
                              std::shared_ptr<const LMCommon::TokenizerLoader> tokenizerLoader = nullptr) {
    return run(factory._load(std::move(configuration), tokenizerLoader ? tokenizerLoader : loader));
  }
  LMCommon::ModelContext load(const std::filesystem::path& folder) {
    return load(LMCommon::ResolvedModelConfiguration(folder));
  }

  // Turns a failed load into comparable text. A ModelFactoryError gives its bare description,
  // while other exceptions get the "other: " prefix, so a test can tell a wrapped error from one
  // that passed through.
  std::string failure(const std::filesystem::path& folder) {
    try {
      load(folder);
    } catch (const ModelFactoryError& e) {
      return e.errorDescription();
    } catch (const std::exception& e) {
      return std::string("other: ") + e.what();
    }
    return "no error";
  }
};

// The last two path components, as the factory's messages name a folder model: "/tmp/run/abc"
// becomes "run/abc".
std::string nameOf(const std::filesystem::path& folder) {
  return folder.parent_path().filename().string() + "/" + folder.filename().string();
}

}  // namespace

TEST(VLMModelFactory, LoadsTheModelItsProcessorAndTheFolderConventions) {
  VisionFolder folder;
  // Disagrees with config.json on purpose, which lists the ids 1 and 106, so the load has to
  // choose between the two files.
  folder.write("generation_config.json", R"({"eos_token_id": 1, "stop": ["END"],})");
  Factory f;
  LMCommon::ResolvedModelConfiguration configuration(folder.path());
  // These presets test what survives a load. The id 9 is dropped for the folder's ids, the stop
  // string "<x>" is joined by "END" from generation_config.json, and the prompt is kept.
  configuration.eosTokenIds = {9};
  configuration.stopStrings = {"<x>"};
  configuration.defaultPrompt = "look";
  configuration.weightFileSelection = LMCommon::WeightFileSelection::allFilesPresent;

  auto context = f.load(configuration);
  const auto& loaded = context.configuration;
  EXPECT_EQ(loaded.id, LMCommon::ModelConfiguration::Identifier::directory(folder.path()));
  EXPECT_EQ(loaded.eosTokenIds, std::set<LMCommon::TokenID>{1});  // replaced, not merged with [1, 106]
  EXPECT_EQ(loaded.stopStrings, (std::set<std::string>{"<x>", "END"}));
  EXPECT_EQ(loaded.defaultPrompt, "look");
  // The request asked for allFilesPresent, but the loaded configuration reports the automatic
  // selection: that choice steers the load and is not carried into the result.
  EXPECT_EQ(loaded.weightFileSelection, LMCommon::WeightFileSelection::automatic);
  // Stays empty because no separate tokenizer folder was given; the conventions test shows the
  // opposite case.
  EXPECT_FALSE(loaded.tokenizerSource);
  EXPECT_EQ(loaded.toolCallFormat, ToolCallFormat::glm4);  // the class's own
  EXPECT_FALSE(loaded.reasoningConfig);

  // A cast to a reference throws on the wrong type, so a wrong model class fails the test here
  // without a null check.
  auto& model = dynamic_cast<StandInVisionModel&>(*context.model);
  EXPECT_FALSE(model.training());
  EXPECT_EQ(model.parameter("weight").toVector<float>(), (std::vector<float>{1, 2, 3, 4}));
  auto& processor = dynamic_cast<StandInProcessor&>(*context.processor);
  EXPECT_EQ(processor.configuration.imageSize, 8);
  // The processor must hold the very tokenizer of the context, not a second one loaded for itself.
  EXPECT_EQ(processor.tokenizer, context.tokenizer);
  EXPECT_TRUE(f.factory._wrap(context));
}

TEST(VLMModelFactory, EndOfSequenceIdsComeFromTheFolder) {
  // The rows go from the weakest source to the strongest. Ids may sit at the top level or inside
  // text_config, a generation_config.json that does not parse is passed over and leaves {2}, and a
  // valid one replaces 2 with {3, 4}.
  const struct {
    const char* config;
    std::optional<std::string> generation;
    std::set<LMCommon::TokenID> ids;
  } cases[] = {
      {R"({"model_type": "standin_vl", "hidden_size": 4, "eos_token_id": [1, 106]})", std::nullopt, {1, 106}},
      {R"({"model_type": "standin_vl", "hidden_size": 4, "text_config": {"eos_token_id": 7}})", std::nullopt, {7}},
      {R"({"model_type": "standin_vl", "hidden_size": 4, "eos_token_id": 2})", "{ not json5", {2}},
      {R"({"model_type": "standin_vl", "hidden_size": 4, "eos_token_id": 2})", R"({"eos_token_id": [3, 4]})", {3, 4}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.config);
    VisionFolder folder(c.config);
    // Most rows leave the file out altogether, which is a different case from a file that cannot
    // be parsed.
    if (c.generation) folder.write("generation_config.json", *c.generation);
    Factory f;
    EXPECT_EQ(f.load(folder.path()).configuration.eosTokenIds, c.ids);
  }
}

TEST(VLMModelFactory, ConventionsComeFromTheConfigurationThenTheRegistryThenTheTokenizerFolder) {
  VisionFolder folder;
  Factory f;
  LMCommon::ResolvedModelConfiguration stated(folder.path());
  // The name ends in "linked", so the registry would answer lfm2. That makes the stated mistral a
  // real contest, and clearing it below lets the registry's answer through.
  stated.name = "org/linked";
  stated.toolCallFormat = ToolCallFormat::mistral;
  EXPECT_EQ(f.load(stated).configuration.toolCallFormat, ToolCallFormat::mistral);
  stated.toolCallFormat.reset();
  EXPECT_EQ(f.load(stated).configuration.toolCallFormat, ToolCallFormat::lfm2);

  // A tokenizer folder of its own, whose configuration names the parser.
  ScratchFolder tokenizerFolder;
  // The model folder's own tokenizer configuration names no parser, so mistral can only come from
  // this folder. It also has to beat glm4, which the model class gives when nothing else answers.
  VisionFolder::writeTokenizer(tokenizerFolder, {{"tool_parser_type", "mistral"}});
  LMCommon::ResolvedModelConfiguration apart(folder.path());
  // No name is stated here, so the registry, which looks for the ending "linked", declines and the
  // tokenizer folder is asked.
  apart.tokenizerDirectory = tokenizerFolder.path();
  auto context = f.load(apart);
  EXPECT_EQ(context.configuration.toolCallFormat, ToolCallFormat::mistral);
  EXPECT_EQ(context.configuration.tokenizerSource, LMCommon::TokenizerSource::directory(tokenizerFolder.path()));
  // The processor configuration still comes from the model folder.
  EXPECT_EQ(dynamic_cast<StandInProcessor&>(*context.processor).configuration.imageSize, 8);
}

TEST(VLMModelFactory, AMessageGeneratorWrapsTheProcessorAndPassesImagesOn) {
  VisionFolder folder;
  Factory f;
  LMCommon::ResolvedModelConfiguration configuration(folder.path());
  // Setting a generator is what makes the factory put a wrapper around the folder's processor.
  // Without one the context holds the StandInProcessor itself, as the first test shows.
  configuration.messageGenerator = std::make_shared<LMCommon::DefaultMessageGenerator>();
  auto context = f.load(configuration);
  // The pointer form of the cast gives null on another type, and the assertion below stops the
  // test before the pointer is used.
  auto* wrapper = dynamic_cast<LMCommon::MessageGeneratorUserInputProcessor*>(context.processor.get());
  ASSERT_NE(wrapper, nullptr);
  // A reference into the wrapper's processor, valid as long as the context lives. It lets the test
  // see what the wrapper handed on.
  auto& inner = dynamic_cast<StandInProcessor&>(*wrapper->processor());
  LMCommon::UserInput input("hello", {LMCommon::UserInputImage::pixels({1, 1, {0, 0, 0, 255}})});
  wrapper->prepare(input);
  EXPECT_EQ(inner.imagesSeen, 1);
  // Sound is still refused.
  LMCommon::UserInput withAudio("hello", {}, {},
                                {LMCommon::UserInputAudio::array(arrays::Array(std::vector<float>{0}))});
  // The images went through above, so the refusal concerns the audio alone.
  EXPECT_THROW(wrapper->prepare(withAudio), LMCommon::UserInputError);
}

TEST(VLMModelFactory, EveryFailureHasItsText) {
  const struct {
    const char* what;
    // Applied to a folder that would load, so each row brings in a single fault. The broken
    // preprocessor_config.json is added beside a good processor_config.json and still fails the
    // load, as it takes precedence.
    std::function<void(VisionFolder&)> change;
    // Compared as a prefix, so a bare "other: " accepts any text but still demands an error that
    // is not a ModelFactoryError. A key missing from the model's record is reported with the file
    // and model name, while one missing from the processor's record passes through as it is.
    std::string text;  // "<name>" stands for the model's name
  } cases[] = {
      {"no config.json", [](VisionFolder& v) { std::filesystem::remove(v.path() / "config.json"); },
       "Error reading 'config.json' for model '<name>': The file 'config.json' couldn't be read: No such file or "
       "directory."},
      {"config.json without model_type", [](VisionFolder& v) { v.write("config.json", R"({"hidden_size": 4})"); },
       "Failed to parse config.json for model '<name>': Missing field 'model_type'"},
      {"config.json not JSON", [](VisionFolder& v) { v.write("config.json", "{"); },
       "Failed to parse config.json for model '<name>': Invalid JSON"},
      {"unknown model type", [](VisionFolder& v) { v.write("config.json", R"({"model_type": "StandIn_VL"})"); },
       "Unsupported model type: StandIn_VL"},
      {"the model's own record", [](VisionFolder& v) { v.write("config.json", R"({"model_type": "standin_vl"})"); },
       "Failed to parse config.json for model '<name>': Missing field 'hidden_size'"},
      {"no processor class", [](VisionFolder& v) { v.write("processor_config.json", R"({"image_size": 8})"); },
       "Failed to parse processor_config.json for model '<name>': Missing field 'processor_class'"},
      {"processor file not JSON", [](VisionFolder& v) { v.write("preprocessor_config.json", "[1,"); },
       "Failed to parse preprocessor_config.json for model '<name>': Invalid JSON"},
      {"no processor file", [](VisionFolder& v) { std::filesystem::remove(v.path() / "processor_config.json"); },
       "Error reading 'processor_config.json' for model '<name>': The file 'processor_config.json' couldn't be "
       "read: No such file or directory."},
      {"unknown processor", [](VisionFolder& v) { v.write("processor_config.json", R"({"processor_class": "Nope"})"); },
       "Unsupported processor type: Nope"},
      {"the processor's own record",
       [](VisionFolder& v) { v.write("processor_config.json", R"({"processor_class": "StandInProcessor"})"); },
       "other: No value associated with key \"image_size\""},
      {"no tokenizer", [](VisionFolder& v) { std::filesystem::remove(v.path() / "tokenizer.json"); }, "other: "},
      {"damaged weights", [](VisionFolder& v) { v.write("model.safetensors", "xx"); }, "other: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    VisionFolder folder;
    c.change(folder);
    std::string expected = c.text;
    // The folder's name is known only once the folder exists, so it is filled in here. The 6 is
    // the length of "<name>", and one occurrence per text is replaced.
    if (auto at = expected.find("<name>"); at != std::string::npos) expected.replace(at, 6, nameOf(folder.path()));
    Factory f;
    EXPECT_EQ(f.failure(folder.path()).substr(0, expected.size()), expected);
  }
}

TEST(VLMModelFactory, AFailedWeightLoadCancelsAndAwaitsTheOtherLoads) {
  VisionFolder folder;
  // The weights are the only real fault. The tokenizer load and the processor resolver run beside
  // them and must both have ended before the error reaches the caller.
  folder.write("model.safetensors", "damaged");
  Factory f;
  auto slow = std::make_shared<SlowResolver>();
  f.processorLoading.registerResolver(slow);
  auto loader = std::make_shared<CancellableLoader>();
  const auto started = std::chrono::steady_clock::now();
  // The loader takes the place of the one that reads the folder, so the tokenizer load is still
  // sleeping when the weights fail.
  EXPECT_ANY_THROW(f.load(LMCommon::ResolvedModelConfiguration(folder.path()), loader));
  // Both flags are read straight after the throw, with no waiting. They can be relied on to be set
  // only if the factory awaited its other loads; cancelling them and returning at once would leave
  // a race.
  EXPECT_TRUE(loader->cancelled);
  EXPECT_TRUE(slow->finished);
  // Well below the loader's 20 seconds, so the load must have ended through cancellation and not
  // by sitting out the sleep.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(15));
}

TEST(TrampolineModelFactory, GivesTheSharedFactoryFoundByItsClassName) {
  // The lookup by class name below finds nothing until this registration has run.
  registerTrampolineModelFactory();
  auto trampoline = LMCommon::modelFactoryTrampoline("LMVision.TrampolineModelFactory");
  ASSERT_TRUE(trampoline);
  auto first = trampoline->modelFactory();
  EXPECT_EQ(first, trampoline->modelFactory());
  EXPECT_EQ(first, VLMModelFactory::shared());
  // The addresses are compared, so the factory must use the shared registry itself and not an
  // equal copy.
  EXPECT_EQ(&first->modelRegistry(), &VLMRegistry::shared());
}
