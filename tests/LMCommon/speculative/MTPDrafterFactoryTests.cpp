/*
 * Tests how the drafter factory turns a model folder into a loaded drafter. A tiny drafter type is
 * registered twice under one type name, with matchers that look for a vision configuration, and
 * the tests write config and weight files into scratch folders and load them. One test follows the
 * errors for bad folders, another checks which class was built and that its weights arrived, and
 * the last covers the shared registries.
 */
#include "shared/RunTask.hpp"
#include "shared/ScratchFolder.hpp"

#include <LMCommon/json/JSON5Reader.hpp>
#include <LMCommon/speculative/MTPDrafterModelFactory.hpp>
#include <LMCommon/models/ModelFactoryError.hpp>

#include <arrays/Creation.hpp>
#include <arrays/Module.hpp>
#include <arrays/Safetensors.hpp>

#include <conc/Executor.hpp>
#include <conc/Task.hpp>
#include <conc/TaskHandle.hpp>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <string>

using namespace LMCommon;
using testing::HasSubstr;
using testing::StartsWith;

namespace {

// Replaces any earlier content. The temporary stream closes at the end of the statement, so the
// text is written out before a load reads the file.
void write(const std::filesystem::path& file, const std::string& text) {
  std::filesystem::create_directories(file.parent_path());
  std::ofstream(file, std::ios::binary) << text;
}

// A drafter with one projection whose width its configuration gives; it is
// never asked to draft here.
class TinyHeadDrafter : public MTPDrafterModel, public arrays::nn::Module {
 public:
  // The child name and the layer's parameter name together form fc.weight, the key under which the
  // test stores the weights.
  explicit TinyHeadDrafter(std::int64_t width) {
    setChild("fc", std::make_shared<arrays::nn::Linear>(width, width, false));
  }
  arrays::Array draftBlock(LanguageModel&, const arrays::Array&, const arrays::Array&, const SharedKV&,
                           const std::optional<arrays::Array>&, std::int64_t, std::int64_t,
                           const LogitSampler&) override {
    return arrays::Array();
  }
  arrays::Array weight() const { return child("fc")->parameter("weight"); }
};
// Adds no behaviour; the separate type lets a dynamic_cast tell which creator ran.
class TinyVisionHeadDrafter : public TinyHeadDrafter {
  using TinyHeadDrafter::TinyHeadDrafter;
};

// An empty vision_config object counts as having none, and so does a value that is not an object.
bool hasVisionConfiguration(const std::string& bytes) {
  const PlainValue json = JSON5Reader::parse(bytes);
  if (!json.is_object() || !json.contains("vision_config")) return false;
  const PlainValue& vision = json["vision_config"];
  return vision.is_object() && !vision.empty();
}

template <class Drafter>
std::shared_ptr<MTPDrafterModel> createTinyHead(const std::string& bytes) {
  const PlainValue json = JSON5Reader::parse(bytes);
  // The factory is expected to report this as a missing field in config.json, together with the
  // model's name.
  if (!json.contains("hidden_size")) throw DecodingError::keyNotFound({}, "hidden_size");
  return std::make_shared<Drafter>(json["hidden_size"].get<std::int64_t>());
}

// The factory is built from the two registries, so they must be declared before it. The types are
// registered afterwards and must still reach it. One matcher is the negation of the other, so
// exactly one creator accepts a given configuration and their order does not matter here.
struct Registries {
  MTPDrafterModelTypeRegistry types;
  MTPDrafterRegistry repositories;
  MTPDrafterModelFactory factory{types, repositories};
  Registries() {
    runTask(types.registerModelType(
        "tiny_head", [](const std::string& b) { return !hasVisionConfiguration(b); }, createTinyHead<TinyHeadDrafter>));
    runTask(types.registerModelType("tiny_head", hasVisionConfiguration, createTinyHead<TinyVisionHeadDrafter>));
  }
};

// Turns the outcome into text so that a table can compare it; a load that succeeds gives the word
// loaded.
std::string loadError(MTPDrafterModelFactory& factory, const std::filesystem::path& folder) {
  try {
    runTask(factory.load(folder, nullptr));
  } catch (const std::exception& error) {
    return error.what();
  }
  return "loaded";
}

}  // namespace

TEST(MTPDrafterModelFactory, LoadFailuresNameTheFileTheModelAndTheType) {
  Registries registries;
  ScratchFolder root;
  // Errors name a model by the last two parts of its path, so these fixed folders give
  // drafters/head whatever the scratch folder is called.
  const auto folder = root.path() / "drafters" / "head";
  std::filesystem::create_directories(folder);
  // The folder exists but has no config.json yet, so this check must come before the loop writes
  // one.
  EXPECT_THAT(loadError(registries.factory, folder),
              StartsWith("Error reading 'config.json' for model 'drafters/head': "));
  struct Case {
    const char* config;
    std::string error;
  } cases[] = {
      {R"({"hidden_size": 2})", "Failed to parse config.json for model 'drafters/head': Missing field 'model_type'"},
      {"{not json", "Failed to parse config.json for model 'drafters/head': Invalid JSON"},
      {R"({"model_type": "llama"})", "Unsupported model type: llama"},
      {R"({"model_type": "tiny_head"})", "Failed to parse config.json for model 'drafters/head': Missing field"},
      // Weights are missing.
      {R"({"model_type": "tiny_head", "hidden_size": 2})", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.config);
    write(folder / "config.json", c.config);
    const std::string error = loadError(registries.factory, folder);
    // A row without a text asks only that the load fail, whatever the message says.
    if (c.error.empty()) {
      EXPECT_NE(error, "loaded");
    } else {
      EXPECT_THAT(error, StartsWith(c.error));
    }
  }

  // Before any family registered its drafters, every type is unknown to the
  // shared factory.
  write(folder / "config.json", R"({"model_type": "gemma4_assistant"})");
  // The shared factory serves the whole process, so this holds only while no test run earlier in
  // it has registered the type.
  EXPECT_EQ(loadError(*MTPDrafterModelFactory::shared(), folder), "Unsupported model type: gemma4_assistant");
}

// The first creator of the type whose matcher accepts the file builds the
// drafter; its weights load, and the context names the folder.
TEST(MTPDrafterModelFactory, LoadsTheMatchingDrafterWithItsWeightsIntoAContainer) {
  Registries registries;
  struct Case {
    const char* config;
    bool vision;
  } cases[] = {
      {R"({"model_type": "tiny_head", "hidden_size": 2})", false},
      {R"({"model_type": "tiny_head", "hidden_size": 2, "vision_config": {}})", false},
      {R"({"model_type": "tiny_head", "hidden_size": 2, "vision_config": {"depth": 1}})", true},
  };
  // The 2 by 2 shape has to match hidden_size 2, and four different values make a wrong order or
  // unloaded weights show up.
  const arrays::Array weight(std::vector<float>{1, 2, 3, 4}, {2, 2});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.config);
    ScratchFolder folder;
    write(folder.path() / "config.json", c.config);
    arrays::saveSafetensors(folder.path() / "model.safetensors", {{"fc.weight", weight}});

    auto container = runTask(registries.factory.loadContainer(folder.path(), nullptr));
    EXPECT_EQ(runTask(container->configuration()), ModelConfiguration(folder.path()));
    // The closure returns a flag and a copy of the weight values, so the checks below need no
    // access to the model outside perform.
    const auto [isVision, loaded] = runTask(container->perform([](MTPDrafterContext& context) {
      auto* head = dynamic_cast<TinyHeadDrafter*>(context.model.get());
      return std::make_pair(dynamic_cast<TinyVisionHeadDrafter*>(head) != nullptr, head->weight().toVector<float>());
    }));
    EXPECT_EQ(isVision, c.vision);
    EXPECT_EQ(loaded, weight.toVector<float>());
  }
}

TEST(MTPDrafterRegistry, SharedKnowsTheTwoAssistantDraftersAtMain) {
  EXPECT_EQ(MTPDrafterRegistry::gemma4_26B_assistant_bf16(),
            ModelConfiguration("mlx-community/gemma-4-26B-A4B-it-assistant-bf16", "main"));
  EXPECT_EQ(MTPDrafterRegistry::gemma4_31B_assistant_bf16(),
            ModelConfiguration("mlx-community/gemma-4-31B-it-assistant-bf16", "main"));
  auto& shared = MTPDrafterRegistry::shared();
  // A count of two together with the two names below rules out any further entry.
  EXPECT_EQ(shared.models().size(), 2u);
  EXPECT_TRUE(shared.contains("mlx-community/gemma-4-26B-A4B-it-assistant-bf16"));
  EXPECT_TRUE(shared.contains("mlx-community/gemma-4-31B-it-assistant-bf16"));
  // Comparing addresses shows that the shared factory uses these very registries and not copies,
  // so a type registered in the shared one reaches it.
  EXPECT_EQ(&MTPDrafterModelFactory::shared()->modelRegistry(), &shared);
  EXPECT_EQ(&MTPDrafterModelFactory::shared()->typeRegistry(), &MTPDrafterTypeRegistry::shared());
}
