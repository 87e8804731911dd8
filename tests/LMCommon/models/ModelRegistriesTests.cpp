/*
 * Exercises three lookup tables: configurations by name, model creators by type and processor
 * creators by class name. The creators used here leave a mark in what they build or in a shared
 * list, so a test can tell which of them ran and in what order. The type registry is tried with a
 * plain struct instead of a real model, since only the choice of creator matters. Registry calls
 * that return tasks are run to completion one by one, except in the test that loads from several
 * threads at once.
 */
#include "shared/FactoryErrorText.hpp"
#include "shared/RunTask.hpp"
#include <LMCommon/models/AbstractModelRegistry.hpp>
#include <LMCommon/models/ModelTypeRegistry.hpp>
#include <LMCommon/models/ProcessorTypeRegistry.hpp>

#include "shared/PieceTokenizer.hpp"

#include <conc/TaskHandle.hpp>
#include <conc/ThreadPool.hpp>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

using namespace LMCommon;

namespace {

// Takes the configuration by value and returns the changed copy, so entries can be marked inside
// an initialiser list.
ModelConfiguration withPrompt(ModelConfiguration configuration, std::string prompt) {
  configuration.defaultPrompt = std::move(prompt);
  return configuration;
}

struct Network {
  std::string builtBy;
};
using NetworkRegistry = ModelTypeRegistry<Network>;

// Ignores the configuration text and stamps the result with `name`. The creator keeps the raw
// `calls` pointer, so the vector must live as long as the creator can still run.
NetworkRegistry::Creator builder(std::string name, std::vector<std::string>* calls = nullptr) {
  return [name, calls](const std::string&) {
    if (calls) calls->push_back(name);
    return std::make_shared<Network>(Network{name});
  };
}

// A plain substring search with no JSON parsing. An empty `text` is found in any string, which
// makes a matcher that accepts everything.
NetworkRegistry::Matcher mentions(std::string text) {
  return [text](const std::string& configuration) { return configuration.find(text) != std::string::npos; };
}

// Keeps the configuration string it was built with, so a test can see which creator ran and what
// text it was given.
class FixedInputProcessor : public UserInputProcessor {
 public:
  explicit FixedInputProcessor(std::string configuration) : configuration(std::move(configuration)) {}
  LMInput prepare(const UserInput&) override { return LMInput(arrays::Array(std::vector<std::int32_t>{1})); }
  std::string configuration;
};

}  // namespace

TEST(AbstractModelRegistry, UnknownIdentifierGivesAnUnstoredRepositoryConfiguration) {
  AbstractModelRegistry registry({withPrompt(ModelConfiguration("org/known"), "Hello")});
  EXPECT_EQ(registry.configuration("org/known").defaultPrompt, "Hello");

  // The made-up configuration gets the revision "main" and is not stored, so asking for a name
  // does not add it to the registry.
  auto made = registry.configuration("org/unknown");
  EXPECT_EQ(made.id, ModelConfiguration::Identifier::id("org/unknown", "main"));
  EXPECT_EQ(made.defaultPrompt, "");
  EXPECT_FALSE(made.tokenizerSource);
  EXPECT_FALSE(registry.contains("org/unknown"));
  EXPECT_FALSE(registry.contains("ORG/KNOWN"));  // names match case-sensitively
  EXPECT_EQ(registry.models().size(), 1u);
}

TEST(AbstractModelRegistry, FoldersAreKeyedByParentAndOwnNameAndLaterEntriesWin) {
  AbstractModelRegistry registry;
  registry.registerConfigurations({
      withPrompt(ModelConfiguration(std::filesystem::path("/srv/models/org/model-4bit")), "folder"),
      withPrompt(ModelConfiguration("org/twice"), "first"),
      withPrompt(ModelConfiguration("org/twice", "other-revision"), "second"),
  });
  // The key is the parent folder's name plus the folder's own name; the full path is not a key.
  EXPECT_TRUE(registry.contains("org/model-4bit"));
  EXPECT_FALSE(registry.contains("/srv/models/org/model-4bit"));
  EXPECT_EQ(registry.configuration("org/model-4bit").defaultPrompt, "folder");
  // The revision is not part of the key, so the two "org/twice" entries collide and the second one
  // stays.
  EXPECT_EQ(registry.configuration("org/twice").defaultPrompt, "second");

  registry.registerConfigurations({withPrompt(ModelConfiguration("org/twice"), "third")});
  EXPECT_EQ(registry.configuration("org/twice").defaultPrompt, "third");
  // Four configurations were registered under two keys.
  EXPECT_EQ(registry.models().size(), 2u);
}

TEST(ModelTypeRegistry, MatchersAreTriedInRegistrationOrder) {
  NetworkRegistry registry;
  // The quotes belong to the search text, so a bare `rope` without them would not match.
  runTask(registry.registerModelType("llama", mentions("\"rope\""), builder("rope-aware")));
  runTask(registry.registerModelType("llama", mentions("\"llama\""), builder("plain")));

  struct Case {
    std::string configuration;
    std::string builtBy;
  } cases[] = {
      {R"({"model_type": "llama", "rope": 1})", "rope-aware"},  // both match: the first wins
      {R"({"model_type": "llama"})", "plain"},                  // only the second matches
  };
  for (const auto& c : cases) EXPECT_EQ(runTask(registry.createModel(c.configuration, "llama"))->builtBy, c.builtBy);

  // A known type whose matchers all refuse gives the same error as a type that was never
  // registered.
  EXPECT_EQ(factoryErrorText([&] { runTask(registry.createModel("{}", "llama")); }), "Unsupported model type: llama");
  EXPECT_EQ(factoryErrorText([&] { runTask(registry.createModel("{}", "phi")); }), "Unsupported model type: phi");
  // Asks about the type name alone, so it is true even though "{}" has just been refused.
  EXPECT_TRUE(runTask(registry.contains("llama")));
  EXPECT_FALSE(runTask(registry.contains("phi")));

  // A plain registration drops the matcher entries of its type.
  runTask(registry.registerModelType("llama", builder("replacement")));
  // This same text was refused above; the plain entry takes any configuration.
  EXPECT_EQ(runTask(registry.createModel("{}", "llama"))->builtBy, "replacement");
  EXPECT_EQ(runTask(registry.createModel(R"({"rope": 1})", "llama"))->builtBy, "replacement");
}

TEST(ModelTypeRegistry, AFailingCreatorEndsTheSearch) {
  // Declared before the registry because the creators write to it through a pointer or a
  // reference.
  std::vector<std::string> calls;
  NetworkRegistry registry({{"qwen3", builder("from-init", &calls)}});
  EXPECT_EQ(runTask(registry.createModel("anything", "qwen3"))->builtBy, "from-init");

  // The return type must be spelled out: the body only throws, so it would otherwise be deduced as
  // void and not fit a creator.
  runTask(registry.registerModelType("gemma", mentions("bad"), [&](const std::string&) -> std::shared_ptr<Network> {
    calls.push_back("failing");
    throw ModelFactoryError::invalidConfiguration("head_dim must be even");
  }));
  // Would accept "bad" as well, so it would appear in `calls` if the search went on after the
  // failure.
  runTask(registry.registerModelType("gemma", mentions(""), builder("fallback", &calls)));
  EXPECT_EQ(factoryErrorText([&] { runTask(registry.createModel("bad", "gemma")); }),
            "Invalid model configuration: head_dim must be even");
  EXPECT_EQ(calls, (std::vector<std::string>{"from-init", "failing"}));
}

TEST(ModelTypeRegistry, CreatorsRunOneAtATime) {
  std::atomic<int> inside{0};
  std::atomic<bool> overlapped{false};
  NetworkRegistry registry({{"llama", [&](const std::string&) {
                               // `fetch_add` returns the value from before, so anything but zero
                               // means another creator is still inside.
                               if (inside.fetch_add(1) != 0) overlapped = true;
                               // Keeps each creator inside long enough for an overlap on the four
                               // threads to show up.
                               std::this_thread::sleep_for(std::chrono::milliseconds(2));
                               inside.fetch_sub(1);
                               return std::make_shared<Network>();
                             }}});
  conc::ThreadPool pool(4);
  std::vector<conc::TaskHandle<std::shared_ptr<Network>>> loads;
  for (int i = 0; i < 16; ++i) loads.push_back(conc::spawn(pool, registry.createModel("{}", "llama")));
  // Waiting for all the loads comes before reading the flag, and it also keeps the captured locals
  // alive until the last creator is done.
  for (auto& load : loads) EXPECT_TRUE(load.get());
  EXPECT_FALSE(overlapped.load());
}

TEST(ProcessorTypeRegistry, CreatesByClassNameAndReplacesEarlierCreators) {
  auto tokenizer = std::make_shared<LMCommonTesting::PieceTokenizer>(std::vector<std::string>{"a"});
  // Filled by the first creator, to show that the caller's tokenizer itself is handed over and not
  // another one.
  std::shared_ptr<Tokenizer> seen;
  ProcessorTypeRegistry registry(
      {{"Qwen2VLProcessor", [&](const std::string& configuration, std::shared_ptr<Tokenizer> t) {
          seen = t;
          return std::make_shared<FixedInputProcessor>("first " + configuration);
        }}});
  auto processor = runTask(registry.createModel("{}", "Qwen2VLProcessor", tokenizer));
  EXPECT_EQ(dynamic_cast<FixedInputProcessor&>(*processor).configuration, "first {}");
  EXPECT_EQ(seen, tokenizer);

  runTask(registry.registerProcessorType("Qwen2VLProcessor",
                                         [](const std::string& configuration, std::shared_ptr<Tokenizer>) {
                                           return std::make_shared<FixedInputProcessor>("second " + configuration);
                                         }));
  // Registering the same class name again replaces the creator, so the mark changes from "first"
  // to "second".
  processor = runTask(registry.createModel("[]", "Qwen2VLProcessor", tokenizer));
  EXPECT_EQ(dynamic_cast<FixedInputProcessor&>(*processor).configuration, "second []");

  EXPECT_EQ(factoryErrorText([&] { runTask(registry.createModel("{}", "Gemma3Processor", tokenizer)); }),
            "Unsupported processor type: Gemma3Processor");
}
