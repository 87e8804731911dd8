/*
 * Checks how an embedder is loaded from a folder and how the container around the loaded model
 * hands it out to actions. The loading tests write a config.json, and where needed random weights,
 * into a scratch folder and read back either the error text or the container's settings. The
 * container tests skip loading: they wrap a model with an empty forward pass in a context and look
 * at order, shared state and results. The ordering test drives its executor by hand, so it decides
 * when a suspended action goes on.
 */
#include "EmbedderTestSupport.hpp"

#include <LMEmbedders/EmbedderRegistry.hpp>
#include <LMEmbedders/EmbedderTypeRegistry.hpp>

#include <LMCommon/models/ModelFactoryError.hpp>

#include <conc/MainExecutor.hpp>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

using namespace EmbedderTesting;
using LMEmbedders::EmbedderModelContainer;
using LMEmbedders::EmbedderModelContext;
using LMEmbedders::PoolingStrategy;
using testing::EndsWith;
using testing::HasSubstr;
using testing::StartsWith;

namespace {

const char* tinyBert = R"({"model_type": "bert", "hidden_size": 8, "num_attention_heads": 2,
  "intermediate_size": 8, "num_hidden_layers": 1, "vocab_size": 12, "max_position_embeddings": 8})";

// A folder with config.json and weights for every parameter of the model it
// describes.
void writeModelFolder(const ScratchFolder& folder, const std::string& config, const std::string& type,
                      const std::string& subfolder = "") {
  // The subfolder is joined to the file name as plain text, so it has to end in a slash: "a" would
  // give "aconfig.json".
  folder.write(subfolder + "config.json", config);
  // The model is built just to learn the names and shapes of its parameters; random values for
  // them become the weights file.
  const auto model = run(LMEmbedders::EmbedderTypeRegistry::shared().createModel(config, type));
  arrays::saveSafetensors(folder.path() / subfolder / "model.safetensors", randomParameters(*model));
}

// Turns the outcome of a load into text, so that a test can compare messages directly. A load that
// throws nothing yields "loaded".
std::string loadError(const std::filesystem::path& folder) {
  try {
    loadFolder(folder);
  } catch (const std::exception& error) {
    return error.what();
  }
  return "loaded";
}

TEST(EmbedderModelFactory, LoadFailuresNameTheFileAndTheModel) {
  ScratchFolder root;
  // Two directory levels matter here, since the messages name the model by the last two path
  // components, "models/bge".
  std::filesystem::create_directories(root.path() / "models" / "bge");
  EXPECT_THAT(loadError(root.path() / "models" / "bge"),
              AllOf(StartsWith("Error reading 'config.json' for model 'models/bge': "),
                    EndsWith("No such file or directory.")));

  root.write("models/bge/config.json", R"({"hidden_size": 8})");
  EXPECT_EQ(loadError(root.path() / "models" / "bge"),
            "Failed to parse config.json for model 'models/bge': Missing field 'model_type'");

  // An unsupported type is reported by its type alone, without the file and model name that the
  // parse errors carry.
  root.write("models/bge/config.json", R"({"model_type": "llama"})");
  EXPECT_EQ(loadError(root.path() / "models" / "bge"), "Unsupported model type: llama");

  // The type is known now, so decoding gets as far as the family's own required fields. Matching
  // the prefix leaves open which missing field is reported first.
  root.write("models/bge/config.json", R"({"model_type": "qwen3", "hidden_size": 8})");
  EXPECT_THAT(loadError(root.path() / "models" / "bge"),
              StartsWith("Failed to parse config.json for model 'models/bge': Missing field"));

  // A configuration without weights fails with the weight loader's error.
  root.write("models/bge/config.json", tinyBert);
  EXPECT_NE(loadError(root.path() / "models" / "bge"), "loaded");
}

TEST(EmbedderModelFactory, ALoadedFolderIsNamedByItselfAndPoolsByTheFamilyDefault) {
  ScratchFolder folder;
  writeModelFolder(folder, tinyBert, "bert");
  auto container = loadFolder(folder.path());
  EXPECT_EQ(run(container->poolingStrategy()), PoolingStrategy::none);
  const auto configuration = run(container->configuration());
  // With no tokenizer source set, the tokenizer directory is the model's own folder.
  EXPECT_FALSE(configuration.tokenizerSource);
  EXPECT_EQ(run(container->modelDirectory()), folder.path());
  EXPECT_EQ(run(container->tokenizerDirectory()), folder.path());
  EXPECT_EQ(
      run(container->perform([](EmbedderModelContext& context) { return context.model->maxPositionEmbeddings(); })),
      std::optional<std::int64_t>(8));

  // The Qwen3 family pools at the last token when the folder says nothing.
  ScratchFolder qwen;
  writeModelFolder(qwen, R"({"model_type": "qwen3", "hidden_size": 8, "num_hidden_layers": 1,
    "intermediate_size": 8, "num_attention_heads": 2, "rms_norm_eps": 1e-6, "vocab_size": 8,
    "num_key_value_heads": 1, "head_dim": 4})",
                   "qwen3");
  EXPECT_EQ(run(loadFolder(qwen.path())->poolingStrategy()), PoolingStrategy::last);
}

// A model that is never run: the container tests only pass it around.
class IdleModel : public LMEmbedders::EmbeddingModel {
 public:
  std::int64_t vocabularySize() const override { return 1; }
  LMEmbedders::EmbeddingModelOutput callAsFunction(const arrays::Array&, const std::optional<arrays::Array>&,
                                                   const std::optional<arrays::Array>&,
                                                   const std::optional<arrays::Array>&) override {
    return {};
  }
};

EmbedderModelContext idleContext(LMCommon::ModelConfiguration configuration, PoolingStrategy strategy) {
  return EmbedderModelContext(std::move(configuration), std::make_shared<IdleModel>(),
                              std::make_shared<NullTokenizer>(), std::make_shared<LMEmbedders::Pooling>(strategy));
}

// Holds a task suspended until the test opens it.
struct Gate {
  // Empty until a task has reached wait(), so the executor has to run the task that far before
  // open() is called.
  std::optional<conc::Resumer<void>> resumer;
  conc::Task<void> wait() {
    // The callback stores the resumer in this Gate, which therefore has to outlive the waiting
    // task.
    co_await conc::withContinuation<void>([this](conc::Resumer<void> r) { resumer = std::move(r); });
  }
  void open() { resumer->resume(); }
};

TEST(EmbedderModelContainer, ActionsTakeTurnsInArrivalOrderAndReadsSeeEarlierChanges) {
  conc::MainExecutor main;
  EmbedderModelContainer container(idleContext(LMCommon::ModelConfiguration("org/first"), PoolingStrategy::none));
  std::vector<std::string> log;
  Gate gate;

  // This action suspends in the middle while it still holds the container, which is what makes the
  // later calls queue up.
  auto holder = conc::spawn(main, container.perform([&](EmbedderModelContext& context) -> conc::Task<int> {
    log.push_back("holder");
    co_await gate.wait();
    context.pooling->strategy = PoolingStrategy::mean;  // the shared pooling object
    co_return 1;
  }));
  // Runs the holder up to the gate. Without this step the resumer would not be set yet when the
  // gate is opened.
  main.runUntilIdle();
  // Four calls are queued behind the holder: a read, an action, an update and another read.
  auto strategy = conc::spawn(main, container.poolingStrategy());
  auto second = conc::spawn(main, container.perform([&](EmbedderModelContext&) { log.push_back("second"); }));
  auto renamed = conc::spawn(main, container.update([](EmbedderModelContext& context) {
    context.configuration = LMCommon::ModelConfiguration("org/second");
  }));
  auto configuration = conc::spawn(main, container.configuration());
  main.runUntilIdle();
  // The executor has gone idle, yet "second" is not logged: suspending inside an action does not
  // let the next one in.
  EXPECT_EQ(log, std::vector<std::string>{"holder"});

  gate.open();
  main.runUntilIdle();
  EXPECT_EQ(holder.get(), 1);
  // The read was requested while the strategy was still none; it sees mean because it waited for
  // the holder to finish.
  EXPECT_EQ(strategy.get(), PoolingStrategy::mean);
  EXPECT_EQ(log, (std::vector<std::string>{"holder", "second"}));
  renamed.get();
  EXPECT_EQ(configuration.get().name(), "org/second");
}

TEST(EmbedderModelContainer, PerformFormsHandOverTheirPartsAndValuesOnce) {
  EmbedderModelContainer container(idleContext(LMCommon::ModelConfiguration("org/model"), PoolingStrategy::last));
  // A unique_ptr cannot be copied, so this compiles only if perform moves the value along and
  // lends it to the action by reference.
  auto owned = std::make_unique<int>(42);
  const int taken = run(
      container.perform(std::move(owned), [](EmbedderModelContext&, std::unique_ptr<int>& value) { return *value; }));
  EXPECT_EQ(taken, 42);

  const auto parts = run(container.perform([](LMEmbedders::EmbeddingModel& model, const LMCommon::Tokenizer& tokenizer,
                                              const LMEmbedders::Pooling& pooling) {
    return std::make_tuple(model.vocabularySize(), tokenizer.bosToken().has_value(), pooling.strategy);
  }));
  EXPECT_EQ(parts, std::make_tuple(std::int64_t{1}, false, PoolingStrategy::last));

  // The return type is spelled out because a lambda that just throws would otherwise deduce void.
  EXPECT_THROW(run(container.perform([](EmbedderModelContext&) -> int { throw std::runtime_error("action failed"); })),
               std::runtime_error);
  // The lock was given back after the failure.
  EXPECT_EQ(run(container.poolingStrategy()), PoolingStrategy::last);

  // Caught by hand instead of with EXPECT_THROW so that the message can be compared too.
  try {
    run(container.modelDirectory());
    FAIL() << "a repository has no folder";
  } catch (const LMCommon::ModelConfiguration::DirectoryError& error) {
    EXPECT_STREQ(error.what(), "Model configuration 'org/model' has not been resolved to a local directory.");
  }
}

}  // namespace
